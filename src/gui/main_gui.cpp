/*
 * Builds the main window and runs its commands by name: menu items, accelerators and list
 * selection lead to `dispatch`, which logs errors and finds the handler in `commands_`. Selection
 * and playback are separate state: `obj_` is the selected row's station, `playing_index_` the row
 * being played, or -1. Commands that start a station record the row and time before `play_url`
 * chooses the engine or the external player, and a one-second timer uses them to decide on
 * reconnecting. `refill_list` brings rows, selection and playing row back in step after the stored
 * list changes.
 */
#include "gui/main_gui.h"

#include "core/speech.h"
#include "core/text.h"
#include "gui/add_dialog.h"
#include "gui/apply_options.h"
#include "gui/list_cursor.h"
#include "gui/m3u_import.h"
#include "gui/playback_rules.h"
#include "gui/screen_reader_focus.h"
#include "gui/screen_reader_label.h"
#include "gui/search_dialog.h"
#include "gui/station_order.h"
#include "streamer/streamer.h"

#include <wx/accel.h>
#include <wx/artprov.h>
#include <wx/control.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace zelvo {
namespace {

// wxString::FromUTF8 gives an empty string for invalid UTF-8, so one bad byte would blank the
// whole text if it were not repaired first.
wxString wx_text(const std::string& utf8) { return wxString::FromUTF8(text::to_valid_utf8(utf8)); }

std::string std_text(const wxString& s) {
    const wxScopedCharBuffer buf = s.utf8_str();
    // The explicit length keeps text after an embedded NUL, where a plain C string would end.
    return std::string(buf.data(), buf.length());
}

double monotonic_seconds() {
    using namespace std::chrono;
    // A steady clock is unaffected by changes to the system time. Its zero point is arbitrary, so
    // only differences between two readings mean anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The external player gets the URL as its only argument, unchanged: any
// scheme (rtsp, mms, rtmp...) is the player's to handle. It must only never be
// read as an option, and an empty argument names no stream.
void check_player_argument(const std::string& url) {
    if (url.empty()) throw std::runtime_error("the URL is empty");
    if (url[0] == '-') throw std::runtime_error("the URL begins with \"-\" and would be read as an option");
}

}  // namespace

MainGui::MainGui(application& app, const std::string& title)
    : logger_(logging::get_logger("gui.interface")), app_(app), clock_(monotonic_seconds) {
    logger_.info("Initializing main window");
    playing_index_ = -1;
    reconnecting_ = false;
    last_play_time_ = 0;
    external_process_.reset();

    // Screen readers hear of each focus change once, in this window and in
    // every dialog opened over it.
    report_each_focus_once();
    // The frame is created in two steps: the base class starts without a native window and gets it
    // here, once focus reporting has been set up.
    Create(nullptr, wxID_ANY, wx_text(title));

    // `run_command` looks these names up exactly as written, so the strings given to `add_item`
    // and `dispatch` must match an entry here letter for letter.
    commands_ = {
        {"toggle_window", [this] { toggle_window(); }},
        {"on_tray_menu", [this] { on_tray_menu(); }},
        {"on_tray_play", [this] { on_tray_play(); }},
        {"on_close", [this] { on_close(); }},
        {"on_list_change", [this] { on_list_change(); }},
        {"on_meta_timer", [this] { on_meta_timer(); }},
        {"on_options", [this] { on_options(); }},
        {"on_record", [this] { on_record(); }},
        {"on_switch_device", [this] { on_switch_device(); }},
        {"on_add_stream", [this] { on_add_stream(); }},
        {"on_search_stations", [this] { on_search_stations(); }},
        {"on_import_m3u", [this] { on_import_m3u(); }},
        {"populate_list", [this] { populate_list(); }},
        {"on_remove_stream", [this] { on_remove_stream(); }},
        {"stop_external_player", [this] { stop_external_player(); }},
        {"on_interact", [this] { on_interact(); }},
        {"on_stop", [this] { on_stop(); }},
        {"on_previous_station", [this] { on_previous_station(); }},
        {"on_next_station", [this] { on_next_station(); }},
        {"on_volume_up", [this] { on_volume_up(); }},
        {"on_volume_down", [this] { on_volume_down(); }},
    };

    current_hotkey_.reset();
    setup_hotkeys();

    Bind(wxEVT_CLOSE_WINDOW, &MainGui::on_close_request, this);

    panel_ = new wxPanel(this);
    main_box_ = new wxBoxSizer(wxVERTICAL);
    auto* streams_box = new wxBoxSizer(wxHORIZONTAL);

    build_menus();

    list_label_ = new wxStaticText(panel_, wxID_ANY, "Streams");
#ifdef __APPLE__
    list_ = new wxListBox(panel_, wxID_ANY);
#else
    list_ = new wxListBox(panel_, wxID_ANY, wxDefaultPosition, wxSize(300, 300));
#endif
    list_->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { dispatch("on_list_change"); });
    list_->Bind(wxEVT_LISTBOX_DCLICK, &MainGui::on_list_activate, this);
    list_->Bind(wxEVT_KEY_DOWN, &MainGui::on_list_key, this);
    label_for_screen_readers(list_label_, list_);
    streams_box->Add(list_label_, 0, wxALL, 5);
    streams_box->Add(list_, 0, wxALL, 5);

