/*
 * Covers the playlist directory from the parser up to the whole search. A search reads the
 * repository listing, takes genres from its file names, fetches the playlists of at most three
 * matching genres and joins their stations. If no genre matches, it looks for station names in the
 * single playlist ---everything-lite.m3u. The genre list is cached between searches, so a test
 * that needs the listing fetched again must reset it first.
 */
#include "directory_fixture.h"

#include <atomic>

using namespace zelvo::radio_search;
using zelvo::testing::DirectoryTest;
using zelvo::testing::http_request;
using zelvo::testing::loopback_server;

namespace {

const std::string listing_target = "/api/repos/o/r/git/trees/main";

// Paths go into the JSON as they are, so they must not contain quotes or backslashes. Every entry
// is a blob, the type that counts as a file.
std::string listing(const std::vector<std::string>& paths) {
    std::string tree;
    for (const auto& p : paths) {
        if (!tree.empty()) tree += ",";
        tree += R"({"path":")" + p + R"(","type":"blob","mode":"100644"})";
    }
    return R"({"sha":"abc","tree":[)" + tree + "]}";
}

// An extended M3U playlist of `count` stations named "<prefix> <i>".
std::string playlist(const std::string& prefix, int count) {
    // The parser takes the ending " - 128 kbit/s" off the name, so the first station of
    // playlist("hard", 1) reads back as "hard 0" with group "hard" and bit rate 128.
    std::string out = "#EXTM3U\n";
    for (int i = 0; i < count; ++i)
        out += "#EXTINF:-1 group-title=\"" + prefix + "\"," + prefix + " " + std::to_string(i) + " - 128 kbit/s\n" +
               "http://stream.example/" + prefix + "/" + std::to_string(i) + "\n";
    return out;
}

// There is no id, since a playlist entry already carries its address. A bit rate of 0 means that
// none could be read.
search_result m3u(std::string name, std::string url, std::string group = "", long long bitrate = 0) {
    return {std::move(name), std::move(url), std::nullopt, std::move(group), bitrate, "", 3};
}

}  // namespace

using M3uRepository = DirectoryTest;

