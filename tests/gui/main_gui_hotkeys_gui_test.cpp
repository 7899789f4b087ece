// The main window's key map and show/hide hot key, pressed on the real X
// test display through XTest.
#include <gtest/gtest.h>

#include "window_fixture.h"
#include "library_suppressions.h"

namespace zelvo::testing {
namespace {

// The path is relative to the current folder and its parent must exist, because a stream that
// fails to open drops the text without an error. The temporary stream closes at the end of the
// statement, so the file is complete before start() is called.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Hotkeys : public WindowTest {
protected:
    // Presses `key` and waits until the window's visibility has flipped.
    bool press_toggles(const std::string& key) {
        // Read before the key goes out; read afterwards, it could already hold the new state and
        // the wait would never see a flip.
        const bool was_shown = window_->IsShown();
        keyboard_.press(key);
        // Waits for a change, not for a given state, so one helper serves both directions; a
        // caller that cares which way it went checks IsShown() itself.
        return pump_until([&] { return window_->IsShown() != was_shown; });
    }
};

TEST_F(Hotkeys, GlobalHotkeyShowsTheHiddenWindowAndHidesItAgain) {
    start({{"global_hotkey", "control+alt+y"}});
    ASSERT_TRUE(window_->handler());
    EXPECT_EQ(window_->current_hotkey(), "control+alt+y");

    // Hidden by a direct call, so that the first key press has to work while the window is not
    // shown.
    window_->toggle_window();
    ASSERT_FALSE(window_->IsShown());
    EXPECT_EQ(config().get("hidden"), true);
    EXPECT_TRUE(spoken_->empty()) << "hiding is silent";

    ASSERT_TRUE(press_toggles("control+alt+y"));
    EXPECT_TRUE(window_->IsShown());
    EXPECT_EQ(config().get("hidden"), false);
    // Compares the whole list: showing speaks once, and the earlier hiding has added nothing.
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Zelvotune"});

    ASSERT_TRUE(press_toggles("control+alt+y"));
    EXPECT_FALSE(window_->IsShown());
}

TEST_F(Hotkeys, KeyMapFromTheDataFolderComesBeforeTheHotkey) {
    // The two files bind different keys, so the registered keys tell which file was read.
    write("keymap.keymap", "control+alt+w::stop\n");
    std::filesystem::create_directories("data");
    write("data/keymap.keymap", "control+alt+s::stop\n\ncontrol+alt+g::toggle_window\n");
    // The same key as the second key-map line. The key map registers first, so it is the hot key
    // that gets refused.
    start({{"global_hotkey", "control+alt+g"}});

    // One search text across all the records pins their order and leaves no room for another
    // record between them.
    EXPECT_NE(log().find("INFO:gui.interface:Initializing main window\n"
                         "INFO:gui.interface:Custom keymap found.\n"
                         "ERROR:gui.interface:Failed to register global hotkey: "
                         "The key string 'control+alt+g' is already registered\n"),
              std::string::npos)
        << log();
    // Empty although control+alt+g does work: a key-map binding does not count as the hot key.
    EXPECT_EQ(window_->current_hotkey(), std::nullopt);
    EXPECT_FALSE(window_->handler()->is_registered("control+alt+w")) << "the working-folder file is not read";

    keyboard_.press("control+alt+s");
    ASSERT_TRUE(pump_until([&] { return spoken("Stopped"); }));
    // The key-map line still toggles the window.
    ASSERT_TRUE(press_toggles("control+alt+g"));
}

TEST_F(Hotkeys, KeyMapFromTheWorkingFolderWithoutRecord) {
    // One key bound twice: the first line keeps it and the second is logged as already registered.
    write("keymap.keymap", "control+alt+s::on_stop\ncontrol+alt+s::volume_up\n");
    start();
    const std::string text = log();
    // Takes the log from the first such record to its end, so an extra record after the error
    // fails the test too.
    EXPECT_EQ(text.substr(text.find("INFO:gui.interface:")),
              "INFO:gui.interface:Initializing main window\n"
              "ERROR:gui.interface:The key string 'control+alt+s' is already registered\n");
    keyboard_.press("control+alt+s");
    ASSERT_TRUE(pump_until([&] { return spoken("Stopped"); }));
}

TEST_F(Hotkeys, KeyMapCanReachTheWindowsOwnKeyOperations) {
    write("keymap.keymap", "control+alt+s::stop\ncontrol+alt+u::unregister_keys\n");
    start();
    keyboard_.press("control+alt+u");
    ASSERT_TRUE(pump_until([&] { return !window_->handler()->is_registered("control+alt+s"); }));
    // The handler's own list is checked above; this asks the display whether the key is really
    // free.
    EXPECT_TRUE(keyboard_.can_grab("control+alt+s"));
    // A successful can_grab keeps the key, so it has to be given back.
    keyboard_.release_grab("control+alt+s");
}

TEST_F(Hotkeys, HotkeyHeldByAnotherProgramIsRefusedAndLogged) {
    // The test plays the other program: it takes the key before start() and holds it until the
    // end.
    ASSERT_TRUE(keyboard_.can_grab("control+alt+k"));
    start({{"global_hotkey", "control+alt+k"}});
    EXPECT_TRUE(logged("ERROR:gui.interface:Failed to register global hotkey: "
                       "The key string 'control+alt+k' is already in use by another program"));
    EXPECT_EQ(window_->current_hotkey(), std::nullopt);
    EXPECT_EQ(config().get("global_hotkey"), "control+alt+k") << "the stored value stays";

    // Changing it later: nothing to release first; the new key fails, the
    // stored one is tried once more and its failure dropped without a record.
    const std::string before = log();
    EXPECT_FALSE(window_->update_global_hotkey("ctrl+k"));
    // Exactly one new record, which also proves that the retry of the stored key logged nothing.
    EXPECT_EQ(log(), before + "ERROR:gui.interface:Failed to register hotkey 'ctrl+k': "
                              "Cannot translate the key string 'ctrl+k'\n");
    EXPECT_EQ(window_->current_hotkey(), std::nullopt);
    keyboard_.release_grab("control+alt+k");
}

TEST_F(Hotkeys, UpdateGlobalHotkey) {
    start({{"global_hotkey", "control+alt+a"}});
    ASSERT_EQ(window_->current_hotkey(), "control+alt+a");

    // A new key: the old one is released, the new one stored and working.
    EXPECT_TRUE(window_->update_global_hotkey("control+alt+b"));
    EXPECT_EQ(window_->current_hotkey(), "control+alt+b");
    EXPECT_EQ(config().get("global_hotkey"), "control+alt+b");
    EXPECT_TRUE(keyboard_.can_grab("control+alt+a"));
    keyboard_.release_grab("control+alt+a");
    ASSERT_TRUE(press_toggles("control+alt+b"));
    // Undoes the flip of the key press just before.
    window_->toggle_window();

    // A key the kit cannot translate: false, the previous key back in place.
    EXPECT_FALSE(window_->update_global_hotkey("control+alt+nosuchkey"));
    EXPECT_TRUE(logged("ERROR:gui.interface:Failed to register hotkey 'control+alt+nosuchkey': "
                       "Cannot translate the key string 'control+alt+nosuchkey'"));
    EXPECT_EQ(window_->current_hotkey(), "control+alt+b");
    EXPECT_EQ(config().get("global_hotkey"), "control+alt+b");
    // Pressing the key proves that it was registered again, not merely reported as current.
    ASSERT_TRUE(press_toggles("control+alt+b"));

    // Cleared: released and stored empty.
    EXPECT_TRUE(window_->update_global_hotkey(""));
    // No hot key is an empty optional here, but an empty string in the configuration.
    EXPECT_EQ(window_->current_hotkey(), std::nullopt);
    EXPECT_EQ(config().get("global_hotkey"), "");
    EXPECT_TRUE(keyboard_.can_grab("control+alt+b"));
    keyboard_.release_grab("control+alt+b");
    // The configuration file holds it too.
    EXPECT_EQ(quorvel::json::parse(read_file("data/Zelvo.json"))["global_hotkey"], "");
}

}  // namespace
}  // namespace zelvo::testing
