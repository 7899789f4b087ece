// Prints what a screen reader finds of one running program over AT-SPI: its
// accessible objects, one a line, indented two spaces per level:
//   <role>|<name>|<names of the objects that label it, joined by ",">
// Usage: atspi_probe PID [SECONDS]. Waits up to SECONDS (default 20) for the
// program to appear on the accessibility bus (AT_SPI_BUS_ADDRESS). Exits 0
// once it has printed the program's objects, 1 when the program never
// appeared, 2 on wrong usage.
//
// Usage: atspi_probe --list-focus PID LABEL [SECONDS]. Follows the keyboard focus
// of the program as a screen reader does, from its focus and active
// descendant events, and answers each line read on stdin with one line about
// the list named or labelled LABEL (see `watch_focus`). Prints "ready" once
// it listens; ends when stdin ends.
//
// A process of its own, as a screen reader is: the program answers its
// questions from its own event loop.
//
// Two more modes, each waiting for the program in the same way:
//   atspi_probe --labels PID [SECONDS]
//     the same tree with both ends of each label link, each object as
//     <role>:<name> (a text field has no name of its own, a status line may
//     be empty): <role>|<name>|<labelled by>|<label for>;
//   atspi_probe --focus PID [SECONDS]
//     follows the focus as a screen reader does: prints "ready" once it
//     listens, then one line per event of the program,
//       <kind>|<role>|<name>|<labelled by>|<parent's role>|<name>|<labelled by>
//     with kind "gained" or "lost" (state-changed:focused on or off),
//     "activated" or "deactivated" (state-changed:active, which windows
//     report) or "text" (a text's caret or selection moved), and for parent
//     the nearest ancestor that is not a bare layout box (filler);
//     and, for each line "mark" read on its input, a line "mark" once every
//     event that the program sent before answering a question of the probe
//     has been printed. Ends when its input ends.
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

// The targets of `object`'s relations of `type`, joined by ",": their names,
// or "<role>:<name>" with `with_role`.
std::string related(AtspiAccessible* object, AtspiRelationType type, bool with_role) {
    std::string out;
    GArray* relations = atspi_accessible_get_relation_set(object, nullptr);
    if (!relations) return out;
    for (guint i = 0; i < relations->len; ++i) {
        AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
        if (atspi_relation_get_relation_type(relation) == type) {
            for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                AtspiAccessible* target = atspi_relation_get_target(relation, t);
                if (!out.empty()) out += ",";
                if (with_role) out += take(atspi_accessible_get_role_name(target, nullptr)) + ":";
                out += take(atspi_accessible_get_name(target, nullptr));
                g_object_unref(target);
            }
        }
        g_object_unref(relation);
    }
    g_array_free(relations, TRUE);
    return out;
}

std::string labelled_by(AtspiAccessible* object) { return related(object, ATSPI_RELATION_LABELLED_BY, false); }

