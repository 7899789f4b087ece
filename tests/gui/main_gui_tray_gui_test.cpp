// The tray menu, the window toggle, recording from the window and the exit,
// on the real X test display with a radio stream served on loopback.
#include "gui/main_gui_tray.h"
#include "streamer/streamer.h"

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "../remote/live_stream.h"
#include "window_fixture.h"
#include "library_suppressions.h"

// The exit ends the process at once (_exit) by design, while the test's
// stream server still has threads: no thread-leak report for that.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace zelvo::testing {
namespace {

// The labels of a menu in order, "-" for a separator.
std::vector<std::string> labels(wxMenu& menu) {
    std::vector<std::string> out;
    for (const wxMenuItem* item : menu.GetMenuItems())
        out.push_back(item->IsSeparator() ? "-" : item->GetItemLabelText().utf8_string());
    return out;
}

// Chooses the item labelled `label` as a click on it would.
void choose(wxMenu& menu, const std::string& label) {
    for (const wxMenuItem* item : menu.GetMenuItems()) {
        if (item->GetItemLabelText().utf8_string() != label) continue;
        wxCommandEvent event(wxEVT_MENU, item->GetId());
        event.SetEventObject(&menu);
        menu.ProcessEvent(event);
        return;
    }
    ADD_FAILURE() << "no item " << label;
}

class Tray : public WindowTest {
protected:
    std::vector<std::string> tray_labels() {
        const std::unique_ptr<wxMenu> menu(window_->build_tray_menu());
        return labels(*menu);
    }
    void choose_in_tray(const std::string& label) {
        const std::unique_ptr<wxMenu> menu(window_->build_tray_menu());
        choose(*menu, label);
    }
    // Starts with one station on the loopback stream and plays it.
    void start_playing(quorvel::json stored = quorvel::json::object()) {
        stored["streams"] = quorvel::json::array({{{"name", "Test FM"}, {"url", stream_.url("/live")}}});
        start(stored);
        window_->play_station(0, stream_.url("/live"));
        ASSERT_TRUE(pump_until([&] { return app_->streamer().playing(); }));
    }
    std::string field() const { return window_->info_field()->GetValue().utf8_string(); }

