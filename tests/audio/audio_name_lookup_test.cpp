// Streams whose host name never resolves, as on a network whose name server
// has stopped answering (held_lookup.h holds every lookup of such names):
// wherever an open meets the name, a stop ends the open at once and the
// open's limit holds, whatever the lookup does. A live HLS station on a
// name server that answers late: its host is looked up once, not for each
// of its requests. And an HLS open that is part of a play: a dead name is
// looked up once by all the open's requests, and afresh by the stream's
// requests once it plays.
#include "audio/audio.h"
#include "fixtures.h"
#include "held_lookup.h"
#include "hls_server.h"
#include "loopback_server.h"
#include "platform/failed_lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace zelvo::audio {
namespace {

using namespace std::chrono_literals;
using testing::held_url;
using testing::loopback_server;

// A station on loopback that sends its listeners on to held names, each
// place a name of its own, so that no place's open meets the lookup of
// another's.
void serve_station(const testing::http_request& request, testing::http_connection& conn) {
    if (request.target == "/moved") {
        conn.write(loopback_server::reply(302, "", "text/plain", {{"Location", held_url("redirected", "/stream")}}));
    } else if (request.target == "/live.m3u8") {
        conn.write(loopback_server::reply(
            200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + held_url("segments", "/seg0.ts") + "\n",
            "application/vnd.apple.mpegurl"));
    } else {
        conn.write(loopback_server::reply(404, "not found"));
    }
}

// Where an open meets the held name.
struct held_place {
    const char* what;
    std::string url;
};

struct open_result {
    handle stream = no_handle;
    error_code error = error_code::ok;
};

class held_lookups : public audio_test::no_sound_streams {
protected:
    void TearDown() override {
        testing::release_held_lookups();
        no_sound_streams::TearDown();
    }

    std::vector<held_place> places() const {
        return {{"the station's own host", held_url("station", "/stream")},
                {"a redirect's target", station_.url("/moved")},
                {"an HLS segment's host", station_.url("/live.m3u8")}};
    }

    // Opens `url` on a thread of its own.
    static std::future<open_result> open_async(const std::string& url, open_cancel* cancel = nullptr) {
        return std::async(std::launch::async, [url, cancel] {
            open_result out;
            out.stream = open_url(url, open_decode_only, cancel);
            out.error = last_error();
            if (out.stream != no_handle) free_stream(out.stream);
            return out;
        });
    }

    // The open's result if it came within `limit`. Otherwise the held
    // lookups are let go, so that the open can end and the test report it.
    static std::optional<open_result> result_within(std::future<open_result>& opening,
                                                    std::chrono::milliseconds limit) {
        if (opening.wait_for(limit) == std::future_status::ready) return opening.get();
        testing::release_held_lookups();
        opening.wait();
        return std::nullopt;
    }

