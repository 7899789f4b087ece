// ID3v2 tags a station sends, in every place one of FFmpeg's readers looks
// for them: at the start of a stream, at the start of a packed-audio HLS
// segment (the first, and one after a good start; AES-128 encrypted, and in
// byte ranges of one file too), between ADTS frames (of a plain stream, at
// the starts of HLS segments that carry no timestamps, also right after a
// reload of a live playlist, and inside byte ranges of one file), in a WAV
// file's ID3 chunk and in an ASF file's ID3 attribute.
// Whatever their shape, FFmpeg's tag reader takes none of them but the
// timestamp tag of a packed-audio segment, and the station plays its whole
// tone in its own time, where the old reading of a tag of many thousand
// frames kept FFmpeg busy for half a minute and more.
//
// What FFmpeg's tag reader takes is what it tells its log (id3v2_parse in
// libavformat/id3v2.c: "id3v2 ver:%d flags:%02X len:%d" for every tag it
// begins), whatever the log level the player sets.
#include "audio/audio.h"
#include "audio/hls_io.h"
#include "audio/id3_filter.h"
#include "fixtures.h"
#include "hls_server.h"
#include "id3_oracle.h"
#include "id3_tags.h"

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using namespace std::chrono_literals;
using testing::id3_tag;
using testing::txxx_frames;

using parsed_tag = testing::id3_tag_read;

// How FFmpeg's tag reader tells of a segment's timestamp tag.
const parsed_tag timestamp_read{4, 0, 63};

// The tags FFmpeg's tag reader begins while an object of this class lives.
class ffmpeg_tag_reader_log {
public:
    ffmpeg_tag_reader_log() {
        {
            std::lock_guard lock(mutex());
            seen().clear();
        }
        av_log_set_callback(&record);
    }
    ~ffmpeg_tag_reader_log() { av_log_set_callback(&av_log_default_callback); }
    ffmpeg_tag_reader_log(const ffmpeg_tag_reader_log&) = delete;
    ffmpeg_tag_reader_log& operator=(const ffmpeg_tag_reader_log&) = delete;