    // Needs `list_` to exist. It also sets `obj_`, so there is a current station before the user
    // first moves in the list.
    populate_list();
    list_->SetFocus();

    main_box_->Add(streams_box, 0);

    auto* info_box = new wxBoxSizer(wxHORIZONTAL);
    auto* info_label = new wxStaticText(panel_, wxID_ANY, "Now playing:");
    info_field_ = new wxTextCtrl(panel_, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    info_box->Add(info_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    info_box->Add(info_field_, 1, wxALL | wxEXPAND, 5);
    main_box_->Add(info_box, 0, wxEXPAND);

    meta_timer_.SetOwner(this);
    // Bound to this timer's id, so events of another timer reaching the frame do not run the
    // handler.
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { dispatch("on_meta_timer"); }, meta_timer_.GetId());
    meta_timer_.Start(1000, wxTIMER_CONTINUOUS);

    // Also sizes the panel to its content; the size read below as `need` depends on this call.
    panel_->SetSizerAndFit(main_box_);
    // The toolkit's default frame size on GTK (400 by 250) is smaller than
    // the content and would cut off the "Now playing:" row; only then is the
    // frame grown to show all of it.
    const wxSize need = panel_->GetSize();
    const wxSize have = GetClientSize();
    // Each direction only grows: with a client area of 400 by 250 and a need of 320 by 380, the
    // result is 400 by 380.
    if (have.x < need.x || have.y < need.y) SetClientSize(wxSize(std::max(have.x, need.x), std::max(have.y, need.y)));
    Layout();

    // On GTK the list and the text field take several of the menu's keys for
    // themselves (Return, Delete, Ctrl+arrows, Ctrl+A, Ctrl+F, Ctrl+N), so the
    // frame runs the menu's accelerators before the focused control sees them.
    Bind(wxEVT_CHAR_HOOK, &MainGui::on_char_hook, this);

    create_tray_icon();

    // Comes last because it searches the filled list for the station's row and may open a message
    // box over the window.
    autoplay();
}

MainGui::~MainGui() {
    // Stopped first, so no further tick can reach a window that is being torn down.
    meta_timer_.Stop();
    // `on_close` may have removed the icon already; it sets the pointer to null, which prevents a
    // second Destroy.
    if (tray_icon_) {
        tray_icon_->RemoveIcon();
        tray_icon_->Destroy();
        tray_icon_ = nullptr;
    }
}

quorvel::Config& MainGui::config() { return app_.config(); }
streamer& MainGui::engine() { return app_.streamer(); }

void MainGui::add_item(wxMenu* menu, int id, const std::string& label, const std::string& help,
                       const std::string& command) {
    wxMenuItem* item = menu->Append(id, wx_text(label), wx_text(help));
    // The command name is captured by copy because the handler outlives this call. The id is read
    // from the item, since wxID_ANY is replaced by a generated one.
    Bind(wxEVT_MENU, [this, command](wxCommandEvent&) { dispatch(command); }, item->GetId());
    // GetAccel parses the part of the label after the tab and returns a new object that the caller
    // owns. Its values are copied into `accelerators_` for the char hook, then it is deleted.
    if (wxAcceleratorEntry* accel = item->GetAccel()) {
        accelerators_.push_back({accel->GetFlags(), accel->GetKeyCode(), item->GetId()});
        delete accel;
    }
}

void MainGui::build_menus() {
    menuBar_ = new wxMenuBar();
    auto* menu = new wxMenu();
    // The stock id lets macOS move this item to its application menu, where users expect the
    // preferences.
    add_item(menu, wxID_PREFERENCES, "Options\tF1", "", "on_options");
    add_item(menu, wxID_ANY, "Switch audio device\tCtrl+A", "", "on_switch_device");
    add_item(menu, wxID_ANY, "Hide/Show window\tCtrl+H", "", "toggle_window");
    add_item(menu, wxID_ANY, "exit", "exit", "on_close");
    menuBar_->Append(menu, "&Application");

    menu = new wxMenu();
    add_item(menu, wxID_ANY, "Add stream\tCtrl+N", "", "on_add_stream");
    add_item(menu, wxID_ANY, "Search stations\tCtrl+F", "", "on_search_stations");
    add_item(menu, wxID_ANY, "Import M3U\tCtrl+I", "", "on_import_m3u");
    add_item(menu, wxID_ANY, "Remove stream\tDelete", "", "on_remove_stream");
    add_item(menu, wxID_ANY, "Play stream\tReturn", "", "on_interact");
    add_item(menu, wxID_ANY, "Stop\tCtrl+S", "", "on_stop");
    add_item(menu, wxID_ANY, "Record\tCtrl+R", "", "on_record");
    menu->AppendSeparator();
    add_item(menu, wxID_ANY, "Previous station\tCtrl+Left", "", "on_previous_station");
    add_item(menu, wxID_ANY, "Next station\tCtrl+Right", "", "on_next_station");
    menu->AppendSeparator();
    add_item(menu, wxID_ANY, "Volume up\tCtrl+Up", "", "on_volume_up");
    add_item(menu, wxID_ANY, "Volume down\tCtrl+Down", "", "on_volume_down");
    menuBar_->Append(menu, "&Stream");
    // From here on the frame owns the menu bar, and with it the menus and their items.
    SetMenuBar(menuBar_);
}

void MainGui::on_char_hook(wxKeyEvent& event) {
    int flags = wxACCEL_NORMAL;
    const int mods = event.GetModifiers();
    if (mods & wxMOD_CONTROL) flags |= wxACCEL_CTRL;
    if (mods & wxMOD_ALT) flags |= wxACCEL_ALT;
    if (mods & wxMOD_SHIFT) flags |= wxACCEL_SHIFT;
    // Any further modifier, such as the Windows key, rules out a match, because the accelerator
    // flags built here cannot express it.
    const bool other = (mods & ~(wxMOD_CONTROL | wxMOD_ALT | wxMOD_SHIFT)) != 0;
    // Handled here and not skipped: neither the focused control nor the
    // toolkit's own accelerator sees the key, so the command runs once.
    if (!other && run_accelerator(flags, event.GetKeyCode())) return;
    event.Skip();
}

// Runs the menu item whose shortcut is exactly this key with exactly these flags, so Ctrl+Shift+Up
// does not trigger the Ctrl+Up item. True means that an item was found, even if its command then
// failed.
bool MainGui::run_accelerator(int flags, int key_code) {
    // The keypad's Enter is Return wherever Return is an accelerator.
    if (key_code == WXK_NUMPAD_ENTER) key_code = WXK_RETURN;
    for (const auto& a : accelerators_) {
        if (a.flags != flags || a.key_code != key_code) continue;
        // Sent as a menu event, so a key press takes the same path as a click, through the binding
        // made in `add_item`.
        wxCommandEvent command(wxEVT_MENU, a.id);
        command.SetEventObject(this);
        ProcessWindowEvent(command);
        return true;
    }
    return false;
}

void MainGui::on_list_activate(wxCommandEvent& event) {
    // GTK's list box turns Return (and the keypad's Enter) on a selected row
    // into an activation and keeps the key, so neither the char hook nor the
    // menu sees it. Only an activation made by a key press is passed on as
    // Return; a double click with the mouse plays nothing.
#ifdef __WXGTK__
    GdkEvent* current = gtk_get_current_event();
    if (current) {
        const bool enter = current->type == GDK_KEY_PRESS &&
                           (current->key.keyval == GDK_KEY_Return || current->key.keyval == GDK_KEY_KP_Enter ||
                            current->key.keyval == GDK_KEY_ISO_Enter);
        if (enter) {
            const guint state = current->key.state;
            int flags = wxACCEL_NORMAL;
            if (state & GDK_CONTROL_MASK) flags |= wxACCEL_CTRL;
            if (state & GDK_MOD1_MASK) flags |= wxACCEL_ALT;
            if (state & GDK_SHIFT_MASK) flags |= wxACCEL_SHIFT;
            run_accelerator(flags, WXK_RETURN);
        }
        // gtk_get_current_event returns a copy, which has to be freed here whether or not it was a
        // key press.
        gdk_event_free(current);
    }
#else
    event.Skip();
#endif
}

void MainGui::dispatch(const std::string& name) {
    // An error ends only the command in which it happened.
    try {
        // The result is dropped: a name missing from the table does nothing and logs nothing.
        run_command(name);
    } catch (const std::exception& e) {
        logger_.error("Error in " + name + ": " + e.what());
    }
}

bool MainGui::run_command(const std::string& name) {
    for (const auto& c : commands_) {
        if (c.name != name) continue;
        // A command held back by the filter still returns true, because the name is known; false
        // is kept for names missing from the table.
        if (command_filter_ && !command_filter_(name)) return true;
        c.run();
        return true;
    }
    return false;
}

void MainGui::on_close_request(wxCloseEvent& event) {
    (void)event;
    // Not skipped: the frame closes only through on_close's own shutdown.
    dispatch("on_close");
}

void MainGui::autoplay() {
    if (!config().get_bool("autoplay", false)) return;
    const std::string last_stream = config().get_string("last_stream", "");
    if (last_stream.empty()) return;
    // Set before playing, so the reconnect rules measure from the start of this attempt.
    last_play_time_ = now();
    try {
        play_url(last_stream);
    } catch (const std::exception& e) {
        // A failed play ends the autoplay step; start-up goes on.
        (void)e;
        return;
    }
    const unsigned rows = list_->GetCount();
    for (unsigned row = 0; row < rows; ++row) {
        auto entry = app_.get_stream(std_text(list_->GetString(row)));
        // Rows carry only names, so each name is looked up to compare its URL. If no row matches,
        // `playing_index_` stays -1: Next then begins at row 0 and Previous does nothing.
        if (entry && station_url(*entry) == last_stream) {
            select_row(list_, static_cast<int>(row));
            playing_index_ = static_cast<int>(row);
            // `select_row` sends no selection event, so `obj_` has to be brought up to date by
            // hand.
            on_list_change();
            break;
        }
    }
}

// ---- Station list ----

void MainGui::populate_list() { refill_list(0); }

void MainGui::refill_list(int row) {
    list_->Clear();
    // `stations` holds the entries in the order of the rows, which `follow_playing_station` relies
    // on when it turns a position into a row.
    const auto stations =
        stations_in_order(config().get("streams", quorvel::json::array()), config().get_bool("custom_station_order", false));
    for (const auto& entry : stations) list_->Append(wx_text(station_name(entry)));
    // Straight to `row`: a stop on row 0 on the way would be reported to the
    // screen reader too.
    const int rows = static_cast<int>(list_->GetCount());
    // A row outside the list falls back to 0; an empty list selects nothing.
    if (rows > 0) select_row(list_, row >= 0 && row < rows ? row : 0);
    on_list_change();
    // Rows may have moved: next and previous must step from the station that
    // really plays.
    follow_playing_station(app_, *this, stations);
}

void MainGui::on_list_change() {
    const int sel = list_->GetSelection();
    // No selection gives an empty name, which is looked up like any other.
    const std::string name = sel == wxNOT_FOUND ? std::string() : std_text(list_->GetString(static_cast<unsigned>(sel)));
    obj_ = app_.get_stream(name);
}

void MainGui::on_list_key(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    // Only Alt+Up and Alt+Down move a station. Other keys are skipped on to the list, or its
    // normal navigation would stop working.
    if (!(event.AltDown() && (key == WXK_UP || key == WXK_DOWN))) {
        event.Skip();
        return;
    }
    try {
        const int sel = list_->GetSelection();
        if (sel == wxNOT_FOUND) return;
        // The first move stores the displayed order as the custom one. Otherwise row numbers would
        // not match positions in "streams": if C, A, B is displayed as A, B, C, Alt+Down on A
        // first stores A, B, C and then swaps to B, A, C.
        if (!config().get_bool("custom_station_order", false)) {
            const auto sorted = stations_in_order(config().get("streams", quorvel::json::array()), false);
            config().set("streams", quorvel::json(sorted));
            config().set("custom_station_order", true);
        }
        const int new_sel = key == WXK_UP ? sel - 1 : sel + 1;
        // A changed copy is assigned whole, so the remote control never sees
        // the list half swapped.
        quorvel::json streams = config().get("streams", quorvel::json::array());
        if (!streams.is_array()) return;
        // At either end there is no neighbour to swap with; the custom order stored above remains
        // in force.
        if (new_sel < 0 || new_sel >= static_cast<int>(streams.size())) return;
        std::swap(streams[static_cast<std::size_t>(sel)], streams[static_cast<std::size_t>(new_sel)]);
        config().set("streams", streams);
        // The selection follows the moved station, so repeated key presses carry it further.
        refill_list(new_sel);
    } catch (const std::exception& e) {
        logger_.error(std::string("Error in on_list_key: ") + e.what());
    }
}

void MainGui::on_remove_stream() {
    if (!obj_) return;
    const std::string name = station_name(*obj_);
    // Any answer other than 1 leaves the list alone.
    if (app_.question("Remove " + name, "Are you sure you wish to remove " + name + "?", nullptr) != 1) return;
    // Position and list are fetched after the question, so they reflect the settings as they are
    // once the user has answered, not when the question appeared.
    const int index = app_.find_stream(name);
    quorvel::json streams = config().get("streams", quorvel::json::array());
    if (index >= 0 && streams.is_array() && index < static_cast<int>(streams.size()))
        streams.erase(streams.begin() + index);
    config().set("streams", streams);
    populate_list();
}

// ---- Adding and importing ----

void MainGui::on_add_stream() {
    addDialog dlg(app_);
    if (dlg.ShowModal() == wxID_CANCEL) return;
    const std::string name = std_text(dlg.name()->GetValue());
    const std::string url = std_text(dlg.url()->GetValue());
    // Both fields are required; with either one empty nothing is added.
    if (name.empty() || url.empty()) return;
    app_.add_stream(name, url);
    populate_list();
}

void MainGui::on_search_stations() {
    {
        SearchDialog dlg(app_);
        dlg.ShowModal();
    }
    // The dialog may have added stations; it never touches the list itself.
    populate_list();
}

void MainGui::on_import_m3u() {
    std::string path;
    {
        wxFileDialog dlg(this, "Import M3U", "", "", "M3U files (*.m3u;*.m3u8)|*.m3u;*.m3u8|All files (*.*)|*.*",
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dlg.ShowModal() == wxID_CANCEL) return;
        path = std_text(dlg.GetPath());
    }
    import_m3u_file(path);
}

void MainGui::import_m3u_file(const std::string& path) {
    int count = 0;
    try {
        // The whole file is read and parsed before the first station is added, so an unreadable
        // file adds none.
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::system_error(errno, std::generic_category(), path);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad()) throw std::system_error(errno, std::generic_category(), path);
        }
        for (const auto& station : parse_m3u(bytes)) {
            app_.add_stream(station.name, station.url);
            // Counts the entries passed to `add_stream`; its result is not looked at.
            ++count;
        }
        populate_list();
        wxMessageBox("Imported " + std::to_string(count) + " stations.", "Import Complete", wxOK | wxICON_INFORMATION);
    } catch (const std::exception& e) {
        wxMessageBox(wx_text(std::string("Error importing file: ") + e.what()), "Import Error", wxOK | wxICON_ERROR);
    }
}

