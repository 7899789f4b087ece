// The player's checks of an HLS playlist against what FFmpeg's own HLS
// demuxer makes of the same body: FFmpeg is given the body as the player
// gives it a media playlist (from memory, the "hls" demuxer named), and its
// first request shows whether it read a master (it asks for a variant) or a
// media playlist (it asks for a segment, key or init section). The heap
// FFmpeg holds at that first request, less what it holds for a playlist
// without entries, is what it keeps of the entries: the player's bound on
// that has to cover it.
#include "audio/ffmpeg_whitelists.h"
#include "audio/hls_io.h"
#include "audio/hls_playlist.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator in place of the C library's (their runtime has it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::audio {
namespace {

// Bytes the program's heap has handed out and not taken back.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct ffmpeg_reading {
    bool parsed = false;                // a request came: the playlist was read
    std::vector<std::string> requests;  // the URLs FFmpeg asked for, in order
    std::size_t heap = 0;               // heap in use at the first request, over the start's

    bool asked_for(std::string_view url) const {
        return std::find(requests.begin(), requests.end(), url) != requests.end();
    }
};

struct memory_body {
    std::string_view body;
    std::size_t pos = 0;
    static int read(void* opaque, std::uint8_t* out, int size) {
        auto* self = static_cast<memory_body*>(opaque);
        const std::size_t n = std::min(static_cast<std::size_t>(size), self->body.size() - self->pos);
        if (n == 0) return AVERROR_EOF;
        std::memcpy(out, self->body.data() + self->pos, n);
        self->pos += n;
        return static_cast<int>(n);
    }
};

struct request_log {
    ffmpeg_reading* reading;
    std::size_t start;
};

int first_request(AVFormatContext* format, AVIOContext**, const char* url, int, AVDictionary**) {
    auto* log = static_cast<request_log*>(format->opaque);
    if (!log->reading->parsed) {
        log->reading->parsed = true;
        const std::size_t now = heap_in_use();
        log->reading->heap = now > log->start ? now - log->start : 0;
    }
    log->reading->requests.emplace_back(url);
    return AVERROR(EPERM);
}

// Once FFmpeg has asked for something, it need not wait for a live
// playlist's next reload.
int after_first_request(void* opaque) { return static_cast<request_log*>(opaque)->reading->parsed ? 1 : 0; }

// FFmpeg's HLS demuxer on `body`, read from `url`, as the audio layer opens
// a media playlist.
ffmpeg_reading read_with_ffmpeg(std::string_view body, const std::string& url) {
    av_log_set_level(AV_LOG_QUIET);
    ffmpeg_reading reading;
    memory_body input{body};
    auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
    AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &input, &memory_body::read, nullptr, nullptr);
    AVFormatContext* format = avformat_alloc_context();
    EXPECT_TRUE(detail::apply_whitelists(format, true));
    request_log log{&reading, 0};
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->opaque = &log;
    format->io_open = &first_request;
    format->interrupt_callback = {&after_first_request, &log};
    AVDictionary* options = nullptr;
    EXPECT_TRUE(detail::set_hls_demuxer_options(&options));
    log.start = heap_in_use();
    if (avformat_open_input(&format, url.c_str(), av_find_input_format("hls"), &options) >= 0)
        avformat_close_input(&format);
    av_dict_free(&options);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return reading;
}

std::string lines(std::initializer_list<std::string_view> each, std::string_view end) {
    std::string out;
    for (const auto line : each) {
        out += line;
        out += end;
    }
    return out;
}

