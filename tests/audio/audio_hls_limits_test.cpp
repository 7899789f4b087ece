// HLS stations that send what no real station does: masters in place of
// media playlists, playlists over the size cap, durations of nothing or of
// ages, and byte ranges that a server ignores. Each has to stay bounded in
// requests and end with a clear error or a channel that stops.
#include "audio/audio.h"
#include "audio/hls_playlist.h"
#include "fixtures.h"
#include "hls_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <thread>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using namespace std::chrono_literals;
using testing::hls_server;
using testing::make_hls_segments;

class hls_limits : public playing_streams {
protected:
    // Waits until `ch` has played something and then ended by itself. The
    // limit is generous: under ThreadSanitizer on a busy machine, FFmpeg's
    // parse of a hostile station's loads alone has taken 30 s.
    static void expect_played_then_stopped(handle ch) {
        EXPECT_TRUE(wait_until([&] { return channel_position(ch) > 0; }));
        EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 120s));
    }
};

std::string master_naming(const std::string& variant) {
    return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\n" + variant + "\n";
}

// `playlist` with every line that begins with `tag` replaced by `line`.
std::string with_lines(const std::string& playlist, std::string_view tag, const std::string& line) {
    std::string out;
    std::size_t at = 0;
    while (at < playlist.size()) {
        std::size_t end = playlist.find('\n', at);
        if (end == std::string::npos) end = playlist.size();
        const std::string_view current(playlist.data() + at, end - at);
        out += current.starts_with(tag) ? line : std::string(current);
        out += '\n';
        at = end + 1;
    }
    return out;
}

TEST_F(hls_limits, a_chosen_variant_that_is_a_master_is_refused_without_fetching_on) {
    set_network_timeout(2s);
    hls_server server(make_hls_segments("ts-aac", 2), hls_server::options{});
    // A master whose variant is a master again, whose own variant is a live
    // playlist of endless #EXTINF lines.
    server.add_file("/nested.m3u8", master_naming("/inner.m3u8"));
    server.add_file("/inner.m3u8", master_naming("/endless.m3u8"));
    server.add_endless("/endless.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n", "#EXTINF:1,\nhls/seg0.ts\n");
    // A master naming itself, and a chain of masters.
    server.add_file("/self.m3u8", master_naming("/self.m3u8"));
    for (int n = 1; n <= 50; ++n)
        server.add_file("/chain" + std::to_string(n) + ".m3u8", master_naming("/chain" + std::to_string(n + 1) + ".m3u8"));
    // A variant that lists a rendition of its own.
    server.add_file("/with-rendition.m3u8", master_naming("/rendition-variant.m3u8"));
    server.add_file("/rendition-variant.m3u8",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"other\",URI=\"/rendition.m3u8\"\n"
                    "#EXTINF:1,\nhls/seg0.ts\n#EXT-X-ENDLIST\n");
    server.add_file("/rendition.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhls/seg1.ts\n#EXT-X-ENDLIST\n");

    for (const std::string top : {"/nested.m3u8", "/self.m3u8", "/chain1.m3u8", "/with-rendition.m3u8"}) {
        SCOPED_TRACE(top);
        const int before = server.requests_of(top);
        EXPECT_EQ(open_url(server.url(top), open_decode_only), no_handle);
        EXPECT_EQ(last_error(), error_code::bad_format);
        // The top playlist and its chosen variant, nothing more.
        EXPECT_EQ(server.requests_of(top), before + (top == "/self.m3u8" ? 2 : 1));
    }
    EXPECT_EQ(server.requests_of("/inner.m3u8"), 1);
    EXPECT_EQ(server.requests_of("/endless.m3u8"), 0);
    EXPECT_EQ(server.requests_of("/chain2.m3u8"), 1);
    EXPECT_EQ(server.requests_of("/chain3.m3u8"), 0);
    EXPECT_EQ(server.requests_of("/rendition-variant.m3u8"), 1);
    EXPECT_EQ(server.requests_of("/rendition.m3u8"), 0);
    EXPECT_EQ(server.segment_requests(), 0);
}

