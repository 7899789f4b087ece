/*
 * Builds the dialog's controls and turns their events into work: the search, play and add handlers
 * read the controls on the GUI thread, start a detached worker with copies of what they read, and
 * let its outcome return through call_after. Hand-backs hold a raw `this` beside a shared copy of
 * the open flag, and test the flag before they touch the dialog, since it may be closed or
 * destroyed by then. The result vector and the list box change together, because a row number is
 * used as an index into the vector.
 */
#include "gui/search_dialog.h"

#include "core/application.h"
#include "core/gui_thread.h"
#include "core/logging.h"
#include "gui/list_cursor.h"
#include "gui/screen_reader_label.h"
#include "gui/screen_reader_role.h"
#include "gui/white_space.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <exception>
#include <thread>

namespace zelvo {
namespace {

wxString wx_text(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

// Stores the station unless one of that name exists; true when stored.
bool store_station(application& app, const std::string& name, const std::string& url) {
    if (app.get_stream(name)) return false;
    app.add_stream(name, url);
    return true;
}

// Runs `work` on a thread of its own that nothing waits for.
template <typename Work>
void start_worker(Work work) {
    // An exception that leaves a thread's function ends the process, so `work` has to catch
    // everything it may throw.
    std::thread(std::move(work)).detach();
}

// `e` is null when the thing thrown is not a std::exception; there is no text to log then.
void log_worker_error(const char* what, const std::exception* e) {
    logging::get_logger("radio_search").error(std::string(what) + " failed: " + (e ? e->what() : "unknown error"));
}

}  // namespace

SearchDialog::SearchDialog(application& app_)
    : wxDialog(nullptr, wxID_ANY, "Search Radio Stations", wxDefaultPosition, wxSize(500, 400)),
      app(app_),
      open_(std::make_shared<bool>(true)) {
    expose_as_dialog(this);
    panel = new wxPanel(this);

    // The creation order counts: the toolkit ties a static text to the next control that can take
    // the focus, so each label comes just before its control.
    auto* source_label = new wxStaticText(panel, wxID_ANY, "Source:");
    wxArrayString sources;
    for (const auto& label : radio_search::SOURCES) sources.Add(wx_text(label));
    source_choice = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, sources);
    // Without a selection, GetSelection would give wxNOT_FOUND and on_search would pass that on as
    // the source.
    source_choice->SetSelection(0);

