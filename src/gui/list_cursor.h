// Selecting a row of a list box from code the way an arrow key does.
#pragma once

class wxListBox;

namespace zelvo {

// Selects `row` of `list` and puts the list's keyboard cursor on it, so the
// row that a screen reader reports as focused is the selected row and the
// next arrow key starts from it. Like wxListBox::SetSelection it sends no
// selection event. On GTK a list keeps its cursor apart from its selection
// and SetSelection moves only the selection.
void select_row(wxListBox* list, int row);

}  // namespace zelvo