    static std::vector<parsed_tag> tags() {
        std::lock_guard lock(mutex());
        return seen();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<parsed_tag>& seen() {
        static std::vector<parsed_tag> tags;
        return tags;
    }
    static void record(void*, int, const char* format, va_list args) {
        const auto tag = testing::tag_read_logged(format, args);
        if (!tag) return;
        std::lock_guard lock(mutex());
        seen().push_back(*tag);
    }
};

std::vector<std::string> tone_input(int seconds) {
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
}

constexpr int tone_seconds = 3;

std::string little_endian(std::size_t n, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// Files on loopback. A file with `breaks` is sent in pieces that end there,
// each a moment after the one before, so that they reach the player one by
// one.
class segment_files {
public:
    struct file {
        std::string body;
        std::string content_type = "audio/aac";
        std::vector<std::size_t> breaks;
    };

    explicit segment_files(std::map<std::string, file> files)
        : files_(std::move(files)),
          server_([this](const testing::http_request& request, testing::http_connection& connection) {
              serve(request, connection);
          }) {}

    std::string url(const std::string& path) const { return server_.url(path); }

private:
    void serve(const testing::http_request& request, testing::http_connection& connection) const {
        const auto found = files_.find(request.target);
        if (found == files_.end()) {
            connection.write(testing::loopback_server::reply(404, "not found"));
            return;
        }
        const file& f = found->second;
        const std::string reply = testing::loopback_server::reply(200, f.body, f.content_type);
        const std::size_t head = reply.size() - f.body.size();
        std::size_t sent = 0;
        for (const std::size_t at : f.breaks) {
            if (!connection.write(std::string_view(reply).substr(sent, head + at - sent))) return;
            sent = head + at;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        connection.write(std::string_view(reply).substr(sent));
    }

    const std::map<std::string, file> files_;  // read by the server's threads
    testing::loopback_server server_;
};

// A station whose bytes carry `tags` in one place.
struct station {
    std::unique_ptr<stream_server> stream;
    std::unique_ptr<segment_files> files;
    std::unique_ptr<testing::hls_server> live;
    std::string url;
    double seconds = tone_seconds;  // the tone's length
    int timestamped_segments = 0;   // segments that begin with a timestamp tag
};

station plain(std::string body, const std::string& content_type) {
    station s;
    s.stream = std::make_unique<stream_server>(std::move(body), stream_options{.content_type = content_type});
    s.url = s.stream->url();
    return s;
}

// An MP3 stream that begins with the tags.
station stream_start(const std::string& tags) { return plain(tags + mp3_tone(tone_seconds), "audio/mpeg"); }

// Where the ADTS frame at `at` of `adts` ends.
std::size_t frame_end(const std::string& adts, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(adts.data() + at);
    return at + static_cast<std::size_t>(((b[3] & 0x03) << 11) | (b[4] << 3) | (b[5] >> 5));
}

// An ADTS stream with the tags after its 40th frame (about a second in),
// and bytes that are no frame before that frame, which the demuxer searches
// through for it.
station between_adts_frames(const std::string& tags) {
    const std::string adts =
        ffmpeg_encode(tone_input(tone_seconds), {"-ac", "2", "-c:a", "aac", "-b:a", "96k", "-f", "adts"}, "aac");
    std::size_t at = 0;
    for (int frame = 0; frame < 39; ++frame) at = frame_end(adts, at);
    const std::size_t tagged = frame_end(adts, at);
    const std::string junk(100, 'x');
    return plain(adts.substr(0, at) + junk + adts.substr(at, tagged - at) + tags + adts.substr(tagged), "audio/aac");
}

// A WAV file of the tone with the tags as its ID3 chunk, before its data.
station wav_id3_chunk(const std::string& tags) {
    std::string pcm;
    for (const std::int16_t sample : sine(440, 0.25, 44100, tone_seconds * 44100))
        pcm += little_endian(static_cast<std::uint16_t>(sample), 2);
    return plain(testing::wav_with_id3_chunk(tags, pcm, false), "audio/wav");
}

// An ASF file whose extended content description holds an attribute "ID3",
// a byte array of the tags (as much of them as fits in its 16-bit length).
station asf_id3_attribute(const std::string& tags) {
    const std::string held = tags.substr(0, 65532);
    const std::string asf = testing::asf_with_id3_attribute(
        ffmpeg_encode(tone_input(tone_seconds),
                      {"-ac", "2", "-c:a", "wmav2", "-b:a", "128k", "-metadata",
                       "ID3=" + testing::asf_id3_placeholder(held), "-f", "asf"},
                      "asf"),
        held, 8);
    if (asf.empty()) {
        ADD_FAILURE() << "no ID3 attribute in the ASF file";
        return {};
    }
    return plain(asf, "audio/x-ms-wma");
}

// How a station serves its segments.
enum class served {
    as_files,
    // AES-128, under a key whose first bytes read as a tag header: FFmpeg
    // has to get it whole, and the segments' tags only once decrypted.
    encrypted,
    // Byte ranges of one file, which the server sends whole every time, in
    // pieces that end a few bytes before the end of each range: FFmpeg asks
    // for those last bytes on their own, and not for what follows them.
    as_ranges_of_one_file,
};

const std::string key_like_a_tag = std::string("ID3\x04\0\0\0\0\0\x06", 10) + "keyend";

// AES-128-CBC of `plain` with PKCS#7 padding.
std::string encrypt(const std::string& plain, const std::string& key, const std::string& iv) {
    std::string padded = plain;
    padded.append(16 - plain.size() % 16, static_cast<char>(16 - plain.size() % 16));
    std::string out(padded.size(), '\0');
    AVAES* aes = av_aes_alloc();
    av_aes_init(aes, reinterpret_cast<const std::uint8_t*>(key.data()), 128, 0);
    std::string chain = iv;
    av_aes_crypt(aes, reinterpret_cast<std::uint8_t*>(out.data()), reinterpret_cast<const std::uint8_t*>(padded.data()),
                 static_cast<int>(padded.size() / 16), reinterpret_cast<std::uint8_t*>(chain.data()), 0);
    av_free(aes);
    return out;
}

// A finished HLS playlist of four ADTS segments; `segment(n, bytes)` gives
// what the station sends for segment n.
station adts_segments(const std::function<std::string(std::size_t, const std::string&)>& segment,
                      served how = served::as_files) {
    const auto made = testing::make_hls_segments("aac", 4);
    std::map<std::string, segment_files::file> files;
    std::ostringstream playlist;
    playlist << "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n";
    const std::string iv(16, '\x11');  // as the playlist says
    if (how == served::encrypted) {
        playlist << "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x" << std::string(32, '1') << "\n";
        files["/adts/key.bin"] = {key_like_a_tag, "application/octet-stream"};
    }
    station s;
    s.seconds = 0;
    segment_files::file whole;  // served::as_ranges_of_one_file
    for (std::size_t n = 0; n < made.bytes.size(); ++n) {
        std::string bytes = segment(n, made.bytes[n]);
        playlist << "#EXTINF:" << made.seconds[n] << ",\n";
        s.seconds += made.seconds[n];
        if (how == served::as_ranges_of_one_file) {
            playlist << "#EXT-X-BYTERANGE:" << bytes.size() << "@" << whole.body.size() << "\nall.aac\n";
            whole.body += bytes;
            whole.breaks.push_back(whole.body.size() - 5);
            continue;
        }
        if (how == served::encrypted) bytes = encrypt(bytes, key_like_a_tag, iv);
        const std::string name = "seg" + std::to_string(n) + ".aac";
        files["/adts/" + name] = {bytes, "audio/aac"};
        playlist << name << "\n";
    }
    if (how == served::as_ranges_of_one_file) files["/adts/all.aac"] = whole;
    playlist << "#EXT-X-ENDLIST\n";
    files["/adts/index.m3u8"] = {playlist.str(), "application/vnd.apple.mpegurl"};
    s.files = std::make_unique<segment_files>(std::move(files));
    s.url = s.files->url("/adts/index.m3u8");
    return s;
}

// Packed audio: every segment begins with its timestamp tag, and segment
// `tagged` has the tags right after it.
station packed_segment(std::size_t tagged, const std::string& tags, served how = served::as_files) {
    station s = adts_segments(
        [&](std::size_t n, const std::string& bytes) {
            const std::string timestamp = testing::timestamp_tag(90000 * (10 + n));
            return timestamp + (n == tagged ? tags : std::string()) + bytes;
        },
        how);
    s.timestamped_segments = 4;
    return s;
}

// Segments without timestamps, the second to the last beginning with the
// tags: the demuxer of ADTS reads them between its frames.
station adts_segment_starts(const std::string& tags) {
    return adts_segments([&](std::size_t n, const std::string& bytes) { return (n > 0 ? tags : std::string()) + bytes; });
}

// A live playlist of segments without timestamps that the player reloads
// before every segment but the first: each load lists one more segment,
// and the last load ends the playlist. Every segment after the first
// begins with the tags, so the demuxer of ADTS reads them right after a
// reload.
station adts_segment_starts_after_reloads(const std::string& tags) {
    auto made = testing::make_hls_segments("aac", 4);
    station s;
    s.seconds = 0;
    for (std::size_t n = 0; n < made.bytes.size(); ++n) {
        if (n > 0) made.bytes[n] = tags + made.bytes[n];
        s.seconds += made.seconds[n];
    }
    const std::vector<double> lengths = made.seconds;
    s.live = std::make_unique<testing::hls_server>(std::move(made), testing::hls_server::options{.live = false});
    s.live->add_generated("/hls/growing.m3u8", [lengths](int request) {
        std::ostringstream playlist;
        playlist << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        const std::size_t listed = std::min(lengths.size(), static_cast<std::size_t>(request) + 1);
        for (std::size_t n = 0; n < listed; ++n) playlist << "#EXTINF:" << lengths[n] << ",\nseg" << n << ".aac\n";
        if (listed == lengths.size()) playlist << "#EXT-X-ENDLIST\n";
        return playlist.str();
    });
    s.url = s.live->url("/hls/growing.m3u8");
    return s;
}

// Segments without timestamps as byte ranges of one file, the second to
// the last with the tags after their first frame.
station adts_byte_ranges(const std::string& tags) {
    return adts_segments(
        [&](std::size_t n, const std::string& bytes) {
            if (n == 0) return bytes;
            const std::size_t first = frame_end(bytes, 0);
            return bytes.substr(0, first) + tags + bytes.substr(first);
        },
        served::as_ranges_of_one_file);
}

struct place {
    const char* name;
    std::function<station(const std::string&)> make;
};

const place places[] = {
    {"stream_start", stream_start},
    {"first_packed_segment_start", [](const std::string& tags) { return packed_segment(0, tags); }},
    {"fourth_packed_segment_start", [](const std::string& tags) { return packed_segment(3, tags); }},
    {"first_encrypted_packed_segment_start",
     [](const std::string& tags) { return packed_segment(0, tags, served::encrypted); }},
    {"fourth_packed_byte_range_start",
     [](const std::string& tags) { return packed_segment(3, tags, served::as_ranges_of_one_file); }},
    {"between_adts_frames", between_adts_frames},
    {"adts_segment_starts", adts_segment_starts},
    {"adts_segment_starts_after_reloads", adts_segment_starts_after_reloads},
    {"adts_byte_ranges", adts_byte_ranges},
    {"wav_id3_chunk", wav_id3_chunk},
    {"asf_id3_attribute", asf_id3_attribute},
};

struct shape {
    const char* name;
    std::function<std::string()> make;
};

const shape shapes[] = {
    {"one_tag", [] { return id3_tag(txxx_frames(3)); }},
    {"consecutive_tags",
     [] {
         return id3_tag(txxx_frames(3, "first")) + id3_tag(txxx_frames(3, "second", 3), {.version = 3}) +
                id3_tag(txxx_frames(3, "third"));
     }},
    {"a_footer", [] { return id3_tag(txxx_frames(3), {.footer = true}); }},
    {"an_extended_header", [] { return id3_tag(txxx_frames(3), {.extended_header = true}); }},
    {"a_tag_of_two_mebibytes", [] { return id3_tag(txxx_frames(3), {.padding = 2 << 20}); }},
    {"thousands_of_keys", [] { return id3_tag(txxx_frames(28000)); }},
};

void PrintTo(const place& p, std::ostream* out) { *out << p.name; }
void PrintTo(const shape& s, std::ostream* out) { *out << s.name; }

class id3_places : public playing_streams {
protected:
    // Plays `s` to its end: in the open's limit, whole, in its own time; and
    // FFmpeg's tag reader takes nothing but each segment's timestamp tag.
    static void plays_whole_and_no_tag_is_read(const station& s) {
        ASSERT_FALSE(s.url.empty());
        const ffmpeg_tag_reader_log log;
        const auto started = std::chrono::steady_clock::now();
        const handle ch = play(s.url);
        ASSERT_NE(ch, no_handle);
        // The open's limit (10 s) and a margin.
        EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 11.0);
        // The whole tone, in its own time and a margin: no tag made FFmpeg busy.
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(s.seconds + 6));
        EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, limit));
        EXPECT_NEAR(seconds_played(ch), s.seconds, 0.35);
        EXPECT_TRUE(free_stream(ch));

