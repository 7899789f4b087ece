// The link between a label and the control it names, as screen readers
// follow it.
#pragma once

class wxStaticText;
class wxWindow;

namespace zelvo {

// Makes `label` the label of `control`'s focusable part, so a screen reader
// announces the label's text on entering the control. On GTK the toolkit
// links a label to a control's outer widget; for a list box that is the
// scrolled frame around the list, where a screen reader never lands.
void label_for_screen_readers(wxStaticText* label, wxWindow* control);

}  // namespace zelvo
