// The link between a label and the control it names, as screen readers
// follow it.
#pragma once

#include <wx/stattext.h>

class wxWindow;

namespace zelvo {

// Makes `label` the label of `control`'s focusable part, so a screen reader
// announces the label's text on entering the control. On GTK the toolkit
// links a label to a control's outer widget; for a list box that is the
// scrolled frame around the list, where a screen reader never lands.
void label_for_screen_readers(wxStaticText* label, wxWindow* control);

// Static text that is no control's label: a heading over several controls, a
// status line. The toolkit links each static text, as its label, to the next
// control that takes the focus, and a screen reader would then announce the
// text in place of that control's own name.
class unlinked_text : public wxStaticText {
public:
    unlinked_text(wxWindow* parent, const wxString& text) : wxStaticText(parent, wxID_ANY, text) {}

#ifdef __WXGTK__
protected:
    bool GTKWidgetNeedsMnemonic() const override { return false; }
#endif
};

}  // namespace zelvo