    remote_test::live_stream stream_{"Song"};
};

TEST_F(Tray, MenuItemsFollowTheWindowAndThePlayback) {
    start_playing();
    EXPECT_EQ(tray_labels(), (std::vector<std::string>{"Hide window", "-", "Pause", "Stop", "Record", "-",
                                                       "Previous station", "Next station", "-", "Exit"}));

    choose_in_tray("Record");
    ASSERT_TRUE(app_->streamer().recording());
    window_->toggle_window();
    EXPECT_EQ(tray_labels(), (std::vector<std::string>{"Show window", "-", "Pause", "Stop", "Stop recording", "-",
                                                       "Previous station", "Next station", "-", "Exit"}));

    // "Pause" is a stop; the stop also ends the recording.
    choose_in_tray("Pause");
    EXPECT_FALSE(app_->streamer().playing());
    EXPECT_FALSE(app_->streamer().recording());
    EXPECT_TRUE(spoken("Stopped"));
    EXPECT_EQ(tray_labels(), (std::vector<std::string>{"Show window", "-", "Play", "Stop", "Record", "-",
                                                       "Previous station", "Next station", "-", "Exit"}));

    // "Play" starts the station anew.
    choose_in_tray("Play");
    EXPECT_TRUE(pump_until([&] { return app_->streamer().playing(); }));
    EXPECT_EQ(window_->playing_index(), 0);
}

TEST_F(Tray, MenuTogglesTheWindowAndRecords) {
    start_playing();
    choose_in_tray("Hide window");
    EXPECT_FALSE(window_->IsShown());
    EXPECT_TRUE(spoken_->empty() || spoken_->back() != "Zelvotune");
    choose_in_tray("Show window");
    EXPECT_TRUE(window_->IsShown());
    EXPECT_EQ(spoken_->back(), "Zelvotune");

    choose_in_tray("Record");
    EXPECT_EQ(spoken_->back(), "Recording started");
    choose_in_tray("Stop recording");
    EXPECT_EQ(spoken_->back(), "Recording stopped");
    EXPECT_EQ(field(), "Recording stopped");
}

TEST_F(Tray, ShowingIsSilentWhenItsSpeechSwitchIsOff) {
    start({{"speech_window_toggle", false}});
    window_->toggle_window();
    window_->toggle_window();
    EXPECT_TRUE(window_->IsShown());
    EXPECT_TRUE(spoken_->empty());
    EXPECT_EQ(quorvel::json::parse(read_file("data/Zelvo.json"))["hidden"], false);
}

// GTK opens the tray menu through the icon's pop-up hook: a real pop-up,
// whose item is then chosen in GTK as a click would choose it.
TEST_F(Tray, IconPopsUpTheMenuThroughItsHook) {
    start();
    auto* icon = dynamic_cast<main_tray_icon*>(window_->tray_icon());
    ASSERT_TRUE(icon);
    // No tray host runs on the test display: the icon is made all the same.
    EXPECT_TRUE(icon->IsIconInstalled());

    std::vector<std::string> seen;
    struct picker {
        std::vector<std::string>* seen;
        bool done = false;
    } pick{&seen};
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<picker*>(data);
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* w = toplevels; w && !p->done; w = w->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
                if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_visible(child)) continue;
                GList* items = gtk_container_get_children(GTK_CONTAINER(child));
                GtkWidget* hide = nullptr;
                for (GList* i = items; i; i = i->next) {
                    if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
                    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
                    p->seen->push_back(label ? label : "");
                    if (label && std::string(label) == "Hide window") hide = GTK_WIDGET(i->data);
                }
                g_list_free(items);
                if (hide) gtk_menu_shell_activate_item(GTK_MENU_SHELL(child), hide, TRUE);
                p->done = true;
            }
            g_list_free(toplevels);
            return p->done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &pick);
    wxTaskBarIconEvent click(wxEVT_TASKBAR_CLICK, icon);
    icon->ProcessEvent(click);  // returns once the menu has closed
    EXPECT_EQ(seen, (std::vector<std::string>{"Hide window", "Play", "Stop", "Record", "Previous station",
                                              "Next station", "Exit"}));
    EXPECT_TRUE(pump_until([&] { return !window_->IsShown(); }));
}

TEST_F(Tray, OneClickOnTheIconTogglesOnce) {
    start();
    double clock = 1000;
    window_->set_clock([&] { return clock; });
    auto* icon = window_->tray_icon();
    const auto click = [&] {
        wxTaskBarIconEvent event(wxEVT_TASKBAR_LEFT_DCLICK, icon);
        icon->ProcessEvent(event);
    };
    // GTK reports each click of a double click as one: toggled once.
    click();
    clock += 0.1;
    click();
    EXPECT_FALSE(window_->IsShown());
    // A later click toggles again.
    clock += 2;
    click();
    EXPECT_TRUE(window_->IsShown());
}

TEST_F(Tray, RecordingFromTheWindow) {
    const std::string folder = (folder_.path() / "rec").string();
    start_playing({{"recording_path", folder}});

    window_->on_record();
    EXPECT_EQ(spoken_->back(), "Recording started");
    const std::string path = app_->streamer().recording_path().value_or("");
    EXPECT_EQ(field(), "Recording to " + path);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("Test FM_", 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::exists(path));

    window_->on_record();
    EXPECT_EQ(spoken_->back(), "Recording stopped");
    EXPECT_EQ(field(), "Recording stopped");
    EXPECT_FALSE(app_->streamer().recording());
    EXPECT_GT(std::filesystem::file_size(path), 44u);
}

