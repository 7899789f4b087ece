/*
 * Runs the station search and the stream lookup against the loopback server. The search asks the
 * live station address first and turns to the v3 address only when the first gives no usable hits.
 * The lookup fetches one station by its id and chooses one stream address from the reply, reading
 * a pls file where it can. The tests serve fixed replies, then check results, requests and log
 * lines.
 */
#include "directory_fixture.h"

using namespace zelvo::radio_search;
using zelvo::testing::DirectoryTest;
using zelvo::testing::http_request;
using zelvo::testing::loopback_server;

namespace {

// serve_map compares whole targets, so a changed parameter or parameter order would get a 404. The
// blank in "kiss fm" travels as "+" in a query.
const std::string live_target = "/ih/api/v2/content/liveStations?countryCode=US&limit=20&q=kiss+fm";
const std::string v3_target = "/ih/api/v3/search/all?keywords=kiss+fm&startIndex=0&maxRows=20";

// The url stays empty, as a search hit carries only an id, which _get_iheart_stream_url later
// turns into an address.
search_result ih(std::string name, std::string id, std::string country = "") {
    return {std::move(name), "", std::move(id), std::move(country), 0, "", 2};
}

}  // namespace

using IHeart = DirectoryTest;

TEST_F(IHeart, LiveStationHitsNeedNoFallback) {
    serve_map({{live_target, ok(R"({"hits":[{"name":"KISS FM","callLetters":"WKSS","city":"Hartford",
                                              "state":"CT","id":1469}]})")}});
    EXPECT_EQ(search_iheart("kiss fm"), std::vector{ih("KISS FM (WKSS)", "1469", "Hartford, CT")});
    EXPECT_EQ(targets(), std::vector<std::string>{live_target});
    EXPECT_EQ(server_.requests()[0].header("User-Agent"), "Ostrafen/1.0");
}

TEST_F(IHeart, FallsBackToTheV3Search) {
    const std::string v3 = ok(R"({"stations":{"stations":[{"name":"Kiss","id":"7"}]}})");
    // Seven ways for the first stage to give nothing: no hits member, an empty list, broken JSON,
    // an empty body, an HTTP error, and JSON of the wrong type in two places.
    for (const std::string& live : {ok("{}"), ok(R"({"hits":[]})"), ok("not json"), ok(""),
                                   loopback_server::reply(500, "oops"), ok(R"({"hits":"many"})"), ok("[1,2]")}) {
        serve_map({{live_target, live}, {v3_target, v3}});
        // The server's count runs on through the whole test, so each round looks at the
        // difference.
        const int before = server_.request_count();
        EXPECT_EQ(search_iheart("kiss fm"), std::vector{ih("Kiss", "7")}) << live;
        EXPECT_EQ(server_.request_count() - before, 2) << live;
    }
    // Only the last two replies, valid JSON with text for hits and a list at the top, are logged
    // this way.
    EXPECT_EQ(count_in_log("unexpected shape"), 2);
}

TEST_F(IHeart, BothStagesFailing) {
    serve([](const http_request&) { return loopback_server::reply(404, "none"); });
    EXPECT_TRUE(search_iheart("kiss fm").empty());
    // One error for each stage, so a failed first request does not stop the second.
    EXPECT_EQ(count_in_log("ERROR:radio_search:"), 2);
    EXPECT_EQ(count_in_log("HTTP GET failed for "), 2);
    for (const std::string& v3 : {ok(R"({"stations":{}})"), ok(R"({"stations":[]})"), ok("{}")}) {
        serve_map({{live_target, ok("{}")}, {v3_target, v3}});
        EXPECT_TRUE(search_iheart("kiss fm").empty()) << v3;
    }
}

