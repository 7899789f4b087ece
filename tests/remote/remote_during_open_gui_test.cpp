// The remote control while the window opens a station whose host name is
// slow to answer (held_lookup.h): the window's play holds the GUI thread
// until the stream is open, and every request is answered all the same; a
// stop ends the open, and nothing the remote control queued before it plays.
#include "held_lookup.h"
#include "live_stream.h"
#include "polling.h"
#include "remote_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace zelvo::remote_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Longest wait for a reply that does not wait for the open: far below the
// open's own limit (10 s), which is what a request waiting for the window
// would take.
constexpr double prompt_seconds = 2.0;

struct timed_reply {
    http_reply reply;
    double seconds = 0;
    json body() const { return json::parse(reply.body, nullptr, false); }
};

// One request from the calling thread, which is not the GUI thread: nothing
// is pumped meanwhile.
timed_reply ask(int port, const std::string& method, const std::string& target) {
    const auto start = clock_type::now();
    raw_connection c(port);
    std::string raw;
    if (c.connected() &&
        c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"))
        raw = c.read_all();
    return {parse_reply(std::move(raw)), std::chrono::duration<double>(clock_type::now() - start).count()};
}

class RemoteDuringAnOpen : public ::testing::Test {
protected:
    // Two stations of the stream on names that answer after `delay`: the
    // window's play of either is held that long in its lookup.
    void start(std::chrono::milliseconds delay) {
        testing::set_answer_delay(delay);
        json settings = json::object();
        settings["streams"] = json::array(
            {json{{"name", "A slow name"}, {"url", testing::on_answered_name(stream_.url("/a"), label("a"))}},
             json{{"name", "B slow name"}, {"url", testing::on_answered_name(stream_.url("/b"), label("b"))}}});
        f_.emplace(settings, true, true);
    }

    void TearDown() override {
        f_.reset();
        testing::set_answer_delay(std::chrono::milliseconds(0));
    }

    // A name of this test's own, so that no test meets another's lookup.
    static std::string label(const std::string& station) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + station;
    }

    // Runs `user` (the remote control's client) on a thread of its own while
    // this thread serves the GUI thread's queue, the window's play included.
    template <class F>
    auto as_user(F user) {
        auto result = std::async(std::launch::async, std::move(user));
        EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 120s));
        return result.get();
    }

    // Asks the remote control to play row 0 and returns once the window's
    // play of it waits for its name.
    void play_row_zero() {
        EXPECT_EQ(ask(f_->port, "POST", "/play/0").reply.status_line, "HTTP/1.0 200 OK");
        EXPECT_TRUE(testing::wait_until([&] { return f_->app->streamer().current_url().has_value(); }));
    }

    live_stream stream_{"Artist - Song"};
    std::optional<remote_fixture> f_;
};

TEST_F(RemoteDuringAnOpen, StatusAndStopAnswerAtOnceAndTheStopEndsTheOpen) {
    start(4s);
    const auto [status, stop] = as_user([&] {
        play_row_zero();
        std::this_thread::sleep_for(500ms);
        auto status = ask(f_->port, "GET", "/status");
        auto stop = ask(f_->port, "POST", "/stop");
        return std::pair{status, stop};
    });
    EXPECT_LE(status.seconds, prompt_seconds) << "/status";
    EXPECT_EQ(status.body()["playing"], false);
    EXPECT_LE(stop.seconds, prompt_seconds) << "/stop";
    EXPECT_EQ(stop.body(), json({{"status", "stopped"}}));

    // The window shows nothing playing, and the station, whose name answers
    // meanwhile, does not start later.
    pump_until([] { return false; }, 6s);
    EXPECT_EQ(f_->window.playing_index(), -1);
    EXPECT_FALSE(f_->window.reconnecting());
    EXPECT_FALSE(f_->app->streamer().has_handle());
    EXPECT_FALSE(f_->app->streamer().current_url().has_value());
    const json after = json::parse(f_->get("/status").body, nullptr, false);
    EXPECT_EQ(after["playing"], false);
    EXPECT_EQ(after["url"], nullptr);
}

