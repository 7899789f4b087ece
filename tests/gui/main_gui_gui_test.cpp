// The main window on a real display with a real application: construction,
// the station list, adding and importing, the playback commands through the
// external player, the exit question.
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

#include "gui/add_dialog.h"
#include "gui/list_cursor.h"

#include <wx/filedlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <sys/stat.h>

namespace zelvo::testing {
namespace {

using quorvel::json;

// A player script that writes its arguments, one a line, to `out`, notes
// its process number in `pids` and then stays running until it is ended,
// its output away from the test's pipes (ctest waits for every holder of them).
std::string write_player(const std::filesystem::path& dir, const std::filesystem::path& out,
                         const std::filesystem::path& pids) {
    const auto path = dir / "player.sh";
    // "$$" is the shell's process number, and exec puts sleep in the shell's place under the same
    // number, so a signal sent to a noted number reaches the process that still runs. Both files
    // are appended to, since several players in one test share them. The temporary stream is
    // closed before chmod and before any launch; a script still open for writing could not be
    // executed.
    std::ofstream(path) << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                        << out.string() << "'\nexec sleep 300 </dev/null >/dev/null 2>&1\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

// Line ends are counted, not lines, so an argument without its final newline is not yet taken as
// written.
int lines_in(const std::filesystem::path& p) {
    const std::string text = read_file(p.string());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(MainGuiTest, ConstructionWithAnEmptyList) {
    start();
    EXPECT_EQ(window_->list()->GetCount(), 0u);
    EXPECT_EQ(window_->list()->GetSelection(), wxNOT_FOUND);
    EXPECT_FALSE(window_->obj().has_value());
    // -1 stands for no played row; stopping sets it again.
    EXPECT_EQ(window_->playing_index(), -1);
    EXPECT_FALSE(window_->reconnecting());
    EXPECT_EQ(window_->last_play_time(), 0);
    EXPECT_FALSE(window_->external_process().has_value());
    EXPECT_TRUE(window_->info_field()->GetValue().empty());
    EXPECT_FALSE(window_->info_field()->IsEditable());
    EXPECT_EQ(window_->list()->GetMinSize(), wxSize(300, 300));
    // The default frame size does not cut off the now-playing row.
    const wxRect field(window_->info_field()->GetPosition(), window_->info_field()->GetSize());
    EXPECT_TRUE(wxRect(wxPoint(0, 0), window_->GetClientSize()).Contains(field));
    EXPECT_TRUE(window_->meta_timer().IsRunning());
    EXPECT_EQ(window_->meta_timer().GetInterval(), 1000);
    // Labels, each made right before the control it names.
    const auto& children = window_->list()->GetParent()->GetChildren();
    std::vector<std::string> order;
    // A child that is neither a label nor one of the two controls is passed over, so the check is
    // on the relative order of these four.
    for (wxWindow* w : children) {
        if (auto* label = dynamic_cast<wxStaticText*>(w)) order.push_back(label->GetLabel().utf8_string());
        else if (w == window_->list()) order.push_back("<list>");
        else if (w == window_->info_field()) order.push_back("<field>");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Streams", "<list>", "Now playing:", "<field>"}));
    EXPECT_EQ(log_lines("INFO:gui.interface:Initializing main window"), 1);
}

TEST_F(MainGuiTest, ListShowsStationOrderAndTheFirstOfTwoNamesIsCurrent) {
    start({{"streams", stations({{"beta", "http://x/1"}, {"Jazz", "http://x/A"}, {"Alpha", "http://x/2"},
                                  {"alpha", "http://x/3"}, {"Jazz", "http://x/B"}, {"Beta", "http://x/4"}})}});
    // The order is by character code, not by alphabet: capitals come before small letters, so
    // "Beta" precedes "alpha".
    EXPECT_EQ(rows(), (std::vector<std::string>{"Alpha", "Beta", "Jazz", "Jazz", "alpha", "beta"}));
    EXPECT_EQ(window_->list()->GetSelection(), 0);
    ASSERT_TRUE(window_->obj().has_value());
    EXPECT_EQ((*window_->obj())["url"], "http://x/2");
    // Either Jazz row makes the first stored Jazz current.
    for (int row : {2, 3}) {
        // SetSelection sends no event in wx, so the handler that updates the current station is
        // called by hand.
        window_->list()->SetSelection(row);
        window_->on_list_change();
        EXPECT_EQ((*window_->obj())["url"], "http://x/A") << row;
    }
}

TEST_F(MainGuiTest, AltArrowsMoveStationsAndStoreTheOrder) {
    // Stored as d, b, a, c but shown as a, b, c, d, so row 2 is "c" although it is stored last.
    start({{"streams", stations({{"d", "http://x/d"}, {"b", "http://x/b"}, {"a", "http://x/a"}, {"c", "http://x/c"}})}});
    ASSERT_TRUE(focus_window(window_, window_->list()));
    select_row(window_->list(), 2);  // "c", as the window selects a row
    window_->on_list_change();
    // Earlier steps may have saved already, so only the difference from this count is checked.
    const int saves_before = log_lines("INFO:quorvel.config:Configuration saved to data/Zelvo.json");

    // "c" changes places with "d", and both the selection and the current station go with it to
    // row 3.
    press(WXK_DOWN, wxMOD_ALT);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_EQ(window_->list()->GetSelection(), 3);
    EXPECT_EQ((*window_->obj())["name"], "c");
    EXPECT_EQ(saved_file()["custom_station_order"], true);
    EXPECT_EQ(saved_file()["streams"][3]["name"], "c");
    // Sorted list stored, the flag stored, the swap stored.
    EXPECT_EQ(log_lines("INFO:quorvel.config:Configuration saved to data/Zelvo.json") - saves_before, 3);

    // At the ends nothing moves and the key does not move the selection.
    press(WXK_DOWN, wxMOD_ALT);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_EQ(window_->list()->GetSelection(), 3);
    // The same check at the top end, now with Alt+Up on row 0.
    select_row(window_->list(), 0);
    window_->on_list_change();
    press(WXK_UP, wxMOD_ALT);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_EQ(window_->list()->GetSelection(), 0);

    // Plain arrows move the selection and the current station with it.
    press(WXK_DOWN);
    EXPECT_EQ(window_->list()->GetSelection(), 1);
    EXPECT_EQ((*window_->obj())["name"], "b");
}

TEST_F(MainGuiTest, AltUpOnTheFirstRowStillStoresTheSortedOrder) {
    start({{"streams", stations({{"b", "http://x/b"}, {"a", "http://x/a"}})}});
    ASSERT_TRUE(focus_window(window_, window_->list()));
    // Row 0 has nothing above it to swap with, yet the key still turns the shown order into the
    // stored one: b, a in the file becomes a, b, and the custom order flag is set.
    press(WXK_UP, wxMOD_ALT);
    EXPECT_EQ(rows(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(saved_file()["custom_station_order"], true);
    EXPECT_EQ(saved_file()["streams"][0]["name"], "a");
}

TEST_F(MainGuiTest, DeleteAsksAndRemovesTheFirstStationOfThatName) {
    start({{"streams", stations({{"Jazz", "http://x/A"}, {"Rock", "http://x/R"}, {"Jazz", "http://x/B"}})}});
    ASSERT_TRUE(focus_window(window_, window_->list()));
    // Set before the removal to show below that removing a station leaves this index as it was.
    window_->set_playing_index(2);

    // The answer is queued before the key press, because the question is modal and opens while the
    // press is being handled.
    dialogs_.push_id(wxID_NO);
    press(WXK_DELETE);
    ASSERT_EQ(dialogs_.seen().size(), 1u);
    EXPECT_EQ(dialogs_.seen()[0].title, "Remove Jazz");
    EXPECT_EQ(dialogs_.seen()[0].message, "Are you sure you wish to remove Jazz?");
    EXPECT_EQ(rows().size(), 3u);

    dialogs_.push_id(wxID_YES);
    press(WXK_DELETE);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Jazz", "Rock"}));
    EXPECT_EQ(saved_file()["streams"][0]["url"], "http://x/R");
    EXPECT_EQ(saved_file()["streams"][1]["url"], "http://x/B");
    EXPECT_EQ((*window_->obj())["url"], "http://x/B");
    EXPECT_EQ(window_->playing_index(), 2);  // not adjusted
}

TEST_F(MainGuiTest, RemovingTheOnlyStationEmptiesTheList) {
    start({{"streams", stations({{"Solo", "http://x/s"}})}});
    dialogs_.push_id(wxID_YES);
    window_->on_remove_stream();
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(window_->obj().has_value());
    // With no current station the command returns before its question, so the number of dialogs
    // seen stays at one.
    window_->on_remove_stream();  // asks nothing
    EXPECT_EQ(dialogs_.seen().size(), 1u);
}

TEST_F(MainGuiTest, AddDialogAddsWhatIsTypedAndRefills) {
    start({{"streams", stations({{"Zed", "http://x/z"}})}});
    ASSERT_TRUE(focus_window(window_, window_->list()));
    // Makes a dialog handler for one case. The handler runs later, inside the dialog call, so it
    // holds its values by copy; the pointers are to string literals and stay valid.
    const auto fill = [](const char* name, const char* url, int result) {
        return [=](wxDialog* d) -> int {
            auto* add = dynamic_cast<addDialog*>(d);
            EXPECT_NE(add, nullptr);
            // ASSERT cannot be used in a function that returns a value, so a wrong dialog is
            // reported by EXPECT and then cancelled.
            if (!add) return wxID_CANCEL;
            EXPECT_EQ(add->GetTitle(), "Ravvik");
            EXPECT_EQ(add->GetSize(), wxSize(350, 200));
            add->name()->SetValue(wxString::FromUTF8(name));
            add->url()->SetValue(wxString::FromUTF8(url));
            return result;
        };
    };
    struct add_case {
        const char* name;
        const char* url;
        int result;
        bool added;
    };
    // A station is added only on OK with both fields non-empty. A single blank counts as text, so
    // of the five cases two add a station and the stored list grows from 1 to 3.
    for (const add_case& c : {add_case{"Name only", "", wxID_OK, false}, add_case{"", "http://x/u", wxID_OK, false},
                              add_case{"Cancelled", "http://x/c", wxID_CANCEL, false},
                              add_case{" ", " ", wxID_OK, true},  // blanks are kept as typed
                              add_case{"Added", "http://x/a", wxID_OK, true}}) {
        const std::size_t before = stored_streams().size();
        dialogs_.push(fill(c.name, c.url, c.result));
        press('N', wxMOD_CONTROL);
        // Shows that the key did open the dialog; otherwise the cases that add nothing would pass
        // without it.
        EXPECT_TRUE(dialogs_.all_used());
        EXPECT_EQ(stored_streams().size(), before + (c.added ? 1 : 0)) << c.name;
    }
    // A new station goes to the end of the stored list, whatever row its name gets in the sorted
    // view.
    EXPECT_EQ(saved_file()["streams"].back(), (json{{"name", "Added"}, {"url", "http://x/a"}}));
    // The blank name comes first because a space has a lower code than any letter.
    EXPECT_EQ(rows(), (std::vector<std::string>{" ", "Added", "Zed"}));
    EXPECT_EQ(window_->list()->GetSelection(), 0);  // row 0, not the new station
}

// Return and the keypad's Enter both press the dialog's default button.
TEST_F(MainGuiTest, EnterInTheNameFieldOfTheAddDialogAdds) {
    start();
    const std::vector<std::pair<int, std::string>> keys = {{WXK_RETURN, "typed"}, {WXK_NUMPAD_ENTER, "keypad"}};
    for (const auto& [key, name] : keys) {
        // The dialog is shown for real; typing happens inside its modal loop.
        dialogs_.push([this, key = key, name = name](wxDialog* d) {
            auto* add = dynamic_cast<addDialog*>(d);
            // This handler runs before the modal loop, so the typing is put off with CallAfter and
            // takes place once the dialog handles events.
            wxTheApp->CallAfter([this, add, key, name] {
                EXPECT_TRUE(focus_window(add, add->url()));
                // The colon is pressed with Shift held; the other characters of the address need
                // no modifier.
                for (char c : std::string("http://h/x"))
                    keyboard_.press(c == ':' ? ':' : c, c == ':' ? wxMOD_SHIFT : wxMOD_NONE);
                // The address is filled first, so both fields hold text when Enter is pressed in
                // the name field.
                EXPECT_TRUE(focus_window(add, add->name()));
                for (char c : name) keyboard_.press(c);
                keyboard_.press(key);
                // A key that does nothing must not leave the test hanging.
                if (!pump_until([add] { return !add->IsModal(); }, std::chrono::seconds(10))) add->EndModal(wxID_CANCEL);
            });
            return wxID_NONE;
        });
        window_->on_add_stream();
    }
    // Both stations are there in the order of the rounds, so each of the two keys added exactly
    // one.
    EXPECT_EQ(stored_streams(), (json{{{"name", "typed"}, {"url", "http://h/x"}}, {{"name", "keypad"}, {"url", "http://h/x"}}}));
}

TEST_F(MainGuiTest, ImportAddsStationsAndReports) {
    start();
    std::ofstream("list.m3u", std::ios::binary)
        << "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:-1,Jazz, Blues and More\r\nhttp://x/jazz\rhttp://x/two\n#extinf:0,skip\nhttp://x/three";
    dialogs_.push_id(wxID_OK);
    window_->import_m3u_file("list.m3u");
    ASSERT_EQ(dialogs_.seen().size(), 1u);
    EXPECT_EQ(dialogs_.seen()[0].title, "Import Complete");
    EXPECT_EQ(dialogs_.seen()[0].message, "Imported 3 stations.");
    EXPECT_TRUE(dialogs_.seen()[0].style & wxICON_INFORMATION);
    EXPECT_EQ(rows(), (std::vector<std::string>{"Jazz, Blues and More", "three", "two"}));
    EXPECT_EQ(saved_file()["streams"].size(), 3u);

    // One URL line: still "stations.".
    std::ofstream("one.m3u") << "http://x/one\n";
    dialogs_.push_id(wxID_OK);
    window_->import_m3u_file("one.m3u");
    EXPECT_EQ(dialogs_.seen().back().message, "Imported 1 stations.");

    // A file that cannot be read: the error box, nothing added.
    dialogs_.push_id(wxID_OK);
    window_->import_m3u_file("missing.m3u");
    EXPECT_EQ(dialogs_.seen().back().title, "Import Error");
    // rfind with position 0 finds the text only at the very start, so this is a prefix test that
    // leaves the reason after it open.
    EXPECT_EQ(dialogs_.seen().back().message.rfind("Error importing file: ", 0), 0u);
    EXPECT_TRUE(dialogs_.seen().back().style & wxICON_ERROR);
    // Three stations from the first file and one from the second; the failed import changes
    // nothing.
    EXPECT_EQ(stored_streams().size(), 4u);
}

TEST_F(MainGuiTest, ImportCancelledInTheFileDialogDoesNothing) {
    start();
    // The handler looks at the dialog's settings and answers Cancel.
    dialogs_.push([](wxDialog* d) -> int {
        auto* files = dynamic_cast<wxFileDialog*>(d);
        EXPECT_NE(files, nullptr);
        if (!files) return wxID_CANCEL;
        EXPECT_EQ(files->GetMessage(), "Import M3U");
        EXPECT_EQ(files->GetWildcard(), "M3U files (*.m3u;*.m3u8)|*.m3u;*.m3u8|All files (*.*)|*.*");
        // The mask picks out the two flags that matter, so other style bits may be set.
        EXPECT_EQ(files->GetWindowStyle() & (wxFD_OPEN | wxFD_FILE_MUST_EXIST), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        return wxID_CANCEL;
    });
    ASSERT_TRUE(focus_window(window_, window_->list()));
    press('I', wxMOD_CONTROL);
    EXPECT_TRUE(dialogs_.all_used());
    EXPECT_EQ(dialogs_.seen().size(), 1u);
    EXPECT_TRUE(stored_streams().empty());
}

// ---- Playback through the external player (no sound needed) ----

class ExternalPlayerTest : public MainGuiTest {
protected:
    // Starts the window with three stations and the script as the player. Keys in `extra` replace
    // the defaults, so a test can give its own stations or another player path.
    void start_with_player(json extra = json::object()) {
        json stored = {{"streams", stations({{"A", "http://x/a.pls"}, {"B", "http://x/b"}, {"C", "http://x/c"}})},
                       {"use_custom_player", true},
                       {"custom_player_path", write_player(folder_.path(), args_, pids_)}};
        for (auto& [k, v] : extra.items()) stored[k] = v;
        start(stored);
        // The clock stands still unless a test moves it, so play times can be compared exactly and
        // a minute can pass at once.
        window_->set_clock([this] { return clock_; });
    }
    // Ends every player the test started, also those the window forgot
    // without ending them (as it does by default).
    void TearDown() override {
        // The window is taken down first, then the noted processes are ended. Numbers of players
        // already gone only make kill fail, which is ignored.
        MainGuiTest::TearDown();
        std::istringstream pids(read_file(pids_.string()));
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
        // Some tests call TearDown once a round; without the file gone, a later call would signal
        // old process numbers again, which the system may have reused.
        std::filesystem::remove(pids_);
    }
    // Full paths, so the script writes to these files whatever folder it is started in.
    std::filesystem::path args_ = std::filesystem::current_path() / "args.txt";
    std::filesystem::path pids_ = std::filesystem::current_path() / "player.pids";
    double clock_ = 1000;
};

// Return and the keypad's Enter play alike.
TEST_F(ExternalPlayerTest, ReturnPlaysTheSelectedStationAndAnnouncesIt) {
    // Each key gets a whole window life of its own: start, play, tear down.
    for (const int key : {WXK_RETURN, WXK_NUMPAD_ENTER}) {
        SCOPED_TRACE(key == WXK_RETURN ? "Return" : "keypad Enter");
        start_with_player();
        ASSERT_TRUE(focus_window(window_, window_->list()));
        window_->list()->SetSelection(1);
        window_->on_list_change();
        press(key);
        // The player is a separate process and writes its argument some time after the key press
        // returns.
        ASSERT_TRUE(pump_until([&] { return lines_in(args_) == 1; }));
        EXPECT_EQ(read_file(args_.string()), "http://x/b\n");
        EXPECT_EQ(window_->playing_index(), 1);
        EXPECT_EQ(window_->last_play_time(), 1000);
        EXPECT_EQ(*spoken_, std::vector<std::string>{"Playing B"});
        EXPECT_EQ(saved_file()["last_stream"], "http://x/b");
        ASSERT_TRUE(window_->external_process().has_value());
        EXPECT_TRUE(window_->external_process()->running());

        // The same key from the now-playing field plays nothing.
        ASSERT_TRUE(focus_window(window_, window_->info_field()));
        press(key);
        // The count is still one: the key acts on the station list only while the list has the
        // focus.
        EXPECT_EQ(spoken_->size(), 1u);

        window_->external_process()->terminate();
        TearDown();
        // The framework calls TearDown once more after the last round, so the pointer to the
        // window already taken down is cleared.
        window_ = nullptr;
        spoken_->clear();
        // The script appends, so an old file would make the next round's count and text wrong.
        std::filesystem::remove(args_);
    }
}

TEST_F(ExternalPlayerTest, NextAndPreviousStepFromThePlayedRowAndStopAtTheEnds) {
    start_with_player();
    // With index -1 there is no row before the played one, while next takes -1 as the place before
    // row 0 and plays that.
    window_->on_previous_station();  // nothing played
    EXPECT_TRUE(spoken_->empty());
    window_->on_next_station();  // nothing played: row 0
    EXPECT_EQ(window_->playing_index(), 0);
    EXPECT_EQ(window_->list()->GetSelection(), 0);
    // Each player writes its line before the next one starts, so that the
    // file keeps the order of the plays on a loaded machine too.
    ASSERT_TRUE(pump_until([&] { return lines_in(args_) == 1; }));
    window_->on_next_station();
    ASSERT_TRUE(pump_until([&] { return lines_in(args_) == 2; }));
    window_->on_next_station();
    ASSERT_TRUE(pump_until([&] { return lines_in(args_) == 3; }));
    window_->on_next_station();  // at the last row: nothing
    EXPECT_EQ(window_->playing_index(), 2);
    window_->on_previous_station();
    // Stepping speaks the bare name, without the "Playing" that Return puts before it. The ends of
    // the list add nothing: there is no wrap from C to A.
    EXPECT_EQ(*spoken_, (std::vector<std::string>{"A", "B", "C", "B"}));
    EXPECT_EQ((*window_->obj())["name"], "B");
    // The playlist link goes to the player unresolved.
    ASSERT_TRUE(pump_until([&] { return lines_in(args_) == 4; }));
    EXPECT_EQ(read_file(args_.string()), "http://x/a.pls\nhttp://x/b\nhttp://x/c\nhttp://x/b\n");

    // Past the end of the list (stations removed after the play): neither steps.
    spoken_->clear();
    // The list has three rows, so 7 lies beyond it. The index is left as it is and not pulled back
    // into range.
    window_->set_playing_index(7);
    window_->on_next_station();
    window_->on_previous_station();
    EXPECT_TRUE(spoken_->empty());
    EXPECT_EQ(window_->playing_index(), 7);
}

TEST_F(ExternalPlayerTest, StopForgetsOrEndsThePlayerAsConfigured) {
    for (bool no_terminate : {true, false}) {
        SCOPED_TRACE(no_terminate);
        start_with_player({{"custom_player_no_terminate", no_terminate}});
        window_->play_station(1, "http://x/b");
        ASSERT_TRUE(window_->external_process().has_value());
        // on_stop empties the window's own handle, so a copy is kept to ask afterwards whether the
        // process still runs.
        const platform::child_process player = *window_->external_process();
        window_->on_stop();
        EXPECT_FALSE(window_->external_process().has_value());
        EXPECT_EQ(window_->playing_index(), -1);
        EXPECT_EQ(spoken_->back(), "Stopped");
        if (no_terminate) {
            EXPECT_TRUE(player.running());
            // The window has let this player go and will not end it, so the test does.
            player.terminate();
        } else {
            // The process needs a moment to end after being told to, hence the wait.
            EXPECT_TRUE(pump_until([&] { return !player.running(); }));
        }
        TearDown();
        window_ = nullptr;
        spoken_->clear();
    }
}

TEST_F(ExternalPlayerTest, PlayerErrorsAreShownAndTheCommandGoesOn) {
    struct error_case {
        const char* what;
        std::string path;
        std::string url;
        std::string message;
    };
    const std::string invalid = "Custom player path is not set or invalid.\nCheck Options > Advanced.";
    // The first two paths are turned down before any launch. A folder exists and gets past that
    // check, but executing it fails with "permission denied"; the expected text comes from the
    // same system message and so fits the language in use.
    const std::vector<error_case> cases = {
        {"empty path", "", "http://x/a", invalid},
        {"missing path", "/nonexistent/player", "http://x/a", invalid},
        {"a folder", folder_.path().string(), "http://x/a",
         "Failed to launch player: " + std::make_error_code(std::errc::permission_denied).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_with_player({{"custom_player_path", c.path}, {"streams", stations({{"A", c.url.c_str()}})}});
        ASSERT_TRUE(focus_window(window_, window_->list()));
        dialogs_.push_id(wxID_OK);
        press(WXK_RETURN);
        ASSERT_EQ(dialogs_.seen().size(), 1u);
        EXPECT_EQ(dialogs_.seen()[0].title, "Player Error");
        EXPECT_EQ(dialogs_.seen()[0].message, c.message);
        EXPECT_TRUE(dialogs_.seen()[0].style & wxICON_ERROR);
        // The announcement and the played row come before the launch and stay after it fails. The
        // last stream is stored only after a successful launch, so it is absent from the file.
        EXPECT_EQ(*spoken_, std::vector<std::string>{"Playing A"});
        EXPECT_EQ(window_->playing_index(), 0);
        EXPECT_FALSE(window_->external_process().has_value());
        EXPECT_FALSE(saved_file().contains("last_stream"));
        TearDown();
        window_ = nullptr;
        spoken_->clear();
        // The dialog count is checked as exactly one in each round, so the seen dialogs are
        // cleared here.
        dialogs_.reset();
    }
}

// The player gets every URL unchanged, whatever its scheme; only a URL that
// it would read as an option, or an empty one, is refused.
TEST_F(ExternalPlayerTest, EveryUrlButAnOptionOrNothingGoesToThePlayerUnchanged) {
    struct url_case {
        std::string url;
        bool handed_on;
    };
    // Only the first character decides: a leading "-" is refused, even alone, while a blank before
    // it lets the text through. Addresses with unusual schemes, and text that is no address at
    // all, go on as they are.
    const std::vector<url_case> cases = {
        {"http://x/a.pls", true},
        {"HTTPS://x/b", true},
        {"rtsp://media.example:554/live", true},
        {"mms://wm.example/radio", true},
        {"rtmp://flash.example/app/stream", true},
        {"mmsh://wm.example/radio?x=1&y=2", true},
        {"file:///music/station.m3u", true},
        {"radio example dot com", true},
        {" -not-an-option-after-a-blank", true},
        {"-o/tmp/evil", false},
        {"--help", false},
        {"-", false},
        {"", false},
    };
    // Each play ends the player before it, so none outlives the test.
    start_with_player({{"custom_player_no_terminate", false}});
    std::string handed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t boxes = dialogs_.seen().size();
        // An answer is queued only where an error box is expected; an unused one would be left
        // over for a later dialog.
        if (!c.handed_on) dialogs_.push_id(wxID_OK);
        window_->play_station(0, c.url);
        if (c.handed_on) {
            // The whole expected file is built up, so each comparison also shows that no earlier
            // address was repeated, changed or written out of order.
            handed += c.url + "\n";
            EXPECT_EQ(dialogs_.seen().size(), boxes);
            EXPECT_TRUE(window_->external_process().has_value());
            EXPECT_EQ(saved_file()["last_stream"], c.url);
            // The next play ends this player, so its line must be in the file first or it could be
            // lost.
            ASSERT_TRUE(pump_until([&] { return read_file(args_.string()) == handed; }));
        } else {
            ASSERT_EQ(dialogs_.seen().size(), boxes + 1);
            EXPECT_EQ(dialogs_.seen().back().title, "Player Error");
            EXPECT_EQ(dialogs_.seen().back().message.rfind("Failed to launch player: ", 0), 0u);
            // The player from the case before is let go even when the new address is refused, so
            // no handle remains.
            EXPECT_FALSE(window_->external_process().has_value());
        }
    }
    // Only the URLs handed on reached the player, each as its one argument.
    settle();
    EXPECT_EQ(read_file(args_.string()), handed);
    window_->on_stop();
}

TEST_F(ExternalPlayerTest, TimerLeavesTheFieldAloneWhileThePlayerIsUsed) {
    start_with_player({{"autoreconnect", true}});
    // This play is at clock time 1000; the jump below makes it a minute old, with automatic
    // reconnection turned on.
    window_->play_station(0, "http://x/a.pls");
    window_->info_field()->SetValue("Recording stopped");
    clock_ += 60;
    // The handler is called directly, so the result does not depend on when the one-second timer
    // next fires.
    window_->on_meta_timer();
    EXPECT_EQ(window_->info_field()->GetValue(), "Recording stopped");
    EXPECT_FALSE(window_->reconnecting());
}

TEST_F(ExternalPlayerTest, TrayPlayAfterStopPlaysTheSelectedRow) {
    start_with_player();
    // Only the selection moves here and no list handler runs, so the station that plays must come
    // from the selected row.
    window_->list()->SetSelection(2);
    window_->on_tray_play();
    EXPECT_EQ(window_->playing_index(), 2);
    EXPECT_EQ((*window_->obj())["name"], "C");
    // Playing from the tray is silent, unlike Return and the next and previous commands.
    EXPECT_TRUE(spoken_->empty());
    ASSERT_TRUE(pump_until([&] { return lines_in(args_) == 1; }));
    EXPECT_EQ(read_file(args_.string()), "http://x/c\n");
}

TEST_F(MainGuiTest, ReturnOnAnEmptyListPlaysNothingAndStopAlwaysSpeaks) {
    start();
    ASSERT_TRUE(focus_window(window_, window_->list()));
    // A leftover index that Return on an empty list must clear: it goes from 3 back to -1 although
    // nothing is played.
    window_->set_playing_index(3);
    press(WXK_RETURN);
    EXPECT_EQ(window_->playing_index(), -1);
    EXPECT_TRUE(spoken_->empty());
    // Nothing plays at this point, yet the stop is still spoken.
    press('S', wxMOD_CONTROL);
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Stopped"});
    // Volume keys with no stream loaded do nothing.
    press(WXK_UP, wxMOD_CONTROL);
    press(WXK_DOWN, wxMOD_CONTROL);
    EXPECT_EQ(spoken_->size(), 1u);
    // The volume keys also store nothing, so the saved settings get no volume entry.
    EXPECT_FALSE(saved_file().contains("volume"));
}

TEST_F(MainGuiTest, ExitQuestionAnsweredNoKeepsTheWindow) {
    start({{"asktoexit", true}});
    dialogs_.push_id(wxID_NO);
    // Close raises the close event, which the window can refuse; the No answer does that.
    window_->Close();
    settle();
    ASSERT_EQ(dialogs_.seen().size(), 1u);
    EXPECT_EQ(dialogs_.seen()[0].title, "Exit");
    EXPECT_EQ(dialogs_.seen()[0].message, "Are you sure you wish to exit?");
    EXPECT_TRUE(window_->IsShown());
    // The running timer and the missing "Exiting" line show that the shutdown steps had not begun
    // when the question was answered.
    EXPECT_TRUE(window_->meta_timer().IsRunning());
    EXPECT_EQ(log_lines("INFO:gui.interface:Exiting"), 0);
}

}  // namespace
}  // namespace zelvo::testing