        const auto tags = ffmpeg_tag_reader_log::tags();
        if (s.timestamped_segments > 0) {
            EXPECT_EQ(tags, std::vector<parsed_tag>(static_cast<std::size_t>(s.timestamped_segments), timestamp_read));
        } else {
            EXPECT_TRUE(tags.empty()) << "FFmpeg read " << ::testing::PrintToString(tags);
        }
    }
};

class id3_tags : public id3_places, public ::testing::WithParamInterface<std::tuple<place, shape>> {};

TEST_P(id3_tags, reach_no_reader_of_ffmpeg_but_a_segments_timestamp_and_the_tone_plays_in_time) {
    const auto& [where, what] = GetParam();
    plays_whole_and_no_tag_is_read(where.make(what.make()));
}

TEST_F(id3_places, a_byte_range_no_longer_than_a_key_is_refused) {
    // FFmpeg would read a range of 16 bytes, here a tag of its own between
    // two ranges of ADTS frames, as it reads a key: it is refused, and the
    // other ranges play.
    const auto made = testing::make_hls_segments("aac", 2);
    const std::string tag = id3_tag("", {.padding = 6});
    ASSERT_EQ(tag.size(), 16u);
    const std::size_t first = made.bytes[0].size();
    std::ostringstream playlist;
    playlist << "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n"
             << "#EXTINF:" << made.seconds[0] << ",\n#EXT-X-BYTERANGE:" << first << "@0\nall.aac\n"
             << "#EXTINF:0.1,\n#EXT-X-BYTERANGE:16@" << first << "\nall.aac\n"
             << "#EXTINF:" << made.seconds[1] << ",\n#EXT-X-BYTERANGE:" << made.bytes[1].size() << "@" << first + 16
             << "\nall.aac\n#EXT-X-ENDLIST\n";
    station s;
    s.files = std::make_unique<segment_files>(std::map<std::string, segment_files::file>{
        {"/adts/all.aac", {made.bytes[0] + tag + made.bytes[1]}},
        {"/adts/index.m3u8", {playlist.str(), "application/vnd.apple.mpegurl"}},
    });
    s.url = s.files->url("/adts/index.m3u8");
    s.seconds = made.seconds[0] + made.seconds[1];
    plays_whole_and_no_tag_is_read(s);
}

