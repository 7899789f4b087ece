#include "gui/list_cursor.h"

#include <wx/listbox.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace zelvo {

void select_row(wxListBox* list, int row) {
#ifdef __WXGTK__
    GtkWidget* view = list->GetConnectWidget();
    if (view && GTK_IS_TREE_VIEW(view) && row >= 0 && row < static_cast<int>(list->GetCount())) {
        // The tree view's own cursor move, as an arrow key makes it: it
        // selects the row, and its accessible tells screen readers that the
        // row's cell is the focused one. Named with its column, or the cell
        // never gets the focused state; and with the column's renderer, or
        // the next arrow key is spent moving into the cell. The selection
        // change is the program's, so the list reports it as SetSelection
        // would: not at all.
        GtkTreeView* tree = GTK_TREE_VIEW(view);
        GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, 0);
        GList* renderers = column ? gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column)) : nullptr;
        GtkCellRenderer* cell = renderers ? GTK_CELL_RENDERER(renderers->data) : nullptr;
        g_list_free(renderers);
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        list->GTKDisableEvents();
        gtk_tree_view_set_cursor_on_cell(tree, path, column, cell, FALSE);
        list->GTKEnableEvents();
        gtk_tree_path_free(path);
        return;
    }
#endif
    list->SetSelection(row);
}

}  // namespace zelvo
