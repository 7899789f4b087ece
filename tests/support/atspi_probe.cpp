// Prints what a screen reader finds of one running program over AT-SPI: its
// accessible objects, one a line, indented two spaces per level:
//   <role>|<name>|<names of the objects that label it, joined by ",">
// Usage: atspi_probe PID [SECONDS]. Waits up to SECONDS (default 20) for the
// program to appear on the accessibility bus (AT_SPI_BUS_ADDRESS). Exits 0
// once it has printed the program's objects, 1 when the program never
// appeared, 2 on wrong usage.
//
// Usage: atspi_probe --focus PID LABEL [SECONDS]. Follows the keyboard focus
// of the program as a screen reader does, from its focus and active
// descendant events, and answers each line read on stdin with one line about
// the list named or labelled LABEL (see `watch_focus`). Prints "ready" once
// it listens; ends when stdin ends.
//
// A process of its own, as a screen reader is: the program answers its
// questions from its own event loop.
#include <atspi/atspi.h>

#include "library_suppressions.h"  // libatspi's glib allocations kept until exit

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string labelled_by(AtspiAccessible* object) {
    std::string names;
    GArray* relations = atspi_accessible_get_relation_set(object, nullptr);
    if (!relations) return names;
    for (guint i = 0; i < relations->len; ++i) {
        AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
        if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
            for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                AtspiAccessible* target = atspi_relation_get_target(relation, t);
                if (!names.empty()) names += ",";
                names += take(atspi_accessible_get_name(target, nullptr));
                g_object_unref(target);
            }
        }
        g_object_unref(relation);
    }
    g_array_free(relations, TRUE);
    return names;
}

void print_tree(AtspiAccessible* object, int depth) {
    const std::string role = take(atspi_accessible_get_role_name(object, nullptr));
    const std::string name = take(atspi_accessible_get_name(object, nullptr));
    std::printf("%*s%s|%s|%s\n", depth * 2, "", role.c_str(), name.c_str(), labelled_by(object).c_str());
    // The rows of a long list are not needed to see the list itself.
    if (role == "table cell" || role == "list item" || role == "menu item") return;
    const gint children = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
        if (!child) continue;
        print_tree(child, depth + 1);
        g_object_unref(child);
    }
}

// The program with process id `pid` among the desktop's applications.
AtspiAccessible* find_program(guint pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == pid) found = app;
        else g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

}  // namespace

