// The main window's menus and keys on a real display: every accelerator runs
// its command exactly once from the station list and from the now-playing
// field, and the keys that are no accelerators reach the list.
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

#include <wx/menu.h>

namespace zelvo::testing {
namespace {

struct key_case {
    int key;
    int modifiers;
    const char* command;
};

const std::vector<key_case> accelerator_keys = {
    {WXK_F1, wxMOD_NONE, "on_options"},
    {'A', wxMOD_CONTROL, "on_switch_device"},
    {'H', wxMOD_CONTROL, "toggle_window"},
    {'N', wxMOD_CONTROL, "on_add_stream"},
    {'F', wxMOD_CONTROL, "on_search_stations"},
    {'I', wxMOD_CONTROL, "on_import_m3u"},
    {WXK_DELETE, wxMOD_NONE, "on_remove_stream"},
    {WXK_RETURN, wxMOD_NONE, "on_interact"},
    {WXK_NUMPAD_ENTER, wxMOD_NONE, "on_interact"},  // the keypad's Enter is Return too
    {'S', wxMOD_CONTROL, "on_stop"},
    {'R', wxMOD_CONTROL, "on_record"},
    {WXK_LEFT, wxMOD_CONTROL, "on_previous_station"},
    {WXK_RIGHT, wxMOD_CONTROL, "on_next_station"},
    {WXK_UP, wxMOD_CONTROL, "on_volume_up"},
    {WXK_DOWN, wxMOD_CONTROL, "on_volume_down"},
};

TEST_F(MainGuiTest, MenusCarryTheLabelsAndAcceleratorsInOrder) {
    start();
    wxMenuBar* bar = window_->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 2u);
    EXPECT_EQ(bar->GetMenuLabel(0), "&Application");
    EXPECT_EQ(bar->GetMenuLabel(1), "&Stream");
    const auto labels = [](wxMenu* menu) {
        std::vector<std::string> out;
        for (wxMenuItem* item : menu->GetMenuItems())
            out.push_back(item->IsSeparator() ? "-" : item->GetItemLabel().utf8_string());
        return out;
    };
    EXPECT_EQ(labels(bar->GetMenu(0)), (std::vector<std::string>{"Options\tF1", "Switch audio device\tCtrl+A",
                                                                 "Hide/Show window\tCtrl+H", "exit"}));
    EXPECT_EQ(labels(bar->GetMenu(1)),
              (std::vector<std::string>{"Add stream\tCtrl+N", "Search stations\tCtrl+F", "Import M3U\tCtrl+I",
                                        "Remove stream\tDelete", "Play stream\tReturn", "Stop\tCtrl+S",
                                        "Record\tCtrl+R", "-", "Previous station\tCtrl+Left",
                                        "Next station\tCtrl+Right", "-", "Volume up\tCtrl+Up",
                                        "Volume down\tCtrl+Down"}));
    EXPECT_EQ(bar->GetMenu(0)->GetMenuItems()[0]->GetId(), wxID_PREFERENCES);
    EXPECT_EQ(bar->GetMenu(0)->GetMenuItems()[3]->GetHelp(), "exit");
    EXPECT_EQ(window_->GetTitle(), "Zelvotune V0.53");
}

TEST_F(MainGuiTest, EveryAcceleratorRunsItsCommandOnceFromTheListAndTheField) {
    start({{"streams", stations({{"A", "http://127.0.0.1:9/a"}, {"B", "http://127.0.0.1:9/b"}})}});
    window_->meta_timer().Stop();
    std::vector<std::string> ran;
    window_->set_command_filter([&](const std::string& name) {
        ran.push_back(name);
        return false;  // watch the routing only; the commands have their own tests
    });
    // Key events arrive in order: once a second, known key has run its
    // command, everything the first key did has been done.
    const auto press_then_sentinel = [&](int key, int modifiers) {
        const bool sentinel_is_f1 = !(key == WXK_F1 && modifiers == wxMOD_NONE);
        const std::string sentinel = sentinel_is_f1 ? "on_options" : "on_stop";
        ran.clear();
        keyboard_.press(key, modifiers);
        if (sentinel_is_f1)
            keyboard_.press(WXK_F1);
        else
            keyboard_.press('S', wxMOD_CONTROL);
        EXPECT_TRUE(pump_until([&] { return !ran.empty() && ran.back() == sentinel; }));
        if (!ran.empty() && ran.back() == sentinel) ran.pop_back();
        return ran;
    };
    for (wxWindow* focus : {static_cast<wxWindow*>(window_->list()), static_cast<wxWindow*>(window_->info_field())}) {
        ASSERT_TRUE(focus_window(window_, focus));
        for (const auto& k : accelerator_keys) {
            EXPECT_EQ(press_then_sentinel(k.key, k.modifiers), std::vector<std::string>{k.command})
                << k.command << (focus == window_->list() ? " from the list" : " from the field");
            ASSERT_EQ(wxWindow::FindFocus(), focus);
        }
    }
    // Plain arrows, letters and Alt+arrows are no accelerators: no command runs.
    ASSERT_TRUE(focus_window(window_, window_->list()));
    for (const auto& k : std::vector<key_case>{{WXK_DOWN, wxMOD_NONE, ""}, {'b', wxMOD_NONE, ""}, {WXK_UP, wxMOD_ALT, ""}})
        for (const auto& name : press_then_sentinel(k.key, k.modifiers))
            EXPECT_EQ(name, "on_list_change") << k.key;  // the selection may move; no menu command runs
}

}  // namespace
}  // namespace zelvo::testing