// ---- Playback ----

void MainGui::play_url(const std::string& url) {
    // The two routes fail differently. An engine error is thrown to the caller, while a problem
    // with the external player is shown in a message box and the call returns normally, so callers
    // go on as after a success.
    if (!config().get_bool("use_custom_player", false)) {
        engine().play(url);
        return;
    }
    const std::string path = config().get_string("custom_player_path", "");
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        wxMessageBox("Custom player path is not set or invalid.\nCheck Options > Advanced.", "Player Error",
                     wxOK | wxICON_ERROR);
        return;
    }
    // The previous player is let go only once the new path has passed the check, so a wrong
    // setting does not interrupt what is playing.
    stop_external_player();
    try {
        check_player_argument(url);
        external_process_ = platform::launch(path, {url});
    } catch (const std::system_error& e) {
        // system_error is caught before its base class so that the message shows just the system's
        // text, without the prefix that what() may add.
        wxMessageBox(wx_text("Failed to launch player: " + e.code().message()), "Player Error", wxOK | wxICON_ERROR);
        return;
    } catch (const std::exception& e) {
        wxMessageBox(wx_text(std::string("Failed to launch player: ") + e.what()), "Player Error", wxOK | wxICON_ERROR);
        return;
    }
    // Reached only after a successful launch. `autoplay` reads this value at the next start, and
    // `follow_playing_station` uses it as the URL of the external player's stream.
    config().set("last_stream", url);
}

