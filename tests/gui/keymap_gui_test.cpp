// The key-map file bound through the real hot-key kit on the X test display,
// with presses sent through XTest.
#include "core/logging.h"
#include "gui/keymap.h"
#include "platform/hotkey_kit.h"

#include "../core/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "gui_helpers.h"
#include "x_keyboard.h"
#include "library_suppressions.h"

namespace zelvo {
namespace {

using testing::pump_until;
using testing::read_file;
using testing::temp_working_folder;
using testing::x_keyboard;

// The name matches the "gui.interface" field of every log line expected below, so a change here
// breaks all those comparisons.
const logging::logger& gui_log() { return logging::get_logger("gui.interface"); }

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// caller goes on to read it.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(CommandTable, FindsCommandsByTheirNameForms) {
    command_table table;
    for (const char* name : {"toggle_window", "on_stop", "on_volume_up", "on_next_station", "populate_list"})
        table.add(name, [] {});
    struct row {
        const char* written;
        const char* reaches;  // empty: nothing
    };
    // Whole names are matched: "stop" reaches on_stop with "on_" put before it and "_volume_up"
    // with "on", while "window" and "list" are only the tails of toggle_window and populate_list
    // and reach nothing. Case and blanks count, so "Stop" and " stop" find nothing.
    for (const row& r : {row{"volume_up", "on_volume_up"}, row{"_volume_up", "on_volume_up"},
                         row{"on_volume_up", "on_volume_up"}, row{"toggle_window", "toggle_window"},
                         row{"stop", "on_stop"}, row{"Stop", ""}, row{"window", ""}, row{"_toggle_window", ""},
                         row{" stop", ""}, row{"", ""}, row{"list", ""}}) {
        SCOPED_TRACE(r.written);
        const auto* found = table.find(r.written);
        // No match is a null pointer, turned into an empty string here so that one comparison
        // covers both outcomes.
        EXPECT_EQ(found ? found->name : std::string(), r.reaches);
    }
}

TEST(KeymapText, SplitsLinesAndBindings) {
    EXPECT_EQ(keymap::split_lines("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // The last line end closes "b" and does not open an empty fourth line.
    EXPECT_EQ(keymap::split_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    // This reads as a lone CR followed by a CRLF pair: two line ends, so one empty line and not
    // two.
    EXPECT_EQ(keymap::split_lines("a\r\r\nb"), (std::vector<std::string>{"a", "", "b"}));
    // Only spaces are trimmed, so the tab stops the trimming and keeps the space in front of it.
    EXPECT_EQ(keymap::trim_spaces("  control+a::stop \t "), "control+a::stop \t");

    struct row {
        const char* line;
        const char* key;
        const char* command;
    };
    // The split is at the first "::", and a second one cuts off the rest: "stop::x" gives "stop".
    // In "a:::b" the first pair is at index 1, which leaves ":b". Blanks on either side of the
    // separator stay in the parts.
    for (const row& r : {row{"control+alt+p::stop", "control+alt+p", "stop"},
                         row{"control+alt+p ::stop", "control+alt+p ", "stop"},
                         row{"control+alt+p:: stop", "control+alt+p", " stop"},
                         row{"control+alt+p::stop::x", "control+alt+p", "stop"}, row{"::", "", ""},
                         row{"a:::b", "a", ":b"}}) {
        SCOPED_TRACE(r.line);
        const auto b = keymap::split_binding(r.line);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->key, r.key);
        EXPECT_EQ(b->command, r.command);
    }
    EXPECT_FALSE(keymap::split_binding("control+alt+p:stop"));
}

class KeymapFile : public ::testing::Test {
protected:
    // The members are built before this runs, so the relative names "data" and "test.log" already
    // fall in the temporary folder.
    void SetUp() override {
        std::filesystem::create_directory("data");
        logging::configure_file("test.log");
        kit = platform::hotkey_kit::create();
        ASSERT_TRUE(kit);
        for (const char* name : {"toggle_window", "on_stop", "on_record", "on_next_station", "on_volume_up"})
            commands.add(name, [this, name] { ++runs[name]; });
    }
    // The log is closed here because the members, the folder among them, are destroyed only after
    // TearDown.
    void TearDown() override { logging::close_file(); }

    // The result tells that a key map was found, not that it could be used: a folder of that name
    // gives true as well.
    bool read(keymap::pass which) {
        return keymap::read("data", which, gui_log(), [&](const keymap::binding& b) {
            keymap::apply_binding(*kit, commands, b.key, b.command, which == keymap::pass::bind, gui_log());
        });
    }

    // Presses `key`, then a marker key bound here, and waits for the marker:
    // by then the first press has run whatever it was bound to.
    void press_and_settle(const std::string& key) {
        // The marker is registered on first use, outside the key map, so an unbind pass does not
        // release it and later calls find it in place.
        if (!kit->is_registered("control+shift+0")) kit->register_key("control+shift+0", "marker", [this] { ++marker; });
        const int before = marker;
        keyboard.press(key);
        keyboard.press("control+shift+0");
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_TRUE(pump_until([&] { return marker == before + 1; }));
    }

    std::string log() const { return read_file(folder.path() / "test.log"); }

    // Declared first, so it is built before the other members and destroyed after them.
    temp_working_folder folder;
    std::unique_ptr<platform::hotkey_kit> kit;
    command_table commands;
    std::map<std::string, int> runs;
    int marker = 0;
    x_keyboard keyboard;
};

TEST_F(KeymapFile, BindsEachLineAndGoesOnPastRefusalsAndBlankLines) {
    write("keymap.keymap",
          "  control+alt+p::stop  \r\n"
          "control+alt+q ::stop\r\n"
          "control+alt+w:: stop\n"
          "\n"
          "control+alt+x::record::x\r"
          "control+f5::next_station\n"
          "control+f6::_next_station\n"
          "control+f7::on_next_station\n"
          "control+f8::Stop\n"
          "control+alt+p::volume_up\n"
          "   \n"
          "ctrl+u::volume_up\n"
          "control+alt+u::volume_up\n");
    EXPECT_TRUE(read(keymap::pass::bind));
    // Three keys are refused: one for its trailing blank, one as a duplicate, one for "ctrl". The
    // unknown commands " stop" and "Stop" log nothing and show only as unregistered keys below.
    EXPECT_EQ(log(),
              "ERROR:gui.interface:Cannot translate the key string 'control+alt+q '\n"
              "ERROR:gui.interface:The key string 'control+alt+p' is already registered\n"
              "ERROR:gui.interface:Cannot translate the key string 'ctrl+u'\n");
    for (const char* key : {"control+alt+p", "control+alt+x", "control+f5", "control+f6", "control+f7",
                            "control+alt+u"})
        EXPECT_TRUE(kit->is_registered(key)) << key;
    for (const char* key : {"control+alt+w", "control+f8"}) EXPECT_FALSE(kit->is_registered(key)) << key;

    press_and_settle("control+alt+p");
    press_and_settle("control+f6");
    press_and_settle("control+alt+x");
    press_and_settle("control+alt+u");
    // The whole map is compared, so a stray command fails too. The refused second line for
    // control+alt+p left "stop" on that key, and the one volume_up comes from control+alt+u.
    EXPECT_EQ(runs, (std::map<std::string, int>{
                        {"on_stop", 1}, {"on_next_station", 1}, {"on_record", 1}, {"on_volume_up", 1}}));
}

TEST_F(KeymapFile, LineWithoutSeparatorEndsTheReading) {
    write("keymap.keymap", "control+alt+p::stop\ncontrol+alt+r\ncontrol+alt+x::record\n");
    EXPECT_TRUE(read(keymap::pass::bind));
    EXPECT_EQ(log(), "ERROR:gui.interface:Key map keymap.keymap, line 2: no \"::\" in \"control+alt+r\"\n");
    EXPECT_TRUE(kit->is_registered("control+alt+p"));
    EXPECT_FALSE(kit->is_registered("control+alt+x"));
}

TEST_F(KeymapFile, DataFolderFileWinsOverWorkingFolderFile) {
    write("keymap.keymap", "control+alt+w::stop\n");
    write("data/keymap.keymap", "control+alt+d::stop\n");
    EXPECT_TRUE(read(keymap::pass::bind));
    EXPECT_EQ(log(), "INFO:gui.interface:Custom keymap found.\n");
    EXPECT_TRUE(kit->is_registered("control+alt+d"));
    // The two files are not merged; the working folder's one is left unread.
    EXPECT_FALSE(kit->is_registered("control+alt+w"));
    press_and_settle("control+alt+d");
    EXPECT_EQ(runs["on_stop"], 1);
}

TEST_F(KeymapFile, NoFileBindsNothingAndLogsNothing) {
    EXPECT_FALSE(read(keymap::pass::bind));
    EXPECT_EQ(log(), "");
}

TEST_F(KeymapFile, UnreadableFileIsLoggedAndBindsNothing) {
    std::filesystem::create_directory("data/keymap.keymap");
    EXPECT_TRUE(read(keymap::pass::bind));
    EXPECT_EQ(log(),
              "INFO:gui.interface:Custom keymap found.\n"
              "ERROR:gui.interface:Cannot read the key map data/keymap.keymap: Is a directory\n");
}

TEST_F(KeymapFile, TextThatIsNotUtf8IsReadWithReplacementCharacters) {
    write("keymap.keymap", "control+alt+\xE9::stop\ncontrol+alt+p::st\xFFop\ncontrol+alt+x::record\n");
    EXPECT_TRUE(read(keymap::pass::bind));
    EXPECT_EQ(log(), "ERROR:gui.interface:Cannot translate the key string 'control+alt+\xEF\xBF\xBD'\n");
    EXPECT_FALSE(kit->is_registered("control+alt+p"));
    EXPECT_TRUE(kit->is_registered("control+alt+x"));
}

TEST_F(KeymapFile, UnbindPassReleasesTheBindings) {
    write("data/keymap.keymap", " control+alt+p::stop \n\ncontrol+alt+x::on_record\n");
    read(keymap::pass::bind);
    EXPECT_TRUE(read(keymap::pass::unbind));
    EXPECT_FALSE(kit->is_registered("control+alt+p"));
    EXPECT_FALSE(kit->is_registered("control+alt+x"));
    // The marker still arrives, so the zero below means that the key is dead and not that the
    // press is late.
    press_and_settle("control+alt+p");
    EXPECT_EQ(runs["on_stop"], 0);
    // A second pass finds nothing registered: each line is refused and logged.
    read(keymap::pass::unbind);
    EXPECT_NE(log().find("ERROR:gui.interface:The key string 'control+alt+x' is not registered\n"),
              std::string::npos);
}

TEST_F(KeymapFile, UnbindPassWithoutAnyFileIsAFailure) {
    // A missing file is silent in the bind pass but an error here, reported under the working
    // folder's name.
    read(keymap::pass::unbind);
    EXPECT_EQ(log(), "ERROR:gui.interface:Cannot read the key map keymap.keymap: No such file or directory\n");
}

}  // namespace
}  // namespace zelvo