// Line ends as FFmpeg's line reader takes them: CR, LF, CR LF and NUL. A
// master is a master, and a media playlist one, however its lines end.
TEST(hls_reading, line_ends_are_read_as_ffmpeg_reads_them) {
    const std::string url = "http://station.example/live/index.m3u8";
    const std::initializer_list<std::string_view> master = {
        "#EXTM3U", "#EXT-X-TARGETDURATION:1", "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"", "v1.m3u8"};
    const std::initializer_list<std::string_view> media = {"#EXTM3U", "#EXT-X-TARGETDURATION:1", "#EXTINF:1,",
                                                           "s1.ts",   "#EXTINF:1,",              "s2.ts"};
    struct end_case {
        const char* what;
        std::string end;
    };
    const end_case ends[] = {{"LF", "\n"},          {"CR LF", "\r\n"},       {"CR", "\r"},
                             {"NUL", std::string(1, '\0')}, {"CR CR", "\r\r"}, {"LF CR", "\n\r"}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        const std::string master_body = lines(master, e.end);
        const auto as_master = read_with_ffmpeg(master_body, url);
        EXPECT_TRUE(as_master.asked_for("http://station.example/live/v1.m3u8"));
        EXPECT_TRUE(detail::is_master_playlist(master_body));
        EXPECT_FALSE(detail::is_playable_media_playlist(master_body, url));
        EXPECT_EQ(detail::choose_variant(master_body, url), "http://station.example/live/v1.m3u8");

        const std::string media_body = lines(media, e.end);
        const auto as_media = read_with_ffmpeg(media_body, url);
        ASSERT_TRUE(as_media.parsed);
        EXPECT_EQ(as_media.requests.front().substr(0, 31), "http://station.example/live/s1.");
        EXPECT_FALSE(detail::is_master_playlist(media_body));
        EXPECT_TRUE(detail::is_playable_media_playlist(media_body, url));
        EXPECT_EQ(detail::target_duration(media_body), std::chrono::seconds(1));
    }
    // Mixed ends in one body; and a line that begins with white space is
    // no tag to FFmpeg, but a URL line.
    const std::string mixed = "#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r#EXTINF:1,\ns1.ts" + std::string(1, '\0') +
                              "#EXT-X-STREAM-INF:BANDWIDTH=1\rv1.m3u8\n";
    EXPECT_TRUE(read_with_ffmpeg(mixed, url).asked_for("http://station.example/live/v1.m3u8"));
    EXPECT_FALSE(detail::is_playable_media_playlist(mixed, url));
    const std::string indented =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n #EXT-X-STREAM-INF:BANDWIDTH=1\n#EXTINF:1,\ns1.ts\n";
    EXPECT_EQ(read_with_ffmpeg(indented, url).requests, std::vector<std::string>{"http://station.example/live/s1.ts"});
    EXPECT_FALSE(detail::is_master_playlist(indented));
}

std::string repeated(std::string_view text, int count) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) out += text;
    return out;
}

// What FFmpeg keeps of a playlist's entries, against the player's bound:
// attribute lists read as FFmpeg's attribute reader reads them (escaped
// quotes, the last of a repeated attribute, white space between
// attributes), lines that begin with white space, and URLs joined to a long
// playlist URL (a key without a URI, an init section named by a fragment, a
// query that holds "://").
// FFmpeg probes a playlist's segments under the first segment's name: the
// one it asks for first.
TEST(hls_reading, the_first_segment_is_the_one_ffmpeg_asks_for_first) {
    const std::string url = "http://station.example/live/index.m3u8";
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (const std::string& entries : {
             std::string("#EXTINF:1,\ns1.aac\n#EXTINF:1,\ns2.aac\n"),
             // A URL line without an #EXTINF before it is no segment.
             std::string("stray.mp3\n#EXTINF:1,\ns1.aac\n"),
             std::string("#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\n\ns1.aac\r\n"),
             std::string("#EXTINF:1,\n #comment\n"),
         }) {
        SCOPED_TRACE(entries);
        const std::string body = head + entries + "#EXT-X-ENDLIST\n";
        const auto read = read_with_ffmpeg(body, url);
        ASSERT_TRUE(read.parsed);
        ASSERT_FALSE(read.requests.empty());
        EXPECT_EQ("http://station.example/live/" + std::string(detail::first_segment_uri(body)), read.requests.front());
    }
}

