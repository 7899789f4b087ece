// Key names of old terminals and Korean keyboards live in optional keysym groups.
#define XK_3270
#define XK_KOREAN
#include <X11/keysym.h>

#include "platform/hotkey_kit.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace zelvo::platform {

namespace {

// Key names of a key string and the X key each stands for. A name with no
// key on X (the mouse buttons and a few keys of old terminals) is a valid key
// string that this backend cannot translate.
struct key_name {
    std::string_view name;
    KeySym sym;
};

constexpr KeySym no_key = NoSymbol;

// Searched from the top by key_symbol(). Several names may share a key: "prior" and "pageup" both
// mean XK_Prior, so they count as the same hotkey once translated.
const std::array key_names{
    key_name{"accept", no_key},
    key_name{"add", XK_KP_Add},
    key_name{"apps", XK_Menu},
    key_name{"attn", XK_3270_Attn},
    key_name{"back", XK_BackSpace},
    key_name{"browser_back", XF86XK_Back},
    key_name{"browser_forward", XF86XK_Forward},
    key_name{"cancel", XK_Cancel},
    key_name{"capital", XK_Caps_Lock},
    key_name{"clear", XK_Clear},
    key_name{"convert", XK_Henkan},
    key_name{"crsel", XK_3270_CursorSelect},
    key_name{"decimal", XK_KP_Decimal},
    key_name{"delete", XK_Delete},
    key_name{"divide", XK_KP_Divide},
    key_name{"down", XK_Down},
    key_name{"end", XK_End},
    key_name{"ereof", XK_3270_EraseEOF},
    key_name{"escape", XK_Escape},
    key_name{"execute", XK_Execute},
    key_name{"exsel", XK_3270_ExSelect},
    key_name{"f1", XK_F1},
    key_name{"f2", XK_F2},
    key_name{"f3", XK_F3},
    key_name{"f4", XK_F4},
    key_name{"f5", XK_F5},
    key_name{"f6", XK_F6},
    key_name{"f7", XK_F7},
    key_name{"f8", XK_F8},
    key_name{"f9", XK_F9},
    key_name{"f10", XK_F10},
    key_name{"f11", XK_F11},
    key_name{"f12", XK_F12},
    key_name{"f13", XK_F13},
    key_name{"f14", XK_F14},
    key_name{"f15", XK_F15},
    key_name{"f16", XK_F16},
    key_name{"f17", XK_F17},
    key_name{"f18", XK_F18},
    key_name{"f19", XK_F19},
    key_name{"f20", XK_F20},
    key_name{"f21", XK_F21},
    key_name{"f22", XK_F22},
    key_name{"f23", XK_F23},
    key_name{"f24", XK_F24},
    key_name{"final", no_key},
    key_name{"hangeul", XK_Hangul},
    key_name{"hangul", XK_Hangul},
    key_name{"hanja", XK_Hangul_Hanja},
    key_name{"help", XK_Help},
    key_name{"home", XK_Home},
    key_name{"insert", XK_Insert},
    key_name{"junja", XK_Hangul_Jeonja},
    key_name{"kana", XK_Katakana},
    key_name{"kanji", XK_Kanji},
    key_name{"lbutton", no_key},
    key_name{"lcontrol", XK_Control_L},
    key_name{"left", XK_Left},
    key_name{"lmenu", XK_Alt_L},
    key_name{"lshift", XK_Shift_L},
    key_name{"lwin", XK_Super_L},
    key_name{"mbutton", no_key},
    key_name{"media_next_track", XF86XK_AudioNext},
    key_name{"media_play_pause", XF86XK_AudioPlay},
    key_name{"media_prev_track", XF86XK_AudioPrev},
    key_name{"menu", XK_Alt_L},
    key_name{"modechange", XK_Mode_switch},
    key_name{"multiply", XK_KP_Multiply},
    key_name{"next", XK_Next},
    key_name{"noname", no_key},
    key_name{"nonconvert", XK_Muhenkan},
    key_name{"numlock", XK_Num_Lock},
    key_name{"numpad0", XK_KP_0},
    key_name{"numpad1", XK_KP_1},
    key_name{"numpad2", XK_KP_2},
    key_name{"numpad3", XK_KP_3},
    key_name{"numpad4", XK_KP_4},
    key_name{"numpad5", XK_KP_5},
    key_name{"numpad6", XK_KP_6},
    key_name{"numpad7", XK_KP_7},
    key_name{"numpad8", XK_KP_8},
    key_name{"numpad9", XK_KP_9},
    key_name{"oem_clear", XK_Clear},
    key_name{"pa1", XK_3270_PA1},
    key_name{"pause", XK_Pause},
    key_name{"play", XK_3270_Play},
    key_name{"print", XK_Print},
    key_name{"prior", XK_Prior},
    key_name{"processkey", no_key},
    key_name{"rbutton", no_key},
    key_name{"rcontrol", XK_Control_R},
    key_name{"return", XK_Return},
    key_name{"right", XK_Right},
    key_name{"rmenu", XK_Alt_R},
    key_name{"rshift", XK_Shift_R},
    key_name{"rwin", XK_Super_R},
    key_name{"scroll", XK_Scroll_Lock},
    key_name{"select", XK_Select},
    key_name{"separator", XK_KP_Separator},
    key_name{"snapshot", XK_Print},
    key_name{"space", XK_space},
    key_name{"subtract", XK_KP_Subtract},
    key_name{"tab", XK_Tab},
    key_name{"up", XK_Up},
    key_name{"volume_down", XF86XK_AudioLowerVolume},
    key_name{"volume_mute", XF86XK_AudioMute},
    key_name{"volume_up", XF86XK_AudioRaiseVolume},
    key_name{"xbutton1", no_key},
    key_name{"xbutton2", no_key},
    key_name{"zoom", no_key},
    key_name{"pagedown", XK_Next},
    key_name{"pageup", XK_Prior},
    key_name{"/", XK_slash},
    key_name{";", XK_semicolon},
    key_name{"[", XK_bracketleft},
    key_name{"\\", XK_backslash},
    key_name{"]", XK_bracketright},
    key_name{"'", XK_apostrophe},
    key_name{"=", XK_equal},
    key_name{"-", XK_minus},
};

std::string quoted(std::string_view key_string) {
    std::string text = "'";
    text.append(key_string);
    text += "'";
    return text;
}

[[noreturn]] void untranslatable(std::string_view key_string) {
    throw hotkey_error("Cannot translate the key string " + quoted(key_string));
}

// The keysym of a key name, NoSymbol for a known name without an X key;
// false when the name is not a key name at all.
bool key_symbol(std::string_view key, KeySym& sym) {
    // Letters and digits follow one another in the keysym values, so an offset finds them: 'p' is
    // 15 past 'a' and gives XK_a + 15, which is XK_p.
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'a' && c <= 'z') {
            sym = XK_a + (c - 'a');
            return true;
        }
        // A capital gives the same symbol as the small letter; Shift has to be named as a
        // modifier.
        if (c >= 'A' && c <= 'Z') {
            sym = XK_a + (c - 'A');
            return true;
        }
        if (c >= '0' && c <= '9') {
            sym = XK_0 + (c - '0');
            return true;
        }
    }
    for (const auto& entry : key_names) {
        if (entry.name == key) {
            sym = entry.sym;
            return true;
        }
    }
    return false;
}