// Prints a line for `object` and each object below it, indented two spaces
// a level: its role and name, then what `more` gives, parted by "|".
void print_tree(AtspiAccessible* object, int depth, const std::function<std::string(AtspiAccessible*)>& more) {
    const std::string role = take(atspi_accessible_get_role_name(object, nullptr));
    const std::string name = take(atspi_accessible_get_name(object, nullptr));
    std::printf("%*s%s|%s|%s\n", depth * 2, "", role.c_str(), name.c_str(), more(object).c_str());
    // The rows of a long list are not needed to see the list itself.
    if (role == "table cell" || role == "list item" || role == "menu item") return;
    const gint children = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
        if (!child) continue;
        print_tree(child, depth + 1, more);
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

// ---- --labels ----------------------------------------------------------------

void print_tree_with_label_targets(AtspiAccessible* program) {
    print_tree(program, 0, [](AtspiAccessible* object) {
        return related(object, ATSPI_RELATION_LABELLED_BY, true) + "|" +
               related(object, ATSPI_RELATION_LABEL_FOR, true);
    });
}

// The program, once it is on the bus within `seconds`; null when it never is.
AtspiAccessible* wait_for_program(guint pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    AtspiAccessible* program = nullptr;
    while (!(program = find_program(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!program) std::fprintf(stderr, "process %u is not on the accessibility bus\n", pid);
    return program;
}

// ---- --focus -----------------------------------------------------------------

struct focus_watch {
    guint pid = 0;
    AtspiAccessible* program = nullptr;
    // True while an event is printed: its questions to the program run the
    // main loop meanwhile, and a mark printed then would overtake events
    // that libatspi holds back until this one is done.
    bool in_event = false;
};

// "<role>|<name>|<labelled by>" of an object; three empty fields for none.
std::string describe(AtspiAccessible* object) {
    if (!object) return "||";
    return take(atspi_accessible_get_role_name(object, nullptr)) + "|" +
           take(atspi_accessible_get_name(object, nullptr)) + "|" + labelled_by(object);
}

void print_focus_event(AtspiEvent* event, void* data) {
    auto* watch = static_cast<focus_watch*>(data);
    if (!event->source || atspi_accessible_get_process_id(event->source, nullptr) != watch->pid) return;
    watch->in_event = true;
    const std::string type = event->type ? event->type : "";
    const char* kind = "text";
    if (type.rfind("object:state-changed:focused", 0) == 0) kind = event->detail1 ? "gained" : "lost";
    else if (type.rfind("object:state-changed:active", 0) == 0) kind = event->detail1 ? "activated" : "deactivated";
    // The nearest ancestor that is more than a layout box: a combo box takes
    // the focus on a button in a box of its own.
    AtspiAccessible* parent = atspi_accessible_get_parent(event->source, nullptr);
    while (parent && take(atspi_accessible_get_role_name(parent, nullptr)) == "filler") {
        AtspiAccessible* up = atspi_accessible_get_parent(parent, nullptr);
        g_object_unref(parent);
        parent = up;
    }
    std::printf("%s|%s|%s\n", kind, describe(event->source).c_str(), describe(parent).c_str());
    std::fflush(stdout);
    if (parent) g_object_unref(parent);
    watch->in_event = false;
}

// libatspi hands events over from an idle callback of its own; the mark
// waits at a lower priority, so every event received before it is printed
// first.
gboolean print_mark(gpointer data) {
    if (static_cast<focus_watch*>(data)->in_event) return G_SOURCE_CONTINUE;
    std::printf("mark\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

// Asks the program a question: every event it sent before its answer has
// then been received.
gboolean ask_for_mark(gpointer data) {
    auto* watch = static_cast<focus_watch*>(data);
    if (watch->in_event) return G_SOURCE_CONTINUE;
    g_free(atspi_accessible_get_localized_role_name(watch->program, nullptr));
    g_idle_add_full(G_PRIORITY_LOW, print_mark, watch, nullptr);
    return G_SOURCE_REMOVE;
}

// One line of the test's input: "mark" asks for a mark line once every event
// that the program sent so far has been printed.
gboolean read_command(GIOChannel* input, GIOCondition, gpointer data) {
    gchar* line = nullptr;
    const GIOStatus status = g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr);
    const std::string command = line ? line : "";
    g_free(line);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        atspi_event_quit();
        return FALSE;
    }
    if (command.rfind("mark", 0) == 0) g_idle_add_full(G_PRIORITY_LOW, ask_for_mark, data, nullptr);
    return TRUE;
}

// What a screen reader follows of the focus: the focused state, the active
// state of windows, and the caret and selection of text, which it reads on
// entering a field.
constexpr const char* focus_events[] = {"object:state-changed:focused", "object:state-changed:active",
                                        "object:text-caret-moved", "object:text-selection-changed"};

int follow_focus(guint pid, AtspiAccessible* program) {
    focus_watch watch{pid, program};
    AtspiEventListener* listener = atspi_event_listener_new(print_focus_event, &watch, nullptr);
    for (const char* type : focus_events)
        if (!atspi_event_listener_register(listener, type, nullptr)) return 1;
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), read_command, &watch);
    std::printf("ready\n");
    std::fflush(stdout);
    atspi_event_main();
    g_io_channel_unref(input);
    for (const char* type : focus_events) atspi_event_listener_deregister(listener, type, nullptr);
    g_object_unref(listener);
    return 0;
}

// The modes other than the plain tree; -1 when `argv[1]` names none.
int run_mode(int argc, char** argv) {
    const std::string mode = argv[1];
    if (mode != "--labels" && mode != "--focus") return -1;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s %s PID [SECONDS]\n", argv[0], mode.c_str());
        return 2;
    }
    const auto pid = static_cast<guint>(std::strtoul(argv[2], nullptr, 10));
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    if (atspi_init() < 0) return 1;
    AtspiAccessible* program = wait_for_program(pid, seconds);
    if (!program) return 1;
    int result = 0;
    if (mode == "--labels") print_tree_with_label_targets(program);
    else result = follow_focus(pid, program);
    g_object_unref(program);
    std::fflush(stdout);
    return result;
}

}  // namespace

// ---- Following the focus onto a list (--list-focus) ----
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

// atspi_probe --list-focus PID LABEL [SECONDS]
int watch_focus(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: atspi_probe --list-focus PID LABEL [SECONDS]\n");
        return 2;
    }
    tracker.pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
    tracker.list_label = argv[2];
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    if (atspi_init() < 0) return 1;
    if (!(tracker.program = wait_for_program(tracker.pid, seconds))) return 1;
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
    if (argc > 1 && std::string(argv[1]) == "--list-focus") return watch_focus(argc - 1, argv + 1);
    if (argc > 1 && argv[1][0] == '-') {
        const int result = run_mode(argc, argv);
        return result < 0 ? 2 : result;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PID [SECONDS]\n", argv[0]);
        return 2;
    }
    const auto pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (atspi_init() < 0) return 1;
    AtspiAccessible* program = wait_for_program(pid, seconds);
    if (!program) return 1;
    print_tree(program, 0, labelled_by);
    g_object_unref(program);
    std::fflush(stdout);
    return 0;
}
