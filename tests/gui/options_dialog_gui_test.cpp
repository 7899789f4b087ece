// The Options dialog under Xvfb with real widgets over a real application:
// what its pages show for stored and missing settings, what the getters
// return, and the controls that act at once (equaliser, station-order reset).
#include "options_fixture.h"
#include "library_suppressions.h"  // once per test program

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <cstdlib>

namespace zelvo::options_test {
namespace {

using speech_list = std::vector<std::pair<std::string, bool>>;

// Converts to a UTF-8 std::string, so that expected texts can be plain literals and a failed
// comparison prints readable text.
std::string text_of(const wxWindow* window) { return window->GetLabel().utf8_string(); }
// A control without a tooltip gives "", so a missing tip shows up as a failed comparison and not
// as a null dereference.
std::string tip_of(const wxWindow* window) {
    return window->GetToolTip() ? window->GetToolTip()->GetTip().utf8_string() : "";
}

// Every static text on `panel`, in creation order.
std::vector<wxStaticText*> labels_on(wxWindow* panel) {
    // Looks at direct children alone, so a text inside a nested panel would not be found. Tests
    // take front() as the first caption of a page, or compare the whole vector, so the order is
    // part of the result.
    std::vector<wxStaticText*> out;
    for (wxWindow* child : panel->GetChildren())
        if (auto* label = dynamic_cast<wxStaticText*>(child)) out.push_back(label);
    return out;
}

// The button on `panel` whose label (mnemonic included) is `label`.
wxButton* button_on(wxWindow* panel, const std::string& label) {
    for (wxWindow* child : panel->GetChildren())
        if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel().utf8_string() == label)
            return button;
    // A function that returns a value cannot use the ASSERT macros, which return void. It records
    // a failure and returns null, and click() then stops on its own null check.
    ADD_FAILURE() << "no button " << label;
    return nullptr;
}

std::vector<std::string> notebook_tabs(const wxNotebook* notebook) {
    std::vector<std::string> tabs;
    for (std::size_t i = 0; i < notebook->GetPageCount(); ++i) tabs.push_back(notebook->GetPageText(i).utf8_string());
    return tabs;
}

// The setting keys in the order get_speech_settings() must return them. Vectors compare element by
// element, so a changed order fails as surely as a changed value.
const speech_list all_speech_on = {{"play", true},   {"stop", true},      {"station_change", true},
                                   {"volume", true}, {"recording", true}, {"window_toggle", true}};

// The reference for the defaults: nothing is stored except the "device": 0 that start() adds, so
// what the controls show comes from the dialog's own fallbacks. A changed default must be changed
// here too.
TEST_F(OptionsTest, EmptyStoreShowsEveryDefault) {
    ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
    // HOME already points into the temporary folder at this point, which makes the default
    // recordings folder checked below predictable.
    start();
    OptionsDialog& d = open();

    EXPECT_EQ(d.GetTitle().utf8_string(), "Options");
    // The fixture builds the dialog from the application alone, without handing it the main
    // window.
    EXPECT_EQ(d.GetParent(), nullptr);
    EXPECT_EQ(notebook_tabs(d.notebook), (std::vector<std::string>{"General", "EQ", "Remote", "Speech", "Advanced"}));
    auto* ok = dynamic_cast<wxButton*>(d.FindWindow(wxID_OK));
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(d.FindWindow(wxID_CANCEL), nullptr);
    EXPECT_EQ(d.GetDefaultItem(), ok);

    // General page.
    EXPECT_EQ(labels_on(d.general_panel).front()->GetLabel(), "Audio device:");
    EXPECT_EQ(d.get_device(), std::nullopt) << "device 0 is never listed, so nothing is selected";
    EXPECT_FALSE(d.get_autoplay());
    EXPECT_FALSE(d.get_autoreconnect());
    // Unlike the two settings above, this one is on when nothing is stored.
    EXPECT_TRUE(d.get_curve_vol());
    EXPECT_EQ(text_of(d.autoplay_checkbox), "Auto-play last stream on startup");
    EXPECT_EQ(text_of(d.autoreconnect_checkbox), "Auto-reconnect when disconnected");
    EXPECT_EQ(text_of(d.curve_vol_checkbox), "Logarithmic volume curve");
    EXPECT_EQ(tip_of(d.curve_vol_checkbox),
              "When enabled, the volume slider follows a logarithmic curve that sounds more natural. "
              "When disabled, it uses a linear scale.");
    EXPECT_EQ(d.get_recording_path(), (folder_.path() / "home" / "Music" / "Zelvo Recordings").string());
    EXPECT_EQ(d.get_global_hotkey(), "");
    EXPECT_EQ(tip_of(d.hotkey_field),
              "Global hotkey to show/hide window.\nFormat: modifier+modifier+key\n"
              "Modifiers: control, alt, shift, win\nExample: control+alt+r");
    EXPECT_EQ(text_of(d.rec_browse_btn), "Browse...");
    EXPECT_EQ(text_of(d.hotkey_clear_btn), "Clear");
    EXPECT_EQ(text_of(d.reset_order_btn), "Reset station order to alphabetical");
    std::vector<std::string> general_labels;
    for (auto* label : labels_on(d.general_panel)) general_labels.push_back(text_of(label));
    // Holds just the static texts. Check boxes and buttons are other classes, so labels_on() skips
    // them and their texts are checked one by one above.
    EXPECT_EQ(general_labels, (std::vector<std::string>{"Audio device:", "Recording:", "Save to:", "Show/Hide hotkey:"}));

    // EQ page.
    for (auto* slider : {d.bass_slider, d.mids_slider, d.treble_slider}) {
        // The middle of the -15 to 15 range, so a new user hears neither boost nor cut in any
        // band.
        EXPECT_EQ(slider->GetValue(), 0);
        EXPECT_EQ(slider->GetMin(), -15);
        EXPECT_EQ(slider->GetMax(), 15);
    }
    for (auto* value : {d.bass_value, d.mids_value, d.treble_value}) EXPECT_EQ(text_of(value), "0 dB");
    EXPECT_EQ(d.bass_freq_spin->GetValue(), 200);
    EXPECT_EQ(d.mids_freq_spin->GetValue(), 1000);
    EXPECT_EQ(d.treble_freq_spin->GetValue(), 4000);
    // Minimum and maximum are compared as one pair, so a failure prints the whole range.
    EXPECT_EQ(std::make_pair(d.bass_freq_spin->GetMin(), d.bass_freq_spin->GetMax()), std::make_pair(50, 500));
    EXPECT_EQ(std::make_pair(d.mids_freq_spin->GetMin(), d.mids_freq_spin->GetMax()), std::make_pair(200, 5000));
    EXPECT_EQ(std::make_pair(d.treble_freq_spin->GetMin(), d.treble_freq_spin->GetMax()), std::make_pair(2000, 16000));
    std::vector<std::string> eq_labels;
    for (auto* label : labels_on(d.eq_panel)) eq_labels.push_back(text_of(label));
    // The dB readouts are static texts as well, so each one appears right after the caption of its
    // slider. Creating the controls in another order breaks this list.
    EXPECT_EQ(eq_labels, (std::vector<std::string>{"Bass:", "0 dB", "Mids:", "0 dB", "Treble:", "0 dB",
                                                   "Frequency cutoffs (Hz):", "Bass cutoff:", "Mids center:",
                                                   "Treble cutoff:"}));

    // Remote and Speech pages.
    EXPECT_EQ(text_of(d.remote_checkbox), "Enable remote control server");
    EXPECT_FALSE(d.get_remote_enabled());
    EXPECT_EQ(d.get_remote_port(), 8080);
    // The port can be edited although the server is off by default; the remote check box does not
    // govern this control.
    EXPECT_TRUE(d.port_spin->IsEnabled());
    EXPECT_EQ(d.get_speech_settings(), all_speech_on);
    std::vector<std::string> speech_labels;
    // speech_checks pairs each key with its check box. Walking it in order ties the texts below to
    // the keys in all_speech_on: the first text belongs to "play", the last to "window_toggle".
    for (const auto& [key, box] : d.speech_checks) speech_labels.push_back(text_of(box));
    EXPECT_EQ(speech_labels, (std::vector<std::string>{"Announce station on play", "Announce stop",
                                                       "Announce station on previous/next", "Announce volume changes",
                                                       "Announce recording start/stop", "Announce window show"}));
    EXPECT_EQ(text_of(labels_on(d.speech_panel).front()), "Choose which actions announce speech feedback:");

    // Advanced page: the player's controls are off while the player is.
    EXPECT_EQ(text_of(d.custom_player_checkbox), "Use custom player for streams");
    EXPECT_EQ(text_of(d.no_terminate_checkbox), "Don't terminate player when switching stations or stopping");
    EXPECT_FALSE(d.get_use_custom_player());
    EXPECT_EQ(d.get_custom_player_path(), "");
    // The box is ticked by default even though it is disabled a few lines below: enabled state and
    // value are independent.
    EXPECT_TRUE(d.get_custom_player_no_terminate());
    EXPECT_FALSE(d.custom_player_path->IsEnabled());
    EXPECT_FALSE(d.custom_player_browse->IsEnabled());
    EXPECT_FALSE(d.no_terminate_checkbox->IsEnabled());
    const auto advanced_labels = labels_on(d.advanced_panel);
    // Must be an ASSERT, since the lines below index elements 0 and 1.
    ASSERT_EQ(advanced_labels.size(), 2u);
    EXPECT_EQ(text_of(advanced_labels[0]), "Player path:");
    EXPECT_EQ(text_of(advanced_labels[1]),
              "Note: When using a custom player, recording, EQ,\nvolume control, and metadata display are unavailable.");
    EXPECT_EQ(advanced_labels[1]->GetForegroundColour(), wxColour(128, 128, 128));
    // Disabling the player's controls leaves their caption and the note enabled. The note is grey
    // through its own colour, not because it is disabled.
    for (auto* label : advanced_labels) EXPECT_TRUE(label->IsEnabled());

    // Building the dialog stores nothing.
    EXPECT_FALSE(config().contains("autoplay"));
    EXPECT_FALSE(config().contains("recording_path"));
    EXPECT_FALSE(config().contains("speech_play"));
}

// Each value stored here differs from its default, so a control that ignored the configuration
// could not pass by chance. The gains -15 and 15 also test both ends of the slider range.
TEST_F(OptionsTest, StoredValuesFillTheControls) {
    start({{"autoplay", true},
           {"autoreconnect", true},
           {"curve_vol", false},
           {"recording_path", "/srv/rec "},
           {"global_hotkey", "control+alt+r"},
           {"eq_bass", -15},
           {"eq_mids", 7},
           {"eq_treble", 15},
           {"eq_bass_freq", 120},
           {"eq_mids_freq", 2500},
           {"eq_treble_freq", 9000},
           {"remote_enabled", true},
           {"remote_port", 9000},
           {"speech_stop", false},
           {"speech_window_toggle", false},
           {"use_custom_player", true},
           {"custom_player_path", "/usr/bin/my player"},
           {"custom_player_no_terminate", false}});
    OptionsDialog& d = open();

    EXPECT_TRUE(d.get_autoplay());
    EXPECT_TRUE(d.get_autoreconnect());
    EXPECT_FALSE(d.get_curve_vol());
    // The trailing space survives: the recording folder is returned exactly as stored.
    EXPECT_EQ(d.get_recording_path(), "/srv/rec ");
    EXPECT_EQ(d.get_global_hotkey(), "control+alt+r");
    EXPECT_EQ(d.bass_slider->GetValue(), -15);
    EXPECT_EQ(d.mids_slider->GetValue(), 7);
    EXPECT_EQ(d.treble_slider->GetValue(), 15);
    EXPECT_EQ(text_of(d.bass_value), "-15 dB");
    EXPECT_EQ(text_of(d.mids_value), "7 dB");
    EXPECT_EQ(text_of(d.treble_value), "15 dB");
    EXPECT_EQ(d.bass_freq_spin->GetValue(), 120);
    EXPECT_EQ(d.mids_freq_spin->GetValue(), 2500);
    EXPECT_EQ(d.treble_freq_spin->GetValue(), 9000);
    EXPECT_TRUE(d.get_remote_enabled());
    EXPECT_EQ(d.get_remote_port(), 9000);
    // Two keys are stored as false and the other four are missing. The missing ones stay true, so
    // a stored value changes its own box and no other.
    EXPECT_EQ(d.get_speech_settings(), (speech_list{{"play", true},
                                                    {"stop", false},
                                                    {"station_change", true},
                                                    {"volume", true},
                                                    {"recording", true},
                                                    {"window_toggle", false}}));
    EXPECT_TRUE(d.get_use_custom_player());
    EXPECT_EQ(d.get_custom_player_path(), "/usr/bin/my player");
    EXPECT_FALSE(d.get_custom_player_no_terminate());
    // The box was ticked from the store and no check box event was sent, so the constructor itself
    // has to set the enabled state.
    EXPECT_TRUE(d.custom_player_path->IsEnabled());
    EXPECT_TRUE(d.custom_player_browse->IsEnabled());
    EXPECT_TRUE(d.no_terminate_checkbox->IsEnabled());
}

// A hand-edited file may hold anything: the dialog still opens and shows the
// defaults (or the nearest value the control can hold).
TEST_F(OptionsTest, StoredValuesOfTheWrongKindStillOpenTheDialog) {
    ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
    // Three kinds of bad value are mixed here: a wrong type, a number too large to convert, and a
    // number that converts but lies outside the control's range. The first two mostly give the
    // default, the last gives the nearest limit.
    start({{"recording_path", 42},
           {"global_hotkey", json::array({"control", "r"})},
           {"custom_player_path", nullptr},
           {"remote_port", "9000"},
           {"eq_bass", "loud"},
           {"eq_mids", 1e300},
           {"eq_treble", 99},
           {"eq_bass_freq", -7},
           {"eq_treble_freq", 18446744073709551615ull},
           {"curve_vol", nullptr},
           {"speech_play", 0}});
    OptionsDialog& d = open();

    EXPECT_EQ(d.get_recording_path(), (folder_.path() / "home" / "Music" / "Zelvo Recordings").string());
    EXPECT_EQ(d.get_global_hotkey(), "");
    EXPECT_EQ(d.get_custom_player_path(), "");
    // The string "9000" is not parsed as a number; a value of the wrong type counts as missing and
    // gives 8080.
    EXPECT_EQ(d.get_remote_port(), 8080);
    EXPECT_EQ(d.bass_slider->GetValue(), 0);
    EXPECT_EQ(text_of(d.bass_value), "0 dB");
    // 1e300 does not fit an integer, so the default 0 is shown. It is not pulled to the limit 15,
    // as the 99 stored for the treble is.
    EXPECT_EQ(d.mids_slider->GetValue(), 0);
    EXPECT_EQ(d.treble_slider->GetValue(), 15);
    EXPECT_EQ(text_of(d.treble_value), "15 dB") << "the text matches the slider";
    // -7 is a usable integer below the range of 50 to 500, so it becomes 50 and not the default
    // 200.
    EXPECT_EQ(d.bass_freq_spin->GetValue(), 50);
    // The largest unsigned 64-bit number gives the default 4000, not the upper limit 16000.
    EXPECT_EQ(d.treble_freq_spin->GetValue(), 4000);
    EXPECT_FALSE(d.get_curve_vol()) << "a stored null counts as off, as everywhere else";
    // For a switch the number 0 counts as off; it does not fall back to the default, which is on.
    EXPECT_FALSE(d.get_speech_settings().front().second);
}

// With no folder stored, the main window records into the folder that the
// General page shows, whether HOME names a folder, is empty or is not set.
TEST_F(OptionsTest, DefaultRecordingsFolderIsTheSameForTheWindowAndThePage) {
    const std::string home = (folder_.path() / "home").string();
    // The cast gives the list one element type. A bare nullptr has a type of its own, and the list
    // could then not be deduced as const char pointers.
    for (const char* value : {home.c_str(), "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(value ? "HOME=\"" + std::string(value) + "\"" : std::string("HOME unset"));
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
        // Starts a new application in each pass, after HOME has changed, so that window and page
        // both work with the new value.
        start();
        const std::string shown = open().get_recording_path();
        EXPECT_EQ(window_->recordings_folder(), shown);
        EXPECT_TRUE(std::filesystem::path(shown).is_absolute()) << shown;
        EXPECT_EQ(std::filesystem::path(shown).filename(), "Zelvo Recordings");
        // Only a HOME that names a folder fixes the full path. For the empty and the unset case
        // the test asks for an absolute path with the right last part, the same in both places.
        if (value && *value) {
            EXPECT_EQ(shown, home + "/Music/Zelvo Recordings");
        }
        // Takes down the dialog, the window and the application of this pass before the next
        // start() replaces the fixture's pointers to them.
        TearDown();
    }
}

TEST_F(OptionsTest, PortSpinHoldsOnlyPortsFrom1024To65535) {
    struct row {
        long long stored;
        int shown;
    };
    // The limits themselves are kept, and values outside move to the nearer one: 80 and -1 become
    // 1024, 70000 becomes 65535. The last row is wider than 32 bits and still ends at the upper
    // limit.
    for (const row& r : {row{1024, 1024}, row{65535, 65535}, row{80, 1024}, row{70000, 65535},
                         row{-1, 1024}, row{4'000'000'000'000LL, 65535}}) {
        SCOPED_TRACE(r.stored);
        // The application starts in the first pass alone. Later passes change the live
        // configuration and open a new dialog, because a dialog takes its values when it is built.
        if (!app_) start();
        config().set("remote_port", r.stored);
        OptionsDialog& d = open();
        EXPECT_EQ(d.port_spin->GetMin(), 1024);
        EXPECT_EQ(d.port_spin->GetMax(), 65535);
        EXPECT_EQ(d.get_remote_port(), r.shown);
    }
    OptionsDialog& d = open();
    // One step outside the range on either side: a value set on the open control is limited too,
    // not just a stored one.
    d.port_spin->SetValue(1023);
    EXPECT_EQ(d.get_remote_port(), 1024);
    d.port_spin->SetValue(65536);
    EXPECT_EQ(d.get_remote_port(), 65535);
    // The port stays editable while the server is switched off.
    toggle(d.remote_checkbox, false);
    EXPECT_TRUE(d.port_spin->IsEnabled());
}

TEST_F(OptionsTest, DeviceChoiceListsTheEnginesDevices) {
    start();
    const std::vector<device_entry> devices = app_->streamer().get_devices();
    OptionsDialog& d = open();
    // An ASSERT, because the loop reads one row for each device. With no devices the choice must
    // be empty, and both loops then do nothing.
    ASSERT_EQ(d.device_choice->GetCount(), devices.size());
    for (unsigned i = 0; i < devices.size(); ++i)
        EXPECT_EQ(d.device_choice->GetString(i).utf8_string(), devices[i].name);
    EXPECT_EQ(d.device_choice->GetSelection(), wxNOT_FOUND) << "the engine plays on device 0, which is not listed";
    EXPECT_EQ(d.get_device(), std::nullopt);
    for (unsigned i = 0; i < devices.size(); ++i) {
        d.device_choice->SetSelection(static_cast<int>(i));
        // A row number is not a device index, as device 0 has no row. The getter has to translate
        // the selected row into the engine's index for that entry.
        EXPECT_EQ(d.get_device(), devices[i].index);
    }
}

TEST_F(OptionsTest, HotKeyAndPlayerPathAreTrimmedTheRecordingFolderIsNot) {
    start();
    OptionsDialog& d = open();
    struct row {
        const char* typed;
        const char* trimmed;
    };
    // Trimming affects the ends alone: " a  b " keeps both inner spaces. The no-break space U+00A0
    // and the ideographic space U+3000 count as white space as well, so a trim limited to ASCII
    // would fail the fifth row.
    for (const row& r : {row{"  control+alt+r  ", "control+alt+r"},
                         row{"\tcontrol+r\n", "control+r"},
                         row{"   ", ""},
                         row{"", ""},
                         row{"\u00a0/opt/My Player/bin/play\u3000", "/opt/My Player/bin/play"},
                         row{" a  b ", "a  b"}}) {
        SCOPED_TRACE(r.typed);
        d.hotkey_field->SetValue(wxString::FromUTF8(r.typed));
        d.custom_player_path->SetValue(wxString::FromUTF8(r.typed));
        d.rec_path_field->SetValue(wxString::FromUTF8(r.typed));
        EXPECT_EQ(d.get_global_hotkey(), r.trimmed);
        EXPECT_EQ(d.get_custom_player_path(), r.trimmed);
        // The same text comes back untouched, since a folder's name may itself begin or end with a
        // space.
        EXPECT_EQ(d.get_recording_path(), r.typed);
    }
}

TEST_F(OptionsTest, ClearEmptiesTheHotKeyFieldOnly) {
    start({{"global_hotkey", "control+alt+r"}});
    OptionsDialog& d = open();
    click(d.hotkey_clear_btn);
    EXPECT_EQ(d.hotkey_field->GetValue(), "");
    EXPECT_EQ(d.get_global_hotkey(), "");
    // The button edits the field and nothing more; the configuration keeps the old hotkey while
    // the dialog is open.
    EXPECT_EQ(config().get_string("global_hotkey", ""), "control+alt+r");
}

TEST_F(OptionsTest, PlayerControlsFollowTheirCheckBoxAndKeepTheirValues) {
    start({{"custom_player_path", "/usr/bin/mpv"}, {"custom_player_no_terminate", false}});
    OptionsDialog& d = open();
    // Reads the three states at the time of each call, so a single comparison covers path field,
    // browse button and no-terminate box, in that order.
    const auto enabled = [&] {
        return std::vector<bool>{d.custom_player_path->IsEnabled(), d.custom_player_browse->IsEnabled(),
                                 d.no_terminate_checkbox->IsEnabled()};
    };
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false}));
    toggle(d.custom_player_checkbox, true);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    // Typed with outer spaces while the field is enabled; the getter must later return this new
    // text, trimmed, from the disabled field.
    d.custom_player_path->SetValue("  /usr/bin/vlc ");
    toggle(d.custom_player_checkbox, false);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(d.custom_player_checkbox->IsEnabled());
    // Disabled controls are still read.
    EXPECT_EQ(d.get_custom_player_path(), "/usr/bin/vlc");
    EXPECT_FALSE(d.get_custom_player_no_terminate());
    EXPECT_FALSE(d.get_use_custom_player());
}