void MainGui::stop_external_player() {
    if (!external_process_) return;
    // The setting is negative: true, also the default, leaves the player running and just gives up
    // the handle; false ends the process first.
    if (!config().get_bool("custom_player_no_terminate", true)) external_process_->terminate();
    external_process_.reset();
}

void MainGui::play_station(int index, const std::string& url) {
    // For callers that already know row and URL. The selection and `obj_` are left as they are.
    playing_index_ = index;
    reconnecting_ = false;
    last_play_time_ = now();
    play_url(url);
}

void MainGui::on_interact() {
    // The Play command can also arrive while another control has the focus; it acts only when the
    // list has it.
    if (wxWindow::FindFocus() != list_) return;
    playing_index_ = list_->GetSelection();
    reconnecting_ = false;
    last_play_time_ = now();
    if (!obj_) return;
    play_url(station_url(*obj_));
    speech::speak("Playing " + station_name(*obj_), "play");
}

void MainGui::on_stop() {
    // Both are stopped whatever the current setting says, since the user may have switched players
    // since the station was started.
    stop_external_player();
    engine().stop();
    // With -1 the timer gathers no stream state, so a stream stopped on purpose is not treated as
    // one that dropped.
    playing_index_ = -1;
    reconnecting_ = false;
    speech::speak("Stopped", "stop");
}

