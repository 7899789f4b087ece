/*
 * Tests the layer that ties the directories together: format_result makes the label for a station,
 * search picks a directory by source number, and resolve_url turns a chosen result into a stream
 * address. A loopback server plays all the directories, told apart by their path prefixes. Request
 * counts show which calls must stay off the network, and log checks separate a failed request from
 * an ordinary empty result.
 */
#include "directory_fixture.h"

using namespace zelvo::radio_search;
using zelvo::testing::DirectoryTest;
using zelvo::testing::http_request;
using zelvo::testing::loopback_server;

using Search = DirectoryTest;

TEST(SearchLabels, FormatResultTable) {
    struct row {
        search_result result;
        std::string label;
    };
    // Country and bitrate appear only when non-empty and above zero, and the codec is never shown.
    // The country is not tidied, so "Boston, " keeps its comma and space.
    const row rows[] = {
        {{"Rock FM", "u", std::nullopt, "Germany", 128, "MP3", 0}, "Rock FM (Germany) [128kb]"},
        {{"Rock FM", "u", std::nullopt, "", 128, "", 0}, "Rock FM [128kb]"},
        {{"Rock FM", "u", std::nullopt, "Germany", 0, "", 1}, "Rock FM (Germany)"},
        {{"Rock FM", "u", std::nullopt, "", 0, "", 3}, "Rock FM"},
        {{"", "u", std::nullopt, "Boston, ", 0, "", 2}, " (Boston, )"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_result(r.result), r.label);
    // The order matters: a position in this list is the source number that results carry and
    // search expects.
    EXPECT_EQ(SOURCES, (std::vector<std::string>{"RadioBrowser", "TuneIn", "iHeartRadio", "M3U Playlists"}));
}

TEST_F(Search, DispatchesBySource) {
    // Each directory returns one station named after itself, so the name proves which one was
    // asked. The playlist source takes two requests: the tree under /api/, then the file it lists,
    // which gets the final reply.
    serve([](const http_request& req) {
        if (req.target.rfind("/rb/", 0) == 0) return ok(R"([{"name":"rb","url":"http://a/rb"}])");
        if (req.target.rfind("/tunein/", 0) == 0)
            return ok(R"(<outline type="audio" text="ti" URL="http://a/ti"/>)", "text/xml");
        if (req.target.rfind("/ih/", 0) == 0) return ok(R"({"hits":[{"name":"ih","id":1}]})");
        if (req.target.rfind("/api/", 0) == 0) return ok(R"({"tree":[{"path":"pop.m3u","type":"blob"}]})");
        return ok("#EXTINF:-1,m3u\nhttp://a/m3u\n");
    });
    EXPECT_EQ(search("q").at(0).name, "rb");  // the source left out: Radio Browser
    EXPECT_EQ(search("q", 1).at(0).name, "ti");
    EXPECT_EQ(search("q", 2).at(0).name, "ih");
    EXPECT_EQ(search("pop", 3).at(0).name, "m3u");
    const int before = server_.request_count();
    // Unknown source numbers, negative ones included, give an empty list without a request.
    EXPECT_TRUE(search("q", 7).empty());
    EXPECT_TRUE(search("q", -1).empty());
    EXPECT_EQ(server_.request_count(), before);
}

TEST_F(Search, ResolveUrl) {
    serve_map({
        {"/tunein-test/Tune.ashx?id=s1", ok(server_.url("/next.m3u") + "\n", "audio/x-mpegurl")},
        {"/next.m3u", ok("#EXTM3U\nhttp://stream.example/final\n")},
        {"/ih/api/v2/content/liveStations/42", ok(R"({"hits":[{"streams":{"hls_stream":"http://s/hls"}}]})")},
        {"/ih/api/v2/content/liveStations/43", ok(R"({"hits":[{"streams":{}}]})")},
    });
    // A direct stream costs no request.
    EXPECT_EQ(resolve_url({"a", "http://direct/stream.mp3", std::nullopt, "", 0, "", 0}), "http://direct/stream.mp3");
    EXPECT_EQ(server_.request_count(), 0);
    // A TuneIn link is fetched, and the playlist it names followed.
    EXPECT_EQ(resolve_url({"t", server_.url("/tunein-test/Tune.ashx?id=s1"), std::nullopt, "", 0, "", 1}),
              "http://stream.example/final");
    // One request for the Tune.ashx link and one for /next.m3u; the final stream is not fetched.
    EXPECT_EQ(server_.request_count(), 2);
    // iHeartRadio results go through the stream lookup.
    EXPECT_EQ(resolve_url({"i", "", "42", "", 0, "", 2}), "http://s/hls");
    // The lookup succeeds but lists no streams, so the result is an empty string.
    EXPECT_EQ(resolve_url({"i", "", "43", "", 0, "", 2}), "");
    const int before = server_.request_count();
    // Without a station id there is nothing to look up, so no request is made.
    EXPECT_EQ(resolve_url({"i", "", std::nullopt, "", 0, "", 2}), "");
    EXPECT_EQ(resolve_url({"e", "", std::nullopt, "", 0, "", 0}), "");
    // Unlike search, resolve_url accepts an unknown source number and handles the address as an
    // ordinary link.
    EXPECT_EQ(resolve_url({"o", "http://other/x", std::nullopt, "", 0, "", 9}), "http://other/x");
    EXPECT_EQ(server_.request_count(), before);
    // A playlist link without a scheme is a logged failure, not an error.
    EXPECT_EQ(resolve_url({"f", "stations.pls", std::nullopt, "", 0, "", 3}), "stations.pls");
    EXPECT_NE(log_text().find("HTTP GET failed for stations.pls: "), std::string::npos);
}

TEST_F(Search, ReplyTooLargeIsAFailedRequest) {
    // The body is a valid empty JSON list padded with spaces to just over 32 MiB. An empty result
    // alone would prove nothing, so the log check shows that the size made the request fail.
    const std::string huge = ok("[" + std::string((32u << 20) + 16, ' ') + "]");
    serve([&huge](const http_request&) { return huge; });
    EXPECT_TRUE(search("q", 0).empty());
    EXPECT_NE(log_text().find("HTTP GET failed for " + server_.url("/rb/json/stations/search")), std::string::npos);
}

TEST_F(Search, SilentDirectoryTimesOut) {
    // Waits the 15-second read time-out once: the search ends empty and logged.
    serve([](const http_request&) { return hang_reply; });
    EXPECT_TRUE(search("q", 1).empty());
    // A count of exactly one also rules out a second logged attempt, which would add another wait.
    EXPECT_EQ(count_in_log("HTTP GET failed for " + server_.url("/tunein/Search.ashx?query=q")), 1);
}