TEST_F(hls_limits, a_reload_that_is_a_master_or_over_the_size_cap_ends_the_channel) {
    // Live playlists that turn, from their third request (the second reload)
    // on, into a master naming itself or a playlist over 1 MiB.
    hls_server server(make_hls_segments("ts-aac", 4), hls_server::options{});
    server.add_generated("/hls/turns-master.m3u8", [&](int request) {
        return request < 2 ? server.media_playlist() : master_naming("turns-master.m3u8");
    });
    server.add_generated("/hls/turns-big.m3u8", [&](int request) {
        std::string body = server.media_playlist();
        if (request >= 2)
            while (body.size() <= (1u << 20)) body += "# this comment line pads the playlist past its size cap\n";
        return body;
    });
    for (const std::string path : {"/hls/turns-master.m3u8", "/hls/turns-big.m3u8"}) {
        SCOPED_TRACE(path);
        const handle ch = play(server.url(path));
        ASSERT_NE(ch, no_handle);
        expect_played_then_stopped(ch);
        // The refused load is the last request: nothing asks for it again.
        EXPECT_EQ(server.requests_of(path), 3);
        EXPECT_TRUE(free_stream(ch));
    }
}

TEST_F(hls_limits, playlist_requests_keep_a_floor_whatever_the_durations_say) {
    // Every request brings a new segment that claims to last a millisecond:
    // after the first one, of real audio, segments that hold none. Without a
    // target duration, or with one of 0, the floor is that of a target
    // duration of 1 s: one request in 0.5 s. The open has one whole network
    // time-out, also on a loaded machine.
    set_network_timeout(4s);
    hls_server server(make_hls_segments("ts-aac", 1), hls_server::options{});
    // MPEG-TS null packets: valid, and empty.
    std::string nothing;
    for (int n = 0; n < 8; ++n) nothing += "\x47\x1f\xff\x10" + std::string(184, '\xff');
    server.add_file("/hls/no-audio.ts", nothing, "video/mp2t");
    for (const std::string target : {"", "#EXT-X-TARGETDURATION:0\n"}) {
        SCOPED_TRACE(target);
        const std::string path = "/hls/tiny" + std::to_string(target.size()) + ".m3u8";
        server.add_generated(path, [target](int request) {
            std::string body = "#EXTM3U\n" + target + "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:0.001,\nseg0.ts\n";
            for (int n = 0; n < request; ++n) body += "#EXTINF:0.001,\nno-audio.ts\n";
            return body;
        });
        const auto start = std::chrono::steady_clock::now();
        const handle ch = play(server.url(path));
        ASSERT_NE(ch, no_handle);
        // No new audio comes: the channel ends (after three network time-outs).
        expect_played_then_stopped(ch);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int requests = server.requests_of(path);
        EXPECT_GE(requests, 2);
        // Two a second at most; generous for a loaded machine.
        EXPECT_LE(requests, 4 + static_cast<int>(3 * seconds)) << "in " << seconds << " s";
        EXPECT_TRUE(free_stream(ch));
    }
}

TEST_F(hls_limits, a_channel_without_new_audio_ends_whatever_the_durations_claim) {
    // A playlist whose durations say the next segment is ages away, and
    // whose window no longer moves: after the window has played, the
    // demuxer waits for ages, and no new audio comes for three network
    // time-outs (the open has one whole time-out, also on a loaded machine).
    set_network_timeout(3s);
    hls_server server(make_hls_segments("ts-aac", 4), hls_server::options{});
    server.freeze();
    const std::string ages = "99999999999";
    server.add_generated("/hls/target.m3u8", [&](int) {
        return with_lines(server.media_playlist(), "#EXT-X-TARGETDURATION:", "#EXT-X-TARGETDURATION:" + ages);
    });
    server.add_generated("/hls/extinf.m3u8", [&](int) {
        return with_lines(server.media_playlist(), "#EXTINF:", "#EXTINF:" + ages + ",");
    });
    for (const std::string path : {"/hls/target.m3u8", "/hls/extinf.m3u8"}) {
        SCOPED_TRACE(path);
        const handle ch = play(server.url(path));
        ASSERT_NE(ch, no_handle);
        // Like a dropped stream: the channel reads stopped, so the window's
        // reconnection plays the station again.
        expect_played_then_stopped(ch);
        EXPECT_TRUE(free_stream(ch));
    }
}

