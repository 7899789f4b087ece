/*
 * Sets the accessible role of a dialog's GTK widget; on other toolkits the call does nothing.
 */
#include "gui/screen_reader_role.h"

#include <wx/dialog.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace zelvo {

void expose_as_dialog(wxDialog* dialog) {
#ifdef __WXGTK__
    if (GtkWidget* window = dialog->GetHandle()) atk_object_set_role(gtk_widget_get_accessible(window), ATK_ROLE_DIALOG);
#else
    (void)dialog;
#endif
}

}  // namespace zelvo