// ---- Following the focus (--focus) ----
namespace {

// The focus as a screen reader keeps it: the object of the last focus event,
// moved to the new active descendant that an object with the focus (the
// list, around its cells) announces. A cell that is destroyed stays the
// focus until an event names another.
struct focus_tracker {
    guint pid = 0;
    std::string list_label;
    AtspiAccessible* program = nullptr;
    AtspiAccessible* focus = nullptr;
};

focus_tracker tracker;

void hold(AtspiAccessible*& slot, AtspiAccessible* object) {
    if (object) g_object_ref(object);
    if (slot) g_object_unref(slot);
    slot = object;
}

// Whether the object has `state`, asked of the program now rather than
// taken from libatspi's cache.
bool has_state(AtspiAccessible* object, AtspiStateType state) {
    atspi_accessible_clear_cache(object);
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    const bool has = states && atspi_state_set_contains(states, state);
    if (states) g_object_unref(states);
    return has;
}

void on_focus_event(AtspiEvent* event, void*) {
    if (event->source && atspi_accessible_get_process_id(event->source, nullptr) == tracker.pid) {
        const std::string type = event->type ? event->type : "";
        if (type == "object:state-changed:focused" && event->detail1) {
            hold(tracker.focus, event->source);
        } else if (type == "object:active-descendant-changed" && G_VALUE_HOLDS_OBJECT(&event->any_data) &&
                   (event->source == tracker.focus || has_state(event->source, ATSPI_STATE_FOCUSED))) {
            if (auto* child = static_cast<AtspiAccessible*>(g_value_get_object(&event->any_data)))
                hold(tracker.focus, child);
        }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Every object from `object` down, depth first, each before its children.
void each_object(AtspiAccessible* object, const std::function<void(AtspiAccessible*)>& visit) {
    visit(object);
    const gint children = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
        if (!child) continue;
        each_object(child, visit);
        g_object_unref(child);
    }
}

// The deepest focused object, where a screen reader that starts now begins.
AtspiAccessible* focused_object() {
    AtspiAccessible* found = nullptr;
    each_object(tracker.program, [&](AtspiAccessible* object) {
        if (has_state(object, ATSPI_STATE_FOCUSED)) hold(found, object);
    });
    return found;
}

// The table named or labelled `list_label`.
AtspiAccessible* watched_list() {
    AtspiAccessible* found = nullptr;
    each_object(tracker.program, [&](AtspiAccessible* object) {
        if (found) return;
        const std::string role = take(atspi_accessible_get_role_name(object, nullptr));
        if (role != "table") return;
        const std::string name = take(atspi_accessible_get_name(object, nullptr));
        if (name == tracker.list_label || labelled_by(object) == tracker.list_label) hold(found, object);
    });
    return found;
}

// Lets through the events that reached this process before the program's
// answer to a question asked now.
void take_pending_events() {
    has_state(tracker.program, ATSPI_STATE_DEFUNCT);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// One line: the focus as "<role>|<name>|<live or dead>", then the names of
// the list's cells that have the focused state and of those that are
// selected, each joined by ",":
//   table cell|Beta|live|Beta|Beta
void answer() {
    take_pending_events();
    std::string role, name, life = "none";
    if (tracker.focus) {
        atspi_accessible_clear_cache(tracker.focus);
        GError* error = nullptr;
        role = take(atspi_accessible_get_role_name(tracker.focus, &error));
        const bool dead = error || has_state(tracker.focus, ATSPI_STATE_DEFUNCT);
        if (error) g_error_free(error);
        if (!dead) name = take(atspi_accessible_get_name(tracker.focus, nullptr));
        life = dead ? "dead" : "live";
    }
    std::string focused, selected;
    if (AtspiAccessible* list = watched_list()) {
        const gint children = atspi_accessible_get_child_count(list, nullptr);
        for (gint i = 0; i < children; ++i) {
            AtspiAccessible* cell = atspi_accessible_get_child_at_index(list, i, nullptr);
            if (!cell) continue;
            if (take(atspi_accessible_get_role_name(cell, nullptr)) == "table cell") {
                const std::string cell_name = take(atspi_accessible_get_name(cell, nullptr));
                if (has_state(cell, ATSPI_STATE_FOCUSED)) focused += (focused.empty() ? "" : ",") + cell_name;
                if (has_state(cell, ATSPI_STATE_SELECTED)) selected += (selected.empty() ? "" : ",") + cell_name;
            }
            g_object_unref(cell);
        }
        g_object_unref(list);
    }
    std::printf("%s|%s|%s|%s|%s\n", role.c_str(), name.c_str(), life.c_str(), focused.c_str(), selected.c_str());
    std::fflush(stdout);
}

gboolean on_request(GIOChannel* channel, GIOCondition, gpointer loop) {
    gchar* line = nullptr;
    const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
    g_free(line);
    if (status == G_IO_STATUS_NORMAL) {
        answer();
        return TRUE;
    }
    if (status == G_IO_STATUS_AGAIN) return TRUE;
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
}

// atspi_probe --focus PID LABEL [SECONDS]
int watch_focus(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: atspi_probe --focus PID LABEL [SECONDS]\n");
        return 2;
    }
    tracker.pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
    tracker.list_label = argv[2];
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    if (atspi_init() < 0) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!(tracker.program = find_program(tracker.pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!tracker.program) {
        std::fprintf(stderr, "process %u is not on the accessibility bus\n", tracker.pid);
        return 1;
    }
    AtspiEventListener* listener = atspi_event_listener_new(on_focus_event, nullptr, nullptr);
    for (const char* type : {"object:state-changed:focused", "object:active-descendant-changed"})
        atspi_event_listener_register(listener, type, nullptr);
    tracker.focus = focused_object();
    take_pending_events();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_request, loop);
    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(loop);

    g_io_channel_unref(input);
    g_main_loop_unref(loop);
    for (const char* type : {"object:state-changed:focused", "object:active-descendant-changed"})
        atspi_event_listener_deregister(listener, type, nullptr);
    g_object_unref(listener);
    hold(tracker.focus, nullptr);
    g_object_unref(tracker.program);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--focus") return watch_focus(argc - 1, argv + 1);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PID [SECONDS]\n", argv[0]);
        return 2;
    }
    const auto pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (atspi_init() < 0) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    AtspiAccessible* program = nullptr;
    while (!(program = find_program(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!program) {
        std::fprintf(stderr, "process %u is not on the accessibility bus\n", pid);
        return 1;
    }
    print_tree(program, 0);
    g_object_unref(program);
    std::fflush(stdout);
    return 0;
}