TEST_F(hls_limits, a_byte_range_skip_past_the_segment_cap_fails_that_segment) {
    // The server answers 200 with an endless body instead of the range: the
    // skip to a range that starts 1 TB in fails that segment at once, and
    // the next segment plays.
    hls_server server(make_hls_segments("ts-aac", 1), hls_server::options{.live = false});
    server.add_endless("/whole-file.ts", "", std::string(188, '\x47'));
    server.add_file("/ranges.m3u8", "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n"
                                    "#EXTINF:1,\n#EXT-X-BYTERANGE:18800@1000000000000\nwhole-file.ts\n"
                                    "#EXTINF:1,\nhls/seg0.ts\n#EXT-X-ENDLIST\n");
    const handle ch = play(server.url("/ranges.m3u8"));
    ASSERT_NE(ch, no_handle);
    expect_played_then_stopped(ch);
    EXPECT_EQ(server.requests_of("/whole-file.ts"), 1);
    EXPECT_EQ(server.requests_of("/hls/seg0.ts"), 1);
    EXPECT_TRUE(free_stream(ch));
}

TEST_F(hls_limits, init_sections_of_every_load_count_toward_one_bound_and_a_station_past_it_ends_as_a_drop) {
    // FFmpeg keeps the init section of every load until the stream closes.
    // A live fMP4 station whose every load, each one within the checks on a
    // single playlist, names thousands of init sections that no segment
    // uses, plays until they reach the bound, and then ends like a dropped
    // stream; a normal one plays on across its reloads.
    hls_server server(make_hls_segments("fmp4", 4), hls_server::options{});
    std::string unused;
    for (int n = 0; n < 12000; ++n) unused += "#EXT-X-MAP:URI=\"unused/init-" + std::to_string(n) + ".mp4\"\n";
    server.add_generated("/hls/maps.m3u8", [&](int) {
        std::string body = server.media_playlist();
        return body.insert(body.find("#EXT-X-MAP:"), unused);
    });
    const handle hostile = play(server.url("/hls/maps.m3u8"));
    ASSERT_NE(hostile, no_handle);
    const handle normal = play(server.url("/hls/media.m3u8"));
    ASSERT_NE(normal, no_handle);
    expect_played_then_stopped(hostile);
    // The refused load was the last request: nothing asks for it again.
    const int loads = server.requests_of("/hls/maps.m3u8");
    EXPECT_GE(loads, 3);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server.requests_of("/hls/maps.m3u8"), loads);
    EXPECT_NE(channel_activity(normal), channel_state::stopped);
    EXPECT_GE(server.requests_of("/hls/media.m3u8"), loads);
    EXPECT_GE(server.requests_of("/hls/init.mp4"), 2);
    EXPECT_TRUE(free_stream(hostile));
    EXPECT_TRUE(free_stream(normal));
}

TEST(hls_init_sections, a_normal_live_station_reloaded_every_second_for_eight_hours_stays_far_under_the_bound) {
    // One #EXT-X-MAP a load, under a long signed URL, as CDNs hand them out.
    const std::string url = "https://cdn.example/live/" + std::string(200, 't') + "/audio/playlist.m3u8?token=" +
                            std::string(100, 'k');
    std::string body = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1000\n"
                       "#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (int n = 0; n < 6; ++n) body += "#EXTINF:1.000,\nsegment_" + std::to_string(1000 + n) + ".m4s\n";
    ASSERT_TRUE(detail::is_playable_media_playlist(body, url));
    const std::size_t per_load = detail::init_sections_footprint(body, url);
    EXPECT_GT(per_load, url.size());
    EXPECT_LE(per_load * 8 * 3600, detail::max_kept_init_sections / 2);
}

