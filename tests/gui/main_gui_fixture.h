// A real application in a temporary working folder, with the engine on
// "No sound", a real main window on the test display, recorded speech, modal
// dialogs answered by a hook and real key presses sent through XTest.
#pragma once

#include "../core/temp_folder.h"
#include "core/application.h"
#include "core/logging.h"
#include "core/speech.h"
#include "core/speech_backend.h"
#include "gui/main_gui.h"
#include "gui_helpers.h"
#include "library_suppressions.h"  // once per test program: each includes this fixture once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::testing {

// Pumps the toolkit's events until `condition` holds or `limit` passes.
inline bool pump_events_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        wxTheApp->ProcessPendingEvents();
        bool any = false;
        while (g_main_context_iteration(nullptr, FALSE)) any = true;
        if (!any) wxTheApp->ProcessIdle();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        if (!any) g_usleep(2000);
    }
}

// Lets every event already queued (and the X server's replies) through.
inline void settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    pump_events_until([&] { return std::chrono::steady_clock::now() > end; });
}



// Gives the X input focus to a top-level window (no window manager runs
// under Xvfb) and waits until the toolkit reports it.
inline bool focus_window(wxWindow* tlw, wxWindow* child) {
    tlw->Raise();
    GtkWidget* widget = tlw->GetHandle();
    if (!pump_events_until([&] { return gtk_widget_get_window(widget) && gdk_window_is_viewable(gtk_widget_get_window(widget)); }))
        return false;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XSetInputFocus(display, GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
    XSync(display, False);
    child->SetFocus();
    return pump_events_until([&] { return wxWindow::FindFocus() == child; }, std::chrono::seconds(10));
}

// Real key presses through XTest, from a second X connection, as a person at
// the keyboard would make them.
class x_keys {
public:
    x_keys() : display_(XOpenDisplay(nullptr)) {}
    ~x_keys() {
        if (display_) XCloseDisplay(display_);
    }
    x_keys(const x_keys&) = delete;
    x_keys& operator=(const x_keys&) = delete;

    // `key` is a wx key code (a letter, WXK_RETURN, WXK_F1, ...); `modifiers`
    // wxMOD_CONTROL, wxMOD_ALT and wxMOD_SHIFT.
    void press(int key, int modifiers = wxMOD_NONE) {
        if (!display_) throw std::runtime_error("no X display");
        std::vector<KeyCode> held;
        if (modifiers & wxMOD_CONTROL) held.push_back(code(XK_Control_L));
        if (modifiers & wxMOD_ALT) held.push_back(code(XK_Alt_L));
        if (modifiers & wxMOD_SHIFT) held.push_back(code(XK_Shift_L));
        for (KeyCode c : held) XTestFakeKeyEvent(display_, c, True, CurrentTime);
        const KeyCode k = code(keysym(key));
        XTestFakeKeyEvent(display_, k, True, CurrentTime);
        XTestFakeKeyEvent(display_, k, False, CurrentTime);
        for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
        XSync(display_, False);
    }

private:
    KeyCode code(KeySym sym) {
        const KeyCode c = XKeysymToKeycode(display_, sym);
        if (!c) throw std::runtime_error("no key code for a key symbol");
        return c;
    }
    static KeySym keysym(int key) {
        switch (key) {
        case WXK_RETURN: return XK_Return;
        case WXK_DELETE: return XK_Delete;
        case WXK_ESCAPE: return XK_Escape;
        case WXK_TAB: return XK_Tab;
        case WXK_LEFT: return XK_Left;
        case WXK_RIGHT: return XK_Right;
        case WXK_UP: return XK_Up;
        case WXK_DOWN: return XK_Down;
        case WXK_HOME: return XK_Home;
        case WXK_END: return XK_End;
        case WXK_SPACE: return XK_space;
        default: break;
        }
        if (key >= WXK_F1 && key <= WXK_F12) return XK_F1 + (key - WXK_F1);
        if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
        if (key >= 'a' && key <= 'z') return XK_a + (key - 'a');
        if (key >= '0' && key <= '9') return XK_0 + (key - '0');
        if (key == '/') return XK_slash;
        if (key == ':') return XK_colon;
        if (key == '.') return XK_period;
        throw std::runtime_error("no key symbol for a key code");
    }

    Display* display_;
};

inline std::string slurp(const std::string& path) { return read_file(path); }


class MainGuiTest : public ::testing::Test {
protected:
    // The stored configuration the application starts with; "device": 0
    // ("No sound") is added.
    void start(quorvel::json stored = quorvel::json::object()) {
        std::filesystem::create_directories("data");
        stored["device"] = 0;
        std::ofstream("data/Zelvo.json") << stored.dump(1);
        app_ = std::make_unique<application>();
        speech::init_with_backend(&app_->config(), std::make_unique<recording_speech>(spoken_));
        window_ = new MainGui(*app_, app_->name + " V" + app_->version);
        window_->Show();
        settle();
    }

    void TearDown() override {
        if (window_) {
            window_->meta_timer().Stop();
            window_->Destroy();
            settle();
        }
        speech::init_with_backend(nullptr, nullptr);
        app_.reset();
        logging::close_file();
    }

    static quorvel::json stations(std::initializer_list<std::pair<const char*, const char*>> list) {
        quorvel::json out = quorvel::json::array();
        for (const auto& [name, url] : list) out.push_back({{"name", name}, {"url", url}});
        return out;
    }

    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (unsigned i = 0; i < window_->list()->GetCount(); ++i)
            out.push_back(window_->list()->GetString(i).utf8_string());
        return out;
    }

    quorvel::json stored_streams() const { return app_->config().get("streams", quorvel::json::array()); }
    quorvel::json saved_file() const { return quorvel::json::parse(slurp("data/Zelvo.json")); }

    // Presses a key (with modifiers) on the real keyboard and lets the window react.
    void press(int key, int modifiers = wxMOD_NONE) {
        keys_.press(key, modifiers);
        settle();
    }

    temp_working_folder folder_;
    std::shared_ptr<std::vector<std::string>> spoken_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<application> app_;
    MainGui* window_ = nullptr;
    modal_answers dialogs_;
    x_keys keys_;
};

}  // namespace zelvo::testing
