// Stand-ins for the two parts of a desktop that a bare X test display lacks,
// each a second X client of its own:
//   - a tray host: the owner of the system-tray selection, which is how a
//     program learns that a notification area exists;
//   - the window manager's share in minimising: a program asks for it with a
//     WM_CHANGE_STATE message to the root window, which a window manager
//     answers by unmapping the window (iconic state).
//
// Tests that include this link X11.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace zelvo::testing {

// Holds the system-tray selection of screen 0 while it lives; it answers no
// docking request, so no icon is shown in it.
class x_tray_host {
public:
    x_tray_host() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        const int screen = DefaultScreen(display_);
        selection_ = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        const Window root = RootWindow(display_, screen);
        window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, selection_, window_, CurrentTime);
        // Programs watch for a new tray host through this message.
        XClientMessageEvent manager{};
        manager.type = ClientMessage;
        manager.window = root;
        manager.message_type = XInternAtom(display_, "MANAGER", False);
        manager.format = 32;
        manager.data.l[0] = CurrentTime;
        manager.data.l[1] = static_cast<long>(selection_);
        manager.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
        XSync(display_, False);
        if (XGetSelectionOwner(display_, selection_) != window_) throw std::runtime_error("tray selection taken");
    }
    ~x_tray_host() {
        XDestroyWindow(display_, window_);  // gives up the selection
        XCloseDisplay(display_);
    }
    x_tray_host(const x_tray_host&) = delete;
    x_tray_host& operator=(const x_tray_host&) = delete;

private:
    Display* display_;
    Atom selection_;
    Window window_;
};

// Watches the root window for requests to minimise a window and carries
// them out as a window manager would.
class x_minimiser {
public:
    x_minimiser() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
        // Several clients may watch the root's substructure; only redirection
        // is a window manager's alone.
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~x_minimiser() { XCloseDisplay(display_); }
    x_minimiser(const x_minimiser&) = delete;
    x_minimiser& operator=(const x_minimiser&) = delete;

    // Requests to minimise `window` received so far, each carried out. The
    // caller keeps its own toolkit running meanwhile.
    int handle_requests(Window window) {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != ClientMessage) continue;
            const XClientMessageEvent& message = event.xclient;
            if (message.message_type != change_state_ || message.window != window || message.data.l[0] != IconicState)
                continue;
            XUnmapWindow(display_, window);
            XSync(display_, False);
            ++count_;
        }
        return count_;
    }

private:
    Display* display_;
    Atom change_state_;
    int count_ = 0;
};

}  // namespace zelvo::testing
