/*
 * Checks how replies from two station directories turn into search_result lists. The RadioBrowser
 * tests feed JSON and the TuneIn tests feed OPML through a loopback server, then compare whole
 * results and look at the log. The TuneInScanner tests call the text helpers directly:
 * _outline_elements cuts out the attribute text, _xml_attr looks up one value in it, and
 * _xml_unescape decodes entities. A search that fails gives an empty list instead of throwing.
 */
#include "directory_fixture.h"

#include <chrono>

using namespace zelvo::radio_search;
using zelvo::testing::DirectoryTest;
using zelvo::testing::http_request;
using zelvo::testing::loopback_server;

namespace {

// Builds an expected Radio Browser result: source number 0 and no station id.
search_result rb(std::string name, std::string url, std::string country = "", long long bitrate = 0,
                 std::string codec = "") {
    return {std::move(name), std::move(url), std::nullopt, std::move(country), bitrate, std::move(codec), 0};
}

// Builds an expected TuneIn result with source number 1. The outline's subtext is expected in the
// country field, and the codec stays empty because the outlines carry none.
search_result ti(std::string name, std::string url, std::string country = "", long long bitrate = 0) {
    return {std::move(name), std::move(url), std::nullopt, std::move(country), bitrate, "", 1};
}

}  // namespace

using RadioBrowser = DirectoryTest;
using TuneIn = DirectoryTest;

TEST_F(RadioBrowser, SendsTheQueryAndReadsStations) {
    // The space in the query is sent as '+'. The reply holds both addresses, and the result must
    // use url_resolved; fields such as votes are ignored.
    serve_map({{"/rb/json/stations/search?name=rock+fm&limit=50&hidebroken=true",
                ok(R"([{"name":"Rock FM","url":"http://x/raw","url_resolved":"http://x/live","country":"Germany",
                        "bitrate":128,"codec":"MP3","votes":3}])")}});
    const auto results = search_radiobrowser("rock fm");
    EXPECT_EQ(results, std::vector{rb("Rock FM", "http://x/live", "Germany", 128, "MP3")});
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Ostrafen/1.0");
}

TEST_F(RadioBrowser, StationFieldsAndFallbacks) {
    serve([](const http_request&) {
        return ok(R"([
          {"name":"resolved empty","url_resolved":"","url":"http://a/1"},
          {"name":"neither url"},
          {"name":"null resolved","url_resolved":null,"url":"http://a/2"},
          {"url":"http://a/3"},
          {"name":"","url":"http://a/4","country":"X"},
          {"name":"bare","url_resolved":"http://a/5"},
          {"name":"odd types","url":"http://a/6","bitrate":"128","country":null,"codec":7},
          {"name":"huge bitrate","url":"http://a/7","bitrate":99999999999999999999999},
          {"name":"negative bitrate","url":"http://a/8","bitrate":-5},
          {"name":"float bitrate","url":"http://a/9","bitrate":96.0},
          {"name":"null url","url":null},
          {"name":"caf\u00e9 \ud83d\udcfb","url":"http://a/10"}
        ])");
    });
    // Twelve entries give ten results, because the two without a usable address are dropped. An
    // empty or null url_resolved falls back to url. A missing name becomes "Unknown", but an empty
    // one stays empty. A bitrate that is text, negative or too large becomes 0, while 96.0 becomes
    // 96; the numeric codec 7 is kept as text.
    const std::vector<search_result> expected = {
        rb("resolved empty", "http://a/1"),
        rb("null resolved", "http://a/2"),
        rb("Unknown", "http://a/3"),
        rb("", "http://a/4", "X"),
        rb("bare", "http://a/5"),
        rb("odd types", "http://a/6", "", 0, "7"),
        rb("huge bitrate", "http://a/7"),
        rb("negative bitrate", "http://a/8"),
        rb("float bitrate", "http://a/9", "", 96),
        rb("caf\xc3\xa9 \xf0\x9f\x93\xbb", "http://a/10"),
    };
    EXPECT_EQ(search_radiobrowser("x"), expected);
}

