// The main window's rules that need no window: station order, M3U reading,
// volume steps and the reconnect decision of the one-second timer.
#include "gui/m3u_import.h"
#include "gui/playback_rules.h"
#include "gui/station_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo {
namespace {

using quorvel::json;

json station(const std::string& name, const std::string& url) { return json{{"name", name}, {"url", url}}; }

// Reduces a list to its URLs, which serve as unique tags in the order checks: two stations may
// share a name, as the Jazz pair does, but not a URL.
std::vector<std::string> urls_of(const std::vector<json>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(station_url(e));
    return out;
}

// UTF-8 bytes sort in the same order as the code points they encode, so Ä, whose first byte is C3,
// comes after all of ASCII. The second argument of stations_in_order selects the custom order.
TEST(StationOrder, SortsByCodePointsStablyWithoutCaseFolding) {
    const json streams = json::array({
        station("beta", "1"), station("Alpha", "2"), station("\xC3\x84rzte", "3"), station("alpha", "4"),
        station("Beta", "5"), station("Zeta", "6"), station("Jazz", "A"), station("Jazz", "B"),
        station("Jaz", "7"),
    });
    // Zeta before alpha (upper case first); Ärzte (U+00C4) after every ASCII name;
    // a prefix before the longer name; the two Jazz stations in stored order.
    EXPECT_EQ(urls_of(stations_in_order(streams, false)),
              (std::vector<std::string>{"2", "5", "7", "A", "B", "6", "4", "1", "3"}));
    // Custom order keeps the stored order.
    EXPECT_EQ(urls_of(stations_in_order(streams, true)),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "A", "B", "7"}));
}

// The settings file may hold anything. A value that is no array gives an empty list, while a
// broken entry inside an array is kept.
TEST(StationOrder, HandEditedEntriesDoNotBreakTheList) {
    EXPECT_TRUE(stations_in_order(json("not a list"), false).empty());
    // An entry without a name, a bare number and a good station. The first two count as having an
    // empty name and so sort ahead of "a", which puts the good station last, at index 2.
    const json streams = json::array({json{{"url", "x"}}, 5, station("a", "y")});
    const auto list = stations_in_order(streams, false);
    ASSERT_EQ(list.size(), 3u);  // every entry keeps its row
    EXPECT_EQ(station_name(list[0]), "");
    EXPECT_EQ(station_url(list[2]), "y");
}

// The input is raw bytes because some cases are not valid UTF-8. Each expected station is a name
// followed by its URL.
struct m3u_case {
    const char* what;
    std::string bytes;
    std::vector<m3u_station> expected;
};