// The last segment of a playlist that ends is where the stream ends; a
// playlist that may grow has none.
TEST(hls_reading, the_last_segment_is_named_only_when_the_playlist_ends) {
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    const struct {
        std::string entries;
        std::string last;
    } cases[] = {
        {"#EXTINF:1,\ns1.aac\n#EXTINF:1,\ns2.aac\n#EXT-X-ENDLIST\n", "s2.aac"},
        {"#EXT-X-ENDLIST\n#EXTINF:1,\ns1.aac\n#EXTINF:1,\nhttp://cdn.example/s2.aac?t=1\r\n",
         "http://cdn.example/s2.aac?t=1"},
        // A URL line without an #EXTINF before it is no segment.
        {"#EXTINF:1,\ns1.aac\nstray.aac\n#EXT-X-ENDLIST\n", "s1.aac"},
        {"#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\ns1.aac\n#EXTINF:1,\n#EXT-X-BYTERANGE:100@100\ns1.aac\n#EXT-X-ENDLIST\n",
         "s1.aac"},
        {"#EXTINF:1,\ns1.aac\n#EXTINF:1,\ns2.aac\n", ""},
        {"#EXT-X-ENDLIST\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        EXPECT_EQ(c.last, detail::last_segment_uri_of_ended(head + c.entries));
    }
}

TEST(hls_reading, the_entries_bound_covers_what_ffmpeg_keeps) {
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n";
    const std::string token_url = "https://cdn.example/live/" + std::string(60, 'f') + "/index.m3u8?token=" +
                                  std::string(400, 't');
    const std::string short_url = "http://h/live.m3u8";
    const std::string long_uri = std::string(4000, 'k');
    auto entries = [](int count, std::string_view name) {
        std::string out;
        for (int n = 0; n < count; ++n) out += "#EXTINF:6.000,\n" + std::string(name) + std::to_string(n) + ".aac\n";
        return out;
    };
    enum class verdict {
        far_inside,  // a real station's playlist, far inside the bound
        inside,      // a large real one: still accepted
        refused,     // FFmpeg would keep more than the bound allows
    };
    struct case_ {
        const char* what;
        std::string body;
        std::string url;
        verdict expected;
    };
    const case_ cases[] = {
        {"a real live window with a key under a token URL",
         head + "#EXT-X-KEY:METHOD=AES-128,URI=\"key?k=" + std::string(200, 'k') + "\",IV=0x" + std::string(32, '1') +
             "\n" + entries(300, "segment_" + std::string(200, 's')),
         token_url, verdict::far_inside},
        {"a real VOD playlist with an init section", head + "#EXT-X-MAP:URI=\"init.mp4\"\n" + entries(2000, "part_"),
         token_url, verdict::far_inside},
        {"a day of 6 s segments under a signed folder, with a key",
         head + "#EXT-X-KEY:METHOD=AES-128,URI=\"key?token=" + std::string(140, 't') + "\"\n" +
             entries(14400, "segment_"),
         "https://cdn.example/" + std::string(180, 'f') + "/live.m3u8?token=abc", verdict::inside},
        {"a key URI behind an escaped quote",
         head + "#EXT-X-KEY:METHOD=AES-128,URI=\"\\\"" + long_uri + "\"\n" + entries(5000, "s"), short_url,
         verdict::refused},
        {"a key whose method is given twice, AES-128 last",
         head + "#EXT-X-KEY:METHOD=NONE,URI=\"" + long_uri + "\",METHOD=AES-128\n" + entries(5000, "s"), short_url,
         verdict::refused},
        {"a key whose attributes are parted by white space",
         head + "#EXT-X-KEY:METHOD=AES-128 URI=\"" + long_uri + "\"\n" + entries(5000, "s"), short_url,
         verdict::refused},
        {"entries on lines that begin with a space",
         head + "#EXT-X-KEY:METHOD=AES-128,URI=\"" + long_uri + "\"\n" + repeated("#EXTINF:1,\n s\n", 5000), short_url,
         verdict::refused},
        {"a key without a URI under a token URL", head + "#EXT-X-KEY:METHOD=AES-128\n" + entries(15000, "s"),
         "https://cdn.example/index.m3u8?token=" + std::string(1200, 't'), verdict::refused},
        {"init sections named by a fragment under a token URL",
         head + repeated("#EXT-X-MAP:URI=\"#i\"\n#EXTINF:1,\ns.aac\n", 14000),
         "https://cdn.example/index.m3u8?token=" + std::string(1200, 't'), verdict::refused},
        {"segments whose query holds ://",
         head + repeated("#EXTINF:1,\na?r=http://x\n", 15000),
         "https://cdn.example/" + std::string(1200, 'f') + "/i.m3u8",
         verdict::refused},
    };
    const std::size_t empty = read_with_ffmpeg(head + "#EXTINF:1,\ns.aac\n", short_url).heap;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.body.size(), detail::max_playlist_bytes);
        const auto reading = read_with_ffmpeg(c.body, c.url);
        ASSERT_TRUE(reading.parsed);
        const std::size_t kept = reading.heap > empty ? reading.heap - empty : 0;
        const bool accepted = detail::is_playable_media_playlist(c.body, c.url);
        const std::size_t bound = detail::entries_footprint(c.body, c.url);
        // Counting stops past the limit; below it, the bound is one.
        if (bound <= detail::max_playlist_footprint) {
            EXPECT_GE(bound, kept);
        }
        EXPECT_TRUE(!accepted || kept <= detail::max_playlist_footprint) << kept << " bytes kept";
        switch (c.expected) {
            case verdict::far_inside:
                EXPECT_TRUE(accepted);
                EXPECT_LE(bound, detail::max_playlist_footprint / 8);
                break;
            case verdict::inside: EXPECT_TRUE(accepted); break;
            case verdict::refused:
                // Each shape makes FFmpeg keep more than the limit.
                EXPECT_GT(kept, detail::max_playlist_footprint);
                EXPECT_FALSE(accepted);
                break;
        }
    }
}

}  // namespace
}  // namespace zelvo::audio