void MainGui::step_station(bool forward) {
    const int index = playing_index_;
    const int rows = static_cast<int>(list_->GetCount());
    // Neither step goes past either end; a row past the end of the list
    // (stations removed after the play) steps nowhere.
    if (forward ? !(index < rows - 1) : !(index > 0 && index < rows)) return;
    const int target = forward ? index + 1 : index - 1;
    // Recorded before playing, so if this station fails, the next step continues from it instead
    // of trying it again.
    playing_index_ = target;
    reconnecting_ = false;
    last_play_time_ = now();
    select_row(list_, target);
    on_list_change();
    if (!obj_) return;
    play_url(station_url(*obj_));
    speech::speak(station_name(*obj_), "station_change");
}

void MainGui::on_previous_station() { step_station(false); }
void MainGui::on_next_station() { step_station(true); }

void MainGui::step_volume(bool up) {
    // Without an open stream there is nothing to adjust, and the stored volume stays as it is.
    if (!engine().has_handle()) return;
    const auto next = volume_step(engine().volume(), up);
    if (!next) return;
    engine().set_volume(*next);
    // Read back from the engine, so the stored and spoken values are those it reports, not the
    // ones requested.
    config().set("volume", engine().volume());
    speech::speak(std::to_string(volume_percent(engine().volume())) + "%", "volume");
}