TEST_F(OptionsTest, SpeechButtonsTickAndClearEveryBox) {
    // One box starts cleared, so "Enable all" has to tick each box and cannot pass by restoring
    // the stored state.
    start({{"speech_volume", false}});
    OptionsDialog& d = open();
    wxButton* disable_all = button_on(d.speech_panel, "&Disable all");
    wxButton* enable_all = button_on(d.speech_panel, "Enable &all");
    click(disable_all);
    for (const auto& [key, on] : d.get_speech_settings()) EXPECT_FALSE(on) << key;
    // The second click must change nothing: the buttons set a fixed state and do not toggle.
    click(disable_all);
    for (const auto& [key, on] : d.get_speech_settings()) EXPECT_FALSE(on) << key;
    click(enable_all);
    EXPECT_EQ(d.get_speech_settings(), all_speech_on);
    click(enable_all);
    EXPECT_EQ(d.get_speech_settings(), all_speech_on);
    // The fallback is true, so this passes only while the stored false is still there; a removed
    // key would fail as well.
    EXPECT_FALSE(config().get_bool("speech_volume", true)) << "the buttons store nothing";
}

TEST_F(OptionsTest, EqualiserChangesReachTheEngineAndTheFileAtOnce) {
    start();
    OptionsDialog& d = open();
    struct row {
        wxSlider* slider;
        wxStaticText* value;
        const char* key;
        int gain;
        const char* text;
    };
    for (const row& r : {row{d.bass_slider, d.bass_value, "eq_bass", -15, "-15 dB"},
                         row{d.mids_slider, d.mids_value, "eq_mids", 4, "4 dB"},
                         row{d.treble_slider, d.treble_value, "eq_treble", 15, "15 dB"}}) {
        SCOPED_TRACE(r.key);
        // slide() sends the slider's event after setting the value. SetValue() alone sends none,
        // and the dialog's handler would not run.
        slide(r.slider, r.gain);
        EXPECT_EQ(text_of(r.value), r.text);
        // No gain in the table is 0, so the fallback cannot be mistaken for a stored value.
        EXPECT_EQ(config().get_int(r.key, 0), r.gain);
        // Read from disk while the dialog is still open and OK has not been pressed.
        EXPECT_EQ(saved_file()[r.key], r.gain);
    }
    struct spin_row {
        wxSpinCtrl* control;
        const char* key;
        int freq;
        const char* gain_key;
        int gain;
    };
    // The gains are those the sliders received in the loop above, so the two loops must stay in
    // this order. The frequencies are limits of their ranges, for example 50 in 50 to 500.
    for (const spin_row& r : {spin_row{d.bass_freq_spin, "eq_bass_freq", 50, "eq_bass", -15},
                              spin_row{d.mids_freq_spin, "eq_mids_freq", 5000, "eq_mids", 4},
                              spin_row{d.treble_freq_spin, "eq_treble_freq", 16000, "eq_treble", 15}}) {
        SCOPED_TRACE(r.key);
        spin(r.control, r.freq);
        const json saved = saved_file();
        EXPECT_EQ(saved[r.key], r.freq);
        EXPECT_EQ(saved[r.gain_key], r.gain) << "the band's gain is stored again with its new frequency";
    }
}

