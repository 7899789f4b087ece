// The guard's work per byte is the same whatever the bytes are and whatever
// pieces they arrive in: each byte is judged once for a header and at most
// once for whether a read may end after it. A run of 0xff, each of which
// could begin an ADTS sync, costs no more than audio; a read that cannot end
// inside the run yet does not look at it again. Counted by the guard
// (bench/audio times it).
#include "audio/tag_header_guard.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace zelvo::audio {
namespace {

using detail::tag_header_guard;

constexpr std::size_t mebibyte = 1 << 20;
// What FFmpeg asks a plain stream's reader for: its buffer's size.
constexpr std::size_t ffmpeg_request = 16 * 1024;

std::string repeated_to_a_mebibyte(const std::string& unit) {
    std::string out;
    while (out.size() < mebibyte) out += unit;
    out.resize(mebibyte);
    return out;
}

struct fed {
    std::string released;
    std::size_t judged = 0;
};

// A body's bytes arriving in pieces of `piece`, read as id3_filter reads
// them for FFmpeg: what may go first, then the next piece. What the guard
// released.
std::string read_body(tag_header_guard& guard, const std::string& body, std::size_t piece) {
    std::string released;
    std::vector<std::uint8_t> read(ffmpeg_request);
    for (std::size_t at = 0;;) {
        if (const std::size_t n = guard.release(read.data(), read.size()); n > 0) {
            released.append(reinterpret_cast<const char*>(read.data()), n);
            continue;
        }
        if (guard.ended_and_empty()) return released;
        const std::size_t n = std::min(piece, body.size() - at);
        std::memcpy(guard.room(n), body.data() + at, n);
        guard.added(n);
        at += n;
        if (n == 0) guard.body_ended();
    }
}

// A plain stream.
fed feed(const std::string& body, std::size_t piece) {
    tag_header_guard guard;
    guard.keep_syncs_whole();
    fed out;
    out.released = read_body(guard, body, piece);
    out.judged = guard.bytes_judged();
    return out;
}

struct bytes_kind {
    const char* name;
    std::string (*make)();
};

void PrintTo(const bytes_kind& k, std::ostream* out) { *out << k.name; }

const bytes_kind kinds[] = {
    {"ffs", [] { return std::string(mebibyte, '\xff'); }},
    {"adts_audio",
     [] {
         return repeated_to_a_mebibyte(audio_test::ffmpeg_encode(
             {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3"},
             {"-ac", "2", "-c:a", "aac", "-b:a", "96k", "-f", "adts"}, "aac"));
     }},
    // Each "I" may begin a header until the bytes after it tell.
    {"tag_header_starts", [] { return repeated_to_a_mebibyte("ID3\x04"); }},
    {"ffs_between_syncs", [] { return repeated_to_a_mebibyte(std::string(5000, '\xff') + "\xf1"); }},
};

class guard_work : public ::testing::TestWithParam<bytes_kind> {};

TEST_P(guard_work, judges_each_byte_a_bounded_number_of_times_in_small_pieces) {
    const std::string body = GetParam().make();
    ASSERT_GE(body.size(), mebibyte);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{8}, std::size_t{4096}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const fed got = feed(body, piece);
        EXPECT_EQ(got.released.size(), body.size());
        // Once for a header, once for a read's end, and once for each read.
        const std::size_t reads = body.size() / piece + 1;
        EXPECT_LE(got.judged, 2 * body.size() + reads);
    }
}

INSTANTIATE_TEST_SUITE_P(kinds_of_bytes, guard_work, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Bodies that a demuxer joins, read one after the other in pieces of
// `piece`; what the guard released of each. `allowed`: the length of a
// header let through at each body's start (a timestamp tag).
std::vector<std::string> feed_joined(const std::vector<std::string>& bodies, std::size_t piece, std::size_t allowed = 0,
                                     bool single_body = false) {
    tag_header_guard guard;
    if (single_body) guard.single_body();
    std::vector<std::string> out;
    for (const std::string& body : bodies) {
        if (!out.empty()) guard.begin_body();
        if (allowed > 0) guard.allow_header_at_start(allowed);
        out.push_back(read_body(guard, body, piece));
    }
    return out;
}

// A header that a body's end cuts goes as it is: no frame it ends loses a
// byte. Where the next body's bytes complete it, the size byte among them
// is changed (after a timestamp tag the HLS demuxer takes out); a stream
// that is one body has nothing after its end.
TEST(guard_joins, change_a_header_a_body_end_cuts_in_the_body_that_completes_it) {
    const std::string audio(100, 'a');
    const std::string timestamp = std::string("ID3\x04\0\0\0\0\0\x3f", 10) + std::string(63, 'p');
    for (const std::string end : {"I", "ID", "ID3", "ID3\x04\x00\x00\x00"}) {
        SCOPED_TRACE(end);
        const std::string rest = std::string("ID3\x04\x00\x00\x00\x00\x00\x00").substr(end.size());
        EXPECT_EQ(feed_joined({audio + end}, 3, 0, true)[0], audio + end);
        // Completed by the next body, or by the one after a timestamp tag.
        for (const bool timestamped : {false, true}) {
            const std::string start = timestamped ? timestamp : "";
            const auto got =
                feed_joined({start + audio + end, start + rest + audio}, 3, timestamped ? timestamp.size() : 0);
            EXPECT_EQ(got[0], start + audio + end);
            std::string expected = start + rest + audio;
            expected[start.size() + 7 - end.size()] |= static_cast<char>(0x80);
            EXPECT_EQ(got[1], expected);
        }
        // Not completed (a size byte above 0x7f): nothing changes.
        const std::string no_header = std::string(9, '\x80') + audio;
        const auto got = feed_joined({audio + end, no_header}, 3);
        EXPECT_EQ(got[0], audio + end);
        EXPECT_EQ(got[1], no_header);
    }
}

}  // namespace
}  // namespace zelvo::audio
