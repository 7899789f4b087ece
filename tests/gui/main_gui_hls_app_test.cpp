// The real executable on the test display, playing at start-up an HLS
// station (or a plain one that opens with ID3 tags) whose bytes would keep
// an open going far past its limit, or one that is only slow: the remote
// control still answers once the limit has passed, a remote stop ends the
// open at once, and the station sees a bounded number of requests.
#include "../core/temp_folder.h"
#include "autoplay_config.h"
#include "hls_server.h"
#include "id3_tags.h"
#include "loopback_server.h"
#include "polling.h"
#include "running_program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace zelvo {
namespace {

using clock_type = testing::program_clock;
using testing::ask_remote;
using testing::http_connection;
using testing::http_request;
using testing::loopback_server;
using testing::read_file;
using testing::remote_reply;
using testing::running_program;
using testing::seconds_between;
using testing::temp_working_folder;
using testing::wait_until;


// One hostile station. `fixed` paths answer their body; a `streamed` path
// answers 200 without a length: `head`, then `repeated` again and again
// (one a `pause`, when there is one) until `size` bytes have gone or the
// player hangs up. Any other path answers 404.
struct hls_shape {
    struct stream {
        std::string head;
        std::string repeated;
        std::size_t size;
        std::chrono::milliseconds pause{0};
    };
    std::string station;  // the path the stored configuration plays
    std::string hostile;  // the path whose body the open has to judge
    std::map<std::string, std::string> fixed;
    std::map<std::string, stream> streamed;
};

// A live media playlist, <folder>/live.m3u8, of three one-second
// `segments`: front.<extension>, the hostile one, which the caller serves,
// and two real ones.
hls_shape behind_a_front_segment(const std::string& folder, const testing::hls_segments& segments) {
    hls_shape shape;
    const std::string& extension = segments.extension;
    shape.station = folder + "/live.m3u8";
    shape.hostile = folder + "/front." + extension;
    std::string playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1,\nfront." + extension + "\n";
    for (const std::size_t n : {1, 2}) {
        const std::string name = "seg" + std::to_string(n) + "." + extension;
        playlist += "#EXTINF:1,\n" + name + "\n";
        shape.fixed[folder + "/" + name] = segments.bytes.at(n % segments.bytes.size());
    }
    shape.fixed[shape.station] = playlist;
    return shape;
}

// A live media playlist whose first segment is an ID3 tag followed by 16 MiB
// of a master playlist whose every variant answers 404; real AAC segments
// follow it.
hls_shape id3_in_front() {
    hls_shape shape = behind_a_front_segment("/id3", testing::make_hls_segments("ts-aac", 3));
    // An ID3v2.4 tag of 16 bytes of padding.
    const std::string tag = testing::id3_tag("", {.padding = 16});
    shape.streamed[shape.hostile] = {tag + "#EXTM3U\n#EXT-X-TARGETDURATION:1\n",
                                     "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", 16 << 20};
    return shape;
}

// A playlist that starts like a media playlist, "#EXTM3U" and a target
// duration, and then lists 20,000 variants (under 1 MiB), each of which
// answers 404, in lines that end in a bare carriage return.
hls_shape cr_master_after_an_lf_line() {
    hls_shape shape;
    shape.station = "/cr/live.m3u8";
    shape.hostile = "/cr/live.m3u8";
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\r";
    for (int n = 0; n < 20000; ++n) body += "#EXT-X-STREAM-INF:BANDWIDTH=1\rv" + std::to_string(n) + ".m3u8\r";
    shape.fixed["/cr/live.m3u8"] = std::move(body);
    return shape;
}

// An ID3v2 tag of 1 MiB: 28,340 TXXX frames, each of a key of its own.
// FFmpeg reads them in time that grows with the square of their number.
std::string tag_of_many_keys() { return testing::id3_tag(testing::txxx_frames(28340, "station-key-")); }

// A plain MP3 station whose stream opens with that tag.
hls_shape id3_plain_station() {
    hls_shape shape;
    shape.station = "/plain/station";
    shape.hostile = "/plain/station";
    std::string mp3;
    for (const auto& segment : testing::make_hls_segments("mp3", 4).bytes) mp3 += segment;
    const std::string tag = tag_of_many_keys();
    shape.streamed["/plain/station"] = {tag, mp3, tag.size() + 16 * mp3.size()};
    return shape;
}

// A live station of packed ADTS audio whose first segment opens with that tag.
hls_shape id3_first_segment() {
    const auto segments = testing::make_hls_segments("aac", 3);
    hls_shape shape = behind_a_front_segment("/id3seg", segments);
    shape.fixed[shape.hostile] = tag_of_many_keys() + segments.bytes.at(0);
    return shape;
}

// No hostile bytes, only slow ones: a live media playlist whose first
// segment trickles zeros that no demuxer takes, so the open goes on until
// its limit.
hls_shape trickling_segment() {
    hls_shape shape;
    shape.station = "/slow/live.m3u8";
    shape.hostile = "/slow/seg0.ts";
    shape.fixed["/slow/live.m3u8"] = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg0.ts\n";
    shape.streamed["/slow/seg0.ts"] = {"", std::string(64, '\0'), 1 << 20, std::chrono::milliseconds(200)};
    return shape;
}

class hostile_hls_station {
public:
    explicit hostile_hls_station(hls_shape shape)
        : shape_(std::move(shape)),
          server_([this](const http_request& request, http_connection& connection) { serve(request, connection); }) {}

