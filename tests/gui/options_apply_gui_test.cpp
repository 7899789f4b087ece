// The main window's Options command end to end under Xvfb: the real dialog
// shown modally over a real application, ended with OK, Cancel, Escape or the
// close box, and what reaches the store, the engine, the speech output, the
// hot key and the remote-control server afterwards.
#include "options_fixture.h"
#include "library_suppressions.h"  // once per test program

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

namespace zelvo::options_test {
namespace {

// The Escape key as the dialog's key handling receives it.
void press_escape(OptionsDialog& dialog) {
    // Built by hand and handed straight to the dialog, so the case needs neither X input focus nor
    // a real key press. wxWidgets offers a key as a char hook before its ordinary key events.
    wxKeyEvent event(wxEVT_CHAR_HOOK);
    event.m_keyCode = WXK_ESCAPE;
    event.SetEventObject(&dialog);
    dialog.GetEventHandler()->ProcessEvent(event);
}

// The close box: the window manager asks the dialog to close.
void press_close_box(OptionsDialog& dialog) { dialog.Close(); }

// Fills in the dialog without ending it. Most switches are flipped from what the getters report,
// so they differ from the opening state whatever was stored. The equaliser and the station-order
// reset are not touched: their changes outlive a cancel and would break the file comparison in the
// test that uses this.
void change_everything(OptionsDialog& d) {
    toggle(d.autoplay_checkbox, !d.get_autoplay());
    toggle(d.autoreconnect_checkbox, !d.get_autoreconnect());
    toggle(d.curve_vol_checkbox, !d.get_curve_vol());
    d.rec_path_field->SetValue("/somewhere/else");
    // A key name that registration refuses with a message box, so if a cancelled dialog did try to
    // apply it, the test would see a box as well as a changed setting.
    d.hotkey_field->SetValue("control+alt+nosuchkey");
    toggle(d.remote_checkbox, !d.get_remote_enabled());
    // One above the present port: with none stored the dialog holds 8080, so this sets 8081.
    d.port_spin->SetValue(d.get_remote_port() + 1);
    d.on_disable_all_speech();
    toggle(d.custom_player_checkbox, true);
    d.custom_player_path->SetValue("/usr/bin/true");
    toggle(d.no_terminate_checkbox, false);
}

// Destroy() on a top-level window only schedules the deletion, so a finished dialog may still be
// in wxTopLevelWindows for a while. Those already being deleted are not counted; 0 means that no
// dialog was left behind.
int options_dialogs_alive() {
    int n = 0;
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<OptionsDialog*>(window) && !window->IsBeingDeleted()) ++n;
    return n;
}

// The settings that OK writes even when nothing was changed. curve_vol is not among them because
// it is stored only after a change, and global_hotkey is checked on its own.
const char* const applied_keys[] = {"autoplay",
                                    "autoreconnect",
                                    "recording_path",
                                    "speech_play",
                                    "speech_stop",
                                    "speech_station_change",
                                    "speech_volume",
                                    "speech_recording",
                                    "speech_window_toggle",
                                    "use_custom_player",
                                    "custom_player_path",
                                    "custom_player_no_terminate",
                                    "remote_enabled",
                                    "remote_port"};

// All three ways out run against one application, so each round also starts from what the round
// before left; a setting leaked by Cancel would still be there for Escape.
TEST_F(OptionsTest, CancelEscapeAndTheCloseBoxApplyNothing) {
    struct row {
        const char* label;
        void (*finish)(OptionsDialog&);
    };
    // Both settings get a stored value, so a wrongly applied change would overwrite something and
    // not just add a key.
    start({{"autoplay", false}, {"global_hotkey", "control+alt+r"}});
    for (const row& r : {row{"Cancel", press_cancel}, row{"Escape", press_escape}, row{"close box", press_close_box}}) {
        SCOPED_TRACE(r.label);
        // Read anew in each round and compared as raw text, so even a rewrite that only reorders
        // or reformats the file would show.
        const std::string before = testing::read_file("data/Zelvo.json");
        options(change_everything, r.finish);
        EXPECT_TRUE(answers_.all_used());
        EXPECT_EQ(testing::read_file("data/Zelvo.json"), before);
        // start() stored no recording folder, so the key can appear only if the dialog's values
        // were applied. This looks at the settings in memory, where a change that was never saved
        // would still show.
        EXPECT_FALSE(config().contains("recording_path"));
        EXPECT_EQ(config().get_string("global_hotkey", ""), "control+alt+r");
        EXPECT_TRUE(answers_.message_boxes().empty());
        EXPECT_EQ(options_dialogs_alive(), 0) << "the dialog is destroyed";
    }
}

// Equaliser changes and the order reset take effect while the dialog is open, so Cancel does not
// take them back. Autoplay, changed in the same dialog, waits for OK and serves as the contrast.
TEST_F(OptionsTest, EqualiserChangesAndTheOrderResetStayAfterCancel) {
    // Stored as b, a with the custom order on. The reset sorts them to a, b, which is stations[1]
    // followed by stations[0].
    const json stations = json::array({{{"name", "b"}, {"url", "http://b/"}}, {{"name", "a"}, {"url", "http://a/"}}});
    start({{"streams", stations}, {"custom_station_order", true}});
    options(
        [&](OptionsDialog& d) {
            slide(d.bass_slider, 6);
            spin(d.treble_freq_spin, 8000);
            // Queued before the click, because the reset shows a modal message that has to find
            // its answer waiting.
            answers_.push_id(wxID_OK);  // the reset's message
            click(d.reset_order_btn);
            toggle(d.autoplay_checkbox, true);
        },
        press_cancel);
    const json saved = saved_file();
    EXPECT_EQ(saved["eq_bass"], 6);
    EXPECT_EQ(saved["eq_treble_freq"], 8000);
    EXPECT_EQ(saved["streams"], json::array({stations[1], stations[0]}));
    EXPECT_EQ(saved["custom_station_order"], false);
    EXPECT_FALSE(saved.contains("autoplay"));

    OptionsDialog& again = open();
    EXPECT_EQ(again.bass_slider->GetValue(), 6);
    EXPECT_EQ(again.treble_freq_spin->GetValue(), 8000);
    EXPECT_FALSE(again.get_autoplay());
}

// OK writes its settings in any case, but the costly or audible steps (hot key, device, server)
// depend on a real change. Their absence is read from the message boxes, the device number and the
// log.
TEST_F(OptionsTest, OkWithoutChangesStoresTheSettingsAgainAndRestartsNothing) {
    const int port = free_port();
    start({{"remote_enabled", true}, {"remote_port", port}, {"global_hotkey", "control+alt+r"}});
    const std::string started = "INFO:remote:Remote server started on port " + std::to_string(port);
    // The baseline: the server started once with the application. The same count after OK, with no
    // stop line, shows that it was not restarted.
    ASSERT_EQ(log_lines(started), 1);
    const auto device = app_->streamer().get_device();

    options([](OptionsDialog&) {});

    const json saved = saved_file();
    for (const char* key : applied_keys) EXPECT_TRUE(saved.contains(key)) << key;
    EXPECT_EQ(saved["remote_enabled"], true);
    EXPECT_EQ(saved["remote_port"], port);
    // No folder was stored, so the dialog opened with the default one and OK made it explicit.
    EXPECT_EQ(saved["recording_path"], streamer::default_recordings_folder());
    EXPECT_FALSE(saved.contains("curve_vol")) << "an unchanged curve is not stored";
    EXPECT_EQ(saved["global_hotkey"], "control+alt+r");
    EXPECT_TRUE(answers_.message_boxes().empty()) << "an unchanged hot key is not registered again";
    EXPECT_EQ(app_->streamer().get_device(), device);
    EXPECT_EQ(log_lines(started), 1);
    EXPECT_EQ(log_lines("INFO:remote:Remote server stopped"), 0);
    EXPECT_EQ(status_line_of(port), "HTTP/1.0 200 OK");
}

TEST_F(OptionsTest, OkStoresWhatTheDialogHoldsAndTheNextOpeningShowsIt) {
    start();
    options([](OptionsDialog& d) {
        toggle(d.autoplay_checkbox, true);
        toggle(d.autoreconnect_checkbox, true);
        toggle(d.curve_vol_checkbox, false);
        // The recording folder is stored exactly as typed, outer blanks included, while the player
        // path below loses its outer blanks and keeps the inner one: "  /usr/bin/my player  "
        // becomes "/usr/bin/my player".
        d.rec_path_field->SetValue(" /srv/My Recordings ");
        // speech_checks is in a fixed order; entry 1 is the "stop" switch, which is why
        // speech_stop ends up false and speech_play stays true.
        d.speech_checks[1].second->SetValue(false);
        // A path typed, then the external player switched off again: the
        // path and the no-terminate choice are stored all the same.
        toggle(d.custom_player_checkbox, true);
        d.custom_player_path->SetValue("  /usr/bin/my player  ");
        toggle(d.no_terminate_checkbox, false);
        toggle(d.custom_player_checkbox, false);
    });
    const json saved = saved_file();
    EXPECT_EQ(saved["autoplay"], true);
    EXPECT_EQ(saved["autoreconnect"], true);
    EXPECT_EQ(saved["curve_vol"], false);
    EXPECT_EQ(saved["recording_path"], " /srv/My Recordings ");
    EXPECT_EQ(saved["speech_play"], true);
    EXPECT_EQ(saved["speech_stop"], false);
    EXPECT_EQ(saved["use_custom_player"], false);
    EXPECT_EQ(saved["custom_player_path"], "/usr/bin/my player");
    EXPECT_EQ(saved["custom_player_no_terminate"], false);
    EXPECT_EQ(saved["remote_enabled"], false);
    EXPECT_EQ(saved["remote_port"], 8080);

    OptionsDialog& again = open();
    EXPECT_TRUE(again.get_autoplay());
    EXPECT_FALSE(again.get_curve_vol());
    EXPECT_EQ(again.get_recording_path(), " /srv/My Recordings ");
    EXPECT_EQ(again.get_custom_player_path(), "/usr/bin/my player");
    EXPECT_FALSE(again.get_speech_settings()[1].second);
}

TEST_F(OptionsTest, SpeechSwitchesTurnedOffSilenceTheNextAnnouncement) {
    start();
    // Spoken before any change, to show that the "play" switch starts on; otherwise the later
    // silence would prove nothing.
    speech::speak("Playing Jazz FM", "play");
    ASSERT_EQ(*spoken_, std::vector<std::string>{"Playing Jazz FM"});
    options([](OptionsDialog& d) {
        for (auto& [key, box] : d.speech_checks)
            if (key == "play" || key == "volume") box->SetValue(false);
    });
    spoken_->clear();
    // Three kinds are spoken with "play" and "volume" off, so only the "stop" line may come
    // through. It also shows that the speech output itself still works.
    speech::speak("Playing Jazz FM", "play");
    speech::speak("Volume 50%", "volume");
    speech::speak("Stopped", "stop");
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Stopped"});

    options([](OptionsDialog& d) { d.on_enable_all_speech(); });
    spoken_->clear();
    speech::speak("Playing Jazz FM", "play");
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Playing Jazz FM"});
}

TEST_F(OptionsTest, ChangedDeviceSwitchesTheEngine) {
    start();
    const std::vector<device_entry> devices = app_->streamer().get_devices();
    if (devices.empty()) GTEST_SKIP() << "no output device is listed here (no sound server runs)";
    ASSERT_EQ(app_->streamer().get_device(), 0);
    // Selection 0 is a position in the list; what the engine and the store receive is that entry's
    // device index.
    options([](OptionsDialog& d) { d.device_choice->SetSelection(0); });
    EXPECT_EQ(app_->streamer().get_device(), devices[0].index);
    EXPECT_EQ(saved_file()["device"], devices[0].index);

    // The next opening starts on the device now in use, and leaves it alone.
    options([&](OptionsDialog& d) { EXPECT_EQ(d.get_device(), devices[0].index); });
    EXPECT_EQ(app_->streamer().get_device(), devices[0].index);
}

// A refused hot key costs only itself: the old key stays stored, and the settings entered beside
// it are still applied.
TEST_F(OptionsTest, RefusedHotKeyShowsHotkeyErrorOnceAndTheRestIsStillApplied) {
    start({{"global_hotkey", "control+alt+r"}});
    options([&](OptionsDialog& d) {
        answers_.push_id(wxID_OK);  // the error message, once
        d.hotkey_field->SetValue(" control+alt+nosuchkey ");
        toggle(d.autoplay_checkbox, true);
        toggle(d.custom_player_checkbox, true);
        d.port_spin->SetValue(9123);
    });
    const auto boxes = answers_.message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Hotkey Error");
    EXPECT_EQ(boxes[0].message, "Failed to register hotkey. Please try a different combination.");
    EXPECT_TRUE(boxes[0].style & wxICON_ERROR);
    EXPECT_TRUE(boxes[0].style & wxOK);

    const json saved = saved_file();
    EXPECT_EQ(saved["global_hotkey"], "control+alt+r") << "a refused key is not stored";
    EXPECT_EQ(saved["autoplay"], true);
    EXPECT_EQ(saved["use_custom_player"], true);
    EXPECT_EQ(saved["remote_port"], 9123);
}

// The typed text differs from the stored key only in outer blanks and a tab, so it counts as
// unchanged. Were it tried, this unknown key would be refused and a message box would appear.
TEST_F(OptionsTest, StoredHotKeyLeftUnchangedIsNotTriedAgain) {
    start({{"global_hotkey", "control+alt+nosuchkey"}});
    options([](OptionsDialog& d) { d.hotkey_field->SetValue("  control+alt+nosuchkey\t"); });
    EXPECT_TRUE(answers_.message_boxes().empty());
    EXPECT_EQ(saved_file()["global_hotkey"], "control+alt+nosuchkey");
}

TEST_F(OptionsTest, RemoteServerRestartsOnlyWhenItsSwitchOrPortChanges) {
    const int first = free_port();
    start({{"remote_port", first}});
    // The server object exists even while switched off, so running() and port() can be asked
    // throughout.
    remote_control* server = app_->remote_server();
    ASSERT_NE(server, nullptr);
    ASSERT_FALSE(server->running());
    const auto started_on = [](int port) {
        return log_lines("INFO:remote:Remote server started on port " + std::to_string(port));
    };

    // Switched on: the server answers on the stored port.
    options([](OptionsDialog& d) { toggle(d.remote_checkbox, true); });
    EXPECT_EQ(status_line_of(first), "HTTP/1.0 200 OK");
    EXPECT_EQ(started_on(first), 1);

    // Another port: the server moves there.
    int second = free_port();
    while (second == first) second = free_port();
    options([&](OptionsDialog& d) { d.port_spin->SetValue(second); });
    EXPECT_EQ(status_line_of(second), "HTTP/1.0 200 OK");
    EXPECT_EQ(status_line_of(first), "") << "the old port is closed";
    EXPECT_EQ(saved_file()["remote_port"], second);

    // Nothing changed: no restart.
    options([](OptionsDialog&) {});
    EXPECT_EQ(started_on(second), 1);
    // The one stop comes from the move to the second port: switching on had nothing to stop, and
    // the unchanged OK stopped nothing.
    EXPECT_EQ(log_lines("INFO:remote:Remote server stopped"), 1);

    // Switched off: stopped, not started again.
    options([](OptionsDialog& d) { toggle(d.remote_checkbox, false); });
    EXPECT_FALSE(server->running());
    EXPECT_EQ(status_line_of(second), "");
    EXPECT_EQ(log_lines("INFO:remote:Remote server stopped"), 2);

    // A new port while switched off is only stored.
    options([&](OptionsDialog& d) { d.port_spin->SetValue(first); });
    EXPECT_FALSE(server->running());
    // The server object keeps the port it last ran on; the new one is so far only in the settings.
    EXPECT_EQ(server->port(), second);
    EXPECT_EQ(saved_file()["remote_port"], first);
    EXPECT_EQ(saved_file()["remote_enabled"], false);
}

// A step that fails (here: the settings file cannot be written) ends the
// command there; the error reaches the caller and the dialog is still gone.
TEST_F(OptionsTest, FailedSaveEndsTheCommandAtThatStep) {
    start();
    std::filesystem::remove("data/Zelvo.json");
    // A non-empty folder in place of the settings file: it can be neither opened for writing nor
    // replaced by renaming a file onto it.
    std::filesystem::create_directories("data/Zelvo.json/in-the-way");
    script(
        [](OptionsDialog& d) {
            toggle(d.autoplay_checkbox, true);
            toggle(d.autoreconnect_checkbox, true);
        },
        press_ok);
    // Called directly so that the exception reaches the test. The dialog is modal, so the script
    // has to be set up beforehand.
    EXPECT_ANY_THROW(run_options_dialog(*app_, *window_));
    settle();
    EXPECT_EQ(options_dialogs_alive(), 0);
    // Autoplay is set in memory first and its save then throws, before autoreconnect is reached.
    // Changing the order of the steps in the command would break these two checks.
    EXPECT_TRUE(config().get_bool("autoplay", false)) << "the first assignment is kept in memory";
    EXPECT_FALSE(config().contains("autoreconnect")) << "later steps did not run";
    std::filesystem::remove_all("data/Zelvo.json");
}

TEST_F(OptionsTest, MainWindowOptionsCommandOpensTheDialog) {
    start();
    script([](OptionsDialog& d) { toggle(d.autoplay_checkbox, true); }, press_ok);
    // Goes through the command's name, so it covers the link from "on_options" to the dialog,
    // which a direct call skips.
    ASSERT_TRUE(window_->run_command("on_options"));
    settle();
    EXPECT_TRUE(answers_.all_used()) << "the Options dialog was shown";
    EXPECT_EQ(saved_file()["autoplay"], true);
}

}  // namespace
}  // namespace zelvo::options_test
