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

int main(int argc, char** argv) {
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