TEST_F(Tray, RecordingNeedsAPlayingStream) {
    start({{"recording_path", (folder_.path() / "rec").string()}});
    window_->on_record();
    EXPECT_TRUE(spoken_->empty());
    EXPECT_EQ(field(), "");
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "rec"));
}

TEST_F(Tray, RecordingFolderThatCannotBeMadeIsAFailedStart) {
    std::ofstream(folder_.path() / "blocker") << "a file, not a folder";
    start_playing({{"recording_path", (folder_.path() / "blocker" / "rec").string()}});
    window_->on_record();
    EXPECT_EQ(field(), "Failed to start recording");
    EXPECT_EQ(spoken_->back(), "Failed to start recording");
    EXPECT_FALSE(app_->streamer().recording());
    EXPECT_NE(log().find("ERROR:gui.interface:Failed to start recording: "), std::string::npos);
}

TEST_F(Tray, AnsweringNoKeepsTheWindowOpen) {
    start({{"asktoexit", true}});
    dialogs_.push_id(wxID_NO);
    window_->Close();  // the close box
    dialogs_.push_id(wxID_NO);
    choose_in_tray("Exit");
    EXPECT_EQ(dialogs_.titles(), (std::vector<std::string>{"Exit", "Exit"}));
    EXPECT_TRUE(window_->IsShown());
    EXPECT_FALSE(logged("INFO:gui.interface:Exiting"));
    EXPECT_TRUE(window_->meta_timer().IsRunning());
}

// The exit ends the process: it runs in a child process of its own, in this
// test's folder, which the child finds through the environment.
class Exit : public Tray {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* parent = std::getenv("ZELVO_EXIT_TEST_FOLDER")) {
            std::filesystem::current_path(parent);
        } else {
            ::setenv("ZELVO_EXIT_TEST_FOLDER", folder_.path().c_str(), 1);
        }
    }
    void TearDown() override {
        ::unsetenv("ZELVO_EXIT_TEST_FOLDER");
        Tray::TearDown();
    }

    // A stand-in external player that notes its process number and waits.
    std::string make_player() {
        const std::string path = (std::filesystem::current_path() / "player.sh").string();
        // It lets go of every inherited descriptor, so the test's child
        // process is seen to end while the player still runs.
        std::ofstream(path) << "#!/bin/bash\n"
                               "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done\n"
                               "echo $$ > player.pid.tmp\nmv player.pid.tmp player.pid\n"
                               "exec sleep 600 </dev/null >/dev/null 2>&1\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    pid_t exit_with_player(bool no_terminate);

    // True once the process has ended (gone, or a zombie nobody reaped).
    static bool ended(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (text.empty()) return true;
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }
};

TEST_F(Exit, AnsweringYesLogsExitingAndEndsWithStatusZero) {
    EXPECT_EXIT(
        {
            start_playing({{"asktoexit", true}});
            dialogs_.push_id(wxID_YES);
            window_->on_close();
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = log();
    const std::string last = "INFO:gui.interface:Exiting\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// Exits with the external player running; the player's process number.
pid_t Exit::exit_with_player(bool no_terminate) {
    const std::string player = make_player();
    EXPECT_EXIT(
        {
            start({{"use_custom_player", true},
                   {"custom_player_path", player},
                   {"custom_player_no_terminate", no_terminate}});
            window_->play_url(stream_.url("/live"));
            if (!pump_until([] { return std::filesystem::exists("player.pid"); })) std::_Exit(3);
            window_->on_close();
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in("player.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST_F(Exit, ExternalPlayerIsTerminated) {
    const pid_t pid = exit_with_player(false);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(pump_until([&] { return ended(pid); })) << "the player was terminated";
}

TEST_F(Exit, ExternalPlayerIsLeftRunningWhenAskedTo) {
    const pid_t pid = exit_with_player(true);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(ended(pid)) << "the player keeps running";
    ::kill(pid, SIGTERM);
}

}  // namespace
}  // namespace zelvo::testing
