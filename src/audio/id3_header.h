// The ID3v2 tag header as FFmpeg's tag readers recognise it
// (ff_id3v2_match in libavformat/id3v2.c), and the one-bit changes that
// make a header no tag to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelvo::audio::detail {

// ID3v2_HEADER_SIZE: "ID3", version, revision, flags, four size bytes.
inline constexpr std::size_t tag_header_bytes = 10;

// ff_id3v2_match: "ID3", a version and a revision other than 0xff, a size of
// four bytes of seven bits.
inline bool is_tag_header(const std::uint8_t* b) {
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xff && b[4] != 0xff && (b[6] & 0x80) == 0 &&
           (b[7] & 0x80) == 0 && (b[8] & 0x80) == 0 && (b[9] & 0x80) == 0;
}

// Whether the first `n` (< 10) bytes here could begin a tag header, whatever
// bytes follow them.
inline bool could_begin_tag_header(const std::uint8_t* b, std::size_t n) {
    std::uint8_t header[tag_header_bytes] = {'I', 'D', '3', 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(header, b, n);
    return is_tag_header(header);
}

// Makes the whole header that begins at `b` no tag header: the top bit of
// its size's second byte, the header's eighth, is set. That byte lies past
// the seven bytes of any ADTS frame header that overlaps the tag header (a
// sync cannot begin inside it), so a demuxer that takes the bytes around it
// for a frame reads the same frame; and it neither makes a sync with the
// bytes beside it (they are below 0x80) nor completes another tag header.
inline constexpr std::size_t defused_byte = 7;
inline void defuse_size_byte(std::uint8_t& byte) { byte |= 0x80; }
inline void defuse_tag_header(std::uint8_t* b) { defuse_size_byte(b[defused_byte]); }

// Makes `b`, which may begin a header whose other bytes FFmpeg may not get
// with it, begin none: its "I" loses its lowest bit. The new byte is none
// of "ID3" and keeps its top bit clear, so it completes no other header
// around it either.
inline void defuse_tag_header_start(std::uint8_t* b) { b[0] = 'H'; }

}  // namespace zelvo::audio::detail