TEST_F(OptionsTest, StationOrderResetSortsStoresRefillsAndShowsItsMessage) {
    // The names differ in case and one appears twice with different URLs, so the result shows both
    // how case is ordered and what happens to equal names.
    const json stations = json::array({{{"name", "b"}, {"url", "http://b/"}},
                                       {{"name", "Jazz"}, {"url", "http://jazz-1/"}},
                                       {{"name", "B"}, {"url", "http://B/"}},
                                       {{"name", "a"}, {"url", "http://a/"}},
                                       {{"name", "Jazz"}, {"url", "http://jazz-2/"}}});
    start({{"streams", stations}, {"custom_station_order", true}});
    OptionsDialog& d = open();
    // Queued before the click, because the message box opens while the click is still being
    // handled and needs its answer by then.
    answers_.push_id(wxID_OK);
    click(d.reset_order_btn);

    // Names sort by character code, capitals before small letters: B, Jazz, Jazz, a, b. The equal
    // names keep their stored order, jazz-1 before jazz-2, so the sort must be stable.
    const json expected = json::array({stations[2], stations[1], stations[4], stations[3], stations[0]});
    EXPECT_EQ(config().get("streams"), expected);
    // The fallback is true, so a missing flag would fail here; the reset has to store false.
    EXPECT_FALSE(config().get_bool("custom_station_order", true));
    const json saved = saved_file();
    EXPECT_EQ(saved["streams"], expected);
    EXPECT_EQ(saved["custom_station_order"], false);

    std::vector<std::string> rows;
    for (unsigned i = 0; i < window_->list()->GetCount(); ++i) rows.push_back(window_->list()->GetString(i).utf8_string());
    EXPECT_EQ(rows, (std::vector<std::string>{"B", "Jazz", "Jazz", "a", "b"}));
    // The refilled list selects its first row.
    EXPECT_EQ(window_->list()->GetSelection(), 0);

    const auto boxes = answers_.message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Station Order");
    EXPECT_EQ(boxes[0].message, "Station order reset to alphabetical.");
    EXPECT_TRUE(boxes[0].style & wxICON_INFORMATION);
}

