// The dialog in which the user types a new station's name and URL.
#pragma once

#include <wx/dialog.h>

class wxBoxSizer;
class wxButton;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

namespace zelvo {

class application;

class addDialog : public wxDialog {
public:
    explicit addDialog(application& app);

    wxTextCtrl* name() const { return name_; }
    wxTextCtrl* url() const { return url_; }
    wxButton* accept() const { return accept_; }
    wxButton* close() const { return close_; }

private:
    application& app_;
    wxPanel* panel_ = nullptr;
    wxBoxSizer* main_box_ = nullptr;
    wxStaticText* name_label_ = nullptr;
    wxTextCtrl* name_ = nullptr;
    wxStaticText* url_label_ = nullptr;
    wxTextCtrl* url_ = nullptr;
    wxButton* accept_ = nullptr;
    wxButton* close_ = nullptr;
};

}  // namespace zelvo
