// The Options dialog: every setting of the player on five pages (General, EQ,
// Remote, Speech, Advanced).
//
// The equaliser controls and the station-order reset act at once; everything
// else is only read back through the getters by the main window after OK
// (see apply_options.h), so Cancel discards it. The dialog is made anew for
// each opening and shows the settings as stored at that moment.
#pragma once

#include "core/application.h"

#include <wx/dialog.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class wxButton;
class wxCheckBox;
class wxChoice;
class wxNotebook;
class wxPanel;
class wxSlider;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

namespace zelvo {

class OptionsDialog : public wxDialog {
public:
    // Builds the whole dialog, hidden, without a parent window. Errors of
    // reading the engine's device list reach the caller.
    explicit OptionsDialog(application& app);

    // Getters: read the controls at the moment of the call; they change nothing.
    // The device number of the selected device, or none when no row is selected.
    std::optional<int> get_device() const;
    bool get_autoplay() const;
    bool get_autoreconnect() const;
    bool get_curve_vol() const;
    bool get_remote_enabled() const;
    int get_remote_port() const;
    // The hot-key field without white space at either end.
    std::string get_global_hotkey() const;
    // The recordings folder exactly as typed.
    std::string get_recording_path() const;
    // One entry per speech event, in the order of speech::EVENTS.
    std::vector<std::pair<std::string, bool>> get_speech_settings() const;
    bool get_use_custom_player() const;
    // The player path without white space at either end.
    std::string get_custom_player_path() const;
    bool get_custom_player_no_terminate() const;

    // Enables the player path, its Browse button and the no-terminate box
    // exactly while the external player is switched on.
    void _update_custom_player_controls();

    // Button handlers, public so that the main window's key map and tests can
    // run them as a click does.
    void on_browse_recording_path();
    void on_browse_custom_player();
    void on_reset_station_order();
    void on_enable_all_speech();
    void on_disable_all_speech();

    // The frame.
    wxNotebook* notebook = nullptr;
    wxPanel* general_panel = nullptr;
    wxPanel* eq_panel = nullptr;
    wxPanel* remote_panel = nullptr;
    wxPanel* speech_panel = nullptr;
    wxPanel* advanced_panel = nullptr;

    // General page.
    wxChoice* device_choice = nullptr;
    wxCheckBox* autoplay_checkbox = nullptr;
    wxCheckBox* autoreconnect_checkbox = nullptr;
    wxCheckBox* curve_vol_checkbox = nullptr;
    wxTextCtrl* rec_path_field = nullptr;
    wxButton* rec_browse_btn = nullptr;
    wxTextCtrl* hotkey_field = nullptr;
    wxButton* hotkey_clear_btn = nullptr;
    wxButton* reset_order_btn = nullptr;

    // EQ page.
    wxSlider* bass_slider = nullptr;
    wxStaticText* bass_value = nullptr;
    wxSlider* mids_slider = nullptr;
    wxStaticText* mids_value = nullptr;
    wxSlider* treble_slider = nullptr;
    wxStaticText* treble_value = nullptr;
    wxSpinCtrl* bass_freq_spin = nullptr;
    wxSpinCtrl* mids_freq_spin = nullptr;
    wxSpinCtrl* treble_freq_spin = nullptr;

    // Remote page.
    wxCheckBox* remote_checkbox = nullptr;
    wxSpinCtrl* port_spin = nullptr;

    // Speech page: one box per speech event, keyed by the bare event key, in
    // the order of speech::EVENTS.
    std::vector<std::pair<std::string, wxCheckBox*>> speech_checks;

    // Advanced page.
    wxCheckBox* custom_player_checkbox = nullptr;
    wxTextCtrl* custom_player_path = nullptr;
    wxButton* custom_player_browse = nullptr;
    wxCheckBox* no_terminate_checkbox = nullptr;

private:
    void _build_general_tab();
    void _build_eq_tab();
    void _build_remote_tab();
    void _build_speech_tab();
    void _build_advanced_tab();

    void on_bass_change();
    void on_mids_change();
    void on_treble_change();
    void on_bass_freq_change();
    void on_mids_freq_change();
    void on_treble_freq_change();

    application& app;
};

// The text beside an equaliser slider: "-15 dB", "0 dB", "15 dB".
std::string gain_text(long long gain);

}  // namespace zelvo