TEST_F(OptionsTest, StationOrderResetOfAnEmptyListStillClearsTheFlagAndTellsSo) {
    start({{"custom_station_order", true}});
    OptionsDialog& d = open();
    answers_.push_id(wxID_OK);
    click(d.reset_order_btn);
    // With no stations the reset still writes an empty list and the cleared flag, and it still
    // shows its one message.
    EXPECT_EQ(saved_file()["streams"], json::array());
    EXPECT_EQ(saved_file()["custom_station_order"], false);
    EXPECT_EQ(answers_.message_boxes().size(), 1u);
}

// After the reset the playing station sits on another row: the window's
// playing row follows it, so that next and previous step from it.
TEST_F(OptionsTest, StationOrderResetKeepsThePlayingRowOnThePlayingStation) {
    const std::string engine_url = "http://127.0.0.1:1/c";  // nothing listens: the play fails, the URL stays
    // Covers both ways a station can be playing. With the external player the engine is never
    // started here, so last_stream is what marks the playing station; in the other pass the engine
    // holds the URL as well.
    for (const bool external : {true, false}) {
        SCOPED_TRACE(external ? "external player" : "engine");
        const std::string url = external ? "http://c/" : engine_url;
        const json stations = json::array({{{"name", "c"}, {"url", url}},
                                           {{"name", "b"}, {"url", "http://b/"}},
                                           {{"name", "a"}, {"url", "http://a/"}}});
        // "c" plays on row 0 of the stored order.
        start({{"streams", stations},
               {"custom_station_order", true},
               {"use_custom_player", external},
               {"last_stream", url}});
        if (!external) {
            // The failed play is wanted: it gives the engine a current URL without any network
            // stream. The next line confirms that before the rest relies on it.
            EXPECT_ANY_THROW(app_->streamer().play(engine_url));
            ASSERT_EQ(app_->streamer().current_url(), engine_url);
        }
        // Set by hand, as the station was not started through the window.
        window_->set_playing_index(0);
        OptionsDialog& d = open();
        answers_.push_id(wxID_OK);
        click(d.reset_order_btn);
        // Sorting c, b, a gives a, b, c, so the playing station moves from row 0 to row 2. An
        // index left at 0 would now point to "a".
        EXPECT_EQ(window_->playing_index(), 2);
        EXPECT_EQ(window_->list()->GetString(2), "c");
        TearDown();
        window_ = nullptr;
    }
}

