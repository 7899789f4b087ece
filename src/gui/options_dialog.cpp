/*
 * Builds the settings pages from the stored configuration and turns their controls back into plain
 * values. The constructor runs one _build function per page; each creates its controls on that
 * page's panel, fills them from app.config() and keeps the pointers that handlers and getters use
 * later. Stored numbers are clamped to their control's range before they are shown. Equaliser
 * handlers pass each change straight to the streamer, and the station-order reset writes the
 * configuration and refills the main window's list. The remaining handlers change only the
 * dialog's own controls.
 */
#include "gui/options_dialog.h"

#include "core/speech.h"
#include "core/text.h"
#include "gui/apply_options.h"
#include "gui/screen_reader_label.h"
#include "gui/screen_reader_role.h"
#include "gui/white_space.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdint>

namespace zelvo {
namespace {

using quorvel::json;

// Limits of the three gain sliders in dB; a stored gain of 20 is shown as 15.
constexpr int GAIN_MIN = -15;
constexpr int GAIN_MAX = 15;

// wxString::FromUTF8 yields an empty string for malformed input, so the bytes go through
// to_valid_utf8 first; otherwise one bad byte in a device name or stored path would blank the
// whole text.
wxString from_utf8(const std::string& bytes) { return wxString::FromUTF8(text::to_valid_utf8(bytes)); }

std::string to_utf8(const wxString& text) {
    // The converted bytes are reachable only through this buffer, so it is held in a local until
    // they have been copied.
    const wxScopedCharBuffer buffer = text.ToUTF8();
    return std::string(buffer.data(), buffer.length());
}

// A stored whole number brought into a control's range; the store's typed read
// has already given the default for a value of another type.
int stored_in_range(const quorvel::Config& config, const std::string& key, long long fallback, int low, int high) {
    // The clamp works on long long and comes before the narrowing cast, so a stored 5000000000
    // becomes the upper limit instead of wrapping to some unrelated int.
    return static_cast<int>(std::clamp<long long>(config.get_int(key, fallback), low, high));
}

// Label of a control that stands alone on its line, and the row convention of
// the pages: a label, then the control (and a button).
void add_alone(wxBoxSizer* sizer, wxWindow* control) { sizer->Add(control, 0, wxALL, 5); }

// Adds the row to the page at once and returns it for the caller to fill; the page's sizer owns
// it, so the caller must not delete it. The label is created here, before the caller creates the
// control, and the toolkit relies on that order to link a label to the control after it.
wxBoxSizer* labelled_row(wxBoxSizer* page, wxWindow* parent, const wxString& label) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    page->Add(row, 0, wxEXPAND);
    return row;
}

}  // namespace

std::string gain_text(long long gain) { return std::to_string(gain) + " dB"; }

OptionsDialog::OptionsDialog(application& app_)
    : wxDialog(nullptr, wxID_ANY, "Options", wxDefaultPosition, wxSize(450, 500)), app(app_) {
    expose_as_dialog(this);
    auto* panel = new wxPanel(this);
    auto* main_sizer = new wxBoxSizer(wxVERTICAL);
    notebook = new wxNotebook(panel, wxID_ANY);

    // Each page takes the same three steps in this order: the build function uses the panel as the
    // parent of its controls, so the panel pointer must be set before the call.
    general_panel = new wxPanel(notebook);
    _build_general_tab();
    notebook->AddPage(general_panel, "General");

    eq_panel = new wxPanel(notebook);
    _build_eq_tab();
    notebook->AddPage(eq_panel, "EQ");

    remote_panel = new wxPanel(notebook);
    _build_remote_tab();
    notebook->AddPage(remote_panel, "Remote");

    speech_panel = new wxPanel(notebook);
    _build_speech_tab();
    notebook->AddPage(speech_panel, "Speech");

    advanced_panel = new wxPanel(notebook);
    _build_advanced_tab();
    notebook->AddPage(advanced_panel, "Advanced");

    main_sizer->Add(notebook, 1, wxALL | wxEXPAND, 5);

    // The sizer recognises the two buttons by their standard ids and Realize() puts them in the
    // platform's usual order, so it must follow both AddButton() calls. The ids also let wxDialog
    // close the dialog by itself, which is why no handler is bound.
    auto* buttons = new wxStdDialogButtonSizer();
    auto* ok = new wxButton(panel, wxID_OK);
    ok->SetDefault();
    auto* cancel = new wxButton(panel, wxID_CANCEL);
    buttons->AddButton(ok);
    buttons->AddButton(cancel);
    buttons->Realize();
    main_sizer->Add(buttons, 0, wxALL | wxALIGN_CENTER, 10);

    // The panel needs its fitted size before the dialog is fitted around it; the last call
    // replaces the 450 by 500 given to the base class.
    panel->SetSizerAndFit(main_sizer);
    Fit();
}