void MainGui::on_volume_up() { step_volume(true); }
void MainGui::on_volume_down() { step_volume(false); }

void MainGui::on_tray_play() {
    const auto url = engine().current_url();
    // With a row playing and a URL known, the tray restarts that stream, whatever row is selected.
    // Otherwise it plays the selected row, or row 0 when none is selected.
    if (playing_index_ >= 0 && url && !url->empty()) {
        last_play_time_ = now();
        reconnecting_ = false;
        play_url(*url);
        return;
    }
    if (list_->GetCount() == 0) return;
    playing_index_ = list_->GetSelection();
    if (playing_index_ < 0) {
        playing_index_ = 0;
        select_row(list_, 0);
    }
    on_list_change();
    last_play_time_ = now();
    reconnecting_ = false;
    if (!obj_) return;
    play_url(station_url(*obj_));
}

// ---- Now-playing timer ----

void MainGui::on_meta_timer() {
    platform::reap_finished();
    try {
        auto& cfg = config();
        reconnect_inputs in;
        in.autoreconnect = cfg.get_bool("autoreconnect", false);
        in.custom_player = cfg.get_bool("use_custom_player", false);
        in.playing_index = playing_index_;
        std::optional<std::string> url;
        // The engine is asked only when reconnecting is possible at all; otherwise the remaining
        // inputs keep their initial values.
        if (in.autoreconnect && !in.custom_player && in.playing_index >= 0) {
            url = engine().current_url();
            in.has_current_url = url && !url->empty();
            if (in.has_current_url) {
                in.has_handle = engine().has_handle();
                in.playing = in.has_handle && engine().playing();
                in.reconnecting = reconnecting_;
                in.seconds_since_play = now() - last_play_time_;
            }
        }
        switch (decide_reconnect(in)) {
        case reconnect_step::stream_ok:
            reconnecting_ = false;
            break;
        case reconnect_step::reconnect:
            reconnecting_ = true;
            // The time is reset before play, so even an attempt that throws is recorded and the
            // next tick measures from it.
            last_play_time_ = now();
            logger_.info("Stream disconnected, attempting to reconnect...");
            // `url` has a value only if has_current_url was set, so `decide_reconnect` must not
            // answer `reconnect` without that input.
            engine().play(*url);
            break;
        case reconnect_step::none:
            break;
        }
        // The engine has no metadata for a stream in the external player, so the field keeps its
        // text.
        if (cfg.get_bool("use_custom_player", false)) return;
        const auto meta = engine().get_meta();
        // Set only when it changes: a text control redraws and tells the
        // screen reader about every set, which costs more than this whole
        // timer tick.
        const wxString text = meta && !meta->empty() ? wx_text(*meta) : wxString();
        if (info_field_->GetValue() != text) info_field_->SetValue(text);
    } catch (const std::exception& e) {
        logger_.error(std::string("Meta timer error: ") + e.what());
    }
}