    std::string url() const { return server_.url(shape_.station); }
    int requests() const { return server_.request_count(); }
    // Whether the player's own stream download (not the playlist resolver)
    // has asked for the hostile body.
    bool hostile_body_requested() const { return hostile_requested_.load(); }

private:
    void serve(const http_request& request, http_connection& connection) {
        if (request.target == shape_.hostile && request.header("User-Agent") == "Zelvotune") hostile_requested_ = true;
        if (const auto found = shape_.fixed.find(request.target); found != shape_.fixed.end()) {
            connection.write(loopback_server::reply(200, found->second, "application/vnd.apple.mpegurl"));
            return;
        }
        const auto streamed = shape_.streamed.find(request.target);
        if (streamed == shape_.streamed.end()) {
            connection.write(loopback_server::reply(404, "not found"));
            return;
        }
        const auto& [head, repeated, size, pause] = streamed->second;
        if (!connection.write("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + head)) return;
        std::string chunk = repeated;
        while (pause.count() == 0 && chunk.size() < 64 * 1024) chunk += repeated;
        for (std::size_t sent = head.size(); sent < size && !connection.stopping(); sent += chunk.size()) {
            if (!connection.write(std::string_view(chunk).substr(0, size - sent))) return;
            std::this_thread::sleep_for(pause);
        }
    }

    const hls_shape shape_;  // read by the server's threads
    std::atomic<bool> hostile_requested_{false};
    loopback_server server_;
};

// A shape by name; made when its test runs (segments come from ffmpeg).
struct named_shape {
    const char* name;
    hls_shape (*make)();
};
void PrintTo(const named_shape& shape, std::ostream* out) { *out << shape.name; }

class HostileHlsStation : public ::testing::TestWithParam<named_shape> {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
        station_.emplace(GetParam().make());
        testing::store_autoplay(station_->url(), false, remote_port_);
        program_.emplace();
        ASSERT_TRUE(program_->started());
        // The remote control listens before the start-up's play begins.
        ASSERT_TRUE(wait_until([&] { return station_->requests() >= 1; }, std::chrono::minutes(2)))
            << read_file("data/Zelvo.log");
        play_started_ = clock_type::now();
    }

    void TearDown() override {
        if (program_) {
            EXPECT_FALSE(program_->killed_for_memory())
                << "the program's resident memory passed " << running_program::memory_limit_kb / 1024 << " MiB";
        }
    }

    // The requests the station has seen once a further second has passed.
    int settled_requests() {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return station_->requests();
    }

    temp_working_folder folder_;
    const int remote_port_ = testing::free_port();
    std::optional<hostile_hls_station> station_;
    std::optional<running_program> program_;  // ends before the station
    clock_type::time_point play_started_;
};

// The window is busy with the open until its limit (10 s) at most; the
// remote control does not wait for the window.
TEST_P(HostileHlsStation, TheRemoteControlAnswersWhileTheWindowOpens) {
    const auto asked = clock_type::now();
    const remote_reply status = ask_remote(remote_port_, "GET", "/status");
    const double waited = seconds_between(asked, status.at);
    EXPECT_EQ(status.status, 200) << "no status after " << waited << " s";
    EXPECT_LE(waited, 1.0);
    EXPECT_TRUE(program_->running());
    EXPECT_LT(settled_requests(), 50);
}

TEST_P(HostileHlsStation, ARemoteStopEndsTheOpenAtOnce) {
    // Stop while the open is busy with the hostile body: two seconds after
    // the player's download asked for it (or, when it never does, about
    // five seconds into the play).
    wait_until([&] { return station_->hostile_body_requested(); }, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    testing::expect_remote_stop_at_once(remote_port_);
    EXPECT_TRUE(program_->running());
    EXPECT_LT(settled_requests(), 50);
}

INSTANTIATE_TEST_SUITE_P(MainGuiApp, HostileHlsStation,
                         ::testing::Values(named_shape{"Id3InFront", id3_in_front},
                                           named_shape{"Id3PlainStation", id3_plain_station},
                                           named_shape{"Id3InFirstSegment", id3_first_segment},
                                           named_shape{"CrMasterAfterAnLfLine", cr_master_after_an_lf_line},
                                           named_shape{"TricklingSegment", trickling_segment}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo
