/*
 * Checks http_get by running it against small loopback servers, each with a handler that plays one
 * kind of server: correct, redirecting, silent, endless or trickling. The result is read from the
 * response's ok, status, error, body and final_url, and often also from what the server or the
 * resolver was asked. Failures that need a name lookup use held names, whose lookups either hang
 * or fail at once depending on the last call to hold_lookups or release_held_lookups. That switch
 * is shared by the tests, so each test that depends on it sets it first. The URL helpers are
 * checked with tables at the end.
 */
#include "platform/http_client.h"

#include "platform/failed_lookups.h"

#include "held_lookup.h"
#include "loopback_server.h"
#include "polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using zelvo::platform::http_get;
using zelvo::platform::http_limits;
using zelvo::testing::http_connection;
using zelvo::testing::http_request;
using zelvo::testing::loopback_server;

namespace {

// Keeps the connection open without answering. The handler looks for the stop every 10 ms, since
// otherwise it would never return and the server could not finish with it.
void hang(http_connection& conn) {
    while (!conn.stopping()) std::this_thread::sleep_for(10ms);
}

// Sends a body with no Content-Length, so the client cannot tell its size beforehand. The loop
// ends when a write fails, which is how the handler learns that the client has hung up. With 16
// KiB chunks, a cap of 1 MiB is reached after 64 of them.
void endless(http_connection& conn) {
    if (!conn.write("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n")) return;
    const std::string chunk(16384, 'x');
    while (conn.write(chunk)) {
    }
}

// Lets a test that runs into silence end after about a second. The limits not set here keep their
// defaults, and tests add max_body or total_timeout themselves.
http_limits short_limits() {
    http_limits limits;
    limits.connect_timeout = 5s;
    limits.read_timeout = 1s;
    return limits;
}

}  // namespace

TEST(HttpClient, ReturnsBodyAndSendsTheGivenHeader) {
    loopback_server server([](const http_request& req, http_connection& conn) {
        // The byte \xff is never valid in UTF-8, so a conversion of the body on its way would
        // show.
        conn.write(loopback_server::reply(200, "hello \xff world"));
    });
    const auto response = http_get(server.url("/a?b=c"), {{"User-Agent", "Tester/2.0"}});
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello \xff world");  // bytes as received
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a?b=c");
    EXPECT_EQ(requests[0].header("User-Agent"), "Tester/2.0");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "");  // nothing is asked to be compressed
}

TEST(HttpClient, StatusOutside2xxIsAFailure) {
    // With 304 the reply has no body by definition, whatever the handler passes; 404 and 503 do
    // send "nope", and the response must still come back with an empty body.
    for (const int status : {404, 503, 204 + 100 /* 304 without a body */}) {
        loopback_server server([status](const http_request&, http_connection& conn) {
            conn.write(loopback_server::reply(status, "nope"));
        });
        const auto response = http_get(server.url("/x"));
        EXPECT_FALSE(response.ok) << status;
        EXPECT_EQ(response.status, status);
        // Only the number has to appear in the error, for example "503"; the rest of the wording
        // is left open.
        EXPECT_NE(response.error.find(std::to_string(status)), std::string::npos) << response.error;
        EXPECT_TRUE(response.body.empty());
    }
}

TEST(HttpClient, FollowsRedirectsBetweenHttpUrls) {
    // The target server comes first because the address in the redirect contains its port. The
    // redirect thus leads to another port and not just to another path.
    loopback_server target([](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(200, "arrived"));
    });
    const std::string location = target.url("/final");
    loopback_server server([&](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(302, "", "text/plain", {{"Location", location}}));
    });
    const auto response = http_get(server.url("/start"));
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.body, "arrived");
    EXPECT_EQ(response.final_url, location);
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimit) {
    // "/<n>" sends the GET on to "/<n-1>", every other time with a body
    // that is never read; "/0" is the end.
    loopback_server server([](const http_request& req, http_connection& conn) {
        // Skips the leading slash, so "/10" gives 10. The Location sent back is relative ("/9"),
        // which the client has to resolve against the current URL.
        const int n = std::atoi(req.target.c_str() + 1);
        if (n == 0) {
            conn.write(loopback_server::reply(200, "arrived"));
            return;
        }
        conn.write(loopback_server::reply(302, n % 2 ? "<html>Moved</html>" : "", "text/html",
                                          {{"Location", "/" + std::to_string(n - 1)}}));
    });
    struct limit_case {
        int redirects;
        bool ok;
    };
    for (const auto& c : {limit_case{10, true}, limit_case{11, false}}) {
        SCOPED_TRACE(c.redirects);
        const int before = server.request_count();
        const auto response = http_get(server.url("/" + std::to_string(c.redirects)));
        // From "/10" the requests run down to "/0", which makes 11: the first and ten redirects.
        // From "/11" they stop at "/1", also 11, and the 302 received there is the one reported.
        // Counting the difference keeps the two cases apart on their shared server.
        EXPECT_EQ(server.request_count() - before, std::min(c.redirects, 10) + 1);
        EXPECT_EQ(response.ok, c.ok) << response.error;
        if (c.ok) {
            EXPECT_EQ(response.body, "arrived");
            EXPECT_EQ(response.final_url, server.url("/0"));
        } else {
            EXPECT_EQ(response.error, "Maximum (10) redirects followed");
            EXPECT_EQ(response.status, 302);
        }
    }
}