// Stations whose bytes end FFmpeg's reads where its readers stand apart
// from where a reading of them ahead would put them, or whose tags sit
// where FFmpeg has not yet chosen its demuxer. They run in this process,
// fed to FFmpeg as the player feeds it, with the bytes arriving in pieces
// of chosen sizes (id3_oracle.h): no tag header reaches FFmpeg but a
// segment's timestamp tag, its tag reader reads nothing else, the marker
// reaches no dictionary, and no drop takes audio away.
std::string adts_tone() {
    return ffmpeg_encode(tone_input(tone_seconds), {"-ac", "2", "-c:a", "aac", "-b:a", "96k", "-f", "adts"}, "aac");
}

std::string frames(const std::vector<std::string>& all, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count && i < all.size(); ++i) out += all[i];
    return out;
}

const std::string marker = "MARKER";

std::string marked_tag() { return id3_tag(txxx_frames(3, marker)); }

// A tag whose header states `more` bytes than it holds.
std::string tag_stating_more(std::size_t more) {
    const std::string tag = marked_tag();
    return testing::stating_size(tag, tag.size() - 10 + more);
}

// Segments of a finished HLS playlist, arriving as source.cpp reads them.
testing::id3_station hls_station(std::vector<std::string> segments) {
    testing::id3_station s;
    s.hls = true;
    s.bodies = std::move(segments);
    s.arrivals = {16384};
    return s;
}