// Gives 0 for a name that is no modifier, on which parse_hotkey() rejects the string. The names
// are matched exactly, so "Control" is none.
unsigned modifier_bit(std::string_view name) {
    if (name == "control") return hotkey_control;
    if (name == "alt") return hotkey_alt;
    if (name == "shift") return hotkey_shift;
    if (name == "win") return hotkey_win;
    return 0;
}

// The X11 backend. Everything runs on the GUI thread: registration, the GDK
// event filter and the posted presses.
class x11_hotkey_kit final : public hotkey_kit {
public:
    // Holds a reference on the display for as long as the kit lives, and takes hold of the root
    // window, where all grabs are placed.
    explicit x11_hotkey_kit(GdkDisplay* gdk_display)
        : gdk_display_(GDK_DISPLAY(g_object_ref(gdk_display))),
          display_(gdk_x11_display_get_xdisplay(gdk_display)),
          root_(DefaultRootWindow(display_)) {
        read_modifier_masks();
        // A null window asks GDK for the events of every window; filter() picks out those of the
        // root.
        gdk_window_add_filter(nullptr, &x11_hotkey_kit::filter, this);
    }

    // The order matters. The filter goes first so that no new press is posted, then the presses
    // still waiting, which hold a pointer to this kit; the grabs follow while the display is still
    // referenced.
    ~x11_hotkey_kit() override {
        gdk_window_remove_filter(nullptr, &x11_hotkey_kit::filter, this);
        for (const guint id : pending_) g_source_remove(id);
        gdk_x11_display_error_trap_push(gdk_display_);
        for (const auto& reg : registrations_) ungrab(reg.code, reg.mods);
        release_trap();
        g_object_unref(gdk_display_);
    }

