// ID3v2 tags as stations send them, built byte by byte: text frames of keys
// of their own, footers, extended headers, padding, and the timestamp tag
// that begins every packed-audio HLS segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo::testing {

// `count` TXXX frames, each with a key of its own ("<prefix><n>") and a
// short value, in the layout of ID3v2.`version` (3 or 4).
std::string txxx_frames(int count, const std::string& prefix = "key", int version = 4);

// How a text frame's text is written: ISO-8859-1, or UTF-16 behind the
// byte-order mark 0xff 0xfe (little-endian), as most ID3v2.3 taggers write
// it. The mark's two bytes look like an ADTS frame's sync.
enum class text_encoding { latin1 = 0, utf16 = 1 };

// A title (TIT2) and an artist (TPE1) frame of text given in ISO-8859-1,
// in the layout of ID3v2.`version`.
std::string title_and_artist_frames(const std::string& title, const std::string& artist, text_encoding encoding,
                                    int version = 3);

struct id3_tag_options {
    int version = 4;
    bool footer = false;           // the header again at the end, as "3DI"
    bool extended_header = false;  // an extended header without flags in front of the frames
    std::size_t padding = 0;       // zero bytes after the frames
};

// An ID3v2 tag of `frames`.
std::string id3_tag(const std::string& frames, const id3_tag_options& options = {});

// The size that the tag header at `at` of `bytes` states (four bytes of
// seven bits), and `tag` with its header stating `size` instead.
std::size_t stated_size(const std::string& bytes, std::size_t at = 0);
std::string stating_size(std::string tag, std::size_t size);

// The tag a packed-audio HLS segment begins with: ID3v2.4, one PRIV frame
// of the owner "com.apple.streaming.transportStreamTimestamp" whose 8 bytes
// are the segment's start as a 33-bit MPEG-TS timestamp (90 kHz); 73 bytes.
std::string timestamp_tag(std::uint64_t pts);

}  // namespace zelvo::testing