    loopback_server station_{serve_station};
};

TEST_F(held_lookups, a_stop_during_the_lookup_ends_the_open_at_once) {
    for (const auto& place : places()) {
        SCOPED_TRACE(place.what);
        testing::hold_lookups();  // again, after a failure let them go
        const int begun = testing::held_lookups_begun();
        open_cancel stop;
        auto opening = open_async(place.url, &stop);
        ASSERT_TRUE(testing::wait_until([&] { return testing::held_lookups_begun() > begun; }));
        std::this_thread::sleep_for(200ms);
        stop.cancel();
        const auto result = result_within(opening, 1s);
        EXPECT_TRUE(result) << "the stop waited for the lookup";
        if (!result) continue;
        EXPECT_EQ(result->stream, no_handle);
        EXPECT_EQ(result->error, error_code::cancelled);
    }
}

TEST_F(held_lookups, the_open_fails_by_its_limit) {
    set_network_timeout(2s);
    for (const auto& place : places()) {
        SCOPED_TRACE(place.what);
        testing::hold_lookups();  // again, after a failure let them go
        auto opening = open_async(place.url);
        // The limit, and a margin for a loaded machine.
        const auto result = result_within(opening, 3s);
        EXPECT_TRUE(result) << "the open waited for the lookup";
        if (!result) continue;
        EXPECT_EQ(result->stream, no_handle);
        EXPECT_EQ(result->error, error_code::timed_out);
    }
}

class slow_lookups : public audio_test::playing_streams {
protected:
    void TearDown() override {
        testing::set_answer_delay(0ms);
        playing_streams::TearDown();
    }
};

TEST_F(slow_lookups, a_live_hls_station_whose_name_answers_in_a_second_plays_without_gaps_on_one_lookup) {
    // A reload and a segment every second, each of which would wait as long
    // as the lookup if its host were looked up afresh.
    testing::set_answer_delay(1s);
    testing::hls_server server(testing::make_hls_segments("ts-aac", 6), testing::hls_server::options{});
    const std::string url = testing::on_answered_name(server.url("/hls/media.m3u8"), "live-hls");
    const int calls = testing::lookups_of(testing::answered_name("live-hls"));
    const auto asked = std::chrono::steady_clock::now();
    const handle ch = play(url);
    ASSERT_NE(ch, no_handle);
    EXPECT_TRUE(testing::wait_until([&] { return channel_activity(ch) == channel_state::playing; }, 8s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);

    // Three windows of three one-second segments go by without a gap.
    const long long past = server.newest_segment() + 3 * 3;
    auto stalled = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (channel_activity(ch) != channel_state::playing) stalled += now - last;
            last = now;
            return server.highest_segment() >= past;
        },
        30s));
    EXPECT_LT(stalled, 500ms);
    // One, or none when an earlier run in this process left its answer kept.
    EXPECT_LE(testing::lookups_of(testing::answered_name("live-hls")) - calls, 1);
    EXPECT_TRUE(free_stream(ch));
}

class failing_lookups : public audio_test::playing_streams {
protected:
    // Held names fail at once, as names that do not exist do.
    void SetUp() override {
        playing_streams::SetUp();
        testing::release_held_lookups();
    }
    void TearDown() override {
        testing::hold_lookups();
        playing_streams::TearDown();
    }
};

TEST_F(failing_lookups, an_open_looks_a_dead_name_up_once_and_the_playing_stream_afresh) {
    // A live station whose first two segments are on a dead name: FFmpeg
    // skips each segment it cannot get, so the open asks for both before
    // the third, on loopback, brings audio. Once the stream plays, the
    // playlist names another segment on the dead name.
    testing::hls_server server(testing::make_hls_segments("ts-aac", 4), testing::hls_server::options{});
    const std::string dead = testing::held_name("hls-segments");
    auto entry = [](const std::string& url) { return "#EXTINF:1,\n" + url + "\n"; };
    std::atomic<bool> opened{false};
    server.add_generated("/play.m3u8", [&](int) {
        std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n" +
                           entry(testing::held_url("hls-segments", "/s0.ts")) +
                           entry(testing::held_url("hls-segments", "/s1.ts")) + entry(server.url("/hls/seg0.ts"));
        if (opened) {
            body += entry(testing::held_url("hls-segments", "/s3.ts"));
            for (int n = 1; n < 4; ++n) body += entry(server.url("/hls/seg" + std::to_string(n) + ".ts"));
        }
        return body;
    });
    const int calls = testing::lookups_of(dead);
    const auto failed = std::make_shared<platform::failed_lookups>();
    const handle ch = open_url(server.url("/play.m3u8"), 0, nullptr, failed);
    ASSERT_NE(ch, no_handle) << "error " << static_cast<int>(last_error());
    opened = true;
    EXPECT_EQ(testing::lookups_of(dead) - calls, 1);
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(testing::wait_until([&] { return testing::lookups_of(dead) - calls == 2; }, 10s))
        << "the playing stream's request of the dead name was not looked up";
    EXPECT_TRUE(free_stream(ch));
}

}  // namespace
}  // namespace zelvo::audio
