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
// its size's second byte is set. That byte lies past the seven bytes of any
// ADTS frame header that overlaps the tag header (a sync cannot begin inside
// it), so a demuxer that takes the bytes around it for a frame reads the
// same frame; and it neither makes a sync with the bytes beside it (they
// are below 0x80) nor completes another tag header.
inline void defuse_tag_header(std::uint8_t* b) { b[7] |= 0x80; }

// Makes `b`, which may begin a header whose other bytes FFmpeg may not get
// with it, begin none: its "I" loses its lowest bit. The new byte is none
// of "ID3" and keeps its top bit clear, so it completes no other header
// around it either.
inline void defuse_tag_header_start(std::uint8_t* b) { b[0] = 'H'; }

// A header of which only the first `n` bytes are here, that the bytes after
// them could complete. With eight of them here, it is made none as a whole
// header is; else one of its "ID3" loses its bit 0x04 (the new letters "M",
// "@" and "7" are none of "ID3", and none begins a sync). `syncs_before`:
// bit k set where an ADTS sync begins k bytes before it (2 to 6), making a
// false frame header that overlaps it. The ADTS demuxer reads a frame's
// length from the lowest two bits of the frame header's fourth byte, its
// fifth, and its sixth's top three: bit 0x04 of the fourth or the sixth
// leaves it alone, so the letter changed is one that is no such frame
// header's fifth byte, for the earliest such sync first.
inline void defuse_partial_tag_header(std::uint8_t* b, std::size_t n, unsigned syncs_before) {
    if (n > 7) {
        defuse_tag_header(b);
        return;
    }
    std::size_t letter = 0;
    unsigned best = 0;
    for (std::size_t i = 0; i < n && i < 3; ++i) {
        unsigned spared = 1;  // above the syncs' bits: any letter beats none
        for (std::size_t k = 6; k >= 2; --k) spared = spared << 1 | ((syncs_before >> k & 1) == 0 || k + i != 4);
        if (spared > best) {
            best = spared;
            letter = i;
        }
    }
    b[letter] ^= 0x04;
}

}  // namespace zelvo::audio::detail
