// The remote-control server as a peer sees it: the real server on a loopback
// port, the real application (settings store and playback engine on the "No
// sound" device), raw HTTP requests.
#include "live_stream.h"
#include "polling.h"
#include "remote/html_frontend.h"
#include "remote_fixture.h"
#include "sound_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace zelvo::remote_test {
namespace {

const std::vector<std::string> json_headers = {"Server", "Date", "Content-Type", "Access-Control-Allow-Origin"};

json three_stations() {
    return json::parse(R"([{"name": "b", "url": "http://127.0.0.1:9/b"},
                           {"name": "B", "url": "http://127.0.0.1:9/B"},
                           {"name": "a", "url": "http://127.0.0.1:9/a"}])");
}

void expect_json_reply(const http_reply& r, const std::string& status_line, const std::string& body,
                       const std::string& what) {
    EXPECT_EQ(r.status_line, status_line) << what;
    EXPECT_EQ(r.header_names(), json_headers) << what;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(r.body, body) << what;
}

TEST(RemoteServer, GetRoutesAnswerWithExactJsonAndFraming) {
    json settings = json::object();
    settings["streams"] = three_stations();
    remote_fixture f(settings);

    const std::string not_found = R"({"error": "Not found"})";
    const std::string status = R"({"playing": false, "station": null, "url": null, "meta": null, "volume": 1.0})";
    const std::string stations =
        R"({"stations": [{"index": 0, "name": "B", "url": "http://127.0.0.1:9/B"}, )"
        R"({"index": 1, "name": "a", "url": "http://127.0.0.1:9/a"}, )"
        R"({"index": 2, "name": "b", "url": "http://127.0.0.1:9/b"}]})";
    const struct {
        std::string target;
        std::string status_line;
        std::string body;
    } cases[] = {
        {"/status", "HTTP/1.0 200 OK", status},
        {"//status", "HTTP/1.0 200 OK", status},
        {"///status", "HTTP/1.0 200 OK", status},
        {"/stations", "HTTP/1.0 200 OK", stations},
        {"/volume", "HTTP/1.0 200 OK", R"({"volume": 1.0})"},
        {"/eq", "HTTP/1.0 200 OK", R"({"bass": 0, "mids": 0, "treble": 0})"},
        {"/status?x=1", "HTTP/1.0 404 Not Found", not_found},
        {"/status/", "HTTP/1.0 404 Not Found", not_found},
        {"/STATUS", "HTTP/1.0 404 Not Found", not_found},
        {"/index.htm", "HTTP/1.0 404 Not Found", not_found},
        {"/%73tatus", "HTTP/1.0 404 Not Found", not_found},
        {"/stop", "HTTP/1.0 404 Not Found", not_found},
        {"*", "HTTP/1.0 404 Not Found", not_found},
    };
    for (const auto& c : cases) expect_json_reply(f.get(c.target), c.status_line, c.body, "GET " + c.target);
}

TEST(RemoteServer, PageIsServedAtRootAndIndex) {
    remote_fixture f;
    for (const std::string target : {"/", "/index.html", "//index.html"}) {
        const auto r = f.get(target);
        EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << target;
        EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type"})) << target;
        EXPECT_EQ(r.header("Content-Type"), "text/html") << target;
        EXPECT_EQ(r.body, std::string(remote::HTML_FRONTEND)) << target;
    }
    EXPECT_NE(std::string(remote::HTML_FRONTEND).find("<title>Zelvotune</title>"), std::string::npos);
}

