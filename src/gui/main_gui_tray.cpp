// The main window's tray icon and tray menu.
#include "gui/main_gui_tray.h"

#include "core/text.h"
#include "gui/main_gui.h"
#include "streamer/streamer.h"

#include <wx/artprov.h>
#include <wx/menu.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include <algorithm>
#include <memory>

namespace zelvo {

namespace {

// Two activations closer together than this are one double click.
double double_click_seconds() {
#ifdef __WXGTK__
    gint ms = 400;
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return ms / 1000.0;
#else
    return 0.5;
#endif
}

}  // namespace

wxMenu* main_tray_icon::CreatePopupMenu() {
#ifdef __WXGTK__
    return owner_.build_tray_menu();
#else
    return nullptr;
#endif
}

void MainGui::create_tray_icon() {
    tray_icon_ = new main_tray_icon(*this);
    const wxIcon icon = wxArtProvider::GetIcon(wxART_INFORMATION, wxART_OTHER, wxSize(16, 16));
    // Without a tray host (a bare X server) the icon is simply not shown.
    tray_icon_->SetIcon(wxBitmapBundle(icon), wxString::FromUTF8(text::to_valid_utf8(app_.name)));
    tray_icon_->Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { on_tray_activate(); });
#ifndef __WXGTK__
    tray_icon_->Bind(wxEVT_TASKBAR_RIGHT_UP, [this](wxTaskBarIconEvent&) { dispatch("on_tray_menu"); });
#endif
}

bool MainGui::window_shown() const { return IsShown() && !IsIconized(); }

bool MainGui::can_be_shown_again() const {
    // The icon shows only where a tray host runs (none on a plain GNOME
    // desktop or a bare X server).
    if (tray_icon_ && tray_icon_->IsIconInstalled() && wxTaskBarIcon::IsAvailable()) return true;
    if (!handler_) return false;
    if (current_hotkey_ && handler_->is_registered(*current_hotkey_)) return true;
    return std::any_of(toggle_keys_.begin(), toggle_keys_.end(),
                       [this](const std::string& key) { return handler_->is_registered(key); });
}

void MainGui::on_tray_activate() {
    const double t = now();
    if (last_tray_toggle_ && t - *last_tray_toggle_ >= 0 && t - *last_tray_toggle_ < double_click_seconds()) return;
    last_tray_toggle_ = t;
    dispatch("toggle_window");
}

wxMenu* MainGui::build_tray_menu() {
    auto menu = std::make_unique<wxMenu>();
    const auto add = [&](const char* label, const std::string& command) {
        wxMenuItem* item = menu->Append(wxID_ANY, label);
        // Bound on the menu itself, so the bindings go with it.
        menu->Bind(wxEVT_MENU, [this, command](wxCommandEvent&) { dispatch(command); }, item->GetId());
    };
    add(window_shown() ? "Hide window" : "Show window", "toggle_window");
    menu->AppendSeparator();
    if (engine().playing())
        add("Pause", "on_stop");  // there is no paused state: a stop
    else
        add("Play", "on_tray_play");
    add("Stop", "on_stop");
    add(engine().recording() ? "Stop recording" : "Record", "on_record");
    menu->AppendSeparator();
    add("Previous station", "on_previous_station");
    add("Next station", "on_next_station");
    menu->AppendSeparator();
    add("Exit", "on_close");
    return menu.release();
}

void MainGui::on_tray_menu() {
    const std::unique_ptr<wxMenu> menu(build_tray_menu());
    tray_icon_->PopupMenu(menu.get());
}

}  // namespace zelvo