TEST_F(hls_limits, segments_that_bring_no_audio_are_fetched_at_a_small_fixed_rate) {
    // A finished playlist of a real segment and then thousands of one-byte
    // ones: as fast as the server answers, the demuxer would ask hundreds of
    // times a second. The same again where every one of them takes two
    // redirect hops, each of which is a request.
    set_network_timeout(4s);
    hls_server server(make_hls_segments("ts-aac", 1), hls_server::options{.live = false});
    server.add_file("/tiny.ts", "x", "video/mp2t");
    server.add_redirect("/hop1.ts", "/hop2.ts");
    server.add_redirect("/hop2.ts", "/tiny.ts");
    for (const std::string name : {"tiny.ts", "hop1.ts"}) {
        SCOPED_TRACE(name);
        std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhls/seg0.ts\n";
        for (int n = 0; n < 20000; ++n) body += "#EXTINF:1,\n" + name + "\n";
        server.add_file("/" + name + ".m3u8", body + "#EXT-X-ENDLIST\n");
        const int before = server.total_requests();
        const auto start = std::chrono::steady_clock::now();
        const handle ch = play(server.url("/" + name + ".m3u8"));
        ASSERT_NE(ch, no_handle);
        std::this_thread::sleep_for(6s);
        const int requests = server.total_requests() - before;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A start burst, then a few a second: generous for a loaded machine.
        EXPECT_LE(requests, 12 + static_cast<int>(4 * seconds)) << "in " << seconds << " s";
        EXPECT_GT(seconds_played(ch), 0.5);
        EXPECT_TRUE(free_stream(ch));
    }
}

// An ID3v2.4 tag with `size` bytes of padding; with a footer when `footer`.
std::string id3_tag(std::size_t size, bool footer = false) {
    auto header = [&](std::string_view magic) {
        std::string out(magic);
        out += '\x04';
        out += '\x00';
        out += footer ? '\x10' : '\x00';
        for (const int shift : {21, 14, 7, 0}) out += static_cast<char>((size >> shift) & 0x7f);
        return out;
    };
    return header("ID3") + std::string(size, '\0') + (footer ? header("3DI") : "");
}

TEST_F(hls_limits, a_playlist_behind_id3_tags_is_never_parsed) {
    // FFmpeg's probe skips ID3 tags in front of "#EXTM3U", and the HLS
    // demuxer strips them from the start of a segment: a station whose
    // first segment, or whose own body, is tags and then an endless master
    // is refused at once, as no playlist that the player has checked.
    hls_server server(make_hls_segments("ts-aac", 1), hls_server::options{});
    const std::string master_head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    const std::string variant = "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n";
    struct prefix_case {
        const char* what;
        std::string tags;
    };
    const prefix_case prefixes[] = {
        {"one tag", id3_tag(16)},
        {"two tags", id3_tag(16) + id3_tag(300)},
        {"a tag with a footer", id3_tag(40, true)},
    };
    int n = 0;
    for (const auto& p : prefixes) {
        SCOPED_TRACE(p.what);
        const std::string folder = "/id3-" + std::to_string(n++);
        server.add_endless(folder + "/seg.ts", p.tags + master_head, variant);
        server.add_file(folder + "/live.m3u8", master_head + "#EXTINF:1,\nseg.ts\n#EXTINF:1,\n/hls/seg0.ts\n");
        server.add_endless(folder + "/station", p.tags + master_head, variant);
        for (const std::string path : {folder + "/live.m3u8", folder + "/station"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(open_url(server.url(path), open_decode_only), no_handle);
            // Refused, not ended by the open's deadline.
            EXPECT_EQ(last_error(), error_code::bad_format);
        }
        EXPECT_EQ(server.requests_of(folder + "/v.m3u8"), 0);
    }
}

// A master that, read line by line at LF only, is a media playlist: its
// 20000 variants, named by `variant`, stand in lines that end in `end` (CR
// or NUL, where FFmpeg ends lines too) after a comment.
std::string master_with_line_ends(std::string_view end, const std::function<std::string(int)>& variant) {
    std::string out = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#" + std::string(end);
    for (int n = 0; n < 20000; ++n)
        out += "#EXT-X-STREAM-INF:BANDWIDTH=1" + std::string(end) + variant(n) + std::string(end);
    return out + "\n";
}

TEST_F(hls_limits, a_master_in_cr_or_nul_ended_lines_is_read_as_a_master) {
    // Read as a comment line, such a master would go to FFmpeg as a media
    // playlist, which then fetches its 20000 variants. Read as FFmpeg reads
    // it, its first variant is the one the player takes: one that answers
    // 404 fails the open, one that names the master again is a master.
    hls_server server(make_hls_segments("ts-aac", 1), hls_server::options{});
    const std::pair<const char*, std::string> ends[] = {{"CR", "\r"}, {"NUL", std::string(1, '\0')}};
    int n = 0;
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        const std::string missing = "/cr-" + std::to_string(n) + "/missing.m3u8";
        const std::string self = "/cr-" + std::to_string(n) + "/self.m3u8";
        ++n;
        server.add_file(missing, master_with_line_ends(end, [](int v) { return "v" + std::to_string(v) + ".m3u8"; }));
        server.add_file(self, master_with_line_ends(end, [](int) { return "self.m3u8"; }));
        ASSERT_LT(server.url(self).size(), 100u);
        int before = server.total_requests();
        EXPECT_EQ(open_url(server.url(missing), open_decode_only), no_handle);
        EXPECT_EQ(last_error(), error_code::http_status);
        EXPECT_EQ(server.total_requests(), before + 2);  // the master and its first variant

        before = server.total_requests();
        EXPECT_EQ(open_url(server.url(self), open_decode_only), no_handle);
        EXPECT_EQ(last_error(), error_code::bad_format);
        EXPECT_EQ(server.total_requests(), before + 2);
    }
}

