// The main window as a screen reader finds it over AT-SPI, on the test
// display, with a private accessibility bus that this program starts before
// the toolkit (GTK joins the bus when it starts) and a probe in a process of
// its own, as a screen reader is.
#include "accessibility_bus_start.h"  // once per test program
#include "atspi_probe_session.h"
#include "gui/search_dialog.h"
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

#include <sstream>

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
    const pid_t probe = start_probe(ZELVO_ATSPI_PROBE, {std::to_string(::getpid())}, out);
    EXPECT_GT(probe, 0) << "the probe did not start";
    if (probe <= 0) return {};
    EXPECT_TRUE(probe_succeeded(probe)) << "the probe did not find this program";
    std::vector<accessible> objects;
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t indent = line.find_first_not_of(' ');
        const std::size_t bar1 = line.find('|', indent);
        const std::size_t bar2 = line.rfind('|');
        if (indent == std::string::npos || bar1 == std::string::npos || bar2 == bar1) continue;
        objects.push_back({static_cast<int>(indent / 2), line.substr(indent, bar1 - indent),
                           line.substr(bar1 + 1, bar2 - bar1 - 1), line.substr(bar2 + 1)});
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