// A tag as most ID3v2.3 taggers write it: a title and an artist, here in
// the text encoding asked for. The title's last letters, "\xff\xf2" in
// ISO-8859-1, read as an ADTS sync too.
std::string titled_tag(testing::text_encoding encoding) {
    return id3_tag(testing::title_and_artist_frames(marker + " title \xff\xf2", marker + " artist", encoding),
                   {.version = 3});
}

// A tag where the demuxer of ADTS reads it right after a reload costs no
// audio: the station plays to the sample what it plays without it. A
// tag's UTF-16 text begins with 0xff 0xfe, which that demuxer's search
// takes for a frame's sync, so a tag it searched would cost the frames
// its false frame runs into.
TEST_F(id3_places, a_tag_right_after_a_reload_costs_no_audio) {
    auto samples_played = [](const std::string& tags) -> std::int64_t {
        const station s = adts_segment_starts_after_reloads(tags);
        const handle ch = play(s.url);
        if (ch == no_handle) return -1;
        EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 20s));
        const std::int64_t played = channel_position(ch);
        EXPECT_TRUE(free_stream(ch));
        return played;
    };
    const std::int64_t untagged = samples_played("");
    EXPECT_GT(untagged, 3 * 44100);
    EXPECT_EQ(samples_played(titled_tag(testing::text_encoding::utf16)), untagged);
}