// Every other request, sent while the window's play waits for its name.
TEST_F(RemoteDuringAnOpen, EveryRequestAnswersAtOnce) {
    start(30s);
    const struct {
        const char* method;
        const char* target;
        const char* first_key;
    } requests[] = {
        {"GET", "/status", "playing"},       {"GET", "/stations", "stations"},  {"GET", "/volume", "volume"},
        {"GET", "/devices", "devices"},      {"GET", "/eq", "bass"},            {"POST", "/volume/down", "volume"},
        {"POST", "/volume/up", "volume"},    {"POST", "/eq/bass/4", "status"},  {"POST", "/eq/mids/-3", "status"},
        {"POST", "/eq/treble/2", "status"},  {"POST", "/device/0", "status"},   {"POST", "/next", "status"},
        {"POST", "/previous", "status"},     {"GET", "/", ""},
    };
    const auto replies = as_user([&] {
        play_row_zero();
        std::vector<timed_reply> out;
        for (const auto& r : requests) out.push_back(ask(f_->port, r.method, r.target));
        ask(f_->port, "POST", "/stop");
        return out;
    });
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(std::string(requests[i].method) + " " + requests[i].target);
        EXPECT_EQ(replies[i].reply.status_line, "HTTP/1.0 200 OK");
        EXPECT_LE(replies[i].seconds, prompt_seconds);
        if (*requests[i].first_key) {
            const json body = replies[i].body();
            ASSERT_TRUE(body.is_object() && !body.empty()) << replies[i].reply.body;
            EXPECT_EQ(body.begin().key(), requests[i].first_key);
        }
    }
    // The changes took effect on the engine and the store.
    EXPECT_EQ(f_->app->config().get("eq_bass"), 4);
    EXPECT_EQ(f_->app->config().get("eq_mids"), -3);
    EXPECT_EQ(f_->app->config().get("eq_treble"), 2);
    EXPECT_EQ(f_->app->config().get("volume"), 1.0);
}

// A play that the remote control queued for the window behind the busy
// GUI thread, then stopped before it began, never begins.
TEST_F(RemoteDuringAnOpen, AStopCancelsAQueuedPlay) {
    start(30s);
    const auto [play, stop] = as_user([&] {
        play_row_zero();
        auto play = ask(f_->port, "POST", "/play/1");
        auto stop = ask(f_->port, "POST", "/stop");
        return std::pair{play, stop};
    });
    EXPECT_LE(play.seconds, prompt_seconds) << "/play/1";
    EXPECT_EQ(play.body(), json({{"status", "playing"}, {"station", "B slow name"}}));
    EXPECT_LE(stop.seconds, prompt_seconds) << "/stop";
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(f_->window.calls, std::vector<std::string>{"play_station 0 " + f_->app->config().attr("streams")[0]["url"].get<std::string>()});
    EXPECT_EQ(f_->window.playing_index(), -1);
    EXPECT_FALSE(f_->app->streamer().current_url().has_value());
}

// A change of output device during the open answers at once; the station
// being opened is opened again on the new device, and plays there.
TEST_F(RemoteDuringAnOpen, ADeviceChangeAnswersAtOnceAndTheStationPlaysOnTheNewDevice) {
    start(5s);
    const auto change = as_user([&] {
        play_row_zero();
        return ask(f_->port, "POST", "/device/1");
    });
    EXPECT_LE(change.seconds, prompt_seconds) << "/device/1";
    EXPECT_EQ(change.body(), json({{"status", "ok"}, {"device", 1}}));
    EXPECT_EQ(f_->app->streamer().get_device(), 1);
    EXPECT_TRUE(pump_until([&] { return f_->app->streamer().playing(); }, 30s)) << f_->log();
    EXPECT_EQ(f_->app->streamer().current_url(), f_->app->config().attr("streams")[0]["url"].get<std::string>());
}

}  // namespace
}  // namespace zelvo::remote_test