    auto* search_label = new wxStaticText(panel, wxID_ANY, "Search:");
    // wxTE_PROCESS_ENTER is needed for the field to send wxEVT_TEXT_ENTER at all.
    search_field = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    search_field->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent& e) { on_search(&e); });
    search_btn = new wxButton(panel, wxID_ANY, "&Search");
    search_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { on_search(&e); });

    auto* results_label = new wxStaticText(panel, wxID_ANY, "Results:");
    results_list = new wxListBox(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    results_list->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent& e) { on_play(&e); });
    label_for_screen_readers(results_label, results_list);

    // Created just before the Play button, a plain static text would become that button's label.
    status = new unlinked_text(panel, "");

    play_btn = new wxButton(panel, wxID_ANY, "&Play");
    play_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { on_play(&e); });
    add_btn = new wxButton(panel, wxID_ANY, "&Add to stations");
    add_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { on_add(&e); });
    // No handler is bound: wxDialog itself ends the modal loop for wxID_CANCEL, and Escape acts as
    // this button.
    close_btn = new wxButton(panel, wxID_CANCEL, "&Close");

    auto* main_box = new wxBoxSizer(wxVERTICAL);
    auto* source_box = new wxBoxSizer(wxHORIZONTAL);
    source_box->Add(source_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    source_box->Add(source_choice, 0, wxALL, 5);
    main_box->Add(source_box, 0, 0, 0);

    auto* search_box = new wxBoxSizer(wxHORIZONTAL);
    search_box->Add(search_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    search_box->Add(search_field, 1, wxALL | wxEXPAND, 5);
    search_box->Add(search_btn, 0, wxALL, 5);
    main_box->Add(search_box, 0, wxEXPAND, 0);

    main_box->Add(results_label, 0, wxLEFT | wxTOP, 5);
    main_box->Add(results_list, 1, wxALL | wxEXPAND, 5);
    main_box->Add(status, 0, wxLEFT | wxBOTTOM, 5);

    auto* btn_box = new wxBoxSizer(wxHORIZONTAL);
    btn_box->Add(play_btn, 0, wxALL, 5);
    btn_box->Add(add_btn, 0, wxALL, 5);
    btn_box->Add(close_btn, 0, wxALL, 5);
    main_box->Add(btn_box, 0, wxALIGN_RIGHT, 0);

    panel->SetSizerAndFit(main_box);
    search_field->SetFocus();
}

// Hand-backs still queued own a share of the flag, so they can read false here after the dialog's
// memory is gone.
SearchDialog::~SearchDialog() { *open_ = false; }

int SearchDialog::ShowModal() {
    *open_ = true;
    const int result = wxDialog::ShowModal();
    *open_ = false;
    return result;
}

// Set as plain text: an "&" in a station name is no mnemonic.
void SearchDialog::set_status(const std::string& text) { status->SetLabelText(wx_text(text)); }

void SearchDialog::on_search(wxCommandEvent*) {
    // Searched for without white space at either end; the field keeps it.
    const std::string query = strip_white_space(search_field->GetValue().utf8_string());
    if (query.empty()) return;
    // Read here, since the worker may not touch controls.
    const int source = source_choice->GetSelection();

    // A control that is disabled while it has the focus loses it to no
    // other: the keys would reach nothing until the button is back.
    refocus_search_ = wxWindow::FindFocus() == search_btn;
    search_btn->Disable();
    set_status("Searching...");
    results_list->Clear();
    results.clear();

    start_worker([this, open = open_, query, source] {
        // A worker that fails hands back an empty list, so the dialog does not
        // stay at "Searching..." with Search disabled.
        std::vector<radio_search::search_result> found;
        try {
            found = radio_search::search(query, source);
        } catch (const std::exception& e) {
            log_worker_error("Station search", &e);
        } catch (...) {
            log_worker_error("Station search", nullptr);
        }
        // `mutable` lets the hand-back move the list on; a const capture would be copied.
        call_after([this, open, found = std::move(found)]() mutable {
            if (*open) _show_results(std::move(found));
        });
    });
}

void SearchDialog::_show_results(std::vector<radio_search::search_result> found) {
    // Enabled first, as a disabled control cannot take the focus.
    search_btn->Enable();
    // A user who has moved on to another control of the dialog meanwhile keeps the focus there.
    if (refocus_search_ && focus_lost()) search_btn->SetFocus();
    refocus_search_ = false;
    results = std::move(found);
    results_list->Clear();
    for (const auto& result : results) results_list->Append(wx_text(radio_search::format_result(result)));
    if (!results.empty()) {
        // Play and Add then have a target without the user choosing a row.
        select_row(results_list, 0);
        set_status("Found " + std::to_string(results.size()) + " stations");
    } else {
        set_status("No stations found");
    }
}

bool SearchDialog::focus_lost() const {
    wxWindow* focus = wxWindow::FindFocus();
    // The dialog and its panel are mere containers, so focus on either reaches no control; focus
    // in another top-level window counts as lost too.
    return !focus || focus == this || focus == panel || wxGetTopLevelParent(focus) != this;
}

const radio_search::search_result* SearchDialog::_get_selected() const {
    const int row = results_list->GetSelection();
    // With 3 results, rows 0 to 2 pass and 3 gives null. The pointer leads into `results` and
    // holds only until the next search replaces the list.
    if (row == wxNOT_FOUND || row < 0 || static_cast<std::size_t>(row) >= results.size()) return nullptr;
    return &results[static_cast<std::size_t>(row)];
}

void SearchDialog::on_play(wxCommandEvent*) { start_resolution(false); }

void SearchDialog::on_add(wxCommandEvent*) { start_resolution(true); }

void SearchDialog::start_resolution(bool add) {
    const radio_search::search_result* selected = _get_selected();
    if (!selected) return;
    set_status("Resolving stream URL...");

    // The worker keeps its own copy: a later search does not change it.
    start_worker([this, open = open_, app = &app, result = *selected, add] {
        std::string url;
        try {
            url = radio_search::resolve_url(result);
        } catch (const std::exception& e) {
            log_worker_error("Stream URL resolution", &e);
            // An empty URL stands for failure, whether the resolver threw or found nothing.
            url.clear();
        } catch (...) {
            log_worker_error("Stream URL resolution", nullptr);
            url.clear();
        }
        if (url.empty()) {
            call_after([this, open] {
                if (*open) set_status("Could not resolve stream URL");
            });
        } else if (add) {
            // Captures the application itself: after closing, `this` may be gone, yet the station
            // the user asked for is still stored.
            call_after([this, open, app, name = result.name, url] {
                if (*open) _add_station(name, url);
                else store_station(*app, name, url);  // closed meanwhile: store quietly
            });
        } else {
            // Unlike an add, a play that resolves after closing is dropped.
            call_after([this, open, url] {
                if (*open) _play_url(url);
            });
        }
    });
}

void SearchDialog::_play_url(const std::string& url) {
    set_status("Playing...");
    if (main_window* window = app.window()) window->play_url(url);
    else app.streamer().play(url);
}

void SearchDialog::_add_station(const std::string& name, const std::string& url) {
    if (store_station(app, name, url)) set_status("Added '" + name + "' to stations");
    else set_status("Station '" + name + "' already exists");
}

}  // namespace zelvo
