// The role under which screen readers find a window.
#pragma once

class wxDialog;

namespace zelvo {

// Exposes `dialog` to screen readers as a dialog, which they read differently
// from a window. GTK makes every top-level window, dialogs too, a frame.
void expose_as_dialog(wxDialog* dialog);

}  // namespace zelvo