TEST_F(IHeart, StationNamesAndLocations) {
    serve_map({{live_target, ok(R"({"hits":[
        {"name":"","id":1},
        {"name":"","description":"Desc only","id":2},
        {"name":"WKSS Kiss","callLetters":"WKSS","id":3},
        {"name":"Kiss","callLetters":"kiss","id":4},
        {"name":"Kiss","callLetters":"","city":"","state":"NY","id":"05"},
        {"name":"Kiss","city":"Boston","id":18446744073709551615},
        {"name":"Too big","id":99999999999999999999},
        {"description":"","callLetters":"WXYZ"},
        {"name":null,"description":null,"city":null,"state":null,"id":null}
    ]})")}});
    // Call letters are added unless the name already contains them, with case counting: "WKSS" is
    // in "WKSS Kiss", but "kiss" is not in "Kiss". Numeric ids become text up to
    // 18446744073709551615, the largest unsigned 64-bit number, and a text id such as "05" keeps
    // its zero. "Unknown" stands in only when the description is absent; an empty or null one
    // gives an empty name.
    const std::vector<search_result> expected = {
        ih("Unknown", "1"),
        ih("Desc only", "2"),
        ih("WKSS Kiss", "3"),
        ih("Kiss (kiss)", "4"),
        ih("Kiss", "05", "NY"),
        ih("Kiss", "18446744073709551615", "Boston, "),
        ih("Too big", ""),  // past the range of a whole number: counts as absent
        ih(" (WXYZ)", ""),
        ih("", ""),
    };
    const auto results = search_iheart("kiss fm");
    EXPECT_EQ(results, expected);
}

TEST_F(IHeart, StreamLookupPicksKindsInOrder) {
    struct row {
        const char* name;
        std::string streams;
        std::string expected;
    };
    // The rows fix the order of preference and show that empty and unknown kinds are passed over.
    // In the last row the address does not end in ".pls" because of its query, so it is returned
    // without being fetched.
    const row rows[] = {
        {"shoutcast first", R"({"shoutcast_stream":"http://s/sc","hls_stream":"http://s/hls"})", "http://s/sc"},
        {"hls before secure pls", R"({"hls_stream":"http://s/hls","secure_pls_stream":"https://s/x.pls"})",
         "http://s/hls"},
        {"empty kinds skipped", R"({"shoutcast_stream":"","secure_shoutcast_stream":"","stw_stream":"http://s/stw"})",
         "http://s/stw"},
        {"last kind", R"({"secure_hls_stream":"https://s/shls"})", "https://s/shls"},
        {"unknown kinds only", R"({"other_stream":"http://s/o"})", ""},
        {"no streams", R"({})", ""},
        {"pls with a query is taken as it is", R"({"pls_stream":"http://s/x.pls?id=1&x=.pls2"})",
         "http://s/x.pls?id=1&x=.pls2"},
    };
    for (const auto& r : rows) {
        serve_map({{"/ih/api/v2/content/liveStations/123", ok(R"({"hits":[{"streams":)" + r.streams + "}]}")}});
        EXPECT_EQ(_get_iheart_stream_url("123"), r.expected) << r.name;
    }
}

TEST_F(IHeart, StreamLookupResolvesPls) {
    // Both pls addresses lead back to this server, because the lookup really fetches them.
    const std::string pls = server_.url("/files/station.pls");
    const std::string broken = server_.url("/files/broken.pls");
    serve_map({
        {"/ih/api/v2/content/liveStations/1", ok(R"({"hits":[{"streams":{"shoutcast_stream":"","pls_stream":")" + pls +
                                                 R"("}}]})")},
        {"/ih/api/v2/content/liveStations/2", ok(R"({"hits":[{"streams":{"pls_stream":")" + broken + R"("}}]})")},
        {"/files/station.pls", ok("[playlist]\nFile1=http://stream.example/kiss\n", "audio/x-scpls")},
    });
    EXPECT_EQ(_get_iheart_stream_url("1"), "http://stream.example/kiss");
    // broken.pls is not in the map and gets a 404, so the lookup falls back to the address of the
    // pls file itself.
    EXPECT_EQ(_get_iheart_stream_url("2"), broken);
}

TEST_F(IHeart, StreamLookupFailures) {
    EXPECT_EQ(_get_iheart_stream_url(""), "");
    // An empty id returns before any request. This has to be checked before the loop below adds to
    // the count.
    EXPECT_EQ(server_.request_count(), 0);
    for (const std::string& reply : {ok("{}"), ok(R"({"hits":[]})"), ok("nonsense"), ok(""),
                                    loopback_server::reply(404, "x"), ok(R"({"hits":{}})"), ok(R"({"hits":[5]})"),
                                    ok(R"({"hits":[{"streams":[]}]})")}) {
        serve([reply](const http_request&) { return reply; });
        EXPECT_EQ(_get_iheart_stream_url("9"), "") << reply;
    }
}

TEST_F(IHeart, StationIdIsPercentEncodedInThePath) {
    serve([](const http_request&) { return ok(R"({"hits":[{"streams":{"hls_stream":"http://s/h"}}]})"); });
    EXPECT_EQ(_get_iheart_stream_url("../a b/?x"), "http://s/h");
    // Slashes, the blank and "?" are encoded, so the id stays a single path segment and cannot
    // start a query. In a path the blank becomes %20, not "+".
    EXPECT_EQ(targets(), std::vector<std::string>{"/ih/api/v2/content/liveStations/..%2Fa%20b%2F%3Fx"});
}