TEST(M3uImport, LinesTitlesAndNames) {
    // The UTF-8 form of U+FFFD. Each invalid byte in the cases turns into one of these, in titles
    // and in URLs alike.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<m3u_case> cases = {
        {"title with commas", "#EXTM3U\n#EXTINF:-1,Jazz, Blues and More\nhttp://a/jazz\n",
         {{"Jazz, Blues and More", "http://a/jazz"}}},
        {"empty title takes the last path segment", "#EXTINF:-1,\nhttp://h/s/live.mp3", {{"live.mp3", "http://h/s/live.mp3"}}},
        {"EXTINF without comma keeps the pending name", "#EXTINF:-1,First\n#EXTINF:no comma\nhttp://x/1",
         {{"First", "http://x/1"}}},
        {"second title wins", "#EXTINF:-1,One\n#EXTINF:-1,Two\nhttp://x/1", {{"Two", "http://x/1"}}},
        {"two URLs after one title", "#EXTINF:0,Named\nhttp://x/a\nhttp://x/b",
         {{"Named", "http://x/a"}, {"b", "http://x/b"}}},
        {"URL ending in slash and a line without slash", "http://x/dir/\nplainword",
         {{"http://x/dir/", "http://x/dir/"}, {"plainword", "plainword"}}},
        {"lower-case tag is a comment", "#extinf:-1,Lower\nhttp://x/s", {{"s", "http://x/s"}}},
        {"white space stripped, all three line ends", " \t#EXTINF:1, Spaced \t\r\n\thttp://x/1  \rhttp://x/2\nhttp://x/3",
         {{"Spaced", "http://x/1"}, {"2", "http://x/2"}, {"3", "http://x/3"}}},
        {"unicode white space stripped", "\xE3\x80\x80http://x/u\xC2\xA0", {{"u", "http://x/u"}}},
        {"byte-order mark dropped", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:-1,Bom\nhttp://x/b", {{"Bom", "http://x/b"}}},
        {"invalid UTF-8 becomes U+FFFD", "#EXTINF:-1,Caf\xE9\nhttp://x/\xFF", {{"Caf" + fffd, "http://x/" + fffd}}},
        {"PLS through All files", "[playlist]\nFile1=http://x/p\nNumberOfEntries=1\n",
         {{"[playlist]", "[playlist]"}, {"p", "File1=http://x/p"}, {"NumberOfEntries=1", "NumberOfEntries=1"}}},
        {"no URL lines", "#EXTM3U\n\n\r\n", {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_m3u(c.bytes), c.expected) << c.what;
}

TEST(VolumeSteps, EndsAndSteps) {
    struct step_case {
        double current;
        bool up;
        // Empty when the volume is already at the end the step leads to, so the caller can tell
        // "nothing to do" from a step that lands on the end: 1.0 up gives no value, 0.98 up gives
        // 1.0.
        std::optional<double> expected;
    };
    const std::vector<step_case> cases = {
        {0.5, true, 0.55}, {0.5, false, 0.45}, {0.98, true, 1.0}, {0.02, false, 0.0},
        {1.0, true, std::nullopt}, {0.0, false, std::nullopt}, {1.0, false, 0.95}, {0.0, true, 0.05},
    };
    for (const auto& c : cases) {
        const auto got = volume_step(c.current, c.up);
        // Stops the test on a mismatch, so that c.expected is never read below when it is empty.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.current << (c.up ? " up" : " down");
        if (got) {
            // 0.5 + 0.05 need not equal the literal 0.55 to the last bit.
            EXPECT_NEAR(*got, *c.expected, 1e-12) << c.current << (c.up ? " up" : " down");
        }
    }
}

TEST(VolumeSteps, SpokenPercentRoundsHalvesToEven) {
    // 0.125 is exact in binary, so this is a true half: 12.5 goes to the even 12, where rounding
    // halves up would give 13.
    EXPECT_EQ(volume_percent(0.125), 12);
    EXPECT_EQ(volume_percent(0.135), 14);  // 13.5 in binary is a hair above or exactly .5: either way 14
    EXPECT_EQ(volume_percent(0.55), 55);
    EXPECT_EQ(volume_percent(1.0), 100);
    EXPECT_EQ(volume_percent(0.0), 0);
}

TEST(ReconnectDecision, ConditionsDelayAndOneAttemptPerDrop) {
    // The baseline is a state in which every condition for a reconnect is met: row 0 was played,
    // its URL is still current and 6 seconds are more than the limit of 5. Each case below departs
    // from it, so a different result comes from that change alone.
    reconnect_inputs dropped;
    dropped.autoreconnect = true;
    dropped.playing_index = 0;
    dropped.has_current_url = true;
    dropped.seconds_since_play = 6;

    struct decision_case {
        const char* what;
        reconnect_inputs in;
        reconnect_step expected;
    };
    // Changes a copy of the baseline, so no case affects another. The parameter is auto because
    // each lambda has a type of its own.
    auto with = [&](auto change) {
        reconnect_inputs in = dropped;
        change(in);
        return in;
    };
    // A loaded handle alone does not count as playing, so that case still reconnects. In the last
    // case playing wins over an attempt already made: the answer is stream_ok, not none, which
    // tells the timer to clear its mark and makes the next drop eligible again.
    const std::vector<decision_case> cases = {
        {"dropped after the delay", dropped, reconnect_step::reconnect},
        {"exactly five seconds waits", with([](auto& i) { i.seconds_since_play = 5.0; }), reconnect_step::none},
        {"just over five", with([](auto& i) { i.seconds_since_play = 5.001; }), reconnect_step::reconnect},
        {"attempt already made", with([](auto& i) { i.reconnecting = true; }), reconnect_step::none},
        {"autoreconnect off", with([](auto& i) { i.autoreconnect = false; }), reconnect_step::none},
        {"external player", with([](auto& i) { i.custom_player = true; }), reconnect_step::none},
        {"nothing played from the list", with([](auto& i) { i.playing_index = -1; }), reconnect_step::none},
        {"no current URL (after stop)", with([](auto& i) { i.has_current_url = false; }), reconnect_step::none},
        {"loaded but not playing", with([](auto& i) { i.has_handle = true; }), reconnect_step::reconnect},
        {"playing clears the attempt", with([](auto& i) { i.has_handle = i.playing = i.reconnecting = true; }),
         reconnect_step::stream_ok},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_reconnect(c.in), c.expected) << c.what;
}

}  // namespace
}  // namespace zelvo