// A playlist that names its own URL as a segment: the demuxer reads its
// text as audio. Here a comment holds an ADTS sync, whose frame ends where
// a tag begins, so the demuxer of ADTS, searching the text for a frame,
// would read that tag. The playlist is the station's own reload URL too,
// but as a segment it stays in the stream the tags are kept from.
TEST_F(id3_places, a_playlist_read_as_its_own_segment_brings_no_tag) {
    const auto made = testing::make_hls_segments("aac", 2);
    // A frame header (AAC LC, 44.1 kHz, stereo) of 263 bytes, then its payload.
    const std::string false_frame = std::string("\xff\xf1\x50\x80\x20\xff\xfc", 7) + std::string(256, 'x');
    std::ostringstream playlist;
    playlist << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
             << "#EXTINF:" << made.seconds[0] << ",\nseg0.aac\n#EXTINF:1,\nindex.m3u8\n"
             << "#EXTINF:" << made.seconds[1] << ",\nseg1.aac\n#" << false_frame << marked_tag()
             << "\n#EXT-X-ENDLIST\n";
    station s;
    s.files = std::make_unique<segment_files>(std::map<std::string, segment_files::file>{
        {"/adts/seg0.aac", {made.bytes[0]}},
        {"/adts/seg1.aac", {made.bytes[1]}},
        {"/adts/index.m3u8", {playlist.str(), "application/vnd.apple.mpegurl"}},
    });
    s.url = s.files->url("/adts/index.m3u8");
    s.seconds = made.seconds[0] + made.seconds[1];
    plays_whole_and_no_tag_is_read(s);
}

// Three ADTS frames, the tag, and 60 frames: the tag sits in FFmpeg's first
// probe, before it has chosen its demuxer.
testing::id3_station tag_in_the_first_probe(testing::text_encoding encoding) {
    const auto adts = testing::adts_frames(adts_tone());
    testing::id3_station s;
    s.bodies = {frames(adts, 0, 3) + titled_tag(encoding) + frames(adts, 3, 60)};
    s.arrivals = {16384};
    return s;
}

// The HLS demuxer reads a segment 32 KiB at a time, refilling its buffer
// from the start: junk that ends where a frame's sync straddles such a read
// end makes the ADTS demuxer search, find the sync, fail its step back to
// it, and search on through the frame. A tag stating 600 bytes more than it
// holds at that frame's end is then searched through, not read, and the
// frames it states it holds are read.
testing::id3_station sync_split_by_ffmpegs_read(bool timestamped) {
    const auto adts = testing::adts_frames(adts_tone());
    const std::string timestamp = timestamped ? testing::timestamp_tag(900000) : "";
    std::string body = timestamp;
    std::size_t n = 0;
    while (body.size() < 22000) body += adts[n++];
    body += std::string(32767 - body.size(), 'x');
    body += adts[n] + tag_stating_more(600) + frames(adts, n + 1, 30);
    return hls_station({body});
}

struct read_shape {
    const char* name;
    std::function<testing::id3_station()> make;
    std::size_t frames = 0;  // audio frames FFmpeg decodes from the filtered bytes, when known
};

