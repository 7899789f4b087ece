// HLS stations served on loopback: finished and live playlists, master
// playlists, every segment kind, AES-128, missing segments, playlists that
// stop moving, reloads that must reach the demuxer unchanged, frees in the
// middle of a request, and playlists or segments naming files and other
// resources.
#include "audio/audio.h"
#include "fixtures.h"
#include "hls_server.h"
#include "hostile_stations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using namespace std::chrono_literals;
using testing::hls_server;
using testing::make_hls_segments;

class hls : public playing_streams {};

hls_server::options finished() {
    hls_server::options o;
    o.live = false;
    return o;
}

TEST_F(hls, finished_playlists_of_every_segment_kind_play_to_the_end_and_record) {
    temp_dir dir;
    for (const std::string kind : {"ts-aac", "ts-mp3", "aac", "mp3", "fmp4"}) {
        SCOPED_TRACE(kind);
        const auto segments = make_hls_segments(kind, 3);
        const std::string extension = segments.extension;
        hls_server server(segments, finished());
        const handle ch = play(server.url("/hls/media.m3u8"));
        ASSERT_NE(ch, no_handle);
        const std::string wav = dir.file(kind + ".wav");
        const handle encoder = start_wav_encoder(ch, wav);
        ASSERT_NE(encoder, no_handle);
        EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 30s));
        // Three segments of one second each, every one fetched once.
        EXPECT_NEAR(seconds_played(ch), 3.0, 0.35);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(server.requests_of("/hls/seg" + std::to_string(n) + "." + extension), 1);
        ASSERT_TRUE(stop_encoder(encoder));
        const auto recorded = read_wav(wav);
        ASSERT_TRUE(recorded.ok);
        EXPECT_EQ(recorded.rate, 44100);
        EXPECT_NEAR(static_cast<double>(recorded.samples.size()) / recorded.channels / recorded.rate,
                    seconds_played(ch), 0.2);
        EXPECT_TRUE(free_stream(ch));
    }
}

TEST_F(hls, master_playlist_plays_its_audio_variant_live_past_a_missing_segment) {
    hls_server server(make_hls_segments("ts-aac", 6), hls_server::options{});
    // A video variant, a smaller audio one named relatively, and the largest
    // audio one named by its absolute URL: the last one is played.
    server.add_file("/master.m3u8",
                    "#EXTM3U\n"
                    "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.4d401f,mp4a.40.2\"\n" +
                        server.url("/video/media.m3u8") +
                        "\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=32000,CODECS=\"mp4a.40.5\"\n"
                        "low/media.m3u8\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\n" +
                        server.url("/hls/media.m3u8") + "\n");
    const handle ch = play(server.url("/master.m3u8"));
    ASSERT_NE(ch, no_handle);
    EXPECT_EQ(server.requests_of("/video/media.m3u8"), 0);
    EXPECT_EQ(server.requests_of("/low/media.m3u8"), 0);

    // A segment a little ahead answers 404: it is skipped.
    const long long missing = server.newest_segment() + 2;
    server.drop_segment(missing);
    // Three windows of three one-second segments go by, and it plays on
    // without running dry: the segments come in time.
    const long long past = server.newest_segment() + 3 * 3;
    auto stalled = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (channel_activity(ch) == channel_state::stalled) stalled += now - last;
            last = now;
            return server.highest_segment() >= past;
        },
        30s));
    EXPECT_LT(stalled, 500ms);
    EXPECT_NE(channel_activity(ch), channel_state::stopped);
    EXPECT_GE(server.requests_of("/hls/media.m3u8"), 9);
    EXPECT_EQ(server.requests_of("/hls/seg" + std::to_string(missing) + ".ts"), 1);
    EXPECT_GT(seconds_played(ch), 7.0);
    const auto before = channel_position(ch);
    EXPECT_TRUE(wait_until([&] { return channel_position(ch) > before; }));
    EXPECT_TRUE(free_stream(ch));
}

TEST_F(hls, live_playlist_that_stops_moving_ends_the_channel) {
    hls_server server(make_hls_segments("aac", 4), hls_server::options{});
    const handle ch = play(server.url("/hls/media.m3u8"));
    ASSERT_NE(ch, no_handle);
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::playing; }));
    server.freeze();
    // Like a dropped stream: the channel ends (the window's reconnection
    // then plays the station again).
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 30s));
    EXPECT_TRUE(free_stream(ch));
}

