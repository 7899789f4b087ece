/*
 * Builds a modal form with two labelled text fields and the buttons OK and Cancel. It checks and
 * stores nothing: the caller runs ShowModal and then reads both fields through the accessors,
 * while the dialog still exists.
 */
#include "gui/add_dialog.h"

#include "gui/screen_reader_role.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace zelvo {

addDialog::addDialog(application& app)
    : wxDialog(nullptr, wxID_ANY, "Ravvik", wxDefaultPosition, wxSize(350, 200)), app_(app) {
    (void)app_;
    expose_as_dialog(this);
    panel_ = new wxPanel(this);
    main_box_ = new wxBoxSizer(wxVERTICAL);
    auto* name_box = new wxBoxSizer(wxHORIZONTAL);
    auto* url_box = new wxBoxSizer(wxHORIZONTAL);
    auto* button_box = new wxBoxSizer(wxHORIZONTAL);

    // Each label is created just before its field, since creation order sets the tab order.
    name_label_ = new wxStaticText(panel_, wxID_ANY, "Name of Stream");
    name_ = new wxTextCtrl(panel_, wxID_ANY);
    name_box->Add(name_label_, 0, wxALL, 5);
    name_box->Add(name_, 0, wxALL, 5);

    url_label_ = new wxStaticText(panel_, wxID_ANY, "URL of Stream");
    url_ = new wxTextCtrl(panel_, wxID_ANY);
    url_box->Add(url_label_, 0, wxALL, 5);
    url_box->Add(url_, 0, wxALL, 5);

    // With the stock ids wxID_OK and wxID_CANCEL, wxDialog ends the modal loop itself, so no
    // handlers are bound here.
    accept_ = new wxButton(panel_, wxID_OK, "&OK");
    accept_->SetDefault();
    button_box->Add(accept_, 0, wxALL, 5);
    close_ = new wxButton(panel_, wxID_CANCEL, "&Cancel");
    button_box->Add(close_, 0, wxALL, 5);

    main_box_->Add(name_box, 0);
    main_box_->Add(url_box, 0);
    main_box_->Add(button_box, 0);
    panel_->SetSizer(main_box_);
    Layout();
    name_->SetFocus();
}

}  // namespace zelvo
