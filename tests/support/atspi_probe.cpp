// Prints what a screen reader finds of one running program over AT-SPI: its
// accessible objects, one a line, indented two spaces per level:
//   <role>|<name>|<names of the objects that label it, joined by ",">
// Usage: atspi_probe PID [SECONDS]. Waits up to SECONDS (default 20) for the
// program to appear on the accessibility bus (AT_SPI_BUS_ADDRESS). Exits 0
// once it has printed the program's objects, 1 when the program never
// appeared, 2 on wrong usage.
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

// ---- --labels ----------------------------------------------------------------

void print_tree_with_label_targets(AtspiAccessible* object, int depth) {
    const std::string role = take(atspi_accessible_get_role_name(object, nullptr));
    const std::string name = take(atspi_accessible_get_name(object, nullptr));
    std::printf("%*s%s|%s|%s|%s\n", depth * 2, "", role.c_str(), name.c_str(),
                related(object, ATSPI_RELATION_LABELLED_BY, true).c_str(),
                related(object, ATSPI_RELATION_LABEL_FOR, true).c_str());
    if (role == "table cell" || role == "list item" || role == "menu item") return;
    const gint children = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
        if (!child) continue;
        print_tree_with_label_targets(child, depth + 1);
        g_object_unref(child);
    }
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
    if (mode == "--labels") print_tree_with_label_targets(program, 0);
    else result = follow_focus(pid, program);
    g_object_unref(program);
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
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