// A plain TEST without the fixture, because the parser works on text alone and needs neither
// server nor settings.
TEST(M3uParser, StationTable) {
    struct row {
        const char* name;
        // Lines may end in a line feed or a bare carriage return, and the last line needs no
        // ending.
        std::string text;
        // Empty when nothing usable comes out, for instance when the information is only a bit
        // rate and leaves no name.
        std::vector<search_result> stations;
    };
    // The name is the text after the last comma, so "Rock, Pop and more" gives "Pop and more". An
    // address uses up the name, which is why a second address in a row is ignored, while the group
    // lives on until another title replaces it. Only the number right before the unit is the bit
    // rate: "Radio 1 - 2 Live 3 kbit/s" gives 3. A number too large to hold is still cut from the
    // name but counts as 0.
    const row rows[] = {
        {"name, hyphen and bit rate",
         "#EXTM3U\n#EXTINF:-1 group-title=\"Jazz\",Smooth Jazz - 128 kbit/s\nhttp://s/1\n",
         {m3u("Smooth Jazz", "http://s/1", "Jazz", 128)}},
        {"no blank before the unit", "#EXTINF:-1,Talk 64kbit/s\n  http://s/2  \n", {m3u("Talk", "http://s/2", "", 64)}},
        {"comma in the information", "#EXTINF:-1,Rock, Pop and more\nhttp://s/3\n", {m3u("Pop and more", "http://s/3")}},
        {"codec word dropped", "#EXTINF:-1,Lounge 96 kbit/s AAC\nhttp://s/4\n", {m3u("Lounge", "http://s/4", "", 96)}},
        {"capital K is no unit", "#EXTINF:-1,Lounge 96 Kbit/s\nhttp://s/5\n", {m3u("Lounge 96 Kbit/s", "http://s/5")}},
        {"bit rate alone: no name", "#EXTINF:-1,128 kbit/s\nhttp://s/6\n", {}},
        {"two urls after one info", "#EXTINF:-1,One\nhttp://s/7\nhttp://s/8\n", {m3u("One", "http://s/7")}},
        {"url before any info", "http://s/9\n#EXTINF:-1,Late\nhttp://s/10\n", {m3u("Late", "http://s/10")}},
        {"capital scheme ignored", "#EXTINF:-1,Caps\nHTTP://S/11\nhttps://s/12\n", {m3u("Caps", "https://s/12")}},
        {"info without comma keeps the name, takes its group",
         "#EXTINF:-1 group-title=\"A\",Kept 32 kbit/s\n#EXTINF:-1 group-title=\"B\"\nhttp://s/13\n",
         {m3u("Kept", "http://s/13", "B", 32)}},
        {"group stays for later stations",
         "#EXTINF:-1 group-title=\"G\",First\nhttp://s/14\n#EXTINF:-1,Second\nhttp://s/15\n",
         {m3u("First", "http://s/14", "G"), m3u("Second", "http://s/15")}},
        {"digits inside the name", "#EXTINF:-1,Radio 1 - 2 Live 3 kbit/s\nhttp://s/16\n",
         {m3u("Radio 1 - 2 Live", "http://s/16", "", 3)}},
        {"bit rate too large", "#EXTINF:-1,Big 99999999999999999999999 kbit/s\nhttp://s/17\n", {m3u("Big", "http://s/17")}},
        {"other directives and blanks skipped", "#EXTM3U\n\n#EXTVLCOPT:x\n#EXTINF:-1,Z\n\nrelative.mp3\nhttp://s/18\n",
         {m3u("Z", "http://s/18")}},
        {"cr line ends", "#EXTINF:-1,Cr\rhttp://s/19\r", {m3u("Cr", "http://s/19")}},
        {"empty group title", "#EXTINF:-1 group-title=\"\",E\nhttp://s/20", {m3u("E", "http://s/20")}},
        {"empty", "", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(_parse_m3u_stations(r.text), r.stations) << r.name;
}

TEST_F(M3uRepository, ExactGenreFirstThenPartialAtMostThree) {
    serve_map({
        {listing_target, ok(listing({"classic_rock.m3u", "hard_rock.m3u", "rock.m3u", "rock_n_roll.m3u"}))},
        {"/raw/rock.m3u", ok(playlist("rock", 1))},
        {"/raw/classic_rock.m3u", ok(playlist("classic", 1))},
        {"/raw/hard_rock.m3u", ok(playlist("hard", 1))},
        {"/raw/rock_n_roll.m3u", ok(playlist("roll", 1))},
    });
    // The query is trimmed and put in lower case. "rock" is third in the listing but comes first
    // as the exact match; the partial matches follow in listing order.
    const auto results = search_m3u_playlists(" Rock ");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].name, "rock 0");
    EXPECT_EQ(results[1].name, "classic 0");
    EXPECT_EQ(results[2], m3u("hard 0", "http://stream.example/hard/0", "hard", 128));
    // rock_n_roll matches too, but it would be the fourth genre and so is not even requested.
    EXPECT_EQ(targets(), (std::vector<std::string>{listing_target, "/raw/rock.m3u", "/raw/classic_rock.m3u",
                                                   "/raw/hard_rock.m3u"}));
    EXPECT_EQ(server_.requests()[0].header("User-Agent"), "Ostrafen/1.0");

    // The listing is asked for once per run.
    search_m3u_playlists("hard");
    EXPECT_EQ(targets().back(), "/raw/hard_rock.m3u");
    int listings = 0;
    for (const auto& t : targets()) listings += t == listing_target;
    EXPECT_EQ(listings, 1);
}