// ---- Recording and devices ----

void MainGui::on_record() {
    // One command both starts and stops: a running recording is ended, whatever is selected.
    if (engine().recording()) {
        engine().stop_recording();
        info_field_->SetValue("Recording stopped");
        speech::speak("Recording stopped", "recording");
        return;
    }
    if (!engine().playing()) return;
    const std::string folder = recordings_folder();
    std::string station;
    // No entry, null or an empty object leaves the station name empty. An entry without a "name"
    // key gives "recording"; otherwise the station's own name is used.
    if (obj_ && !obj_->is_null() && !(obj_->is_object() && obj_->empty())) {
        station = obj_->is_object() && obj_->contains("name") ? station_name(*obj_) : "recording";
    }
    bool started = false;
    try {
        // A false result and an exception end in the same message and announcement; only the
        // exception adds a log record.
        started = engine().start_recording(folder, station);
    } catch (const std::exception& e) {
        // The folder could not be made: said like any other failed start.
        logger_.error(std::string("Failed to start recording: ") + e.what());
    }
    if (started) {
        // Shown until the next timer tick, which with the built-in engine replaces it with the
        // stream's metadata or clears it.
        info_field_->SetValue(wx_text("Recording to " + engine().recording_path().value_or("")));
        speech::speak("Recording started", "recording");
    } else {
        info_field_->SetValue("Failed to start recording");
        speech::speak("Failed to start recording", "recording");
    }
}