const read_shape read_shapes[] = {
    // The ADTS demuxer finds a frame's sync where one read ends with 0xff
    // and the next begins with 0xf1; its step back to the 0xff fails (the
    // buffer was refilled from its start), and it goes on two bytes later,
    // where the tag behind the sync is a tag header at a read.
    {"adts_sync_split_by_a_read",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         const std::string before = frames(adts, 0, 12) + std::string(20, 'x') + "\xff";
         testing::id3_station s;
         s.bodies = {before + "\xf1" + marked_tag() + frames(adts, 12, 10)};
         s.arrivals = {7, before.size() - 7, 16384};
         return s;
     }},
    // The same in HLS, where the end of a segment always ends a read.
    {"adts_sync_split_by_a_segment_end",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         return hls_station({frames(adts, 0, 12) + std::string(20, 'x') + "\xff", "\xf1" + marked_tag() + frames(adts, 12, 10),
                             frames(adts, 22, 10)});
     }},
    // FFmpeg reads an ASF attribute name of odd length one byte longer:
    // "ID3" in a name of length 5 is its ID3 attribute.
    {"asf_id3_attribute_of_name_length_five",
     [] {
         const std::string tags = marked_tag();
         const std::string asf = ffmpeg_encode(tone_input(1),
                                               {"-ac", "2", "-c:a", "wmav2", "-b:a", "128k", "-metadata",
                                                "ID3=" + testing::asf_id3_placeholder(tags), "-f", "asf"},
                                               "asf");
         testing::id3_station s;
         s.bodies = {testing::asf_with_id3_attribute(asf, tags, 5)};
         EXPECT_FALSE(s.bodies[0].empty()) << "no ID3 attribute in the ASF file";
         s.arrivals = {16384};
         return s;
     }},
    // Before FFmpeg has chosen its demuxer, a tag after an ADTS frame may be
    // no tag to the one it chooses: here MP3, which reads none there, and
    // whose first frame the tag's stated length runs into.
    {"tag_stating_more_between_an_adts_frame_and_mp3",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         const auto mp3 = testing::mp3_frames(ffmpeg_encode(
             tone_input(2), {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"},
             "mp3"));
         testing::id3_station s;
         s.bodies = {frames(adts, 0, 1) + tag_stating_more(150) + frames(mp3, 0, 58)};
         s.arrivals = {16384};
         return s;
     }},
    // A packed-audio segment whose timestamp tag is followed by bytes that
    // begin like a tag and then like a frame, and then by a tag.
    {"packed_segment_tag_behind_a_false_start",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         std::vector<std::string> segments;
         for (std::size_t n = 0; n < 3; ++n)
             segments.push_back(testing::timestamp_tag(90000 * (10 + n)) + (n == 1 ? "ID3\xff\xf1" + marked_tag() : "") +
                                frames(adts, 10 * n, 10));
         return hls_station(segments);
     }},
    // The ADTS demuxer reads a tag between its frames and goes on at the
    // next frame, a tag in its first probe too: the tag costs no frame. Had
    // the tag's header been changed instead, the demuxer would search its
    // bytes for a frame, and UTF-16 text begins with the bytes of a sync.
    {"utf16_tag_in_the_first_probe_between_adts_frames",
     [] { return tag_in_the_first_probe(testing::text_encoding::utf16); }, 63},
    {"latin1_tag_in_the_first_probe_between_adts_frames",
     [] { return tag_in_the_first_probe(testing::text_encoding::latin1); }, 63},
    // The same with a tag after them stating far more than the station
    // holds: FFmpeg reads it to the end, so dropped it ends the stream, and
    // FFmpeg chooses ADTS from the frames before it, as from the station's
    // bytes; the UTF-16 tag is dropped too, and costs no frame.
    {"utf16_tag_in_the_first_probe_then_a_tag_stating_more_than_the_station",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         testing::id3_station s;
         s.bodies = {frames(adts, 0, 2) + titled_tag(testing::text_encoding::utf16) + frames(adts, 2, 1) +
                     tag_stating_more(100'000'000) + frames(adts, 3, 3)};
         s.arrivals = {16384};
         return s;
     },
     3},
    // The same in HLS: an empty first segment, then a frame, a tag of a
    // timestamp's shape (no segment start: the demuxer of ADTS reads it),
    // junk holding a sync, and 25 frames.
    {"hls_tag_and_junk_after_an_empty_segment",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         return hls_station({"", frames(adts, 0, 1) + testing::timestamp_tag(900000) +
                                     std::string("\x00\xff\xff\x00", 4) + frames(adts, 1, 25)});
     }},
    // Timestamp tags in a row at a segment's start, and more between frames,
    // of a clock at 13 hours 15 minutes (0xfff00000): its bytes hold a sync.
    {"hls_timestamp_tags_in_a_row_and_between_frames",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         const std::uint64_t clock = 0xfff00000;
         std::vector<std::string> segments;
         for (std::size_t n = 0; n < 3; ++n) {
             std::string body;
             for (std::size_t i = 0; i < 3; ++i) body += testing::timestamp_tag(clock + 90000 * (3 * n + i));
             for (std::size_t f = 0; f < 4; ++f)
                 body += frames(adts, 12 * n + 3 * f, 3) + testing::timestamp_tag(clock + 90000 * (3 * n + f));
             segments.push_back(body);
         }
         return hls_station(segments);
     }},
    // FFmpeg's own read ends in HLS (sync_split_by_ffmpegs_read): in a
    // segment of ADTS frames, and in a packed-audio one, whose first read
    // ends 32 KiB into the segment less its timestamp tag.
    {"hls_sync_split_by_ffmpegs_read_then_a_tag_stating_more", [] { return sync_split_by_ffmpegs_read(false); }},
    {"packed_sync_split_by_ffmpegs_read_then_a_tag_stating_more", [] { return sync_split_by_ffmpegs_read(true); }},
    // A segment that ends with a sync and "ID3", which the next segment may
    // complete as a tag header: the ADTS demuxer takes the sync for a frame
    // whose header holds "ID3", and its length is read from those letters.
    // The letter changed is one that leaves that length alone.
    {"hls_segment_ending_in_a_sync_and_the_start_of_a_tag_header",
     [] {
         const auto adts = testing::adts_frames(adts_tone());
         return hls_station({frames(adts, 0, 10) + "\xff\xf1\xffID3", frames(adts, 10, 20)});
     }},
};

