// The tray menu, the window toggle, recording from the window and the exit,
// on the real X test display with a radio stream served on loopback.
#include "gui/main_gui_tray.h"
#include "streamer/streamer.h"

#include <gtest/gtest.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "../remote/live_stream.h"
#include "sound_server.h"
#include "x_desktop.h"  // before the fixture, which takes away some Xlib macros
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
    // The tray menu is reached through a tray host: one is running.
    x_tray_host tray_host_;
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

// Ctrl+H hides the window only when something can show it again: the tray
// icon in a tray host, the show/hide hot key, or a key-map key for the
// toggle. Without any of them the window is minimised instead, so the task
// switcher still reaches it. Hiding and minimising are silent; showing
// speaks the name.
TEST_F(WindowTest, HideShowHidesOnlyWhenTheWindowCanBeShownAgain) {
    struct toggle_case {
        const char* what;
        bool tray_host;
        std::string hotkey;  // the stored show/hide hot key
        std::string keymap;  // the key-map file; none when empty
        std::string key;     // the system-wide key that shows the window again, if any
        bool hides;
    };
    const std::vector<toggle_case> cases = {
        {"neither tray host nor key", false, "", "", "", false},
        {"a key-map key for another command only", false, "", "control+alt+s::on_stop\n", "", false},
        {"a tray host", true, "", "", "", true},
        {"a show/hide hot key", false, "control+alt+y", "", "control+alt+y", true},
        {"a key-map key for the toggle", false, "", "control+alt+u::toggle_window\n", "control+alt+u", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<x_tray_host> tray;
        if (c.tray_host) tray.emplace();
        std::filesystem::create_directories("data");
        std::filesystem::remove("data/keymap.keymap");
        if (!c.keymap.empty()) std::ofstream("data/keymap.keymap") << c.keymap;
        x_minimiser minimiser;
        start({{"global_hotkey", c.hotkey}});
        if (!c.hotkey.empty()) {
            ASSERT_EQ(window_->current_hotkey(), c.hotkey);
        }
        const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window_->GetHandle()));

        ASSERT_TRUE(focus_window(window_, window_->list()));
        keyboard_.press('H', wxMOD_CONTROL);
        if (c.hides) {
            ASSERT_TRUE(pump_until([&] { return !window_->IsShown(); }, std::chrono::seconds(10)));
            settle();
            EXPECT_EQ(minimiser.handle_requests(xid), 0);
        } else {
            ASSERT_TRUE(pump_until([&] { return minimiser.handle_requests(xid) == 1; }, std::chrono::seconds(10)));
            EXPECT_TRUE(pump_until([&] { return window_->IsIconized(); }, std::chrono::seconds(10)));
            EXPECT_TRUE(window_->IsShown());
        }
        EXPECT_EQ(quorvel::json::parse(read_file("data/Zelvo.json"))["hidden"], true);
        EXPECT_TRUE(spoken_->empty());

        // Back again: by the case's key, or by the toggle itself (which the
        // tray menu's item runs).
        if (!c.key.empty()) keyboard_.press(c.key);
        else window_->toggle_window();
        ASSERT_TRUE(pump_until([&] { return viewable(window_) && !window_->IsIconized(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(window_->IsShown());
        EXPECT_EQ(quorvel::json::parse(read_file("data/Zelvo.json"))["hidden"], false);
        EXPECT_EQ(*spoken_, std::vector<std::string>{"Zelvotune"});
        EXPECT_EQ(minimiser.handle_requests(xid), c.hides ? 0 : 1);

        TearDown();
        spoken_->clear();
    }
}

// Waits (from inside the toolkit's loop) for the next pop-up menu to show,
// notes its items and chooses the one at `choose` (none when out of range)
// in GTK, as a click on it would. Lives until the pop-up has been handled.
class popup_picker {
public:
    struct item {
        std::string label;
        bool checked = false;
        bool operator==(const item&) const = default;
        friend void PrintTo(const item& i, std::ostream* out) { *out << '"' << i.label << (i.checked ? "\" (marked)" : "\""); }
    };

    explicit popup_picker(std::size_t choose) : choose_(choose) { g_timeout_add(50, &popup_picker::look, this); }
    ~popup_picker() {
        if (!done_) g_source_remove_by_user_data(this);
    }
    popup_picker(const popup_picker&) = delete;
    popup_picker& operator=(const popup_picker&) = delete;

    const std::vector<item>& seen() const { return seen_; }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& i : seen_) out.push_back(i.label);
        return out;
    }

private:
    // The text on screen: with mnemonics on, "_" marks the next letter and
    // "__" stands for "_".
    static std::string shown_text(GtkMenuItem* item) {
        const char* raw = gtk_menu_item_get_label(item);
        const std::string label = raw ? raw : "";
        if (!gtk_menu_item_get_use_underline(item)) return label;
        std::string out;
        for (std::size_t i = 0; i < label.size(); ++i) {
            if (label[i] == '_' && i + 1 < label.size()) ++i;
            out += label[i];
        }
        return out;
    }

    static gboolean look(gpointer data) {
        auto* self = static_cast<popup_picker*>(data);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w && !self->done_; w = w->next) {
            GtkWidget* menu = gtk_bin_get_child(GTK_BIN(w->data));
            if (!menu || !GTK_IS_MENU(menu) || !gtk_widget_get_visible(menu)) continue;
            GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
            GtkWidget* chosen = nullptr;
            for (GList* i = items; i; i = i->next) {
                if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
                const std::string label = shown_text(GTK_MENU_ITEM(i->data));
                const bool checked =
                    GTK_IS_CHECK_MENU_ITEM(i->data) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(i->data));
                if (self->seen_.size() == self->choose_) chosen = GTK_WIDGET(i->data);
                self->seen_.push_back({label, checked});
            }
            g_list_free(items);
            if (chosen)
                gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), chosen, TRUE);
            else
                gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
            self->done_ = true;
        }
        g_list_free(toplevels);
        return self->done_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }

    std::size_t choose_;
    std::vector<item> seen_;
    bool done_ = false;
};

