// The main window's tray icon.
//
// On GTK the tray icon sends no right-button-up event: its menu is opened
// through the icon's pop-up-menu hook instead. A click on it arrives as a
// double click, once per click; the window debounces those toggles.
#pragma once

#include <wx/taskbar.h>

namespace zelvo {

class MainGui;

class main_tray_icon : public wxTaskBarIcon {
public:
    explicit main_tray_icon(MainGui& owner) : owner_(owner) {}

    // The toolkit's hook for the icon's context menu: the tray menu, which
    // the toolkit pops up and deletes. Null where the window pops the menu
    // up itself on right-button-up.
    wxMenu* CreatePopupMenu() override;

private:
    MainGui& owner_;
};

}  // namespace zelvo