// The engine's default, which the Options dialog shows too, so both name one
// folder also where HOME is unset or empty.
std::string MainGui::recordings_folder() {
    return config().get_string("recording_path", streamer::default_recordings_folder());
}

void MainGui::on_switch_device() {
    const auto devices = engine().get_devices();
    if (devices.empty()) return;
    wxMenu menu;
    const auto current = engine().get_device();
    for (const auto& device : devices) {
        // A device name is shown as written: an "&" in it is no mnemonic.
        wxMenuItem* item = menu.AppendRadioItem(wxID_ANY, wxControl::EscapeMnemonics(wx_text(device.name)));
        if (current && device.index == *current) item->Check(true);
        // Copied out of the loop variable, because the handler runs after the loop has ended.
        const int index = device.index;
        // Bound on the menu, so the binding goes with it.
        menu.Bind(wxEVT_MENU, [this, index](wxCommandEvent&) {
            try {
                _set_device(index);
            } catch (const std::exception& e) {
                logger_.error(std::string("Error in _set_device: ") + e.what());
            }
        }, item->GetId());
    }
    // PopupMenu returns only when the menu has closed, so a menu on the stack lives long enough.
    PopupMenu(&menu);
}

void MainGui::_set_device(int index) {
    const auto current = engine().get_device();
    // With no current device, the chosen index is set; choosing the device already in use leaves
    // the engine undisturbed.
    if (!current || index != *current) engine().set_device(index);
}

// ---- Options ----

void MainGui::on_options() { run_options_dialog(app_, *this); }

// ---- Tray, window and shutdown ----

void MainGui::toggle_window() {
    if (window_shown()) {
        // A hidden window that nothing can show again would be lost to the
        // user; minimised, the task switcher still reaches it.
        if (can_be_shown_again()) Show(false);
        else Iconize(true);
        // Stored for a minimised window too: the setting means that the user put the window away,
        // however it was done.
        config().set("hidden", true);
        return;
    }
    // Showing a minimised frame does not restore it, so that is undone first; then it is raised
    // and the list gets the keyboard.
    if (IsIconized()) Iconize(false);
    Show(true);
    Raise();
    list_->SetFocus();
    config().set("hidden", false);
    speech::speak(app_.name, "window_toggle");
}

void MainGui::on_close() {
    // Compared with the JSON value true instead of being read as a boolean; a missing setting
    // closes without asking.
    if (config().get("asktoexit", false) == quorvel::json(true)) {
        if (app_.question("Exit", "Are you sure you wish to exit?", nullptr) != 1) return;
    }
    logger_.info("Exiting");
    // Stopped before the engine, so no tick can start a reconnect during the shutdown.
    meta_timer_.Stop();
    try {
        // Errors from the player and the engine are swallowed separately, so a failure in one
        // cannot keep the other, the server or the window from being shut down.
        stop_external_player();
    } catch (...) {
    }
    try {
        engine().stop();
    } catch (...) {
    }
    if (remote_control* server = app_.remote_server()) server->stop();
    if (tray_icon_) {
        tray_icon_->RemoveIcon();
        tray_icon_->Destroy();
        tray_icon_ = nullptr;
    }
    // wxWidgets defers the deletion of a top-level window, so `app_` can still be used on the next
    // line.
    Destroy();
    app_.stop();
}

}  // namespace zelvo