// GTK opens the tray menu through the icon's pop-up hook: a real pop-up,
// whose item is then chosen in GTK as a click would choose it.
TEST_F(Tray, IconPopsUpTheMenuThroughItsHook) {
    start();
    auto* icon = dynamic_cast<main_tray_icon*>(window_->tray_icon());
    ASSERT_TRUE(icon);
    // No tray host runs on the test display: the icon is made all the same.
    EXPECT_TRUE(icon->IsIconInstalled());

    const popup_picker pick(0);  // "Hide window"
    wxTaskBarIconEvent click(wxEVT_TASKBAR_CLICK, icon);
    icon->ProcessEvent(click);  // returns once the menu has closed
    EXPECT_EQ(pick.labels(), (std::vector<std::string>{"Hide window", "Play", "Stop", "Record", "Previous station",
                                                       "Next station", "Exit"}));
    EXPECT_TRUE(pump_until([&] { return !window_->IsShown(); }));
}

// The output-device command pops up the engine's devices with the one in use
// marked; choosing another moves the playing stream there and stores it.
TEST_F(Tray, DeviceMenuMarksTheDeviceInUseAndSwitchesToTheChosenOne) {
    if (!sound_server_available()) GTEST_SKIP() << "needs the test sound server";
    // A name with "&" and "_", which a menu would otherwise take as mnemonics.
    const null_sink sink("zelvo_tray_" + std::to_string(::getpid()), "Hall&Kitchen_2");
    ASSERT_TRUE(sink.loaded());
    start_playing();
    auto& engine = app_->streamer();
    std::vector<device_entry> devices;
    ASSERT_TRUE(pump_until([&] {
        devices = engine.get_devices();
        return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.name == "Hall&Kitchen_2"; });
    }));
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d.name);

    for (const std::size_t chosen : {devices.size() - 1, std::size_t{0}}) {
        SCOPED_TRACE(names[chosen]);
        {
            const popup_picker pick(chosen);
            window_->on_switch_device();  // returns once the menu has closed
            EXPECT_EQ(pick.labels(), names);
        }
        EXPECT_EQ(engine.get_device(), devices[chosen].index);
        EXPECT_EQ(config().get("device"), devices[chosen].index);
        EXPECT_TRUE(pump_until([&] { return engine.playing(); }));

        // Opened again: the device now in use is the one marked.
        const popup_picker look(devices.size());  // chooses nothing
        window_->on_switch_device();
        std::vector<popup_picker::item> expected;
        for (std::size_t i = 0; i < devices.size(); ++i) expected.push_back({names[i], i == chosen});
        EXPECT_EQ(look.seen(), expected);
        EXPECT_EQ(engine.get_device(), devices[chosen].index);
    }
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