TEST_F(hls, free_returns_at_once_during_a_reload_or_a_segment_download) {
    for (const std::string held : {"/hls/media.m3u8", "segments"}) {
        SCOPED_TRACE(held);
        hls_server server(make_hls_segments("ts-aac", 4), hls_server::options{});
        const handle ch = play(server.url("/hls/media.m3u8"));
        ASSERT_NE(ch, no_handle);
        const int reloads = server.requests_of("/hls/media.m3u8");
        const int segments = server.segment_requests();
        server.hold(held);
        // The player is now waiting inside the request the server holds.
        ASSERT_TRUE(wait_until([&] {
            return held == "segments" ? server.segment_requests() > segments
                                      : server.requests_of("/hls/media.m3u8") > reloads;
        }));
        std::this_thread::sleep_for(100ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(free_stream(ch));
        // Generous for a loaded machine; it takes milliseconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

// `playlist` with every segment named seg<N>ID3segment.<ext>: "ID3" and
// seven ASCII letters, which read as an ID3 tag header.
std::string with_names_like_tag_headers(const std::string& playlist) {
    std::istringstream lines(playlist);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("seg", 0) == 0) line.insert(line.find('.'), "ID3segment");
        out += line + "\n";
    }
    return out;
}

// A reloaded playlist reaches the demuxer as the station sent it, byte for
// byte: it is no audio, so no reading of tags may change it. Here every
// segment's name holds what would read as a tag header, and each one is
// asked for by its own name, reload after reload.
TEST_F(hls, reloaded_playlists_reach_the_demuxer_as_the_station_sent_them) {
    for (const std::string kind : {"aac", "ts-aac"}) {
        SCOPED_TRACE(kind);
        hls_server server(make_hls_segments(kind, 4), hls_server::options{});
        server.add_generated("/hls/named.m3u8",
                             [&server](int) { return with_names_like_tag_headers(server.media_playlist()); });
        const handle ch = play(server.url("/hls/named.m3u8"));
        ASSERT_NE(ch, no_handle);
        const long long past = server.newest_segment() + 6;
        EXPECT_TRUE(wait_until(
            [&] { return server.highest_segment() >= past || channel_activity(ch) == channel_state::stopped; }, 30s));
        EXPECT_NE(channel_activity(ch), channel_state::stopped);
        EXPECT_GE(server.requests_of("/hls/named.m3u8"), 4);
        const std::string extension = kind == "aac" ? "aac" : "ts";
        const std::string prefix = "/hls/seg";
        int segments = 0;
        for (const std::string& path : server.paths_requested()) {
            if (path.rfind(prefix, 0) != 0) continue;
            ++segments;
            const long long sequence = std::atoll(path.c_str() + prefix.size());
            EXPECT_EQ(path, prefix + std::to_string(sequence) + "ID3segment." + extension);
        }
        EXPECT_GE(segments, 6);
        EXPECT_TRUE(free_stream(ch));
    }
}

TEST_F(hls, encrypted_segments_are_decrypted_with_a_key_fetched_like_any_request) {
    const auto presentation = testing::make_encrypted_hls(2);
    hls_server server(make_hls_segments("ts-aac", 1), finished());
    server.add_file("/aes/index.m3u8", presentation.playlist);
    server.add_file("/aes/key.bin", presentation.key, "application/octet-stream");
    for (std::size_t n = 0; n < presentation.segments.size(); ++n)
        server.add_file("/aes/seg" + std::to_string(n) + ".ts", presentation.segments[n], "video/mp2t");
    const handle ch = play(server.url("/aes/index.m3u8"));
    ASSERT_NE(ch, no_handle);
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 30s));
    EXPECT_NEAR(seconds_played(ch), 2.0, 0.35);
    EXPECT_EQ(server.requests_of("/aes/key.bin"), 1);
    EXPECT_TRUE(free_stream(ch));
}

TEST_F(hls, playlists_reach_nothing_but_http) {
    // A real segment on disk, named by a file: URL (and a system file):
    // neither is read; only the http segment after them plays (named
    // without an extension, as many servers name theirs).
    temp_dir dir;
    const auto segments = make_hls_segments("ts-aac", 1);
    const std::string on_disk = dir.file("seg.ts");
    std::ofstream(on_disk, std::ios::binary) << segments.bytes[0];
    hls_server server(segments, finished());
    server.add_file("/mixed.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                                   "#EXTINF:1,\nfile:///etc/passwd\n"
                                   "#EXTINF:1,\nfile://" + on_disk + "\n"
                                   "#EXTINF:1,\ncrypto:" + on_disk + "\n"
                                   "#EXTINF:1,\nhls/seg0\n"
                                   "#EXT-X-ENDLIST\n");
    const handle ch = play(server.url("/mixed.m3u8"));
    ASSERT_NE(ch, no_handle);
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 30s));
    EXPECT_NEAR(seconds_played(ch), 1.0, 0.35);
    EXPECT_TRUE(free_stream(ch));

    // With nothing but files, there is nothing to play.
    server.add_file("/files.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + on_disk +
                                       "\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(open_url(server.url("/files.m3u8"), open_decode_only), no_handle);
    EXPECT_EQ(last_error(), error_code::bad_format);

    // Segments whose bodies name other resources for the demuxer to open by
    // itself: segments beside them, or an SDP file that asks for RTP on a
    // UDP port. Nothing is fetched but by our downloader, no port is opened
    // at any moment, and there is nothing to play.
    testing::hostile_stations stations;
    for (const std::string path : {"/concat/media.m3u8", "/sdp/media.m3u8"}) {
        SCOPED_TRACE(path);
        const auto known = testing::reachable_ports(::getpid());
        testing::reach_watch watch(::getpid(), known, "");
        EXPECT_EQ(open_url(stations.url(path), open_decode_only), no_handle);
        EXPECT_EQ(last_error(), error_code::bad_format);
        EXPECT_EQ(watch.new_ports(), std::set<std::string>{});
        EXPECT_EQ(testing::reachable_ports(::getpid()), known);
    }
    for (const auto& named : testing::hostile_stations::named_files())
        EXPECT_EQ(stations.requests_of(named), 0) << named;
    EXPECT_EQ(stations.foreign_requests({our_user_agent}), std::vector<std::string>{});
}

TEST_F(hls, opening_is_bounded_when_a_playlist_or_segment_never_comes) {
    set_network_timeout(2s);
    for (const std::string held : {"/hls/media.m3u8", "segments"}) {
        SCOPED_TRACE(held);
        hls_server server(make_hls_segments("ts-aac", 2), hls_server::options{});
        server.hold(held);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(open_url(server.url("/hls/media.m3u8"), open_decode_only), no_handle);
        EXPECT_EQ(last_error(), error_code::timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    }
}

}  // namespace
}  // namespace zelvo::audio