// ---- General page ----------------------------------------------------------

void OptionsDialog::_build_general_tab() {
    auto& config = app.config();
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* device_box = labelled_row(sizer, general_panel, "Audio device:");
    device_choice = new wxChoice(general_panel, wxID_ANY);
    const std::vector<device_entry> devices = app.streamer().get_devices();
    const std::optional<int> current = app.streamer().get_device();
    // A row's position need not equal the engine's device number, so each row carries that number
    // as client data. The number is stored in the pointer value itself: nothing is allocated and
    // nothing has to be freed.
    for (const auto& entry : devices) {
        const int item = device_choice->Append(from_utf8(entry.name),
                                               reinterpret_cast<void*>(static_cast<std::intptr_t>(entry.index)));
        // When the streamer names no current device, or one that is not in the list, no row gets
        // selected here and get_device() gives none until the user picks one.
        if (current && entry.index == *current) device_choice->SetSelection(item);
    }
    device_box->Add(device_choice, 1, wxALL | wxEXPAND, 5);

    autoplay_checkbox = new wxCheckBox(general_panel, wxID_ANY, "Auto-play last stream on startup");
    autoplay_checkbox->SetValue(config.get_bool("autoplay", false));
    add_alone(sizer, autoplay_checkbox);

    autoreconnect_checkbox = new wxCheckBox(general_panel, wxID_ANY, "Auto-reconnect when disconnected");
    autoreconnect_checkbox->SetValue(config.get_bool("autoreconnect", false));
    add_alone(sizer, autoreconnect_checkbox);

    curve_vol_checkbox = new wxCheckBox(general_panel, wxID_ANY, "Logarithmic volume curve");
    // Unlike the two boxes above, this one is ticked when the setting was never stored.
    curve_vol_checkbox->SetValue(config.get_bool("curve_vol", true));
    curve_vol_checkbox->SetToolTip(
        "When enabled, the volume slider follows a logarithmic curve that sounds more natural. "
        "When disabled, it uses a linear scale.");
    add_alone(sizer, curve_vol_checkbox);

    add_alone(sizer, new unlinked_text(general_panel, "Recording:"));

    auto* rec_path_box = labelled_row(sizer, general_panel, "Save to:");
    const std::string recording_path =
        config.get_string("recording_path", streamer::default_recordings_folder());
    rec_path_field = new wxTextCtrl(general_panel, wxID_ANY, from_utf8(recording_path));
    rec_browse_btn = new wxButton(general_panel, wxID_ANY, "Browse...");
    // Capturing this is sound because the button is a child window and is destroyed along with the
    // dialog.
    rec_browse_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_browse_recording_path(); });
    rec_path_box->Add(rec_path_field, 1, wxALL | wxEXPAND, 5);
    rec_path_box->Add(rec_browse_btn, 0, wxALL, 5);

    auto* hotkey_box = labelled_row(sizer, general_panel, "Show/Hide hotkey:");
    hotkey_field = new wxTextCtrl(general_panel, wxID_ANY, from_utf8(config.get_string("global_hotkey", "")));
    hotkey_field->SetToolTip(
        "Global hotkey to show/hide window.\n"
        "Format: modifier+modifier+key\n"
        "Modifiers: control, alt, shift, win\n"
        "Example: control+alt+r");
    hotkey_clear_btn = new wxButton(general_panel, wxID_ANY, "Clear");
    // Empties the field only; an empty result from get_global_hotkey() is how the caller learns of
    // it.
    hotkey_clear_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { hotkey_field->SetValue(""); });
    hotkey_box->Add(hotkey_field, 1, wxALL | wxEXPAND, 5);
    hotkey_box->Add(hotkey_clear_btn, 0, wxALL, 5);

    reset_order_btn = new wxButton(general_panel, wxID_ANY, "Reset station order to alphabetical");
    reset_order_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_reset_station_order(); });
    add_alone(sizer, reset_order_btn);

    general_panel->SetSizer(sizer);
}

// The picker starts from the folder now in the field, and the field is overwritten only on
// confirmation, so cancelling keeps what was typed.
void OptionsDialog::on_browse_recording_path() {
    wxDirDialog picker(this, "Choose recording folder", rec_path_field->GetValue());
    if (picker.ShowModal() == wxID_OK) rec_path_field->SetValue(picker.GetPath());
}

// Sorts a copy of the stored station list and writes it back, clears the custom-order flag, and
// only then has the main window refill its list, so both settings are in place by that time. A
// stored value that is not an array is left alone, but the flag is still cleared.
void OptionsDialog::on_reset_station_order() {
    auto& config = app.config();
    const json stored = config.get("streams", json::array());
    std::vector<json> sorted;
    if (stored.is_array()) {
        sorted.assign(stored.begin(), stored.end());
        // Plain code-point order of the names (UTF-8 bytes compare the same
        // way), no case folding; equal names keep their stored order.
        std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
            // Upper-case letters therefore come first: "Zeta" sorts before "alpha", as Z is 0x5A
            // and a is 0x61.
            return station_entry_name(a) < station_entry_name(b);
        });
        config.set("streams", json(sorted));
    }
    config.set("custom_station_order", false);
    // The pointer can be null; then just the stored order changes and there is no list to refill.
    if (main_window* window = app.window()) {
        window->populate_list();
    }
    wxMessageBox("Station order reset to alphabetical.", "Station Order", wxOK | wxICON_INFORMATION);
}

std::optional<int> OptionsDialog::get_device() const {
    // Reverses the cast made in _build_general_tab(): the client data is the device number itself,
    // never an address to follow.
    const int selection = device_choice->GetSelection();
    if (selection == wxNOT_FOUND) return std::nullopt;
    return static_cast<int>(reinterpret_cast<std::intptr_t>(device_choice->GetClientData(selection)));
}

bool OptionsDialog::get_autoplay() const { return autoplay_checkbox->GetValue(); }
bool OptionsDialog::get_autoreconnect() const { return autoreconnect_checkbox->GetValue(); }
bool OptionsDialog::get_curve_vol() const { return curve_vol_checkbox->GetValue(); }
std::string OptionsDialog::get_global_hotkey() const {
    return strip_white_space(to_utf8(hotkey_field->GetValue()));
}
std::string OptionsDialog::get_recording_path() const { return to_utf8(rec_path_field->GetValue()); }

// ---- EQ page ---------------------------------------------------------------

