// System-wide hot keys: a key combination registered with the desktop runs a
// callback on the GUI thread whenever it is pressed, whichever program has
// the keyboard focus and also while our windows are hidden.
//
// A combination is written as a key string: modifier names ("control",
// "alt", "shift", "win", lower case) and one key joined by "+", the key last,
// with no spaces, e.g. "control+alt+r". The key is a letter (either case), a
// digit, one of the key names below, or one of / ; [ \ ] ' = - (the keys that
// carry them on a US keyboard). Names are matched with their case.
//
// The X11 backend grabs the key on the root window, once for each state of
// Caps Lock and Num Lock, and receives the presses through a GDK event
// filter. There is no kit where GDK does not talk to an X server (Wayland,
// no display): `create` returns null there.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvo::platform {

// A refusal of the kit; what() is the text shown to the user or logged.
class hotkey_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Modifier bits of a parsed key string.
enum hotkey_modifier : unsigned {
    hotkey_control = 1u << 0,
    hotkey_alt = 1u << 1,
    hotkey_shift = 1u << 2,
    hotkey_win = 1u << 3,
};

struct parsed_hotkey {
    unsigned modifiers = 0;  // hotkey_modifier bits
    std::string key;         // the key name as written ("R" stays "R")
};

// Splits and checks a key string; throws hotkey_error when it is not one
// (an unknown modifier or key, an empty part, spaces, wrong letter case).
parsed_hotkey parse_hotkey(std::string_view key_string);

class hotkey_kit {
public:
    using action = std::function<void()>;

    // The kit of this desktop, or null where there is none. Call on the GUI
    // thread once the toolkit has started.
    static std::unique_ptr<hotkey_kit> create();

    virtual ~hotkey_kit() = default;

    // Registers `key_string` for the window operation named `operation`;
    // every press then runs `run` on the GUI thread (posted, never from
    // inside the toolkit's event dispatch). Throws hotkey_error when the key
    // string cannot be translated, when the same combination is already
    // registered through this kit, or when another program holds it.
    virtual void register_key(const std::string& key_string, const std::string& operation, action run) = 0;

    // Releases a combination registered with the same operation. Presses
    // already received but not yet run are dropped. Throws hotkey_error when
    // the key string cannot be translated, is not registered, or is
    // registered for another operation.
    virtual void unregister_key(const std::string& key_string, const std::string& operation) = 0;

    // True when the combination that `key_string` names is registered here.
    virtual bool is_registered(const std::string& key_string) const = 0;
};

}  // namespace zelvo::platform
