/*
 * Tests how a station link becomes a stream URL: is_playlist_link decides whether a link needs
 * fetching, _parse_playlist picks the stream from a body, and resolve_playlist repeats both steps
 * for at most three fetches. The network cases run against a loopback server whose request count
 * shows how far resolution went. A failure does not throw: the URL reached so far comes back, and
 * a failed request leaves a line in the log. The fixture supplies a fresh log file and a
 * replaceable settings reader, which is installed before the calls that depend on it.
 */
#include "radio_search/playlist.h"

#include "core/logging.h"
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace zelvo::radio_search;
using zelvo::testing::http_connection;
using zelvo::testing::http_request;
using zelvo::testing::loopback_server;

namespace {

// Captures the log file for one test and hands the settings over.
class PlaylistTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep log files apart when several test processes run at
        // once, since they share the temporary directory.
        log_path_ = std::filesystem::temp_directory_path() /
                    ("zelvo_playlist_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        // A file left by an earlier run with the same process id would otherwise add its lines to
        // log_text and could satisfy or break the log checks.
        std::filesystem::remove(log_path_);
        zelvo::logging::configure_file(log_path_.string());
        use_settings({});
    }
    // Closes the log before deleting it, because some platforms refuse to remove an open file. The
    // reader is taken out too, so this test's settings do not carry over to the next one.
    void TearDown() override {
        zelvo::logging::close_file();
        std::filesystem::remove(log_path_);
        set_setting_reader(nullptr);
    }
    // Installs a reader that answers from the given map and returns the caller's fallback for a
    // missing key. The map is captured by value, so the reader stays valid after this call
    // returns. A later call replaces the whole set instead of merging into it.
    void use_settings(std::map<std::string, std::string> values) {
        set_setting_reader([values](const std::string& key, const std::string& fallback) {
            const auto it = values.find(key);
            return it == values.end() ? fallback : it->second;
        });
    }
    // Reopens the file on each call and returns what the test has logged so far, so text from
    // earlier steps is still in it. With an empty file the insertion sets the stream's fail bit,
    // and the result is an empty string.
    std::string log_text() const {
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path log_path_;
};

}  // namespace