void OptionsDialog::_build_eq_tab() {
    auto& config = app.config();
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    // Makes one gain row. The slider and value parameters are references to member pointers, so
    // calling this sets the members that the handlers read.
    const auto slider_row = [&](const wxString& label, const std::string& key, wxSlider*& slider,
                                wxStaticText*& value, void (OptionsDialog::*handler)()) {
        auto* row = labelled_row(sizer, eq_panel, label);
        // One clamped gain feeds both slider and text, so they agree from the start.
        const int gain = stored_in_range(config, key, 0, GAIN_MIN, GAIN_MAX);
        slider = new wxSlider(eq_panel, wxID_ANY, gain, GAIN_MIN, GAIN_MAX, wxDefaultPosition, wxDefaultSize,
                              wxSL_HORIZONTAL);
        value = new unlinked_text(eq_panel, gain_text(gain));
        // The handler pointer is captured by value because the event function outlives this call,
        // while the outer lambda's references to locals do not. Creating a slider sends no
        // wxEVT_SLIDER, so opening the dialog leaves the streamer's gains as they are.
        slider->Bind(wxEVT_SLIDER, [this, handler](wxCommandEvent&) { (this->*handler)(); });
        row->Add(slider, 1, wxALL | wxEXPAND, 5);
        row->Add(value, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    };
    slider_row("Bass:", "eq_bass", bass_slider, bass_value, &OptionsDialog::on_bass_change);
    slider_row("Mids:", "eq_mids", mids_slider, mids_value, &OptionsDialog::on_mids_change);
    slider_row("Treble:", "eq_treble", treble_slider, treble_value, &OptionsDialog::on_treble_change);

    sizer->Add(new wxStaticLine(eq_panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
               wxEXPAND | wxALL, 10);
    add_alone(sizer, new unlinked_text(eq_panel, "Frequency cutoffs (Hz):"));

    // The frequency counterpart of slider_row. The same low and high bound both the control and
    // the stored value, so a stored bass cutoff of 20 is shown as 50; a new row needs a fallback
    // inside its own range.
    const auto spin_row = [&](const wxString& label, const std::string& key, int low, int high, int fallback,
                              wxSpinCtrl*& spin, void (OptionsDialog::*handler)()) {
        auto* row = labelled_row(sizer, eq_panel, label);
        // The text argument is left empty because the number shown comes from the last argument.
        spin = new wxSpinCtrl(eq_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxSP_ARROW_KEYS, low, high, stored_in_range(config, key, fallback, low, high));
        spin->Bind(wxEVT_SPINCTRL, [this, handler](wxSpinEvent&) { (this->*handler)(); });
        row->Add(spin, 0, wxALL, 5);
    };
    spin_row("Bass cutoff:", "eq_bass_freq", 50, 500, 200, bass_freq_spin, &OptionsDialog::on_bass_freq_change);
    spin_row("Mids center:", "eq_mids_freq", 200, 5000, 1000, mids_freq_spin, &OptionsDialog::on_mids_freq_change);
    spin_row("Treble cutoff:", "eq_treble_freq", 2000, 16000, 4000, treble_freq_spin,
             &OptionsDialog::on_treble_freq_change);

    eq_panel->SetSizer(sizer);
}

// The pattern of the three gain handlers: the slider position is the gain in dB, shown beside the
// slider and handed to the streamer at once. The handler itself writes no configuration; a caller
// that wants to store the gain must do so elsewhere.
void OptionsDialog::on_bass_change() {
    const int gain = bass_slider->GetValue();
    bass_value->SetLabel(gain_text(gain));
    app.streamer().set_bass(gain);
}

void OptionsDialog::on_mids_change() {
    const int gain = mids_slider->GetValue();
    mids_value->SetLabel(gain_text(gain));
    app.streamer().set_mids(gain);
}

void OptionsDialog::on_treble_change() {
    const int gain = treble_slider->GetValue();
    treble_value->SetLabel(gain_text(gain));
    app.streamer().set_treble(gain);
}

// The frequency handlers have no text to refresh, since a spin control displays its own number.
void OptionsDialog::on_bass_freq_change() { app.streamer().set_bass_freq(bass_freq_spin->GetValue()); }
void OptionsDialog::on_mids_freq_change() { app.streamer().set_mids_freq(mids_freq_spin->GetValue()); }
void OptionsDialog::on_treble_freq_change() { app.streamer().set_treble_freq(treble_freq_spin->GetValue()); }

// ---- Remote page -----------------------------------------------------------

void OptionsDialog::_build_remote_tab() {
    auto& config = app.config();
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    remote_checkbox = new wxCheckBox(remote_panel, wxID_ANY, "Enable remote control server");
    remote_checkbox->SetValue(config.get_bool("remote_enabled", false));
    add_alone(sizer, remote_checkbox);

    auto* port_box = labelled_row(sizer, remote_panel, "Port:");
    // The range begins above the ports below 1024, which Unix-like systems traditionally reserve
    // for privileged programs; a stored 80 is shown as 1024.
    port_spin = new wxSpinCtrl(remote_panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxSP_ARROW_KEYS, 1024, 65535, stored_in_range(config, "remote_port", 8080, 1024, 65535));
    port_box->Add(port_spin, 0, wxALL, 5);

    remote_panel->SetSizer(sizer);
}

bool OptionsDialog::get_remote_enabled() const { return remote_checkbox->GetValue(); }
int OptionsDialog::get_remote_port() const { return port_spin->GetValue(); }

// ---- Speech page -----------------------------------------------------------

void OptionsDialog::_build_speech_tab() {
    auto& config = app.config();
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    add_alone(sizer, new unlinked_text(speech_panel, "Choose which actions announce speech feedback:"));

    speech_checks.clear();
    // The configuration key is the event key with "speech_" in front, but speech_checks keeps the
    // bare key, so code that stores the result of get_speech_settings() has to add the prefix
    // again. An event without a stored setting counts as on.
    for (const auto& [key, label] : speech::EVENTS) {
        auto* box = new wxCheckBox(speech_panel, wxID_ANY, from_utf8(label));
        box->SetValue(config.get_bool("speech_" + key, true));
        add_alone(sizer, box);
        speech_checks.emplace_back(key, box);
    }
    // Takes up the spare height, which keeps the two buttons at the bottom of the page.
    sizer->AddStretchSpacer();

    auto* btn_box = new wxBoxSizer(wxHORIZONTAL);
    // The ampersands give the buttons different keyboard letters, A here and D below.
    auto* enable_all = new wxButton(speech_panel, wxID_ANY, "Enable &all");
    enable_all->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_enable_all_speech(); });
    auto* disable_all = new wxButton(speech_panel, wxID_ANY, "&Disable all");
    disable_all->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_disable_all_speech(); });
    btn_box->Add(enable_all, 0, wxALL, 5);
    btn_box->Add(disable_all, 0, wxALL, 5);
    sizer->Add(btn_box, 0, 0, 0);

    speech_panel->SetSizer(sizer);
}

