// Real key presses on the X test display, sent through XTest by a second X
// client (which can also hold key grabs like another program would).
//
// Tests that include this link X11, XTest and wxWidgets.
#pragma once

#include <wx/defs.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Xlib macros that clash with names in test frameworks.
#undef None
#undef Bool
#undef Status

#include <stdexcept>
#include <string>
#include <vector>

namespace zelvo::testing {

// Owns one X connection. Key strings and wx codes are both turned into keysyms and then keycodes,
// which the private press() sends as fake events. Grabs belong to this connection too, so the
// server drops any that remain when it closes.
class x_keyboard {
public:
    // X counts Caps Lock as part of the modifier state a grab must match, so a plain grab does not
    // fire while it is on; caps_lock_only adds LockMask to cover just that state.
    enum lock_grab { plain, caps_lock_only };

    x_keyboard() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
    }
    ~x_keyboard() {
        // Lock state lives in the server and outlasts this connection, so it is reset here for
        // whichever client comes next.
        set_locks(false, false);
        XCloseDisplay(display_);
    }
    x_keyboard(const x_keyboard&) = delete;
    x_keyboard& operator=(const x_keyboard&) = delete;

    // Presses and releases a key string ("control+alt+r"): modifiers down,
    // the key down and up, modifiers up.
    void press(const std::string& key_string) {
        // Every name is resolved before any event is sent, so an unknown modifier throws without
        // leaving another one held down.
        const auto [mods, key] = split(key_string);
        press(mods, key);
    }

    // The same with a wx key code (a letter, WXK_RETURN, WXK_F1, ...) and
    // wxMOD_CONTROL, wxMOD_ALT and wxMOD_SHIFT, as the window's tests name keys.
    void press(int key, int modifiers = wxMOD_NONE) {
        std::vector<KeyCode> mods;
        if (modifiers & wxMOD_CONTROL) mods.push_back(code_of(modifier_sym("control")));
        if (modifiers & wxMOD_ALT) mods.push_back(code_of(modifier_sym("alt")));
        if (modifiers & wxMOD_SHIFT) mods.push_back(code_of(modifier_sym("shift")));
        press(mods, code_of(key_sym(key)));
    }

    // Turns Caps Lock and Num Lock on or off with presses of their keys.
    void set_locks(bool caps, bool num) {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        // The lock keys toggle, so one is tapped only when its current state differs from the
        // wanted one. With Caps Lock already on, set_locks(true, false) leaves it alone.
        if (bool(state.locked_mods & LockMask) != caps) tap(XK_Caps_Lock);
        // Num Lock is read from Mod2, its customary place in X modifier maps.
        if (bool(state.locked_mods & Mod2Mask) != num) tap(XK_Num_Lock);
        XSync(display_, False);
    }

    // Grabs the key string on the root window as another program would;
    // false when the server refuses (someone else holds it).
    bool can_grab(const std::string& key_string, lock_grab locks = plain) {
        const auto [code, mask] = combination(key_string);
        // Errors from earlier requests reach the previous handler here, so they are not mistaken
        // for a refused grab.
        XSync(display_, False);
        last_error() = 0;
        const auto previous = XSetErrorHandler(&x_keyboard::record_error);
        XGrabKey(display_, code, mask | (locks == caps_lock_only ? LockMask : 0), DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        // XGrabKey has no reply; a refusal comes back later as an error event. Waiting here makes
        // it arrive while record_error is still installed.
        XSync(display_, False);
        XSetErrorHandler(previous);
        return last_error() == 0;
    }

    // Pass the same locks value as to can_grab, because the server releases only a grab whose key
    // and modifiers match exactly.
    void release_grab(const std::string& key_string, lock_grab locks = plain) {
        const auto [code, mask] = combination(key_string);
        XUngrabKey(display_, code, mask | (locks == caps_lock_only ? LockMask : 0), DefaultRootWindow(display_));
        XSync(display_, False);
    }

    void sync() { XSync(display_, False); }

private:
    // Static because an Xlib error handler is a plain function without a user pointer. All
    // instances share this value, just as the handler itself is process-wide.
    static int& last_error() {
        static int error = 0;
        return error;
    }
    // Returning lets the test carry on, whereas Xlib's default handler ends the process.
    static int record_error(Display*, XErrorEvent* event) {
        last_error() = event->error_code;
        return 0;
    }

    void press(const std::vector<KeyCode>& mods, KeyCode key) {
        for (const KeyCode m : mods) XTestFakeKeyEvent(display_, m, True, CurrentTime);
        XTestFakeKeyEvent(display_, key, True, CurrentTime);
        XTestFakeKeyEvent(display_, key, False, CurrentTime);
        // Modifiers come up in reverse order: "control+alt+r" goes control, alt, r down, then r,
        // alt, control up.
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
        XSync(display_, False);
    }

    // Only queues the events; set_locks does the sync after both possible taps.
    void tap(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
    }

    static std::vector<std::string> parts(const std::string& key_string) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (true) {
            const std::size_t plus = key_string.find('+', start);
            // For the last part plus is npos, and substr cuts the oversized count to the end of
            // the string. The result therefore has at least one element, even for an empty string,
            // so callers may use back().
            out.push_back(key_string.substr(start, plus - start));
            if (plus == std::string::npos) return out;
            start = plus + 1;
        }
    }