// A redirect must not reach what a direct request may not open. The file URL names a file that
// normally exists, so following it would show up as a body.
TEST(HttpClient, RedirectToAnotherProtocolIsRefused) {
    for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "dict://127.0.0.1/x"}) {
        loopback_server server([&](const http_request&, http_connection& conn) {
            conn.write(loopback_server::reply(302, "", "text/plain", {{"Location", location}}));
        });
        const auto response = http_get(server.url("/start"));
        EXPECT_FALSE(response.ok) << location;
        EXPECT_TRUE(response.body.empty()) << location;
    }
}

// Having a scheme and being openable are separate questions: "C:\\music\\list.pls" has one and is
// refused all the same. A colon with nothing before it makes no scheme. Status 0 means that no
// HTTP reply was received.
TEST(HttpClient, OnlyHttpAndHttpsAreOpened) {
    struct row {
        std::string url;
        bool has_scheme;
    };
    const row rows[] = {
        {"file:///etc/passwd", true},
        {"FTP://127.0.0.1/", true},
        {"C:\\music\\list.pls", true},  // a one-letter scheme
        {"list.pls", false},
        {"/etc/passwd", false},
        {"//host/x.pls", false},
        {":x", false},
        {"", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(zelvo::platform::has_scheme(r.url), r.has_scheme) << r.url;
        const auto response = http_get(r.url);
        EXPECT_FALSE(response.ok) << r.url;
        EXPECT_FALSE(response.error.empty()) << r.url;
        EXPECT_EQ(response.status, 0) << r.url;
    }
    // A second colon, later in the path, does not matter, and url_scheme returns the scheme in
    // lower case.
    EXPECT_TRUE(zelvo::platform::has_scheme("https://example.org/a:b"));
    EXPECT_EQ(zelvo::platform::url_scheme("HTTPS://x"), "https");
}

TEST(HttpClient, BodyCapEndsAnEndlessStream) {
    loopback_server server([](const http_request&, http_connection& conn) { endless(conn); });
    http_limits limits = short_limits();
    limits.max_body = 1 << 20;
    const auto response = http_get(server.url("/radio.m3u"), {}, limits);
    EXPECT_FALSE(response.ok);
    // The message is checked so that a time-out, which would also make the request fail, cannot
    // pass for the cap.
    EXPECT_NE(response.error.find("larger than"), std::string::npos) << response.error;
}

TEST(HttpClient, BodyCapRefusesADeclaredLargeBody) {
    // One byte more than 1 MiB, 1048577 bytes. The cap of 1048576 refuses it, while a cap equal to
    // the size lets it through: the limit itself is still allowed.
    const std::string big((1 << 20) + 1, 'a');
    loopback_server server([&](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(200, big));
    });
    http_limits limits = short_limits();
    limits.max_body = 1 << 20;
    EXPECT_FALSE(http_get(server.url("/big"), {}, limits).ok);
    limits.max_body = big.size();
    const auto exact = http_get(server.url("/big"), {}, limits);
    ASSERT_TRUE(exact.ok) << exact.error;
    EXPECT_EQ(exact.body.size(), big.size());
}

TEST(HttpClient, HeaderLineOverTheLimitIsNamedAsSuch) {
    // libcurl refuses header lines above 100 KiB; that is no lack of memory.
    loopback_server server([](const http_request&, http_connection& conn) {
        conn.write("HTTP/1.0 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a') + "\r\n\r\nbody");
    });
    const auto response = http_get(server.url("/long"), {}, short_limits());
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, "a header line of the reply is too long");
}