// What FFmpeg's HLS demuxer would keep of a playlist grows with its entries
// times their absolute URLs and their key's: a long key or folder named by
// every one of many entries is refused, a large real playlist is not.
TEST(hls_media_playlist, is_refused_when_a_master_or_too_large_for_the_demuxer_to_keep) {
    const std::string signed_folder = "https://cdn.example/" + std::string(180, 'f') + "/";
    auto entries = [](int count, const std::string& name) {
        std::string out;
        for (int n = 0; n < count; ++n) out += "#EXTINF:6.000,\n" + name + std::to_string(n) + ".aac\n";
        return out;
    };
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n";
    const std::string long_key = "#EXT-X-KEY:METHOD=AES-128,URI=\"key?" + std::string(4000, 'k') + "\"\n";
    struct case_ {
        const char* what;
        std::string body;
        std::string url;
        bool playable;
    };
    const case_ cases[] = {
        {"a day of 6 s segments under a signed folder, with a key", head +
             "#EXT-X-KEY:METHOD=AES-128,URI=\"key?token=" + std::string(140, 't') + "\"\n" + entries(14400, "segment_"),
         signed_folder + "live.m3u8?token=abc", true},
        {"a master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlive.m3u8\n", signed_folder + "m.m3u8", false},
        {"a rendition", head + "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"b\",URI=\"r.m3u8\"\n" + entries(1, "s"),
         signed_folder + "live.m3u8", false},
        {"no HLS tag", "#EXTM3U\n#EXTINF:6,\ns.aac\n", signed_folder + "live.m3u8", false},
        {"over 1 MiB", head + entries(40000, "segment_"), "http://h/live.m3u8", false},
        {"a 4000-byte key on 20000 short entries", head + long_key + entries(20000, "s"), "http://h/live.m3u8", false},
        {"the same without a key", head + entries(20000, "s"), "http://h/live.m3u8", true},
        {"20000 short entries under a 1000-byte folder", head + entries(20000, "s"),
         "http://h/" + std::string(1000, 'f') + "/live.m3u8", false},
        {"the same, named from the root", head + entries(20000, "/s"), "http://h/" + std::string(1000, 'f') + "/live.m3u8",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(detail::is_playable_media_playlist(c.body, c.url), c.playable);
    }
}

}  // namespace
}  // namespace zelvo::audio
