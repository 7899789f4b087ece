// The engine's helpers that need no sound: the title rule, equaliser
// arithmetic and recording file names.
#include "streamer/engine_parts.h"
#include "streamer/streamer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>

using zelvo::streamer;
namespace engine = zelvo::engine;

namespace {

// One stream text and the title it must give; an empty expected means that there is no title to
// show.
struct title_case {
    const char* what;
    std::string meta;
    std::optional<std::string> expected;
};

TEST(ParseMeta, FollowsTheTitleRules) {
    // The text between StreamTitle=' and the next '; is taken, and must hold " - " to count as a
    // title. If that part is empty or has no end, the whole text is judged instead:
    // StreamTitle='';StreamUrl='a - b'; has the separator further on and comes back whole, while
    // StreamTitle=''; has none and gives nothing.
    const title_case cases[] = {
        {"artist and song in StreamTitle", "StreamTitle='Daft Punk - One More Time';StreamUrl='http://x/';",
         "Daft Punk - One More Time"},
        {"bare station name in StreamTitle", "StreamTitle='Just Jazz FM';StreamUrl='';", std::nullopt},
        {"empty StreamTitle keeps the text whole", "StreamTitle='';", std::nullopt},
        {"empty StreamTitle, separator further on", "StreamTitle='';StreamUrl='a - b';",
         "StreamTitle='';StreamUrl='a - b';"},
        {"no title end keeps the text whole", "StreamTitle='A - B", "StreamTitle='A - B"},
        {"title end only before the start", "';StreamTitle='A - B", "';StreamTitle='A - B"},
        {"quoted title", "StreamTitle='  Artist  - text=\"Song Name\" song_spot=\"M\" length=\"00:03:12\"';",
         "Artist - Song Name"},
        {"quoted title, empty artist", " - text=\"Song\" x=\"1\"", " - Song"},
        {"quoted title, empty title", "Artist - text=\"\" x=\"1\"", std::nullopt},
        {"quoted title, no closing quote", "Artist - text=\"Song", std::nullopt},
        {"plain text trimmed", "   Artist - Song \t", "Artist - Song"},
        {"no-break spaces trimmed", "\u00A0\u2003Artist - Song\u3000", "Artist - Song"},
        {"separator with the quoted key elsewhere", "Artist - Song text=\"x\"", std::nullopt},
        {"separator needs spaces", "Artist-Song", std::nullopt},
        {"letters of other scripts", "StreamTitle='Café - Ünïcode 東京';", "Café - Ünïcode 東京"},
        {"white space only", "   ", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(streamer::parse_meta(c.meta), c.expected) << c.what;
}

TEST(ParseMeta, ResultIsNeverEmptyAndCutsNothingOutOfRange) {
    // Markers at the very end of the text, and repeated markers.
    for (const std::string meta : {"StreamTitle='", "StreamTitle=''", " - text=\"", " - ", "StreamTitle=''; - ",
                                   "StreamTitle='StreamTitle=' - ';"}) {
        // A marker at the very end puts the start of the title at the text's length. One step
        // further and substr would throw std::out_of_range, failing the test.
        const auto title = streamer::parse_meta(meta);
        if (title) {
            EXPECT_FALSE(title->empty()) << meta;
        }
    }
    // The separator is looked for before the trimming: " - " passes as a title and is then trimmed
    // to "-".
    EXPECT_EQ(streamer::parse_meta(" - "), "-");
}

TEST(Equaliser, GainsAreClampedToFifteenDecibels) {
    // The extremes show that clamping comes before any narrowing: cut to 32 bits first, LLONG_MAX
    // would become -1 and LLONG_MIN 0.
    const std::pair<long long, long long> cases[] = {
        {0, 0}, {15, 15}, {-15, -15}, {20, 15}, {40, 15}, {-20, -15}, {LLONG_MAX, 15}, {LLONG_MIN, -15},
    };
    for (const auto& [gain, expected] : cases) EXPECT_EQ(engine::clamp_gain(gain), expected) << gain;
}

TEST(Equaliser, PreampFollowsTheLargestBoost) {
    struct row {
        double bass, mids, treble, factor;
    };
    // The factor is 10^(-1.5 * boost / 20), with boost the largest of the three gains and at least
    // 0. A boost of 10 gives 10^-0.75 = 0.1778; 6, -3 and 2 give the same as 6 alone; cuts alone
    // leave 1.0.
    const row rows[] = {
        {0, 0, 0, 1.0},       {-5, -15, -1, 1.0},   {1, 0, 0, 0.8414},    {0, 3, 0, 0.5957},
        {0, 0, 6, 0.3548},    {6, -3, 2, 0.3548},   {10, 0, 0, 0.1778},   {15, 15, 15, 0.0750},
    };
    // The table is rounded to four decimals, so the tolerance is half a unit of the last one.
    for (const auto& r : rows)
        EXPECT_NEAR(engine::preamp_factor(r.bass, r.mids, r.treble), r.factor, 5e-5)
            << r.bass << " " << r.mids << " " << r.treble;
}

TEST(RecordingName, StationNamesAreCleaned) {
    // Letters and digits of any script, plain spaces, "-" and "_" stay; any other character
    // becomes one underscore, and runs are not merged: "c..d" gives "c__d". A character of several
    // bytes still gives one underscore, as does each byte that is not UTF-8. Slashes go too, so a
    // name cannot lead into another folder.
    const std::pair<std::string, std::string> cases[] = {
        {"Radio 1: Rock/Pop", "Radio 1_ Rock_Pop"},
        {"Café Ñandú", "Café Ñandú"},
        {"Радио Рок", "Радио Рок"},
        {"東京FM ½ ³", "東京FM ½ ³"},
        {"№1 — Hits. Now!", "_1 _ Hits_ Now_"},
        {"  Spaced  Out  ", "Spaced  Out"},
        {"", ""},
        {"    ", ""},
        {"a\tb\\c..d", "a_b_c__d"},
        {"../etc/passwd", "___etc_passwd"},
        {"C:\\x", "C__x"},
        {"-_ ok", "-_ ok"},
        {"\xE9t\xE9", "_t_"},                // Latin-1 bytes, not UTF-8
        {"line\nbreak\x01", "line_break_"},  // control characters
        {"\u00A0nbsp\u00A0", "_nbsp_"},       // only plain spaces are kept and trimmed
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(engine::clean_station_name(name), expected) << name;
}

TEST(RecordingName, StampAndJoin) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old_tz serves only
    // to tell whether TZ was set.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // The stamp is in local time, hence the fixed zone. EXPECT rather than ASSERT lets a failure
    // run on to the lines that restore it.
    EXPECT_EQ(engine::recording_stamp(1704164645), "20240102_030405");  // 2024-01-02 03:04:05 UTC
    // A TZ that was unset is removed again, since an empty TZ is a different setting from none.
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();

    EXPECT_EQ(engine::join_path("/music", "a.wav"), "/music/a.wav");
    EXPECT_EQ(engine::join_path("/music/", "a.wav"), "/music/a.wav");
}

TEST(RecordingName, DefaultFolderIsUnderHome) {
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    // A fixed home makes the expected path the same on every machine; the old value is put back
    // below for later tests.
    setenv("HOME", "/home/listener", 1);
    EXPECT_EQ(streamer::default_recordings_folder(), "/home/listener/Music/Zelvo Recordings");
    if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

TEST(RecordingName, TakenNamesGetANumber) {
    // Number 1 is the plain name, and the suffix starts at 2.
    EXPECT_EQ(engine::recording_file_name("Radio_20240102_030405", 1), "Radio_20240102_030405.wav");
    EXPECT_EQ(engine::recording_file_name("Radio_20240102_030405", 2), "Radio_20240102_030405_2.wav");
    // An empty station name leaves the stem starting with an underscore, and the number is added
    // just the same.
    EXPECT_EQ(engine::recording_file_name("_20240102_030405", 12), "_20240102_030405_12.wav");
}

}  // namespace