    // Grabs the key in each lock state and records it only if every grab succeeded, so a refused
    // key leaves no registration behind. Throws hotkey_error when the string cannot be translated,
    // is registered here already or is taken elsewhere.
    void register_key(const std::string& key_string, const std::string& operation, action run) override {
        const auto [code, mods] = translate(key_string);
        // Compared after translation, so another spelling of the same key is refused as well.
        if (find(code, mods) != registrations_.end())
            throw hotkey_error("The key string " + quoted(key_string) + " is already registered");

        // A refused grab arrives as an X error, which without the trap would reach GDK's handler
        // and by default end the program.
        gdk_x11_display_error_trap_push(gdk_display_);
        for (const unsigned extra : lock_variants()) XGrabKey(display_, code, mods | extra, root_, False, GrabModeAsync, GrabModeAsync);
        // Popping the trap waits for the server, so errors of all the grabs above are known here.
        if (gdk_x11_display_error_trap_pop(gdk_display_) != 0) {
            // Another client holds the combination in at least one lock
            // state: release whatever part of it we did get.
            gdk_x11_display_error_trap_push(gdk_display_);
            ungrab(code, mods);
            release_trap();
            throw hotkey_error("The key string " + quoted(key_string) + " is already in use by another program");
        }
        // Each registration gets a serial of its own, so a press posted for an old one cannot run
        // a new one on the same key.
        registrations_.push_back({code, mods, operation, std::move(run), next_serial_++});
    }

    // Frees the key only for the command that registered it; a key string that is unknown or
    // belongs to another operation throws and changes nothing.
    void unregister_key(const std::string& key_string, const std::string& operation) override {
        const auto [code, mods] = translate(key_string);
        const auto it = find(code, mods);
        if (it == registrations_.end())
            throw hotkey_error("The key string " + quoted(key_string) + " is not registered");
        if (it->operation != operation)
            throw hotkey_error("The key string " + quoted(key_string) + " is registered for another command");
        // Erasing makes `it` invalid; the ungrab below works from the local code and mods.
        registrations_.erase(it);
        gdk_x11_display_error_trap_push(gdk_display_);
        ungrab(code, mods);
        release_trap();
    }