TEST_F(RadioBrowser, RepliesOfTheWrongKindGiveNoStations) {
    struct row {
        const char* name;
        std::string reply;
        // Text that must appear in the log, or null when the row makes no claim about it.
        const char* logged;
    };
    // One bad entry discards the whole list, including the valid station before the number 5. The
    // nested row has 100000 levels, so parsing must cope with great depth; its outer list holds
    // another list where a station is expected.
    const row rows[] = {
        {"empty list", ok("[]"), nullptr},
        {"html page", ok("<html><body>Bad gateway</body></html>", "text/html"), "RadioBrowser JSON parse error: "},
        {"object", ok(R"({"name":"x","url":"http://a"})"), "RadioBrowser reply is not a list of stations"},
        {"list of numbers", ok(R"([{"name":"a","url":"http://a"}, 5])"), "holds an entry that is not a station"},
        {"empty body", ok(""), nullptr},
        {"server error", loopback_server::reply(503, "busy"), "HTTP GET failed for "},
        {"deeply nested", ok(std::string(100000, '[') + std::string(100000, ']')), "is not a station"},
    };
    for (const auto& r : rows) {
        // The handler takes its own copy of the reply, so it does not depend on the loop variable.
        serve([reply = r.reply](const http_request&) { return reply; });
        EXPECT_TRUE(search_radiobrowser("q").empty()) << r.name;
        if (r.logged) {
            EXPECT_NE(log_text().find(r.logged), std::string::npos) << r.name << "\n" << log_text();
        }
    }
    // Of all the rows only the HTML page may log a parse error. The empty body is therefore
    // accepted as no stations, without a message.
    EXPECT_EQ(count_in_log("RadioBrowser JSON parse error: "), 1);
}

TEST(TuneInScanner, OutlineElements) {
    struct row {
        const char* name;
        std::string body;
        std::vector<std::string_view> attrs;
    };
    // An element starts at "<outline" plus white space and runs to the next '>', quoted or not. It
    // counts only if '/' stands right before that '>' and some text lies between. In text="a>b"
    // the first '>' follows 'a', so the element is dropped. After each '>' the scan goes on, which
    // is how children of an open container are found.
    const row rows[] = {
        {"self-closing", R"(<outline type="audio" text="A"/>)", {R"(type="audio" text="A")"}},
        {"container passed over, children found",
         R"(<body><outline text="Stations" key="x"><outline type="audio" text="A"/>)"
         R"(<outline type="audio" text="B" /></outline></body>)",
         {R"(type="audio" text="A")", R"(type="audio" text="B" )"}},
        {"newline as the white space", "<outline\ntype=\"audio\"/>", {R"(type="audio")"}},
        {"no white space after the name", R"(<outlines type="audio"/><outline/>)", {}},
        {"'>' inside a value ends early", R"(<outline text="a>b" type="audio"/>)", {}},
        {"'/>' inside a value", R"(<outline text="a/>" type="audio"/>)", {R"(text="a)"}},
        {"empty attribute text", R"(<outline />)", {}},
        {"case-sensitive", R"(<Outline type="audio"/>)", {}},
        {"unterminated", R"(<outline type="audio")", {}},
        {"two in a row", R"(<outline a="1"/><outline b="2"/>)", {R"(a="1")", R"(b="2")"}},
        {"unclosed before a closed one", R"(<outline a <outline b="1"/>)", {R"(a <outline b="1")"}},
        {"open ones passed over up to their '>'", R"(<outline a <outline b> <outline c <outline d/>x)",
         {"c <outline d"}},
        {"one right at the '>'", R"(<outline a <outline >)", {}},
        {"'>' without '/' then a self-closing one", R"(<outline a><outline b/>)", {"b"}},
    };
    for (const auto& r : rows) EXPECT_EQ(_outline_elements(r.body), r.attrs) << r.name;
}

// A reply at the size cap made of openings that never close must not keep the
// search busy for minutes: every byte is looked at a bounded number of times.
TEST(TuneInScanner, RepliesOfUnclosedOutlinesAreScannedInLinearTime) {
    // 32 MiB, or 33554432 bytes. At 11 bytes a piece that is about three million openings, so
    // searching from each one to the end again would take trillions of steps.
    constexpr std::size_t cap = 32u << 20;
    // Repeats the piece while it and the ending still fit, so the body stays within the cap.
    const auto repeated = [&](std::string_view piece, std::string_view end) {
        std::string body;
        body.reserve(cap);
        while (body.size() + piece.size() + end.size() <= cap) body += piece;
        return body + std::string(end);
    };
    struct row {
        const char* what;
        std::string body;
        std::size_t found;
    };
    // Each body aims at a different way to rescan: an end that is far away, an end that never
    // comes, and names that fail late. In the last row just the final "<outline" is followed by
    // white space, so one element is found.
    const row rows[] = {
        {"one '>' at the end", repeated("<outline t ", ">"), 0},
        {"one '/>' at the end", repeated("<outline t ", "/>"), 1},
        {"no '>' at all", repeated("<outline t ", ""), 0},
        {"names that almost match", repeated("<outlinx <outline", " a/>"), 1},
    };
    for (const auto& r : rows) {
        const auto start = std::chrono::steady_clock::now();
        const auto found = _outline_elements(r.body);
        EXPECT_EQ(found.size(), r.found) << r.what;
        // The '/>' row yields one element spanning almost the whole body, so looking up absent
        // names in it must be linear as well. These lookups count towards the time limit.
        for (const auto attrs : found)
            for (const char* name : {"type", "text", "URL", "subtext", "bitrate"}) (void)_xml_attr(attrs, name);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << r.what << ": does not hang";
    }
}

TEST(TuneInScanner, AttributeLookup) {
    struct row {
        std::string attrs, name, value;
    };
    // A name counts only at the start or after white space, and must be followed directly by ="
    // with a closing quote later on. A failed candidate does not end the search: xtext="no" is
    // skipped and text="yes" is found. Missing, malformed and empty values all give an empty
    // string.
    const row rows[] = {
        {R"(type="audio" text="A")", "text", "A"},
        {R"(subtext="S" text="T")", "text", "T"},  // "text" inside "subtext" does not count
        {R"(subtext="S")", "text", ""},
        {R"(url="x" URL="y")", "URL", "y"},
        {R"(text='single')", "text", ""},
        {R"(text = "spaced")", "text", ""},
        {R"(text="")", "text", ""},
        {R"(text="a&amp;b")", "text", "a&amp;b"},  // not decoded here
        {R"(text="unterminated)", "text", ""},
        {"a=\"1\"\ttext=\"tab\"", "text", "tab"},
        {R"(xtext="no" text="yes")", "text", "yes"},
    };
    for (const auto& r : rows) EXPECT_EQ(_xml_attr(r.attrs, r.name), r.value) << r.attrs;
}

TEST(TuneInScanner, EntityDecoding) {
    struct row {
        std::string in, out;
    };
    // Just the five predefined XML entities are decoded. Numeric references, other names and an
    // '&' without its ';' stay as they are.
    const row rows[] = {
        {"Rock &amp; Roll", "Rock & Roll"},
        {"&lt;b&gt; &quot;q&quot; &apos;a&apos;", "<b> \"q\" 'a'"},
        {"&amp;lt;", "&lt;"},  // one pass only
        {"&#38; &nbsp; &", "&#38; &nbsp; &"},
        {"&amp", "&amp"},
    };
    for (const auto& r : rows) EXPECT_EQ(_xml_unescape(r.in), r.out) << r.in;
}

TEST_F(TuneIn, SearchReadsAudioOutlines) {
    const std::string opml = R"(<?xml version="1.0" encoding="UTF-8"?>
<opml version="1"><head><title>Search</title></head><body>
<outline type="audio" text="Rock &amp; Roll FM" URL="http://opml.example/Tune.ashx?id=s1&amp;formats=mp3" subtext="Rock &amp; more" bitrate="128" key="s1"/>
<outline type="Audio" text="capital type" URL="http://a/1"/>
<outline type="link" text="A link" URL="http://a/2"/>
<outline type="audio" text="no url"/>
<outline type="audio" text="" URL="http://a/3"/>
<outline type="audio" subtext="before" text="Order" URL="http://a/4" bitrate="64k"/>
<outline type="audio" text="&amp;lt;tag" URL="http://a/5" bitrate="-1"/>
<outline type="audio" text="empty rate" URL="http://a/6" bitrate=""/>
<outline type="audio" text="huge rate" URL="http://a/7" bitrate="99999999999999999999999"/>
<outline text="Category" key="c"><outline type="audio" text="Child" URL="http://a/8" bitrate="32"/></outline>
</body></opml>)";
    // The '&' in the query must go out as %26, since a bare one would begin a new parameter.
    serve_map({{"/tunein/Search.ashx?query=rock+%26+roll", ok(opml, "text/xml")}});
    // An outline is kept when its type is exactly "audio" and both text and URL are non-empty.
    // Bitrates of "64k", "-1", "" and an overflowing number all give 0. Entities are decoded once,
    // in the URL too, so "&amp;lt;tag" ends up as "&lt;tag". The child inside the category is
    // found although its parent is skipped.
    const std::vector<search_result> expected = {
        ti("Rock & Roll FM", "http://opml.example/Tune.ashx?id=s1&formats=mp3", "Rock & more", 128),
        ti("Order", "http://a/4", "before"),
        ti("&lt;tag", "http://a/5"),
        ti("empty rate", "http://a/6"),
        ti("huge rate", "http://a/7"),
        ti("Child", "http://a/8", "", 32),
    };
    EXPECT_EQ(search_tunein("rock & roll"), expected);
}

TEST_F(TuneIn, NonOpmlAndFailuresGiveNothing) {
    serve([](const http_request&) { return ok("{\"not\":\"opml\"}"); });
    EXPECT_TRUE(search_tunein("x").empty());
    serve([](const http_request&) { return loopback_server::reply(404, "gone"); });
    EXPECT_TRUE(search_tunein("x").empty());
    // Both searches ask for the same URL, so a count of one shows that the reply without outlines
    // was not logged as a failure and the 404 was.
    EXPECT_EQ(count_in_log("ERROR:radio_search:HTTP GET failed for " + server_.url("/tunein/Search.ashx?query=x")), 1);
}
