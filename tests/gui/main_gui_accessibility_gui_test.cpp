// The main window as a screen reader finds it over AT-SPI, on the test
// display, with a private accessibility bus that this program starts before
// the toolkit (GTK joins the bus when it starts) and a probe in a process of
// its own, as a screen reader is.
#include "accessibility_bus_start.h"  // once per test program
#include "atspi_probe_session.h"
#include "gui/search_dialog.h"
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

namespace zelvo::testing {
namespace {

struct accessible {
    int depth;
    std::string role;
    std::string name;
    std::string labelled_by;
};

// The window's accessible objects as the probe prints them. The probe's
// questions are answered by this process's own event loop, so it keeps
// running until the probe ends.
std::vector<accessible> accessible_objects(const std::filesystem::path& out) {
    std::vector<accessible> objects;
    for (const auto& [depth, f] : probe_tree(ZELVO_ATSPI_PROBE, {std::to_string(::getpid())}, out)) {
        if (f.size() < 3) continue;
        // Role first and labels last: a "|" in between is the name's own.
        std::string name = f[1];
        for (std::size_t i = 2; i + 1 < f.size(); ++i) name += "|" + f[i];
        objects.push_back({depth, f.front(), name, f.back()});
    }
    return objects;
}

// The objects inside the top-level window titled `title`.
std::vector<accessible> inside(const std::vector<accessible>& objects, const std::string& title) {
    std::vector<accessible> out;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].name != title || (objects[i].role != "frame" && objects[i].role != "dialog")) continue;
        for (std::size_t j = i + 1; j < objects.size() && objects[j].depth > objects[i].depth; ++j)
            out.push_back(objects[j]);
    }
    return out;
}

// A screen reader entering a list lands on the list's own object (a table)
// and announces the list's label: the table's name, or the label it is
// labelled by. The scrolled frame around the list is not labelled by it
// too, so the label is announced once.
TEST_F(MainGuiTest, ScreenReaderFindsEachListNamedByItsLabel) {
    ASSERT_EQ(bus_error, "");
    start({{"streams", stations({{"Alpha", "http://x/a"}, {"Beta", "http://x/b"}})}});
    SearchDialog search(*app_);
    search.Show();
    ASSERT_TRUE(pump_until([&] { return viewable(&search); }));
    const auto objects = accessible_objects(folder_.path() / "accessible.txt");
    const std::string seen = read_file(folder_.path() / "accessible.txt");

    struct list_case {
        std::string window;
        std::string label;
    };
    for (const auto& c : {list_case{"Zelvotune V0.53", "Streams"}, list_case{"Search Radio Stations", "Results:"}}) {
        SCOPED_TRACE(c.window);
        std::vector<accessible> tables;
        std::vector<std::string> labelled;
        for (const auto& o : inside(objects, c.window)) {
            if (o.role == "table" || o.role == "tree table" || o.role == "list") tables.push_back(o);
            if (o.labelled_by == c.label) labelled.push_back(o.role);
        }
        ASSERT_EQ(tables.size(), 1u) << seen;
        const accessible& list = tables.front();
        EXPECT_EQ(list.role, "table");
        EXPECT_TRUE(list.name == c.label || list.labelled_by == c.label)
            << "name \"" << list.name << "\", labelled by \"" << list.labelled_by << "\" in\n" << seen;
        EXPECT_EQ(labelled, std::vector<std::string>{"table"}) << seen;
    }
}

}  // namespace
}  // namespace zelvo::testing