TEST_F(PlaylistTest, PlaylistLinkTable) {
    // Fixes the label explicitly, so the label rows in the table do not depend on the built-in
    // fallback.
    use_settings({{"directory_tunein_label", "radiotime"}});
    struct row {
        const char* url;
        bool playlist;
    };
    const row rows[] = {
        {"http://h/list.pls", true},
        {"http://h/LIST.PLS?x=1", true},          // suffix compared in lower case, query cut off
        {"http://h/a.m3u", true},
        {"http://h/a.M3U8", true},
        {"http://h/a.pls#frag", false},            // a fragment is not cut off
        {"http://h/a.pls?x#frag", true},
        {"http://h/a.m3u8x", false},
        {"http://h/stream.mp3", false},
        {"http://h/x?file=a.pls", false},          // the suffix counts only before the query
        {"http://opml.radiotime.com/Tune.ashx?id=s1", true},
        {"http://h/x?via=radiotime", true},        // the label anywhere, query included
        {"http://opml.RADIOTIME.com/Tune.ashx", false},  // the label test keeps case
        {"list.pls", true},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(is_playlist_link(r.url), r.playlist) << r.url;
}

TEST_F(PlaylistTest, LabelComesFromTheSettings) {
    // SetUp installed an empty map, so this is the fallback value.
    EXPECT_EQ(tunein_label(), "radiotime");
    use_settings({{"directory_tunein_label", "fakedir"}});
    // Tune.ashx has no playlist suffix, so the label in the path is what makes this a playlist
    // link.
    EXPECT_TRUE(is_playlist_link("http://127.0.0.1:9/fakedir/Tune.ashx?id=1"));
    EXPECT_FALSE(is_playlist_link("http://opml.radiotime.com/Tune.ashx?id=1"));
    use_settings({{"directory_tunein_label", ""}});  // an empty label names nothing
    EXPECT_FALSE(is_playlist_link("http://h/stream"));
}

TEST(ParsePlaylist, Table) {
    struct row {
        const char* name;
        std::string body;
        // nullopt means that no entry was found, while an empty string means that File1 was
        // present without a value. Callers can tell the two apart.
        std::optional<std::string> stream;
    };
    const row rows[] = {
        {"pls picks File1", "[playlist]\nNumberOfEntries=2\nFile1=http://a/1\nFile2=http://a/2\n", "http://a/1"},
        {"pls File1 beats an earlier http line", "http://plain/x\n[playlist]\nFile1=http://a/1\n", "http://a/1"},
        {"pls section in other case, no File1", "[Playlist]\nFile2=http://a/2\n", std::nullopt},
        {"pls empty File1", "[playlist]\nFile1=\n", ""},
        {"pls value keeps case, '=' and trims", "[PLAYLIST]\r\nfile1=  HTTP://A/x?a=b  \r\n", "HTTP://A/x?a=b"},
        {"pls File1 indented is no entry", "[playlist]\n  File1=http://a/1\n", std::nullopt},
        {"pls File1 that is no http URL", "[playlist]\nFile1=relative.mp3\n", "relative.mp3"},
        {"m3u trims the url line", "#EXTM3U\n#EXTINF:-1,Station\n   http://s/1   \n", "http://s/1"},
        {"m3u https", "#EXTM3U\nhttps://s/secure\n", "https://s/secure"},
        {"m3u capital scheme is no url", "#EXTM3U\nHTTP://S/1\n", std::nullopt},
        {"m3u first of two", "http://s/1\nhttp://s/2", "http://s/1"},
        {"cr line ends", "#EXTM3U\r#EXTINF:-1,x\rhttp://s/cr\r", "http://s/cr"},
        {"unicode line separator", "#EXTM3U\xe2\x80\xa8http://s/ls", "http://s/ls"},
        {"next line control", "#EXTM3U\xc2\x85http://s/nel", "http://s/nel"},
        {"nothing", "#EXTM3U\n#EXTINF:-1,x\nstream.mp3\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"blank", " \n\t\n", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(_parse_playlist(r.body), r.stream) << r.name;
}

TEST_F(PlaylistTest, DirectStreamCostsNoRequest) {
    // The server would answer with a usable URL, so an unwanted fetch would show in the request
    // count.
    loopback_server server([](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(200, "http://never/used"));
    });
    const std::string url = server.url("/stream.mp3");
    EXPECT_EQ(resolve_playlist(url), url);
    EXPECT_EQ(server.request_count(), 0);
}

TEST_F(PlaylistTest, ResolvesPlsAndM3uWithTheUserAgent) {
    loopback_server server([](const http_request& req, http_connection& conn) {
        if (req.target == "/a.pls")
            conn.write(loopback_server::reply(200, "[playlist]\nFile1=http://stream.example/live\n", "audio/x-scpls"));
        else
            conn.write(loopback_server::reply(200, "#EXTM3U\n#EXTINF:-1,x\nhttp://stream.example/m3u\n"));
    });
    EXPECT_EQ(resolve_playlist(server.url("/a.pls")), "http://stream.example/live");
    // The query is ignored when the suffix is tested but still sent, because it may carry a token
    // the server needs. The target check below confirms it.
    EXPECT_EQ(resolve_playlist(server.url("/b.m3u?token=1")), "http://stream.example/m3u");
    const auto requests = server.requests();
    // Neither resolved stream is a playlist link, so each call stops after one request. The
    // assertion is fatal because the lines below index into the vector.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Ostrafen/1.0");
    EXPECT_EQ(requests[1].target, "/b.m3u?token=1");
}

TEST_F(PlaylistTest, HlsPlaylistIsPlayedAsItselfWhereverItIsFound) {
    // HLS playlists are streams of their own: the audio layer follows their
    // segments, so resolution stops at the playlist and never hands out a
    // segment. PLS and plain M3U links in front of one still resolve to it.
    std::map<std::string, std::string> bodies;
    // The handler holds bodies by reference, so the map is declared first and outlives the server.
    // It can be filled only afterwards, because the texts contain addresses from server.url, and
    // filling ends before the first request.
    loopback_server server([&](const http_request& req, http_connection& conn) {
        const auto found = bodies.find(req.target);
        conn.write(found == bodies.end() ? loopback_server::reply(404, "missing")
                                         : loopback_server::reply(200, found->second, "application/vnd.apple.mpegurl"));
    });
    const std::string media = server.url("/live/media.m3u8");
    // Read as a plain M3U, this body would lead on to media.m3u8 and from there to the segment
    // 1.aac. Recognising the HLS tag is what stops resolution here.
    bodies["/master.m3u8"] = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\n" + media + "\n";
    bodies["/live/media.m3u8"] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + server.url("/live/1.aac") + "\n";
    // Has neither a STREAM-INF nor a TARGETDURATION tag, so MEDIA-SEQUENCE alone must mark it as
    // HLS. EXTINF cannot do so, because plain M3U files such as /station.m3u use it too.
    bodies["/sequence.m3u8"] = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\nhttp://segments.example/7.ts\n";
    bodies["/station.pls"] = "[playlist]\nFile1=" + server.url("/master.m3u8") + "\n";
    bodies["/station.m3u"] = "#EXTM3U\n#EXTINF:-1,Station\n" + server.url("/sequence.m3u8") + "\n";
    const struct {
        const char* link;
        std::string expected;
        // An HLS link costs one fetch, since its body has to be read to see the tags. Through
        // /station.pls it is two: the first yields /master.m3u8, the second finds it to be HLS and
        // returns its URL.
        int fetches;
    } cases[] = {
        {"/master.m3u8", server.url("/master.m3u8"), 1},
        {"/live/media.m3u8", media, 1},
        {"/sequence.m3u8", server.url("/sequence.m3u8"), 1},
        {"/station.pls", server.url("/master.m3u8"), 2},
        {"/station.m3u", server.url("/sequence.m3u8"), 2},
    };
    for (const auto& c : cases) {
        // The server counts over all cases, so each case compares against its own starting value.
        const int before = server.request_count();
        EXPECT_EQ(resolve_playlist(server.url(c.link)), c.expected) << c.link;
        EXPECT_EQ(server.request_count() - before, c.fetches) << c.link;
    }
}

TEST_F(PlaylistTest, ChainOfFourPlaylistsMakesThreeFetches) {
    // Lets the handler build absolute URLs of the server it belongs to. The pointer is set right
    // after construction, before the first request can use it.
    loopback_server* self = nullptr;
    loopback_server server([&](const http_request& req, http_connection& conn) {
        // /1.m3u names /2.m3u, which names /3.m3u, which names /4.m3u.
        const char n = req.target.size() > 1 ? req.target[1] : '0';
        // For "/1.m3u" n is '1', and n + 1 is an int that the cast turns back into the character
        // '2', giving "/2.m3u".
        conn.write(loopback_server::reply(200, "#EXTM3U\n" + self->url(std::string("/") + char(n + 1) + ".m3u") + "\n"));
    });
    self = &server;
    // The server would also answer /4.m3u, so it is the limit of three fetches that ends the
    // chain. The last URL found is returned without being fetched.
    EXPECT_EQ(resolve_playlist(server.url("/1.m3u")), server.url("/4.m3u"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/1.m3u");
    EXPECT_EQ(requests[2].target, "/3.m3u");
}

TEST_F(PlaylistTest, SelfNamingPlaylistIsFetchedThreeTimes) {
    std::string own;
    // Reads own by reference when a request comes in, so the assignment after construction is in
    // time.
    loopback_server server([&](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(200, "[playlist]\nFile1=" + own + "\n"));
    });
    own = server.url("/self.pls");
    EXPECT_EQ(resolve_playlist(own), own);
    // The returned URL is the same at each level and proves nothing about the loop. The count
    // shows that a cycle is not detected early but runs into the same limit of three.
    EXPECT_EQ(server.request_count(), 3);
}

TEST_F(PlaylistTest, InnerFailureGivesThatLevelsUrl) {
    std::string inner;
    loopback_server server([&](const http_request& req, http_connection& conn) {
        if (req.target == "/outer.pls")
            conn.write(loopback_server::reply(200, "[playlist]\nFile1=" + inner + "\n"));
        else
            conn.write(loopback_server::reply(404, "missing"));
    });
    inner = server.url("/inner.m3u");
    // The outer playlist was read successfully, so the result is the inner URL whose fetch failed,
    // not the link the caller passed in.
    EXPECT_EQ(resolve_playlist(server.url("/outer.pls")), inner);
    EXPECT_NE(log_text().find("ERROR:radio_search:HTTP GET failed for " + inner + ": "), std::string::npos)
        << log_text();
}

TEST_F(PlaylistTest, FailuresReturnTheUrlAndAreLogged) {
    // Covers three ways to end without a stream: an error status, an empty body and a page with no
    // http line. The last two are successful requests, so they return the link without an error in
    // the log.
    loopback_server server([](const http_request& req, http_connection& conn) {
        if (req.target == "/missing.pls") conn.write(loopback_server::reply(404, "not here"));
        else if (req.target == "/empty.m3u") conn.write(loopback_server::reply(200, ""));
        else conn.write(loopback_server::reply(200, "<html>no stream</html>"));
    });
    const std::string missing = server.url("/missing.pls");
    EXPECT_EQ(resolve_playlist(missing), missing);
    EXPECT_NE(log_text().find("ERROR:radio_search:HTTP GET failed for " + missing + ": "), std::string::npos);
    EXPECT_EQ(resolve_playlist(server.url("/empty.m3u")), server.url("/empty.m3u"));
    EXPECT_EQ(resolve_playlist(server.url("/html.m3u8")), server.url("/html.m3u8"));
    // Only the failed request is logged.
    const std::string log = log_text();
    EXPECT_EQ(log.find("empty.m3u"), std::string::npos);
    EXPECT_EQ(log.find("html.m3u8"), std::string::npos);
}

// These links pass the suffix test and therefore reach the HTTP request, which rejects them.
TEST_F(PlaylistTest, UrlsThatAreNotHttpAreLoggedFailures) {
    for (const std::string url : {"list.pls", "C:\\Music\\list.pls", "file:///etc/hosts.m3u", "ftp://127.0.0.1/a.m3u"}) {
        // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its
        // own.
        std::string result;
        EXPECT_NO_THROW(result = resolve_playlist(url)) << url;
        EXPECT_EQ(result, url);
        EXPECT_NE(log_text().find("ERROR:radio_search:HTTP GET failed for " + url + ": "), std::string::npos) << url;
    }
}

TEST_F(PlaylistTest, EndlessStreamBehindAPlaylistLinkEndsAtTheCap) {
    loopback_server server([](const http_request&, http_connection& conn) {
        // Without a Content-Length the body lasts until the connection closes, so the client
        // cannot know the size in advance and has to count while reading.
        if (!conn.write("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n")) return;
        const std::string chunk(16384, '\x55');
        // Ends when a write fails because the client has hung up. If the client kept reading,
        // neither the handler nor the test would finish.
        while (conn.write(chunk)) {
        }
    });
    const std::string url = server.url("/live.m3u");
    // Exceeding the cap counts as a failed request: the link comes back, and the part already read
    // is not parsed.
    EXPECT_EQ(resolve_playlist(url), url);
    EXPECT_NE(log_text().find("HTTP GET failed for " + url), std::string::npos);
}

TEST_F(PlaylistTest, TuneInLinkIsResolved) {
    use_settings({{"directory_tunein_label", "tunein-fake"}});
    loopback_server server([](const http_request&, http_connection& conn) {
        // A bare URL line is enough; no #EXTM3U header is needed. The URL does not contain the
        // label "tunein-fake", so resolution stops after this reply.
        conn.write(loopback_server::reply(200, "http://stream.example/tunein\n"));
    });
    EXPECT_EQ(resolve_playlist(server.url("/tunein-fake/Tune.ashx?id=s1")), "http://stream.example/tunein");
}

TEST_F(PlaylistTest, InvalidUtf8InAPlaylistIsReplaced) {
    loopback_server server([](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(200, "#EXTINF:-1,\xff\xfe\nhttp://s/\xc3\x28x\n"));
    });
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. Only 0xC3 becomes U+FFFD
    // (EF BF BD), and 0x28 stays as '('. The bad bytes in the #EXTINF line do not stop the parse
    // either.
    EXPECT_EQ(resolve_playlist(server.url("/bad.m3u")), "http://s/\xef\xbf\xbd(x");
}
