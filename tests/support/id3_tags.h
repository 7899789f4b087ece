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

struct id3_tag_options {
    int version = 4;
    bool footer = false;           // the header again at the end, as "3DI"
    bool extended_header = false;  // an extended header without flags in front of the frames
    std::size_t padding = 0;       // zero bytes after the frames
};

// An ID3v2 tag of `frames`.
std::string id3_tag(const std::string& frames, const id3_tag_options& options = {});

// The tag a packed-audio HLS segment begins with: ID3v2.4, one PRIV frame
// of the owner "com.apple.streaming.transportStreamTimestamp" whose 8 bytes
// are the segment's start as a 33-bit MPEG-TS timestamp (90 kHz); 73 bytes.
std::string timestamp_tag(std::uint64_t pts);

}  // namespace zelvo::testing