void PrintTo(const read_shape& r, std::ostream* out) { *out << r.name; }

class id3_reads : public ::testing::TestWithParam<read_shape> {};

TEST_P(id3_reads, let_no_tag_reach_ffmpeg_and_take_no_audio_away) {
    testing::id3_station station = GetParam().make();
    ASSERT_FALSE(station.bodies.empty());
    station.marker = marker;
    const auto verdict = testing::judge_id3_filter(station);
    EXPECT_TRUE(verdict.problems.empty()) << ::testing::PrintToString(verdict.problems);
    EXPECT_GT(verdict.samples, 0u) << "FFmpeg (" << verdict.demuxer << ") decoded no audio";
    if (GetParam().frames > 0) EXPECT_EQ(verdict.frames, GetParam().frames);
}

// What FFmpeg asks of a body first says little: a segment's first read may
// be as small as a key's. A body goes to FFmpeg unfiltered only when it can
// be a key, and a segment so read gets no tag header.
TEST(hls_body_reads, only_a_body_that_can_be_a_key_skips_the_filter_whatever_its_first_request) {
    const std::string body = marked_tag() + std::string(100, 'x');
    struct feed {
        const std::string& bytes;
        std::size_t pos = 0;
        static int read(void* opaque, std::uint8_t* out, int size) {
            auto* f = static_cast<feed*>(opaque);
            const std::size_t n = std::min(static_cast<std::size_t>(size), f->bytes.size() - f->pos);
            std::memcpy(out, f->bytes.data() + f->pos, n);
            f->pos += n;
            return static_cast<int>(n);
        }
    };
    for (const bool may_be_key : {false, true}) {
        SCOPED_TRACE(may_be_key ? "a key may be asked for" : "no key is named");
        auto filter = detail::id3_filter::for_hls("#EXTM3U\n#EXT-X-TARGETDURATION:1\n", detail::hls_body_buffer_bytes);
        detail::hls_body_reads reads;
        feed source{body};
        std::string got;
        std::uint8_t chunk[4096];
        for (int size = static_cast<int>(detail::hls_body_buffer_bytes), n;
             (n = reads.read(filter, may_be_key, chunk, size, {&source, &feed::read})) > 0; size = sizeof chunk)
            got.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        if (may_be_key) {
            EXPECT_EQ(got, body);
        } else {
            for (std::size_t at = 0; at + 10 <= got.size(); ++at)
                EXPECT_FALSE(testing::is_id3_header(reinterpret_cast<const unsigned char*>(got.data() + at))) << at;
            EXPECT_EQ(got.size(), 100u) << "the tag at the segment's start is dropped, the rest kept";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(read_shapes, id3_reads, ::testing::ValuesIn(read_shapes),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(places_and_shapes, id3_tags, ::testing::Combine(::testing::ValuesIn(places),
                                                                          ::testing::ValuesIn(shapes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "__" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace zelvo::audio
