// The hot-key kit against the real X server of the test display: key presses
// are sent through XTest by a second X client, which also plays the other
// program that holds a key.
#include "platform/hotkey_kit.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include "gui_helpers.h"
#include "x_keyboard.h"
#include "library_suppressions.h"

#include <deque>
#include <string>
#include <vector>

namespace zelvo::platform {
namespace {

using zelvo::testing::pump_until;
using zelvo::testing::x_keyboard;

// Modifiers may come in any order and combine into one bit mask, so "alt+control+f24" gives the
// same mask as "control+alt" would. The key comes back spelled as it was given: "R" stays a
// capital. In "control+-" the last character is the key and not a second separator.
TEST(ParseHotkey, AcceptsKeyStrings) {
    struct row {
        const char* text;
        unsigned modifiers;
        const char* key;
    };
    const row rows[] = {
        {"control+alt+r", hotkey_control | hotkey_alt, "r"},
        {"R", 0, "R"},
        {"win+shift+pagedown", hotkey_win | hotkey_shift, "pagedown"},
        {"alt+control+f24", hotkey_control | hotkey_alt, "f24"},
        {"control+-", hotkey_control, "-"},
        {"control+\\", hotkey_control, "\\"},
        {"shift+'", hotkey_shift, "'"},
        {"media_play_pause", 0, "media_play_pause"},
        {"control+7", hotkey_control, "7"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const parsed_hotkey parsed = parse_hotkey(r.text);
        EXPECT_EQ(parsed.modifiers, r.modifiers);
        EXPECT_EQ(parsed.key, r.key);
    }
}

// Names of modifiers and of longer keys must be in lower case, though a single letter may be a
// capital. A string needs exactly one key after its modifiers: "control+alt" has none and
// "control+ab" names no key. Spaces are not trimmed at either end, and the plus key can be written
// neither as "+" nor as "plus".
TEST(ParseHotkey, RefusesWhatIsNoKeyString) {
    for (const char* text : {"", "ctrl+r", "Control+r", "control+F5", "control+alt", "control+", "+r", "control++",
                             "control+alt+p ", " control+r", "control+ r", "control+ab", "control+plus"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_hotkey(text), hotkey_error);
    }
}

class HotkeyKit : public ::testing::Test {
protected:
    void SetUp() override {
        kit = hotkey_kit::create();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a null kit.
        ASSERT_TRUE(kit) << "the test display is an X server";
    }

    // Registers `key` with a counter of its presses.
    int& count_presses(const std::string& key, const std::string& operation = "toggle_window") {
        // A deque keeps references to its elements valid when it grows at the end. The action and
        // the caller both hold such a reference, and a test may count several keys; a vector could
        // move the earlier counters away from under them.
        int& count = counts.emplace_back(0);
        kit->register_key(key, operation, [&count] { ++count; });
        return count;
    }

    std::unique_ptr<hotkey_kit> kit;
    std::deque<int> counts;
    x_keyboard keyboard;
};

TEST_F(HotkeyKit, PressRunsTheCommandWhileTheWindowIsHidden) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "hidden");  // never shown
    int& presses = count_presses("control+alt+r");
    keyboard.press("control+alt+r");
    // Nothing has run when press() returns: the action is called from the main loop, so the
    // counter is read only after pumping it. The second press further down shows that the
    // registration outlasts its first use.
    ASSERT_TRUE(pump_until([&] { return presses == 1; }));
    EXPECT_FALSE(frame->IsShown());
    keyboard.press("control+alt+r");
    ASSERT_TRUE(pump_until([&] { return presses == 2; }));
    // wxWidgets top-level windows are allocated with new and ended with Destroy(), not with
    // delete.
    frame->Destroy();
}

// X matches a key grab against the exact modifier state, and Caps Lock and Num Lock count as
// modifiers there. A grab for win+shift+f7 alone would miss the press in three of these four
// states.
TEST_F(HotkeyKit, PressArrivesWhateverTheLockKeys) {
    int& presses = count_presses("win+shift+f7");
    struct lock_state {
        const char* name;
        bool caps;
        bool num;
    };
    int expected = 0;
    for (const lock_state& s : {lock_state{"none", false, false}, lock_state{"caps lock", true, false},
                                lock_state{"num lock", false, true}, lock_state{"both", true, true}}) {
        SCOPED_TRACE(s.name);
        keyboard.set_locks(s.caps, s.num);
        keyboard.press("win+shift+f7");
        ++expected;
        // EXPECT and not ASSERT: after a missed press the test still reaches the line that turns
        // the locks off again, which would otherwise stay on in the shared display.
        EXPECT_TRUE(pump_until([&] { return presses == expected; }));
        keyboard.set_locks(false, false);
    }
}

TEST_F(HotkeyKit, UnregisteredKeyNoLongerRunsAndIsFreeAgain) {
    int& first = count_presses("control+alt+1", "on_stop");
    int& second = count_presses("control+alt+2", "on_record");
    keyboard.press("control+alt+1");
    ASSERT_TRUE(pump_until([&] { return first == 1; }));

    kit->unregister_key("control+alt+1", "on_stop");
    EXPECT_FALSE(kit->is_registered("control+alt+1"));
    keyboard.press("control+alt+1");
    keyboard.press("control+alt+2");
    // The server delivers in order: once the second key has run, the first
    // press has been handled too, and it ran nothing.
    ASSERT_TRUE(pump_until([&] { return second == 1; }));
    EXPECT_EQ(first, 1);
    // A successful can_grab keeps the key for the second client. It has to be released before the
    // kit registers the key again, or that registration would be refused.
    EXPECT_TRUE(keyboard.can_grab("control+alt+1")) << "another program can take the key";
    keyboard.release_grab("control+alt+1");

    // Registered again, it works again.
    int& again = count_presses("control+alt+1", "on_stop");
    keyboard.press("control+alt+1");
    ASSERT_TRUE(pump_until([&] { return again == 1; }));
}

// The action removes its own registration while it is running, so the kit must not depend on that
// entry once the call returns.
TEST_F(HotkeyKit, ActionMayUnregisterItsOwnKey) {
    int runs = 0;
    kit->register_key("control+shift+u", "unregister_keys", [&] {
        ++runs;
        kit->unregister_key("control+shift+u", "unregister_keys");
    });
    int& marker = count_presses("control+shift+m");
    // All three presses are sent before the loop is pumped. The second one may therefore be
    // waiting already when the first action unregisters the key, and it must still run nothing.
    // The marker key comes last, so its count shows that both earlier presses were dealt with.
    keyboard.press("control+shift+u");
    keyboard.press("control+shift+u");
    keyboard.press("control+shift+m");
    ASSERT_TRUE(pump_until([&] { return marker == 1; }));
    EXPECT_EQ(runs, 1);
}

// The message quotes the key string as the caller wrote it, trailing space included. Duplicates
// are found by the key they mean and not by spelling: "alt+control+R" collides with
// "control+alt+r".
TEST_F(HotkeyKit, RefusesKeyStringsItCannotTranslateOrHasRegistered) {
    count_presses("control+alt+r");
    struct row {
        const char* key;
        const char* message;
    };
    for (const row& r : {
             row{"ctrl+r", "Cannot translate the key string 'ctrl+r'"},
             row{"control+alt+p ", "Cannot translate the key string 'control+alt+p '"},
             row{"control+lbutton", "Cannot translate the key string 'control+lbutton'"},
             row{"control+alt+r", "The key string 'control+alt+r' is already registered"},
             row{"alt+control+R", "The key string 'alt+control+R' is already registered"},
         }) {
        SCOPED_TRACE(r.key);
        try {
            kit->register_key(r.key, "on_stop", [] {});
            ADD_FAILURE() << "accepted";
        } catch (const hotkey_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
    // "pageup" and "prior" name one key.
    count_presses("shift+pageup");
    EXPECT_THROW(kit->register_key("shift+prior", "on_stop", [] {}), hotkey_error);
}

TEST_F(HotkeyKit, RefusesKeyHeldByAnotherProgram) {
    // This is setup as much as a check: the grab stays with the second client, which thereby
    // becomes the program that holds the key.
    ASSERT_TRUE(keyboard.can_grab("control+shift+g"));
    try {
        kit->register_key("control+shift+g", "toggle_window", [] {});
        ADD_FAILURE() << "accepted";
    } catch (const hotkey_error& e) {
        EXPECT_EQ(std::string(e.what()), "The key string 'control+shift+g' is already in use by another program");
    }
    // A refused registration leaves no entry, so the same string can be registered further down
    // without being reported as a duplicate.
    EXPECT_FALSE(kit->is_registered("control+shift+g"));
    keyboard.release_grab("control+shift+g");

    // Once the other program lets go, the key can be registered and works.
    int& presses = count_presses("control+shift+g");
    keyboard.press("control+shift+g");
    ASSERT_TRUE(pump_until([&] { return presses == 1; }));
}

TEST_F(HotkeyKit, RefusalInOneLockStateLeavesNoGrabBehind) {
    // The other program holds the key only with Caps Lock on: the kit's
    // registration fails, and it must not keep the lock states it did get.
    ASSERT_TRUE(keyboard.can_grab("control+shift+h", x_keyboard::caps_lock_only));
    EXPECT_THROW(kit->register_key("control+shift+h", "toggle_window", [] {}), hotkey_error);
    // X refuses a grab only over another client's, so success here shows that the kit gave back
    // the states it had taken before the failure.
    EXPECT_TRUE(keyboard.can_grab("control+shift+h"));
    keyboard.release_grab("control+shift+h");
    keyboard.release_grab("control+shift+h", x_keyboard::caps_lock_only);
}

// Unregistering needs both the key and the command it was registered for. An unknown key, another
// command's key and an untranslatable string are each refused, and the existing registration
// survives.
TEST_F(HotkeyKit, UnregisterRefusals) {
    count_presses("control+alt+r", "toggle_window");
    EXPECT_THROW(kit->unregister_key("control+alt+s", "toggle_window"), hotkey_error);
    try {
        kit->unregister_key("control+alt+r", "on_stop");
        ADD_FAILURE() << "accepted";
    } catch (const hotkey_error& e) {
        EXPECT_EQ(std::string(e.what()), "The key string 'control+alt+r' is registered for another command");
    }
    EXPECT_TRUE(kit->is_registered("control+alt+r"));
    EXPECT_THROW(kit->unregister_key("ctrl+r", "toggle_window"), hotkey_error);
}

TEST_F(HotkeyKit, DestroyingTheKitReleasesItsKeys) {
    int& presses = count_presses("control+alt+d");
    keyboard.press("control+alt+d");
    // Let the press reach the kit but not run: the kit goes before the main
    // loop gets to it.
    keyboard.sync();
    kit.reset();
    bool marker = false;
    auto other = hotkey_kit::create();
    other->register_key("control+alt+e", "on_stop", [&] { marker = true; });
    // The second kit's key is pressed after the first kit has gone. Once its marker is set the
    // loop has been running again, and the earlier press had its chance to run wrongly. The
    // counter can still be read because it belongs to the fixture and not to the kit.
    keyboard.press("control+alt+e");
    ASSERT_TRUE(pump_until([&] { return marker; }));
    EXPECT_EQ(presses, 0);
    EXPECT_TRUE(keyboard.can_grab("control+alt+d"));
    keyboard.release_grab("control+alt+d");
}

}  // namespace
}  // namespace zelvo::platform
