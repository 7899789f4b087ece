// Test main for GUI tests: starts the wx toolkit (on the Xvfb display the test
// command provides), runs the tests on the GUI thread, then shuts it down.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

namespace {

// A GUI application object: without one, wxEntryStart makes a console
// application and the toolkit (GTK) is never started.
class test_app : public wxApp {
public:
    bool OnInit() override { return true; }  // the arguments belong to GoogleTest
};

}  // namespace

// A test program may define this to prepare what the toolkit looks for when
// it starts (an accessibility bus, for one); it runs before the toolkit does.
extern "C" void zelvo_before_toolkit_start() __attribute__((weak));

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it to register them) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (zelvo_before_toolkit_start) zelvo_before_toolkit_start();
    wxApp::SetInstance(new test_app);
    if (!wxEntryStart(argc, argv)) return 1;
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
