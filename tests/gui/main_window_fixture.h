// A real application in a temporary working folder (engine on "No sound",
// speech recorded), its real main window on the test display, modal dialogs
// answered by a hook and real key presses sent through XTest.
#pragma once

#include "../core/temp_folder.h"
#include "core/application.h"
#include "core/logging.h"
#include "core/speech_backend.h"
#include "gui/main_gui.h"
#include "gui_helpers.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/window.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Last: it takes away Xlib macros (None, Bool, Status) that clash with the
// test framework, so every X header has to come before it.
#include "x_keyboard.h"

namespace zelvo::testing {

// Writes data/Zelvo.json for the application to start from, on device 0
// ("No sound") so that no test needs a sound card.
inline void store_config(quorvel::json stored) {
    std::filesystem::create_directories("data");
    stored["device"] = 0;
    std::ofstream("data/Zelvo.json") << stored.dump(1);
}

// Destroys the main window and waits until it is deleted for real (with its
// kit and tray icon), so nothing of it outlives the application or reaches
// the next test.
inline void close_main_window(MainGui*& window) {
    if (!window) return;
    window->meta_timer().Stop();
    MainGui* gone = window;
    window->Destroy();
    window = nullptr;
    pump_until([gone] { return !wxPendingDelete.Member(gone); });
}

// Lets go of the application and of what it set up process-wide: speech and
// the log file.
inline void stop_application(std::unique_ptr<application>& app) {
    speech::init_with_backend(nullptr, nullptr);
    app.reset();
    logging::close_file();
}

// True once the X server has really mapped the window (and its parents).
inline bool viewable(wxWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(window->GetHandle());
    return gdk && gdk_window_is_viewable(gdk);
}

// Gives the X input focus to a top-level window once it is mapped, as a
// window manager does (none runs under Xvfb).
inline bool give_input_focus(wxWindow* tlw) {
    tlw->Raise();
    if (!pump_until([&] { return viewable(tlw); })) return false;
    GdkWindow* gdk = gtk_widget_get_window(tlw->GetHandle());
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XSetInputFocus(display, GDK_WINDOW_XID(gdk), RevertToParent, CurrentTime);
    XSync(display, False);
    return true;
}

// Gives a top-level window the input focus and waits until the toolkit
// reports a focused control in it; the window itself chooses which one.
inline bool activate_window(wxWindow* tlw) {
    return give_input_focus(tlw) &&
           pump_until([&] { return wxWindow::FindFocus() && wxGetTopLevelParent(wxWindow::FindFocus()) == tlw; },
                      std::chrono::seconds(10));
}

// Gives a top-level window the input focus, moves it to `child` and waits
// until the toolkit reports it there.
inline bool focus_window(wxWindow* tlw, wxWindow* child) {
    if (!give_input_focus(tlw)) return false;
    child->SetFocus();
    return pump_until([&] { return wxWindow::FindFocus() == child; }, std::chrono::seconds(10));
}

class MainWindowTest : public ::testing::Test {
protected:
    // Starts the application over `stored` and builds and shows the main window.
    void start(quorvel::json stored = quorvel::json::object()) {
        // Recordings with no folder stored go below the home folder: the
        // test's own, not the user's.
        ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
        store_config(std::move(stored));
        app_ = std::make_unique<application>();
        speech::init_with_backend(&app_->config(), std::make_unique<recording_speech>(spoken_));
        window_ = new MainGui(*app_, app_->name + " V" + app_->version);
        window_->Show();
        // Mapped on the X server for real: a hide that overtakes the map
        // would be undone by the late map notification.
        ASSERT_TRUE(pump_until([&] { return viewable(window_); }));
        gdk_display_sync(gdk_display_get_default());
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void TearDown() override {
        close_main_window(window_);
        stop_application(app_);
    }

    temp_working_folder folder_;
    std::shared_ptr<std::vector<std::string>> spoken_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<application> app_;
    MainGui* window_ = nullptr;
    modal_answers dialogs_;
    x_keyboard keyboard_;
};

}  // namespace zelvo::testing