TEST(HttpClient, SilentServerTimesOut) {
    // The connection is made and the request taken, so the connect time-out has no part in this;
    // the 1 s read time-out has to end the wait.
    loopback_server server([](const http_request&, http_connection& conn) { hang(conn); });
    const auto response = http_get(server.url("/slow"), {}, short_limits());
    EXPECT_FALSE(response.ok);
    EXPECT_FALSE(response.error.empty());
}

// A byte every 100 ms never leaves the 1 s of silence that would trip the read time-out. Only the
// total limit, reached after about 15 bytes, can end this reply.
TEST(HttpClient, TotalDeadlineEndsATricklingReply) {
    loopback_server server([](const http_request&, http_connection& conn) {
        if (!conn.write("HTTP/1.0 200 OK\r\n\r\n")) return;
        while (conn.write("x")) std::this_thread::sleep_for(100ms);
    });
    http_limits limits = short_limits();
    limits.total_timeout = 1500ms;
    const auto response = http_get(server.url("/trickle"), {}, limits);
    EXPECT_FALSE(response.ok);
}

TEST(HttpClient, RefusedConnectionFails) {
    int port;
    {
        // The server lives just long enough to be given a port. After the block nothing listens
        // there, so connecting is refused at once and does not run into a time-out.
        loopback_server gone([](const http_request&, http_connection&) {});
        port = gone.port();
    }
    const auto response = http_get("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_FALSE(response.ok);
    EXPECT_FALSE(response.error.empty());
}

TEST(HttpClient, CancelFromAnotherThreadEndsAWait) {
    loopback_server server([](const http_request&, http_connection& conn) { hang(conn); });
    std::atomic<bool> cancel{false};
    http_limits limits;  // the long default waits: only the cancel ends this one
    // Waits for the server to have the request, so the cancel falls into the wait for a reply and
    // not into the connecting.
    std::thread canceller([&] {
        while (server.request_count() == 0) std::this_thread::sleep_for(10ms);
        cancel = true;
    });
    const auto response = http_get(server.url("/wait"), {}, limits, &cancel);
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    canceller.join();
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, "cancelled");
}

