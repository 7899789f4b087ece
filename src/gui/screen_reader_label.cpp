#include "gui/screen_reader_label.h"

#include <wx/stattext.h>
#include <wx/window.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace zelvo {

void label_for_screen_readers(wxStaticText* label, wxWindow* control) {
#ifdef __WXGTK__
    GtkWidget* text = label->GetHandle();
    GtkWidget* outer = control->GetHandle();
    GtkWidget* focusable = control->GetConnectWidget();
    if (!text || !GTK_IS_LABEL(text) || !focusable) return;
    // The toolkit links a label to the next control's outer widget whenever
    // it can take the focus itself; the scrolled frame of a list can, though
    // the list inside takes the focus first. Without it the link goes to the
    // focusable part, where the keyboard lands.
    if (outer && outer != focusable) gtk_widget_set_can_focus(outer, FALSE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(text), focusable);
#else
    (void)label;
    (void)control;
#endif
}

}  // namespace zelvo