    // A key string that cannot be translated counts as not registered and gives false instead of
    // throwing.
    bool is_registered(const std::string& key_string) const override {
        try {
            const auto [code, mods] = translate(key_string);
            return std::any_of(registrations_.begin(), registrations_.end(),
                               [code = code, mods = mods](const registration& r) {
                                   return r.code == code && r.mods == mods;  // copies: clang 14 cannot capture bindings
                               });
        } catch (const hotkey_error&) {
            return false;
        }
    }

private:
    struct registration {
        KeyCode code;
        unsigned mods;  // X modifier mask without the lock bits
        std::string operation;
        action run;
        // Names the registration for posted presses, as an iterator or index would shift when
        // others are erased.
        unsigned long serial;
    };

    // A press waiting in the main loop for its registration's action.
    struct posted_press {
        x11_hotkey_kit* kit;
        unsigned long serial;
        guint id = 0;
    };

    // Asks the server which of Mod1 to Mod5 carry Num Lock, Alt and Super, as this differs between
    // keyboard setups. The first modifier found for each wins, and the usual one is taken where
    // none is found.
    void read_modifier_masks() {
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map) {
            for (int mod = 3; mod < 8; ++mod) {  // Mod1 to Mod5
                for (int i = 0; i < map->max_keypermod; ++i) {
                    // The map holds max_keypermod codes per modifier, in the order Shift, Lock,
                    // Control, Mod1 to Mod5: with 4 a row, Mod2 (row 4) takes entries 16 to 19.
                    const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
                    if (code == 0) continue;
                    const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
                    const unsigned bit = 1u << mod;
                    if (sym == XK_Num_Lock && !num_lock_mask_) num_lock_mask_ = bit;
                    if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt_mask_) alt_mask_ = bit;
                    if ((sym == XK_Super_L || sym == XK_Super_R) && !win_mask_) win_mask_ = bit;
                }
            }
            XFreeModifiermap(map);
        }
        if (!num_lock_mask_) num_lock_mask_ = Mod2Mask;
        if (!alt_mask_) alt_mask_ = Mod1Mask;
        if (!win_mask_) win_mask_ = Mod4Mask;
    }

    // X matches a grab's modifiers exactly, Caps Lock and Num Lock included, so each hotkey needs
    // four grabs. With Num Lock on Mod2, Control alone (0x04) is grabbed as 0x04, 0x06, 0x14 and
    // 0x16.
    std::vector<unsigned> lock_variants() const {
        return {0u, static_cast<unsigned>(LockMask), num_lock_mask_, LockMask | num_lock_mask_};
    }

    // Without the lock bits, and without mouse buttons or other modifiers, an event's state
    // compares equal to the mods a registration stores.
    unsigned relevant_mask() const { return ShiftMask | ControlMask | alt_mask_ | win_mask_; }

    // Turns a key string into the pair that identifies a registration and that X grabs take.
    // Throws when the string is malformed, names a key X does not have, or names one that the
    // current keyboard lacks.
    std::pair<KeyCode, unsigned> translate(const std::string& key_string) const {
        const parsed_hotkey parsed = parse_hotkey(key_string);
        KeySym sym = NoSymbol;
        // The result needs no test, as parse_hotkey() has accepted this name; `sym` stays NoSymbol
        // for names without an X key.
        key_symbol(parsed.key, sym);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (code == 0) untranslatable(key_string);
        unsigned mods = 0;
        if (parsed.modifiers & hotkey_control) mods |= ControlMask;
        if (parsed.modifiers & hotkey_alt) mods |= alt_mask_;
        if (parsed.modifiers & hotkey_shift) mods |= ShiftMask;
        if (parsed.modifiers & hotkey_win) mods |= win_mask_;
        return {code, mods};
    }

    std::vector<registration>::iterator find(KeyCode code, unsigned mods) {
        return std::find_if(registrations_.begin(), registrations_.end(),
                            [&](const registration& r) { return r.code == code && r.mods == mods; });
    }

    // Ends an error trap whose errors do not matter, once the server has
    // carried out the requests (so the key is free when we return).
    void release_trap() {
        XSync(display_, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    }

    void ungrab(KeyCode code, unsigned mods) {
        for (const unsigned extra : lock_variants()) XUngrabKey(display_, code, mods | extra, root_);
    }

    // Sees X events before GDK handles them. It consumes press and release of a registered key but
    // acts on the press alone, and passes everything else on.
    static GdkFilterReturn filter(GdkXEvent* gdk_xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<x11_hotkey_kit*>(data);
        const auto* event = static_cast<const XEvent*>(gdk_xevent);
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        const XKeyEvent& key = event->xkey;
        // Grabbed keys are reported on the root window; keys typed into the program's own windows
        // are left to GDK.
        if (key.window != self->root_) return GDK_FILTER_CONTINUE;
        const unsigned mods = key.state & self->relevant_mask();
        const auto it = self->find(static_cast<KeyCode>(key.keycode), mods);
        if (it == self->registrations_.end()) return GDK_FILTER_CONTINUE;
        if (event->type == KeyPress) self->post(it->serial);
        return GDK_FILTER_REMOVE;
    }

    // Runs the action later from the main loop, so that an action which opens
    // a modal dialog or a pop-up menu never runs inside GDK's event dispatch.
    void post(unsigned long serial) {
        // GLib owns the press from here on and deletes it through the callback below, whether the
        // source ran or was removed.
        auto* press = new posted_press{this, serial};
        press->id = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &x11_hotkey_kit::run_posted, press,
                                    [](gpointer p) { delete static_cast<posted_press*>(p); });
        pending_.push_back(press->id);
    }

    // Looks the registration up again by serial, since the key may have been unregistered after
    // the press was posted.
    static gboolean run_posted(gpointer data) {
        auto* press = static_cast<posted_press*>(data);
        x11_hotkey_kit* self = press->kit;
        auto& pending = self->pending_;
        // Taken off before the action runs: the action may destroy the kit, after which `self`
        // must not be touched, and the destructor would otherwise remove this running source.
        pending.erase(std::remove(pending.begin(), pending.end(), press->id), pending.end());
        const auto it = std::find_if(self->registrations_.begin(), self->registrations_.end(),
                                     [&](const registration& r) { return r.serial == press->serial; });
        if (it == self->registrations_.end()) return G_SOURCE_REMOVE;
        // A copy: the action may unregister its own key or destroy the kit.
        const action run = it->run;
        try {
            if (run) run();
        } catch (...) {
            // The action reports its own failures; nothing may unwind into GLib.
        }
        return G_SOURCE_REMOVE;
    }

    GdkDisplay* gdk_display_;
    Display* display_;
    Window root_;
    unsigned num_lock_mask_ = 0;
    unsigned alt_mask_ = 0;
    unsigned win_mask_ = 0;
    std::vector<registration> registrations_;
    std::vector<guint> pending_;
    unsigned long next_serial_ = 1;
};

}  // namespace

// Takes the parts before each "+" as modifiers and the last part as the key. "control+alt+p" sets
// two bits, then finds no further "+" and stores "p". "control+" leaves an empty key and "shift"
// alone is no key name, so both throw.
parsed_hotkey parse_hotkey(std::string_view key_string) {
    parsed_hotkey parsed;
    std::string_view rest = key_string;
    while (true) {
        const std::size_t plus = rest.find('+');
        const std::string_view part = rest.substr(0, plus);
        if (plus == std::string_view::npos) {
            KeySym sym;
            if (part.empty() || !key_symbol(part, sym)) untranslatable(key_string);
            parsed.key = std::string(part);
            return parsed;
        }
        const unsigned bit = modifier_bit(part);
        if (bit == 0) untranslatable(key_string);
        parsed.modifiers |= bit;
        rest = rest.substr(plus + 1);
    }
}

// Gives null without a display, or when GDK runs on something other than X11 such as Wayland;
// callers have to test for it.
std::unique_ptr<hotkey_kit> hotkey_kit::create() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return std::make_unique<x11_hotkey_kit>(display);
}

}  // namespace zelvo::platform
