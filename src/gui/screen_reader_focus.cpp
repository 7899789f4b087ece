#include "gui/screen_reader_focus.h"

#ifdef __WXGTK__
#include <gtk/gtk.h>
#include <gtk/gtk-a11y.h>
#endif

namespace zelvo {

#ifdef __WXGTK__
namespace {

// A control's own report of its gained focus is dropped: the focus
// tracker's, which follows once the program is idle, is the one that stays.
// A lost focus has the control's report only, and a window reports with it
// that it became active or inactive.
void report_gained_focus_once(AtkObject* accessible, gboolean focus_in) {
    if (!focus_in || GTK_IS_WINDOW_ACCESSIBLE(accessible)) g_signal_chain_from_overridden_handler(accessible, focus_in);
}

// A text field about to select its text on taking the focus.
struct pending_selection {
    GWeakRef field;
    gint position;
};

gboolean select_text(gpointer data) {
    auto* pending = static_cast<pending_selection*>(data);
    if (auto* field = static_cast<GtkWidget*>(g_weak_ref_get(&pending->field))) {
        // Not when the user has typed or moved the caret meanwhile.
        GtkEditable* text = GTK_EDITABLE(field);
        if (gtk_widget_is_focus(field) && gtk_editable_get_position(text) == pending->position &&
            !gtk_editable_get_selection_bounds(text, nullptr, nullptr))
            gtk_editable_select_region(text, 0, -1);
        g_object_unref(field);
    }
    g_weak_ref_clear(&pending->field);
    delete pending;
    return G_SOURCE_REMOVE;
}

bool taken_by_click() {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return false;
    const GdkEventType type = event->type;
    gdk_event_free(event);
    return type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS ||
           type == GDK_BUTTON_RELEASE || type == GDK_TOUCH_BEGIN;
}

// Takes the focus into a text field as GTK does, selecting its text unless it
// was clicked, but selects only once the focus was reported: at a lower
// priority than the focus tracker's idle report.
void take_focus_then_select(GtkWidget* field) {
    gboolean select_on_focus = FALSE;
    g_object_get(gtk_widget_get_settings(field), "gtk-entry-select-on-focus", &select_on_focus, nullptr);
    if (!select_on_focus || taken_by_click() || !gtk_editable_get_editable(GTK_EDITABLE(field))) {
        g_signal_chain_from_overridden_handler(field);
        return;
    }
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(field));
    auto* pending = new pending_selection;
    g_weak_ref_init(&pending->field, field);
    pending->position = gtk_editable_get_position(GTK_EDITABLE(field));
    g_idle_add_full(G_PRIORITY_LOW, select_text, pending, nullptr);
}

}  // namespace
#endif

void report_each_focus_once() {
#ifdef __WXGTK__
    static bool done = false;
    if (done) return;
    done = true;
    // The signals belong to classes that may not exist yet.
    g_type_class_ref(GTK_TYPE_WIDGET_ACCESSIBLE);
    g_type_class_ref(GTK_TYPE_ENTRY);
    g_signal_override_class_handler("focus-event", GTK_TYPE_WIDGET_ACCESSIBLE, G_CALLBACK(report_gained_focus_once));
    g_signal_override_class_handler("grab-focus", GTK_TYPE_ENTRY, G_CALLBACK(take_focus_then_select));
#endif
}

}  // namespace zelvo