TEST(RemoteServer, HttpVersionOfReplyIsAlwaysOneZeroAndConnectionCloses) {
    remote_fixture f;
    // A persistent connection is asked for; the server still answers once and closes.
    const auto r = exchange(f.port, "GET /eq HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
                                    "GET /eq HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, R"({"bass": 0, "mids": 0, "treble": 0})");
    EXPECT_EQ(count(r.raw, "HTTP/1.0"), 1u);
    const auto old = exchange(f.port, "GET /eq HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.status_line, "HTTP/1.0 200 OK");
}

TEST(RemoteServer, StationOrderFollowsTheCustomOrderSetting) {
    json settings = json::object();
    settings["streams"] = three_stations();
    settings["custom_station_order"] = true;
    remote_fixture f(settings);
    const auto r = f.get("/stations");
    EXPECT_EQ(r.body, R"({"stations": [{"index": 0, "name": "b", "url": "http://127.0.0.1:9/b"}, )"
                      R"({"index": 1, "name": "B", "url": "http://127.0.0.1:9/B"}, )"
                      R"({"index": 2, "name": "a", "url": "http://127.0.0.1:9/a"}]})");
    // /play/0 is the first row in that order.
    const auto p = f.post("/play/0");
    EXPECT_EQ(p.body, R"({"status": "playing", "station": "b"})");
}

TEST(RemoteServer, EmptyStationListAndStoredValuesAsWritten) {
    json settings = json::object();
    settings["volume"] = 0.7;
    settings["eq_bass"] = 4;
    settings["eq_treble"] = -15;
    remote_fixture f(settings);
    EXPECT_EQ(f.get("/stations").body, R"({"stations": []})");
    EXPECT_EQ(f.get("/eq").body, R"({"bass": 4, "mids": 0, "treble": -15})");
    EXPECT_EQ(f.get("/volume").body, R"({"volume": 0.7})");
    EXPECT_EQ(f.get("/status").body,
              R"({"playing": false, "station": null, "url": null, "meta": null, "volume": 0.7})");
}

TEST(RemoteServer, NamesAreEscapedToAsciiAndBrokenUtf8IsReplaced) {
    remote_fixture f;
    // Bytes that are no UTF-8 can reach the list in memory (the file is written
    // with replacements); the reply must not fail on them.
    f.app->config().set("streams", json::array({json{{"name", "Caf\xC3\xA9 \"Q\" \\ \x01\x7F\t\n \xF0\x9F\x8E\xB5"},
                                                      {"url", "http://h/\xFF"}}}));
    EXPECT_EQ(f.get("/stations").body,
              R"({"stations": [{"index": 0, "name": "Caf\u00e9 \"Q\" \\ \u0001\u007f\t\n \ud83c\udfb5", )"
              R"("url": "http://h/\ufffd"}]})");
}

TEST(RemoteServer, StatusNamesTheFirstStoredStationWithThePlayedUrl) {
    json settings = json::object();
    // Station order puts "A" first; stored order has "Z" first with the same URL.
    settings["streams"] = json::parse(R"([{"name": "Z", "url": "http://127.0.0.1:1/same"},
                                          {"name": "A", "url": "http://127.0.0.1:1/same"}])");
    settings["volume"] = 0.5;
    remote_fixture f(settings, false);
    // Nothing listens on port 1, so the play fails after the engine noted the URL;
    // that error ends the request without a reply.
    const auto p = f.post("/play/0");
    EXPECT_EQ(p.raw, "");
    EXPECT_EQ(f.get("/status").body,
              R"({"playing": false, "station": "Z", "url": "http://127.0.0.1:1/same", "meta": null, "volume": 0.5})");
    // A stop forgets the URL again.
    EXPECT_EQ(f.post("/stop").body, R"({"status": "stopped"})");
    EXPECT_EQ(f.get("/status").body,
              R"({"playing": false, "station": null, "url": null, "meta": null, "volume": 0.5})");
}

TEST(RemoteServer, PlayWithoutWindowPlaysThroughTheEngine) {
    live_stream stream("Artist - Song");
    json settings = json::object();
    settings["streams"] = json::array({json{{"name", "Live"}, {"url", stream.url("/live")}}});
    settings["volume"] = 0.7;
    remote_fixture f(settings, false);
    EXPECT_EQ(f.post("/play/0").body, R"({"status": "playing", "station": "Live"})");
    // The engine now has the stream; it plays once enough has arrived.
    json status;
    ASSERT_TRUE(pump_until([&] {
        status = json::parse(f.get("/status").body);
        return status["playing"] == true && status["meta"] == "Artist - Song";
    })) << status.dump();
    EXPECT_EQ(f.get("/status").body, R"({"playing": true, "station": "Live", "url": ")" + stream.url("/live") +
                                          R"(", "meta": "Artist - Song", "volume": 0.7})");
    // The live volume is the channel's single-precision value, written in full.
    EXPECT_EQ(f.get("/volume").body, R"({"volume": 0.699999988079071})");
    EXPECT_EQ(f.post("/volume/up").body, R"({"volume": 0.75})");
    EXPECT_EQ(f.get("/volume").body, R"({"volume": 0.75})");
    EXPECT_EQ(f.post("/eq/treble/4").body, R"({"status": "ok", "treble": 4})");
    EXPECT_EQ(f.post("/stop").body, R"({"status": "stopped"})");
    EXPECT_EQ(f.get("/status").body,
              R"({"playing": false, "station": null, "url": null, "meta": null, "volume": 0.75})");
    EXPECT_EQ(f.get("/volume").body, R"({"volume": 0.75})");
}

TEST(RemoteServer, PostRoutesAndTheirErrors) {
    json settings = json::object();
    settings["streams"] = three_stations();
    remote_fixture f(settings);
    const std::string not_found = R"({"error": "Not found"})";
    const std::string bad_index = R"({"error": "Invalid index"})";
    const std::string bad_value = R"({"error": "Invalid value"})";
    const struct {
        std::string target;
        std::string status_line;
        std::string body;
    } cases[] = {
        {"/stop", "HTTP/1.0 200 OK", R"({"status": "stopped"})"},
        {"/next", "HTTP/1.0 200 OK", R"({"status": "ok"})"},
        {"/previous", "HTTP/1.0 200 OK", R"({"status": "ok"})"},
        {"/stop/", "HTTP/1.0 404 Not Found", not_found},
        {"/STOP", "HTTP/1.0 404 Not Found", not_found},
        {"/stop?x=1", "HTTP/1.0 404 Not Found", not_found},
        {"/volume/up/", "HTTP/1.0 404 Not Found", not_found},
        {"/eq/bass", "HTTP/1.0 404 Not Found", not_found},
        {"/status", "HTTP/1.0 404 Not Found", not_found},
        {"/play/", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/3/", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/-1", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/3", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/3?x=1", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/1_0", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/%31", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/99999999999999999999999999999999999999", "HTTP/1.0 400 Bad Request", bad_index},
        {"/play/2", "HTTP/1.0 200 OK", R"({"status": "playing", "station": "b"})"},
        {"/play/1/2", "HTTP/1.0 200 OK", R"({"status": "playing", "station": "b"})"},
        {"/play/+2", "HTTP/1.0 200 OK", R"({"status": "playing", "station": "b"})"},
        {"/play/02", "HTTP/1.0 200 OK", R"({"status": "playing", "station": "b"})"},
        {"/play/-0", "HTTP/1.0 200 OK", R"({"status": "playing", "station": "B"})"},
        {"/eq/mids/3.5", "HTTP/1.0 400 Bad Request", bad_value},
        {"/eq/mids/x", "HTTP/1.0 400 Bad Request", bad_value},
        {"/eq/mids/", "HTTP/1.0 400 Bad Request", bad_value},
        {"/eq/mids/+", "HTTP/1.0 400 Bad Request", bad_value},
        {"/device/abc", "HTTP/1.0 400 Bad Request", R"({"error": "Invalid device index"})"},
        {"/device/", "HTTP/1.0 400 Bad Request", R"({"error": "Invalid device index"})"},
    };
    for (const auto& c : cases) expect_json_reply(f.post(c.target), c.status_line, c.body, "POST " + c.target);
}

TEST(RemoteServer, PlayWithWindowIsQueuedWithTheRowAndUrl) {
    json settings = json::object();
    settings["streams"] = three_stations();
    remote_fixture f(settings);
    EXPECT_EQ(f.post("/play/0").body, R"({"status": "playing", "station": "B"})");
    pump_until([&] { return !f.window.calls.empty(); });
    EXPECT_EQ(f.window.calls, (std::vector<std::string>{"play_station 0 http://127.0.0.1:9/B"}));
    EXPECT_EQ(f.window.playing_index_, 0);
}

TEST(RemoteServer, NextPreviousAndStopReachTheWindow) {
    remote_fixture f;
    f.window.playing_index_ = 2;
    f.window.reconnecting_ = true;
    EXPECT_EQ(f.post("/next").body, R"({"status": "ok"})");
    EXPECT_EQ(f.post("/previous").body, R"({"status": "ok"})");
    pump_until([&] { return f.window.calls.size() >= 2; });
    EXPECT_EQ(f.window.calls, (std::vector<std::string>{"next", "previous"}));
    EXPECT_EQ(f.post("/stop").body, R"({"status": "stopped"})");
    EXPECT_EQ(f.window.playing_index_, -1);
    EXPECT_FALSE(f.window.reconnecting_);
}

TEST(RemoteServer, StopEndsAPlayThatIsStillOpeningItsStream) {
    // A server that takes the request and never answers.
    testing::loopback_server silent([](const testing::http_request&, testing::http_connection& c) {
        while (!c.stopping()) std::this_thread::sleep_for(10ms);
    });
    remote_fixture f;
    f.window.playing_index_ = 1;
    auto stop = std::async(std::launch::async, [&] {
        testing::wait_until([&] { return silent.request_count() > 0; });
        raw_connection c(f.port);
        c.send("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return c.read_all();
    });
    // The window's play runs on this (the GUI) thread; the stop does not
    // wait for it, it ends it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(f.app->streamer().play(silent.url("/")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(pump_until([&] { return stop.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(parse_reply(stop.get()).body, R"({"status": "stopped"})");
    EXPECT_FALSE(f.app->streamer().has_handle());
    EXPECT_EQ(f.app->streamer().current_url(), std::nullopt);
    EXPECT_EQ(f.window.playing_index_, -1);
}

TEST(RemoteServer, CommandsWithoutWindowStillReply) {
    remote_fixture f(json::object(), false);
    EXPECT_EQ(f.post("/next").body, R"({"status": "ok"})");
    EXPECT_EQ(f.post("/previous").body, R"({"status": "ok"})");
    EXPECT_EQ(f.post("/stop").body, R"({"status": "stopped"})");
    EXPECT_EQ(f.window.calls, std::vector<std::string>{});
}

TEST(RemoteServer, EqualiserGainsAreClampedAndStored) {
    remote_fixture f;
    const struct {
        std::string target;
        std::string body;
        std::string key;
        long long stored;
    } cases[] = {
        {"/eq/bass/99", R"({"status": "ok", "bass": 15})", "eq_bass", 15},
        {"/eq/treble/-40", R"({"status": "ok", "treble": -15})", "eq_treble", -15},
        {"/eq/mids/+007", R"({"status": "ok", "mids": 7})", "eq_mids", 7},
        {"/eq/mids/-0", R"({"status": "ok", "mids": 0})", "eq_mids", 0},
        {"/eq/bass/1234567890123456789012345678901234567890", R"({"status": "ok", "bass": 15})", "eq_bass", 15},
        {"/eq/treble/-1234567890123456789012345678901234567890", R"({"status": "ok", "treble": -15})", "eq_treble",
         -15},
        {"/eq/x/y/bass/3", R"({"error": "Not found"})", "eq_bass", 15},
        {"/eq/bass/x/-3", R"({"status": "ok", "bass": -3})", "eq_bass", -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.post(c.target).body, c.body) << c.target;
        EXPECT_EQ(f.app->config().get(c.key), c.stored) << c.target;
    }
    EXPECT_EQ(f.get("/eq").body, R"({"bass": -3, "mids": 0, "treble": -15})");
    // The file holds what the setters stored.
    const auto saved = json::parse(read_file("data/Zelvo.json"));
    EXPECT_EQ(saved["eq_bass"], -3);
}

TEST(RemoteServer, VolumeStepsAreWrittenInFullAndSaved) {
    remote_fixture f;
    // From 1.0: up changes nothing and saves nothing.
    const auto saves = [&] { return count(f.log(), "Configuration saved"); };
    const auto before = saves();
    EXPECT_EQ(f.post("/volume/up").body, R"({"volume": 1.0})");
    EXPECT_EQ(saves(), before);
    EXPECT_EQ(f.post("/volume/down").body, R"({"volume": 0.95})");
    EXPECT_EQ(f.post("/volume/down").body, R"({"volume": 0.8999999999999999})");
    EXPECT_EQ(saves(), before + 2);
    EXPECT_EQ(json::parse(read_file("data/Zelvo.json"))["volume"].get<double>(), 0.8999999999999999);
    EXPECT_EQ(f.get("/status").body,
              R"({"playing": false, "station": null, "url": null, "meta": null, "volume": 0.8999999999999999})");
    // No stream is loaded, so /volume reports the stored value too.
    EXPECT_EQ(f.get("/volume").body, R"({"volume": 0.8999999999999999})");
}

TEST(RemoteServer, VolumeWalksTheWholeRangeExactly) {
    json settings = json::object();
    settings["volume"] = 0.05;
    remote_fixture f(settings);
    EXPECT_EQ(f.post("/volume/down").body, R"({"volume": 0.0})");
    EXPECT_EQ(f.post("/volume/down").body, R"({"volume": 0.0})");
    std::string last;
    for (int i = 0; i < 20; ++i) last = f.post("/volume/up").body;
    EXPECT_EQ(last, R"({"volume": 1.0})");
    for (int i = 0; i < 20; ++i) last = f.post("/volume/down").body;
    EXPECT_EQ(last, R"({"volume": 0.0})");
}

TEST(RemoteServer, DeviceChoice) {
    remote_fixture f;
    const auto devices = json::parse(f.get("/devices").body);
    EXPECT_EQ(devices.begin().key(), "devices");
    EXPECT_EQ(devices["current"], 0);
    std::vector<std::string> names;
    for (const auto& d : devices["devices"]) {
        EXPECT_EQ(d["index"].get<int>(), static_cast<int>(names.size()) + 1) << "numbered from 1 in order";
        names.push_back(d["name"].get<std::string>());
    }
    // The test sound server always has its two null sinks.
    if (testing::sound_server_available())
        EXPECT_THAT(names, ::testing::IsSupersetOf({"Zelvo_Null_A", "Zelvo_Null_B"}));
    // The current device: no switch, the number as read.
    EXPECT_EQ(f.post("/device/000").body, R"({"status": "ok", "device": 0})");
    // A device the engine cannot open: 500 with the engine's error text.
    const auto refused = f.post("/device/4242");
    EXPECT_EQ(refused.status_line, "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(refused.header_names(), json_headers);
    const auto error = json::parse(refused.body);
    ASSERT_TRUE(error.contains("error"));
    EXPECT_FALSE(error["error"].get<std::string>().empty());
    const auto huge = f.post("/device/99999999999999999999999");
    EXPECT_EQ(huge.status_line, "HTTP/1.0 500 Internal Server Error");
}

// The machine's host name as the system tools give it: short and, where the
// resolver knows one, fully qualified.
std::string machine_name(bool fully_qualified) {
    std::string name = testing::run_command({"hostname", fully_qualified ? "-f" : "-s"});
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    return name;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A command is carried out only when its Host names this machine (so a page
// reached through DNS rebinding, whose Host is its own name, cannot drive the
// player) and its Origin, when sent, is the page's own.
TEST(RemoteServer, CommandsNeedThisMachinesHostAndTheirOwnOrigin) {
    remote_fixture f;
    const std::string port = std::to_string(f.port);
    const std::string name = machine_name(false);
    const std::string full = machine_name(true);
    ASSERT_FALSE(name.empty());
    const std::optional<std::string> none;
    const struct {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        bool allowed;
    } cases[] = {
        // What a page reached through DNS rebinding sends.
        {"evil.example:" + port, "http://evil.example:" + port, false},
        {"evil.example:" + port, none, false},
        {"evil.example", none, false},
        // IP literals, with and without the port.
        {"127.0.0.1:" + port, none, true},
        {"127.0.0.1", none, true},
        {"192.168.1.20:" + port, "http://192.168.1.20:" + port, true},
        {"[::1]:" + port, "http://[::1]:" + port, true},
        {"[::1]", none, true},
        {"[fe80::a:b]:" + port, none, true},
        {"[::ffff:10.0.0.1]", none, true},
        // Names of this machine, in any letter case.
        {"localhost", none, true},
        {"localhost:" + port, "http://localhost:" + port, true},
        {"LocalHost:" + port, none, true},
        {"localhost.:" + port, none, true},
        {name + ":" + port, "http://" + name + ":" + port, true},
        {upper(name), none, true},
        {full + ":" + port, none, true},
        {name + ".local:" + port, "http://" + name + ".local:" + port, true},
        {upper(name) + ".LOCAL", none, true},
        // Names that only look like them.
        {"localhost.evil.example:" + port, none, false},
        {"127.0.0.1.evil.example", none, false},
        {name + ".evil.example", none, false},
        {"evil" + name, none, false},
        {"evil.local", none, false},
        {"local", none, false},
        {"127.1", none, false},
        {"256.0.0.1", none, false},
        {"0x7f.0.0.1", none, false},
        {"::1", none, false},
        {"[::1", none, false},
        {"[::1]x", none, false},
        {"[evil.example]", none, false},
        {"localhost:http", none, false},
        {"localhost:" + port + ":" + port, none, false},
        {"127.0.0.1:-1", none, false},
        // A missing or empty Host: this client is on the loopback interface.
        {none, none, true},
        {"", none, true},
        // The Origin rule: the page's own origin or none.
        {"127.0.0.1:" + port, "http://evil.example", false},
        {"127.0.0.1:" + port, "http://evil.example:" + port, false},
        {"127.0.0.1:" + port, "https://127.0.0.1:" + port, false},
        {"127.0.0.1:" + port, "null", false},
        {"localhost:" + port, "http://127.0.0.1:" + port, false},
        {none, "http://127.0.0.1:" + port, false},
    };
    long long gain = -15;
    for (const auto& c : cases) {
        const std::string what = "Host " + c.host.value_or("(none)") + ", Origin " + c.origin.value_or("(none)");
        const long long stored = f.app->config().get_int("eq_bass", 0);
        gain = gain == 15 ? -15 : gain + 1;
        std::string head = "POST /eq/bass/" + std::to_string(gain) + " HTTP/1.0\r\n";
        if (c.host) head += "Host: " + *c.host + "\r\n";
        if (c.origin) head += "Origin: " + *c.origin + "\r\n";
        const auto r = exchange(f.port, head + "\r\n");
        if (c.allowed) {
            expect_json_reply(r, "HTTP/1.0 200 OK", R"({"status": "ok", "bass": )" + std::to_string(gain) + "}",
                              what);
            EXPECT_EQ(f.app->config().get_int("eq_bass", 0), gain) << what;
        } else {
            expect_json_reply(r, "HTTP/1.0 403 Forbidden", R"({"error": "Forbidden"})", what);
            EXPECT_EQ(f.app->config().get_int("eq_bass", 0), stored) << what;
        }
    }
    // Reading is not a command: GET routes answer whatever Host and Origin say.
    const auto read = exchange(f.port, "GET /eq HTTP/1.1\r\nHost: evil.example:" + port +
                                           "\r\nOrigin: http://evil.example:" + port + "\r\n\r\n");
    EXPECT_EQ(read.status_line, "HTTP/1.0 200 OK");
}

TEST(RemoteServer, OtherMethodsAndBrokenRequestsGetTheServersOwnErrors) {
    remote_fixture f;
    for (const std::string method : {"HEAD", "OPTIONS", "PUT", "DELETE", "get", "BREW"}) {
        const auto r = request(f.port, method, "/status");
        EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented") << method;
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value()) << method;
        EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8") << method;
        if (method == "HEAD") EXPECT_EQ(r.body, "");
        else EXPECT_NE(r.body.find("Unsupported method (&#x27;" + method + "&#x27;)"), std::string::npos) << r.body;
    }
    // A method that is no token makes the request unreadable.
    EXPECT_EQ(exchange(f.port, "<b> / HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 400 Bad Request");

    const auto garbage = exchange(f.port, "this is no request\r\n\r\n");
    EXPECT_EQ(garbage.status_line, "HTTP/1.0 400 Bad Request");
    const auto huge_header =
        exchange(f.port, "GET /status HTTP/1.1\r\nX-Filler: " + std::string(40000, 'a') + "\r\n\r\n");
    EXPECT_EQ(huge_header.status_line, "HTTP/1.0 431 Request Header Fields Too Large");
    const auto huge_line = exchange(f.port, "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(huge_line.status_line, "HTTP/1.0 431 Request Header Fields Too Large");
    // A body is read and dropped; a body past the limit is refused.
    const auto with_body =
        exchange(f.port, "POST /volume/down HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
    EXPECT_EQ(with_body.body, R"({"volume": 0.95})");
    const auto chunked = exchange(f.port, "POST /stop HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.body, R"({"status": "stopped"})");
    const auto too_big = exchange(f.port, "POST /volume/down HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" +
                                              std::string(100000, 'x'));
    EXPECT_EQ(too_big.status_line, "HTTP/1.0 413 Payload Too Large");
    EXPECT_EQ(f.app->config().get("volume", 1.0), 0.95);
    // The server goes on serving.
    EXPECT_EQ(f.get("/volume").body, R"({"volume": 0.95})");
}

// What the process writes to its standard error while it lives.
class captured_stderr {
public:
    captured_stderr() : saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~captured_stderr() { restore(); }
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::cerr.flush();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path path_ = std::filesystem::absolute("stderr.txt");
    int saved_;
};

TEST(RemoteServer, FailedRequestIsReportedOnOneLineWithoutTerminalControls) {
    // A stored station list that is no list makes the play fail inside the
    // handler; the request's own bytes must not reach the console raw.
    json settings = json::object();
    settings["streams"] = "not a list";
    remote_fixture f(settings);
    captured_stderr err;
    const std::string csi = "\xC2\x9B";  // U+009B, a terminal's control sequence introducer
    const auto r = f.post("/play/" + csi + "2J" + csi + "31m/0");
    const std::string printed = err.text();
    EXPECT_EQ(r.raw, "");  // the request is dropped
    EXPECT_NE(printed.find("Error while serving the remote request \"POST /play/\\u009b2J\\u009b31m/0 HTTP/1.1\""),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find(csi), std::string::npos);
    EXPECT_EQ(f.get("/volume").status_line, "HTTP/1.0 200 OK");
}

TEST(RemoteServer, SilentClientIsDroppedAfterTheReadTimeout) {
    remote_fixture f;
    f.server->stop();
    f.server->set_io_timeout(300ms);
    f.server->start();
    raw_connection silent(f.port);
    ASSERT_TRUE(silent.connected());
    // The next client is answered; the silent one is dropped at its deadline.
    EXPECT_EQ(f.get("/eq").status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(silent.read_all(), "");
    // A client that sends half a request and then nothing fares the same.
    raw_connection half(f.port);
    half.send("GET /status HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(f.get("/eq").status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(half.read_all(), "");
    // The deadline is for the whole request: a client that keeps sending a
    // byte now and then is dropped all the same.
    raw_connection trickle(f.port);
    bool sending = trickle.send("GET /status HTTP/1.1\r\nX-Slow: ");
    for (int i = 0; sending && i < 200; ++i) {
        std::this_thread::sleep_for(50ms);
        sending = trickle.send("a");
    }
    EXPECT_FALSE(sending) << "still connected after 10 s";
    EXPECT_EQ(trickle.read_all(), "");
}

// Connections that send nothing, or a request a byte at a time, cost the
// others nothing: each complete request is answered at once, and requests are
// carried out one at a time in the order they were completed.
TEST(RemoteServer, SilentAndSlowClientsDoNotHoldUpTheOthers) {
    remote_fixture f;
    f.server->stop();
    f.server->set_io_timeout(300s);  // none of them is dropped during this test
    f.server->start();

    std::vector<std::unique_ptr<raw_connection>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<raw_connection>(f.port));
        ASSERT_TRUE(silent.back()->connected());
    }
    // Slow clients send their command a byte at a time, all but its last byte
    // until the normal client has been answered.
    const std::string slow_request = "POST /eq/bass/1 HTTP/1.0\r\nHost: localhost\r\n\r\n";
    std::promise<void> go;
    const std::shared_future<void> normal_done = go.get_future().share();
    std::vector<std::future<std::string>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::async(std::launch::async, [&, normal_done] {
            raw_connection c(f.port);
            for (std::size_t b = 0; b + 1 < slow_request.size(); ++b) {
                if (!c.send(slow_request.substr(b, 1))) return std::string();
                std::this_thread::sleep_for(20ms);
            }
            normal_done.wait();
            if (!c.send(slow_request.substr(slow_request.size() - 1))) return std::string();
            return c.read_all();
        }));
    }

    EXPECT_EQ(f.get("/status").status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(f.post("/eq/bass/2").body, R"({"status": "ok", "bass": 2})");
    EXPECT_EQ(f.app->config().get_int("eq_bass", 0), 2);
    go.set_value();

    // The slow commands are answered once complete, and carried out after the
    // normal client's, which was complete first.
    for (auto& s : slow) {
        ASSERT_TRUE(pump_until([&] { return s.wait_for(0s) == std::future_status::ready; }));
        expect_json_reply(parse_reply(s.get()), "HTTP/1.0 200 OK", R"({"status": "ok", "bass": 1})", "slow client");
    }
    EXPECT_EQ(f.app->config().get_int("eq_bass", 0), 1);
    // The silent ones are still waiting, neither answered nor dropped.
    for (const auto& s : silent) EXPECT_TRUE(s->quiet());
}

// A flood of connections that send nothing holds at most a bounded number of
// them open on the server; when the bound is reached the one that has waited
// longest for its request is dropped, so a normal client still gets through.
TEST(RemoteServer, ConnectionFloodIsBoundedAndCannotLockOthersOut) {
    remote_fixture f;
    f.server->stop();
    f.server->set_io_timeout(300s);
    f.server->start();
    const auto descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = descriptors();
    const std::size_t limit = RemoteServer::max_connections;
    std::vector<std::unique_ptr<raw_connection>> flood;
    for (std::size_t i = 0; i < 3 * limit; ++i) {
        flood.push_back(std::make_unique<raw_connection>(f.port));
        ASSERT_TRUE(flood.back()->connected());
    }
    // Answered although the flood came first.
    EXPECT_EQ(f.get("/eq").status_line, "HTTP/1.0 200 OK");
    // Every connection of the flood has been accepted: all but the newest
    // `limit - 1` have been dropped (closed without a word) to make room.
    std::size_t dropped = 0;
    EXPECT_TRUE(pump_until([&] {
        dropped = 0;
        for (const auto& c : flood) dropped += c->quiet() ? 0 : 1;
        return dropped >= 2 * limit + 1;
    })) << dropped << " dropped";
    for (std::size_t i = 0; i < dropped; ++i) EXPECT_EQ(flood[i]->read_all(), "") << i;
    // Descriptors: the flood's own, and at most `limit` on the server's side.
    EXPECT_LE(descriptors(), before + flood.size() + limit);
}

TEST(RemoteServer, StopReturnsWhileASilentClientIsConnected) {
    remote_fixture f;  // default time-out: far longer than this test waits
    raw_connection silent(f.port);
    ASSERT_TRUE(silent.connected());
    raw_connection queued(f.port);
    ASSERT_TRUE(queued.connected());
    f.server->stop();
    EXPECT_FALSE(f.server->running());
    EXPECT_EQ(silent.read_all(), "");
    // The listening socket is closed: nothing answers on the port any more.
    raw_connection after(f.port);
    EXPECT_FALSE(after.connected());
}

TEST(RemoteServer, StopDropsWhatTheRequestsQueuedForTheWindow) {
    remote_fixture f;
    // Answered at once, before the GUI thread has run anything.
    auto reply = std::async(std::launch::async, [port = f.port] {
        raw_connection c(port);
        c.send("POST /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return c.read_all();
    });
    EXPECT_EQ(parse_reply(reply.get()).body, R"({"status": "ok"})");
    ASSERT_TRUE(wxTheApp->HasPendingEvents());
    f.server->stop();
    // The queued call is skipped when it finally runs.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(f.window.calls, std::vector<std::string>{});
    EXPECT_EQ(count(f.log(), "INFO:remote:Remote server stopped"), 1u);
    // A new start serves again.
    f.server->start();
    EXPECT_EQ(f.get("/eq").status_line, "HTTP/1.0 200 OK");
    f.post("/next");
    EXPECT_TRUE(pump_until([&] { return !f.window.calls.empty(); }));
    EXPECT_EQ(f.window.calls, std::vector<std::string>{"next"});
}

TEST(RemoteServer, StartAndStopLogOnceAndSurviveABusyPort) {
    remote_fixture f;
    f.server->start();  // already running: nothing happens
    f.server->stop();
    f.server->stop();
    const std::string port = std::to_string(f.port);
    EXPECT_EQ(count(f.log(), "INFO:remote:Remote server started on port " + port + "\n"), 1u);
    EXPECT_EQ(count(f.log(), "INFO:remote:Remote server stopped\n"), 1u);

    // Another socket holds the port: one ERROR line, still stopped.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(f.port));
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    f.server->start();
    EXPECT_FALSE(f.server->running());
    EXPECT_EQ(count(f.log(), "ERROR:remote:Failed to start remote server: Address already in use\n"), 1u);
    f.server->stop();  // nothing to stop: no line
    EXPECT_EQ(count(f.log(), "INFO:remote:Remote server stopped\n"), 1u);
    ::close(other);

    // A later start succeeds; so does one on another port.
    f.server->start();
    EXPECT_TRUE(f.server->running());
    EXPECT_EQ(f.get("/eq").status_line, "HTTP/1.0 200 OK");
    f.server->stop();
    const int next_port = free_port();
    f.server->set_port(next_port);
    EXPECT_EQ(f.server->port(), next_port);
    f.server->start();
    EXPECT_EQ(request(next_port, "GET", "/eq").status_line, "HTTP/1.0 200 OK");
    f.server->stop();

    f.server->set_port(70000);
    f.server->start();
    EXPECT_FALSE(f.server->running());
    EXPECT_EQ(count(f.log(), "ERROR:remote:Failed to start remote server: "), 2u);
}

// The application starts the server on the stored port. A stored value that
// is no port number fails the start with the usual ERROR line; one beyond the
// integer range must not wrap round (4294975376 would become 8080) nor fall
// back to the default.
TEST(RemoteServer, StoredPortThatIsNoPortFailsTheStart) {
    const int free = free_port();
    const struct {
        json stored;
        bool starts;
    } cases[] = {
        {free, true},
        {4294967296LL + 8080, false},
        {-4294967296LL + 8080, false},
        {json::parse("18446744073709551615"), false},
        {65536, false},
        {-1, false},
        {"8080", false},
    };
    for (const auto& c : cases) {
        temp_folder folder;
        json settings = json::object();
        settings["remote_enabled"] = true;
        settings["remote_port"] = c.stored;
        store_settings(settings);
        application_parts parts;
        parts.make_remote_server = [](application& app, int port) { return std::make_unique<RemoteServer>(app, port); };
        {
            application app(std::move(parts));
            EXPECT_EQ(app.remote_server()->running(), c.starts) << c.stored;
            if (c.starts) EXPECT_EQ(request(free, "GET", "/eq").status_line, "HTTP/1.0 200 OK");
            app.remote_server()->stop();
        }
        logging::close_file();
        const std::string log = read_file("data/Zelvo.log");
        EXPECT_EQ(count(log, "ERROR:remote:Failed to start remote server: port must be 0-65535\n"), c.starts ? 0u : 1u)
            << c.stored << "\n" << log;
    }
}

}  // namespace
}  // namespace zelvo::remote_test