TEST_F(M3uRepository, GenreListingRules) {
    // Only the last two entries become genres. The others fail on their type, the upper-case
    // ending, the leading "---", another ending or a missing path.
    serve_map({{listing_target, ok(R"({"tree":[
        {"path":"folder.m3u","type":"tree"},
        {"path":"CAPS.M3U","type":"blob"},
        {"path":"---everything.m3u","type":"blob"},
        {"path":"notes.txt","type":"blob"},
        {"type":"blob"},
        {"path":"drum and bass.m3u","type":"blob"},
        {"path":"pop.m3u","type":"blob"}
    ]})")}});
    EXPECT_EQ(_get_m3u_genres(), (std::vector<std::string>{"drum and bass", "pop"}));
}

TEST_F(M3uRepository, GenreNamesArePercentEncoded) {
    serve_map({
        {listing_target, ok(listing({"drum and bass.m3u", "r&b.m3u"}))},
        {"/raw/drum%20and%20bass.m3u", ok(playlist("dnb", 2))},
        {"/raw/r%26b.m3u", ok(playlist("rnb", 1))},
    });
    // The query is compared with the plain genre name; encoding happens only when the address is
    // built.
    EXPECT_EQ(search_m3u_playlists("drum and").size(), 2u);
    EXPECT_EQ(search_m3u_playlists("R&B").size(), 1u);
}

TEST_F(M3uRepository, TwoHundredCap) {
    struct row {
        int first, second;
        std::size_t expected;
        bool third_fetched;
    };
    // With 250 stations the first playlist alone passes the cap and is cut to 200. 150 + 80 makes
    // 230, again cut to 200. 150 + 20 is only 170, so the third playlist is fetched and its one
    // station makes 171.
    const row rows[] = {{250, 10, 200, false}, {150, 80, 200, false}, {150, 20, 171, true}};
    for (const auto& r : rows) {
        // Without this the later rows would find the genres in the cache and not start like the
        // first.
        _reset_m3u_genre_cache();
        serve_map({
            {listing_target, ok(listing({"a1.m3u", "a2.m3u", "a3.m3u"}))},
            {"/raw/a1.m3u", ok(playlist("one", r.first))},
            {"/raw/a2.m3u", ok(playlist("two", r.second))},
            {"/raw/a3.m3u", ok(playlist("three", 1))},
        });
        // Recorded targets pile up over the rows, so the searches below begin at this offset and
        // see only the current row's requests.
        const int before = static_cast<int>(targets().size());
        const auto results = search_m3u_playlists("a");
        EXPECT_EQ(results.size(), r.expected) << r.first << "+" << r.second;
        const auto seen = targets();
        const bool third = std::find(seen.begin() + before, seen.end(), "/raw/a3.m3u") != seen.end();
        EXPECT_EQ(third, r.third_fetched) << r.first << "+" << r.second;
        if (r.first == 250) {
            EXPECT_FALSE(std::find(seen.begin() + before, seen.end(), "/raw/a2.m3u") != seen.end());
        }
        if (r.first == 150 && r.second == 80) {
            // The first playlist fills places 0 to 149, which leaves 50 for the second: "two 0" to
            // "two 49".
            EXPECT_EQ(results[149].name, "one 149");
            EXPECT_EQ(results[150].name, "two 0");
            EXPECT_EQ(results[199].name, "two 49");
        }
    }
}

TEST_F(M3uRepository, FailedGenresAndDuplicates) {
    serve_map({
        {listing_target, ok(listing({"jazz.m3u", "jazz_fusion.m3u", "acid_jazz.m3u"}))},
        {"/raw/jazz_fusion.m3u", ok(playlist("same", 1))},
        {"/raw/acid_jazz.m3u", ok(playlist("same", 1))},
    });
    const auto results = search_m3u_playlists("jazz");  // jazz.m3u fails: the next ones are still read
    ASSERT_EQ(results.size(), 2u);
    // Both playlists hold the same station, and it is kept twice, as stations are not merged
    // across genres.
    EXPECT_EQ(results[0], results[1]);
    // This replaces every earlier reply, the listing included. The cached genres still match, but
    // each of their playlists now gets a 404. Had the search gone on to station names, it would
    // have found the one served here.
    serve_map({{"/raw/---everything-lite.m3u", ok("#EXTINF:-1,jazz\nhttp://s/j\n")}});
    EXPECT_TRUE(search_m3u_playlists("jazz").empty());  // no fall-back once a genre matched
    EXPECT_EQ(targets().back(), "/raw/acid_jazz.m3u");
}

TEST_F(M3uRepository, NoGenreSearchesStationNames) {
    // The names hold a capital letter beyond ASCII, the query below its small form, so folding
    // only ASCII letters would find nothing.
    std::string everything = "#EXTM3U\n";
    for (int i = 0; i < 150; ++i)
        everything += "#EXTINF:-1,Radio Caf\xc3\x89 " + std::to_string(i) + "\nhttp://s/" + std::to_string(i) + "\n";
    everything += "#EXTINF:-1,Other\nhttp://s/other\n";
    serve_map({
        {listing_target, ok(listing({"rock.m3u"}))},
        {"/raw/---everything-lite.m3u", ok(everything)},
    });
    const auto results = search_m3u_playlists("caf\xc3\xa9");  // compared in lower case, beyond ASCII too
    // All 150 names match, but a search by name stops at 100. Playlist order is kept, so the last
    // result is number 99.
    ASSERT_EQ(results.size(), 100u);
    EXPECT_EQ(results[0].name, "Radio Caf\xc3\x89 0");
    EXPECT_EQ(results[99].url, "http://s/99");
    EXPECT_TRUE(search_m3u_playlists("nothing like it").empty());
}

TEST_F(M3uRepository, EmptyQueryTakesTheFirstThreeGenres) {
    // Empty text is part of every genre name, so all four genres match and the limit of three
    // decides. d.m3u has no reply here, and the last request shows that it is not asked for.
    serve_map({
        {listing_target, ok(listing({"a.m3u", "b.m3u", "c.m3u", "d.m3u"}))},
        {"/raw/a.m3u", ok(playlist("a", 1))},
        {"/raw/b.m3u", ok(playlist("b", 1))},
        {"/raw/c.m3u", ok(playlist("c", 1))},
    });
    EXPECT_EQ(search_m3u_playlists("").size(), 3u);
    EXPECT_EQ(targets().back(), "/raw/c.m3u");
}

TEST_F(M3uRepository, ListingWithoutGenresIsNotCached) {
    struct row {
        const char* name;
        std::string reply;
        bool logged;
    };
    // A failed request, broken JSON or a listing without genres passes without this log message.
    // Valid JSON of the wrong type is logged, whether the fault lies at the top, in the tree or in
    // a path.
    const row rows[] = {
        {"failed request", loopback_server::reply(503, "later"), false},
        {"not json", ok("<html>rate limited</html>"), false},
        {"no genres", ok(listing({"README.md"})), false},
        {"no tree", ok("{}"), false},
        {"list instead of object", ok("[]"), true},
        {"tree of numbers", ok(R"({"tree":[1,2]})"), true},
        {"path that is no text", ok(R"({"tree":[{"path":5,"type":"blob"}]})"), true},
    };
    for (const auto& r : rows) {
        serve_map({{listing_target, r.reply}, {"/raw/---everything-lite.m3u", ok("#EXTINF:-1,rock station\nhttp://s/r\n")}});
        const int before = static_cast<int>(targets().size());
        EXPECT_EQ(search_m3u_playlists("rock").size(), 1u) << r.name;  // names searched instead
        // One request for the listing and one for the playlist of all stations.
        EXPECT_EQ(targets().size() - before, 2u) << r.name;             // listing asked again each time
        EXPECT_EQ(log_text().find("unexpected shape") != std::string::npos, r.logged) << r.name;
        _reset_m3u_genre_cache();
        // log_text returns the whole file, so without a fresh one a message from an earlier row
        // would count for the next.
        logging_reset();
    }
}

TEST_F(M3uRepository, ConcurrentSearchesFetchTheListingOnce) {
    serve_map({
        {listing_target, ok(listing({"pop.m3u", "rock.m3u"}))},
        {"/raw/pop.m3u", ok(playlist("pop", 3))},
        {"/raw/rock.m3u", ok(playlist("rock", 2))},
    });
    std::vector<std::thread> threads;
    // Atomic, because the threads add their results at the same time.
    std::atomic<int> total{0};
    // Odd numbers search "pop" and even ones "rock", three threads each. The index is captured by
    // value because the loop goes on changing it while the threads run.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { total += static_cast<int>(search_m3u_playlists(i % 2 ? "pop" : "rock").size()); });
    // Every thread has to be finished before the total and the request list are read.
    for (auto& t : threads) t.join();
    // Three searches with 3 stations and three with 2 make 15, so a thread that got an incomplete
    // genre list would lower the sum.
    EXPECT_EQ(total.load(), 3 * 3 + 3 * 2);
    int listings = 0;
    for (const auto& t : targets()) listings += t == listing_target;
    // Threads that start while the listing is still being fetched must share its result and not
    // send a request of their own.
    EXPECT_EQ(listings, 1);
}