TEST(HttpClient, NeitherACancelNorTheConnectTimeOutWaitsForANameLookup) {
    // Lookups of held names never end, as on a network whose name server
    // has stopped answering (held_lookup.h). Each case has a name of its
    // own: a lookup of one name would wait for the other case's.
    struct held_case {
        const char* what;
        const char* label;  // of its held name
        std::chrono::milliseconds connect_timeout;
        bool cancelled;
        std::chrono::milliseconds limit;  // from the start of the lookup, with a margin for a loaded machine
    };
    // In the first case the 15 s connect time-out lies far beyond the 1 s allowed, so only the
    // cancel can end the request in time. In the second nothing is cancelled, and the 1 s time-out
    // has to do it within 2 s.
    const held_case cases[] = {
        {"a cancel", "cancel", 15s, true, 1s},
        {"the connect time-out", "connect-timeout", 1s, false, 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zelvo::testing::hold_lookups();
        const int begun = zelvo::testing::held_lookups_begun();
        std::atomic<bool> cancel{false};
        http_limits limits;
        limits.connect_timeout = c.connect_timeout;
        const std::string url = zelvo::testing::held_url(c.label, "/list.pls");
        // The request runs on a thread of its own, so that this one can set the cancel and measure
        // the wait.
        auto fetching = std::async(std::launch::async, [&] { return http_get(url, {}, limits, &cancel); });
        ASSERT_TRUE(zelvo::testing::wait_until([&] { return zelvo::testing::held_lookups_begun() > begun; }));
        if (c.cancelled) {
            // Gives the request time to settle into waiting for the lookup before it is cancelled.
            std::this_thread::sleep_for(200ms);
            cancel = true;
        }
        const bool in_time = fetching.wait_for(c.limit) == std::future_status::ready;
        if (!in_time) zelvo::testing::release_held_lookups();  // so that the request can end
        EXPECT_TRUE(in_time) << "the request waited for the lookup";
        // get() blocks until the request has ended, which is why a late one had its lookup
        // released above: the test then fails and does not hang.
        const auto response = fetching.get();
        EXPECT_FALSE(response.ok);
        if (c.cancelled) {
            EXPECT_EQ(response.error, "cancelled");
        }
    }
    zelvo::testing::release_held_lookups();
}

TEST(HttpClient, AGetOfAPlayFailsAtOnceOnAHostWhoseLookupFailedInThePlay) {
    // Held names fail at once, as names that do not exist do.
    zelvo::testing::release_held_lookups();
    const std::string dead = zelvo::testing::held_name("failed-in-play");
    loopback_server server([&](const http_request&, http_connection& conn) {
        conn.write(loopback_server::reply(302, "", "text/plain", {{"Location", "http://" + dead + ":8000/moved.pls"}}));
    });
    zelvo::platform::failed_lookups failed;
    // Every request made through this helper shares one record of failed lookups, as the requests
    // of one play do.
    const auto get = [&](const std::string& url) { return http_get(url, {}, {}, nullptr, &failed); };
    const int first_calls = zelvo::testing::lookups_of(dead);
    const auto first = get("http://" + dead + ":8000/radio.pls");
    EXPECT_EQ(zelvo::testing::lookups_of(dead) - first_calls, 1);
    EXPECT_EQ(first.error, "Could not resolve host: " + dead);

    struct later_get {
        const char* what;
        std::string url;
        int calls;  // of the resolver
    };
    std::string upper = dead;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The record goes by host and port together. The host is compared without regard to case, and
    // the target of a redirect is looked up in it too, so these need no resolver call. Port 8001
    // is not covered by the failure on 8000 and costs one call.
    const later_get later[] = {
        {"the same host and port", "http://" + dead + ":8000/other.m3u", 0},
        {"the host in capitals", "http://" + upper + ":8000/radio.pls", 0},
        {"a redirect to the host", server.url("/radio.pls"), 0},
        {"another port", "http://" + dead + ":8001/radio.pls", 1},
    };
    for (const auto& c : later) {
        SCOPED_TRACE(c.what);
        const int calls = zelvo::testing::lookups_of(dead);
        const auto response = get(c.url);
        EXPECT_FALSE(response.ok);
        // Only the beginning is compared, since the host that follows may be spelled in capitals.
        EXPECT_TRUE(response.error.starts_with("Could not resolve host: ")) << response.error;
        EXPECT_EQ(zelvo::testing::lookups_of(dead) - calls, c.calls);
    }

    // The play's requests are over: a later one looks the name up afresh.
    failed.close();
    const int calls = zelvo::testing::lookups_of(dead);
    EXPECT_EQ(get("http://" + dead + ":8000/radio.pls").error, first.error);
    // The same record is still passed in, but once closed it no longer answers for the name, so
    // the resolver is asked once more.
    EXPECT_EQ(zelvo::testing::lookups_of(dead) - calls, 1);
}

// The two encodings differ in two places: a space becomes "+" in a form and "%20" in a path, and a
// path keeps its slashes. A literal "+" is escaped as "%2B" in both, so that it cannot be read
// back as a space. Other text is escaped byte by byte, so the two UTF-8 bytes of an accented
// letter give "%C3%A9".
TEST(UrlEncoding, FormAndPathEncodingTable) {
    struct row {
        std::string in, form, path;
    };
    const row rows[] = {
        {"rock fm", "rock+fm", "rock%20fm"},
        {"a-b.c_d~e", "a-b.c_d~e", "a-b.c_d~e"},
        {"a&b=c+d", "a%26b%3Dc%2Bd", "a%26b%3Dc%2Bd"},
        {"dir/name", "dir%2Fname", "dir/name"},
        {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
        {"100%", "100%25", "100%25"},
        {"?#", "%3F%23", "%3F%23"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(zelvo::platform::form_encode(r.in), r.form) << r.in;
        EXPECT_EQ(zelvo::platform::path_encode(r.in), r.path) << r.in;
    }
    // With false as second argument the slash is escaped as well, for text that must stay a single
    // path segment.
    EXPECT_EQ(zelvo::platform::path_encode("a/b", false), "a%2Fb");
    // The pairs keep the order in which they are given, and their values are form-encoded.
    EXPECT_EQ(zelvo::platform::query_string({{"name", "rock fm"}, {"limit", "50"}, {"hidebroken", "true"}}),
              "name=rock+fm&limit=50&hidebroken=true");
}