// SetValue() sends no checkbox event, and none is needed: get_speech_settings() reads the boxes
// themselves when it is called.
void OptionsDialog::on_enable_all_speech() {
    for (auto& [key, box] : speech_checks) box->SetValue(true);
}

void OptionsDialog::on_disable_all_speech() {
    for (auto& [key, box] : speech_checks) box->SetValue(false);
}

// Returns copies of the keys and states rather than pointers to boxes, so the result stays usable
// after the dialog is gone.
std::vector<std::pair<std::string, bool>> OptionsDialog::get_speech_settings() const {
    std::vector<std::pair<std::string, bool>> settings;
    settings.reserve(speech_checks.size());
    for (const auto& [key, box] : speech_checks) settings.emplace_back(key, box->GetValue());
    return settings;
}

// ---- Advanced page ---------------------------------------------------------

void OptionsDialog::_build_advanced_tab() {
    auto& config = app.config();
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    custom_player_checkbox = new wxCheckBox(advanced_panel, wxID_ANY, "Use custom player for streams");
    custom_player_checkbox->SetValue(config.get_bool("use_custom_player", false));
    // The box already has its new value when this event arrives, so the update function can simply
    // read the control.
    custom_player_checkbox->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { _update_custom_player_controls(); });
    add_alone(sizer, custom_player_checkbox);

    auto* path_box = new wxBoxSizer(wxHORIZONTAL);
    auto* path_label = new wxStaticText(advanced_panel, wxID_ANY, "Player path:");
    custom_player_path =
        new wxTextCtrl(advanced_panel, wxID_ANY, from_utf8(config.get_string("custom_player_path", "")));
    custom_player_browse = new wxButton(advanced_panel, wxID_ANY, "Browse...");
    custom_player_browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_browse_custom_player(); });
    path_box->Add(path_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    path_box->Add(custom_player_path, 1, wxALL | wxEXPAND, 5);
    path_box->Add(custom_player_browse, 0, wxALL, 5);
    sizer->Add(path_box, 0, wxEXPAND);

    no_terminate_checkbox =
        new wxCheckBox(advanced_panel, wxID_ANY, "Don't terminate player when switching stations or stopping");
    // On unless stored otherwise, and filled even while the custom player is off.
    no_terminate_checkbox->SetValue(config.get_bool("custom_player_no_terminate", true));
    add_alone(sizer, no_terminate_checkbox);

    auto* note = new unlinked_text(advanced_panel,
                                   "Note: When using a custom player, recording, EQ,\n"
                                   "volume control, and metadata display are unavailable.");
    note->SetForegroundColour(wxColour(128, 128, 128));
    add_alone(sizer, note);

    // Setting the box's value above sent no event, so the initial enabled state is applied here.
    // It must come after all the controls it touches have been created, as it uses their pointers
    // unchecked.
    _update_custom_player_controls();
    advanced_panel->SetSizer(sizer);
}

// Disabling a control keeps its content: the getters still return the path and the tick while the
// custom player is off, and switching it back on shows them unchanged.
void OptionsDialog::_update_custom_player_controls() {
    const bool enabled = custom_player_checkbox->GetValue();
    custom_player_path->Enable(enabled);
    custom_player_browse->Enable(enabled);
    no_terminate_checkbox->Enable(enabled);
}

void OptionsDialog::on_browse_custom_player() {
#ifdef __WINDOWS__
    // Descriptions and patterns alternate between the bars, and the first pair is the filter
    // selected at the start.
    const wxString wildcard = "Executables (*.exe)|*.exe|All files (*.*)|*.*";
#else
    // Programs here carry no extension: a filter on one would hide them all.
    const wxString wildcard = "All files (*)|*";
#endif
    // The must-exist flag binds this picker only; a path typed into the field reaches the getter
    // as it stands, apart from trimming.
    wxFileDialog picker(this, "Choose media player", wxEmptyString, wxEmptyString, wildcard,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (picker.ShowModal() == wxID_OK) custom_player_path->SetValue(picker.GetPath());
}

bool OptionsDialog::get_use_custom_player() const { return custom_player_checkbox->GetValue(); }
// A field holding nothing but white space comes back empty.
std::string OptionsDialog::get_custom_player_path() const {
    return strip_white_space(to_utf8(custom_player_path->GetValue()));
}
bool OptionsDialog::get_custom_player_no_terminate() const { return no_terminate_checkbox->GetValue(); }

}  // namespace zelvo