    // Gives both forms of a modifier: the left-hand key to press and, if mask is not null, the
    // state bit a grab needs.
    static KeySym modifier_sym(const std::string& name, unsigned* mask = nullptr) {
        struct row {
            const char* name;
            KeySym sym;
            unsigned mask;
        };
        for (const row& r : {row{"control", XK_Control_L, ControlMask}, row{"alt", XK_Alt_L, Mod1Mask},
                             row{"shift", XK_Shift_L, ShiftMask}, row{"win", XK_Super_L, Mod4Mask}}) {
            if (name == r.name) {
                if (mask) *mask = r.mask;
                return r.sym;
            }
        }
        throw std::invalid_argument("not a modifier: " + name);
    }

    static KeySym key_sym(const std::string& key) {
        if (key == "pageup") return XK_Prior;
        if (key == "pagedown") return XK_Next;
        if (key == "-") return XK_minus;
        // Keysym names for function keys use a capital, so "f5" becomes "F5". The size check keeps
        // a lone "f" as the letter.
        if (key.size() > 1 && key[0] == 'f') return XStringToKeysym(("F" + key.substr(1)).c_str());
        return XStringToKeysym(key.c_str());
    }

    static KeySym key_sym(int key) {
        switch (key) {
        case WXK_RETURN: return XK_Return;
        case WXK_NUMPAD_ENTER: return XK_KP_Enter;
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
        // Both ranges are consecutive, so WXK_F5 is four past WXK_F1 and gives XK_F5.
        if (key >= WXK_F1 && key <= WXK_F12) return XK_F1 + (key - WXK_F1);
        // Either case yields the lowercase keysym, since both sit on one key: 'R' is 17 past 'A'
        // and gives XK_r. Shift has to come from the modifiers argument.
        if (key >= 'A' && key <= 'Z') return XK_a + (key - 'A');
        if (key >= 'a' && key <= 'z') return XK_a + (key - 'a');
        if (key >= '0' && key <= '9') return XK_0 + (key - '0');
        if (key == '/') return XK_slash;
        if (key == ':') return XK_colon;
        if (key == '.') return XK_period;
        throw std::invalid_argument("no key symbol for a key code");
    }

    KeyCode code_of(KeySym sym) const {
        const KeyCode code = XKeysymToKeycode(display_, sym);
        // Zero means that no key in the current keyboard mapping produces the symbol.
        if (!code) throw std::invalid_argument("no key for a keysym");
        return code;
    }

    // The last part is the key and those before it are modifiers, kept in written order because
    // press() sends them that way.
    std::pair<std::vector<KeyCode>, KeyCode> split(const std::string& key_string) const {
        auto names = parts(key_string);
        const std::string key = names.back();
        names.pop_back();
        std::vector<KeyCode> mods;
        for (const auto& n : names) mods.push_back(code_of(modifier_sym(n)));
        return {mods, code_of(key_sym(key))};
    }

    // Unlike split(), folds the modifiers into one mask, as grabs expect: "control+alt+r" gives
    // ControlMask | Mod1Mask, 4 | 8 = 12, beside the keycode for r. Their order does not matter
    // here.
    std::pair<KeyCode, unsigned> combination(const std::string& key_string) const {
        auto names = parts(key_string);
        const std::string key = names.back();
        names.pop_back();
        unsigned mask = 0;
        for (const auto& n : names) {
            unsigned m = 0;
            modifier_sym(n, &m);
            mask |= m;
        }
        return {code_of(key_sym(key)), mask};
    }

    Display* display_;
};

}  // namespace zelvo::testing
