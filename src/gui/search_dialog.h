// The station search dialog: pick a directory, type a query, then play a
// result or add it to the stored stations. Every network step (the search,
// the stream-URL resolution) runs on a worker thread of its own; workers hand
// their outcome back to the GUI thread through the call-after queue, and only
// those hand-backs touch controls, playback or the station list.
#pragma once

#include "radio_search/radio_search.h"

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

class wxButton;
class wxChoice;
class wxCommandEvent;
class wxListBox;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

namespace zelvo {

class application;

class SearchDialog : public wxDialog {
public:
    // A top-level dialog without a parent, not yet shown.
    explicit SearchDialog(application& app);
    ~SearchDialog() override;

    // Shows the dialog modally. Once it returns, the dialog counts as closed:
    // late hand-backs touch none of its controls.
    int ShowModal() override;

    // Enter in the query field and the Search button.
    void on_search(wxCommandEvent* event = nullptr);
    // The Play button and a double-click on a row.
    void on_play(wxCommandEvent* event = nullptr);
    // The "Add to stations" button.
    void on_add(wxCommandEvent* event = nullptr);

    // The selected result, or null.
    const radio_search::search_result* _get_selected() const;

    // Hand-backs, run on the GUI thread.
    void _show_results(std::vector<radio_search::search_result> results);
    void _play_url(const std::string& url);
    void _add_station(const std::string& name, const std::string& url);

    application& app;
    // The results shown: row i of results_list is results[i].
    std::vector<radio_search::search_result> results;

    wxPanel* panel = nullptr;
    wxChoice* source_choice = nullptr;
    wxTextCtrl* search_field = nullptr;
    wxButton* search_btn = nullptr;
    wxListBox* results_list = nullptr;
    wxStaticText* status = nullptr;
    wxButton* play_btn = nullptr;
    wxButton* add_btn = nullptr;
    wxButton* close_btn = nullptr;

private:
    void set_status(const std::string& text);
    void start_resolution(bool add);
    // True when no control of the dialog has the keyboard focus.
    bool focus_lost() const;

    // The Search button had the focus when a search disabled it, and gets it
    // back once it is enabled.
    bool refocus_search_ = false;

    // True while the dialog is open; shared with pending hand-backs and read
    // only on the GUI thread.
    std::shared_ptr<bool> open_;
};

}  // namespace zelvo