// Any refill of the list (here after a station was added) keeps the playing
// row on the playing station.
TEST_F(OptionsTest, RefilledListKeepsThePlayingRowOnThePlayingStation) {
    start({{"streams", json::array({{{"name", "a"}, {"url", "http://a/"}}, {{"name", "c"}, {"url", "http://c/"}}})},
           {"use_custom_player", true},
           {"last_stream", "http://c/"}});
    // Row 1 is "c", the station that last_stream names.
    window_->set_playing_index(1);
    app_->add_stream("b", "http://b/");
    window_->populate_list();
    // With "b" added the rows are a, b, c. The old index 1 would now mean "b", so the window must
    // find the station again by what is playing, not by its old row.
    EXPECT_EQ(window_->playing_index(), 2);
    EXPECT_EQ(window_->list()->GetString(2), "c");
}

TEST_F(OptionsTest, PickersChangeTheirFieldsOnlyWhenConfirmed) {
    const std::string old_folder = folder_.path().string();
    start({{"recording_path", old_folder}, {"use_custom_player", true}, {"custom_player_path", "/old/player"}});
    OptionsDialog& d = open();

    // The hook receives the picker in place of a user. Answers are used in the order they are
    // pushed, so the folder picker's comes before its click and the file picker's after.
    answers_.push([](wxDialog* picker) {
        auto* dir = dynamic_cast<wxDirDialog*>(picker);
        // EXPECT with a separate null check, because ASSERT cannot be used in a lambda that
        // returns an int.
        EXPECT_NE(dir, nullptr);
        if (dir) {
            EXPECT_EQ(dir->GetMessage(), "Choose recording folder");
        }
        return static_cast<int>(wxID_CANCEL);
    });
    click(d.rec_browse_btn);
    EXPECT_EQ(d.get_recording_path(), old_folder);

    answers_.push([](wxDialog* picker) {
        auto* file = dynamic_cast<wxFileDialog*>(picker);
        EXPECT_NE(file, nullptr);
        if (file) {
            EXPECT_EQ(file->GetMessage(), "Choose media player");
            EXPECT_TRUE(file->HasFlag(wxFD_OPEN));
            EXPECT_TRUE(file->HasFlag(wxFD_FILE_MUST_EXIST));
            // Programs here have no extension: the picker offers every file.
            EXPECT_EQ(file->GetWildcard(), "All files (*)|*");
        }
        return static_cast<int>(wxID_CANCEL);
    });
    click(d.custom_player_browse);
    EXPECT_EQ(d.get_custom_player_path(), "/old/player");
    // One dialog for each click, and no answer left over: each picker really opened, so the
    // unchanged fields are the result of cancelling.
    EXPECT_EQ(answers_.seen().size(), 2u);
    EXPECT_TRUE(answers_.all_used());
}

}  // namespace
}  // namespace zelvo::options_test
