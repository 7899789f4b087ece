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

// The bytes arriving in pieces of `piece`, read as id3_filter reads a plain
// stream for FFmpeg: what may go first, then the next piece.
fed feed(const std::string& body, std::size_t piece, bool single_body = false) {
    tag_header_guard guard;
    guard.keep_syncs_whole();
    if (single_body) guard.single_body();
    fed out;
    std::vector<std::uint8_t> read(ffmpeg_request);
    for (std::size_t at = 0;;) {
        if (const std::size_t n = guard.release(read.data(), read.size()); n > 0) {
            out.released.append(reinterpret_cast<const char*>(read.data()), n);
            continue;
        }
        if (guard.ended_and_empty()) break;
        const std::size_t n = std::min(piece, body.size() - at);
        std::memcpy(guard.room(n), body.data() + at, n);
        guard.added(n);
        at += n;
        if (n == 0) guard.body_ended();
    }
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

// A header that a body's end cuts is changed where another body may follow
// to complete it; at the end of a stream that is one body, nothing can, and
// the audio it ends goes whole.
TEST(guard_ends, change_a_cut_header_only_where_another_body_may_complete_it) {
    for (const std::string end : {"I", "ID", "ID3", "ID3\x04\x00\x00\x00"}) {
        SCOPED_TRACE(end);
        const std::string body = std::string(100, 'a') + end;
        EXPECT_EQ(feed(body, 7, true).released, body);
        EXPECT_NE(feed(body, 7).released, body);
    }
}

}  // namespace
}  // namespace zelvo::audio
