// Runs FFmpeg on a station's bytes as the player feeds them (id3_filter
// under a plain stream's reads, or under each segment of an HLS playlist
// read by FFmpeg's own HLS demuxer), with the bytes arriving in pieces of
// chosen sizes, and says what reached FFmpeg that must not:
//
//  - a tag header in the bytes FFmpeg got, other than a packed-audio
//    segment's timestamp tag at the segment's start;
//  - a tag that FFmpeg's tag reader began (it logs "id3v2 ver:..." for
//    each), other than as many timestamp tags as the segments begin with;
//  - the marker in any dictionary FFmpeg fills (the format's, a stream's, a
//    packet's metadata update);
//  - audio taken away: a frame of the first stream that FFmpeg decodes
//    from the bytes the station sent, untouched and arriving in the same
//    pieces (a plain stream's reads never ending inside an ADTS sync, as
//    the player's never do), under the same demuxer, and that it does not
//    decode from the filtered bytes though they hold them. Frames FFmpeg
//    makes of a tag's bytes are not held there once the filter has changed
//    or dropped them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zelvo::testing {

struct id3_station {
    bool hls = false;
    // A plain stream: one body. HLS: the segments of a finished playlist.
    std::vector<std::string> bodies;
    // HLS: each segment's name (its extension is what FFmpeg probes under).
    std::string segment_extension = "aac";
    // The sizes the bytes of each body arrive in, used in turn; at least 1.
    std::vector<std::size_t> arrivals;
    // What every tag the station sends carries, but a timestamp tag.
    std::string marker = "MARKER";
};

struct id3_verdict {
    std::vector<std::string> problems;  // empty: nothing reached FFmpeg that must not
    std::size_t samples = 0;            // decoded from the filtered bytes
    std::size_t frames = 0;             // the packets they were decoded from
    std::string demuxer;                // FFmpeg's choice for the filtered bytes
    std::string untouched_demuxer;      // and for the bytes the station sent
    std::vector<std::string> given;     // what FFmpeg got of each body it opened
};

id3_verdict judge_id3_filter(const id3_station& station);

// A tag FFmpeg's tag reader began, as its log tells of it (id3v2_parse in
// libavformat/id3v2.c: "id3v2 ver:%d flags:%02X len:%d"), from a log
// callback's format and arguments; none for any other line.
struct id3_tag_read {
    int version;
    int flags;
    int size;
    bool operator==(const id3_tag_read&) const = default;
};
std::optional<id3_tag_read> tag_read_logged(const char* format, va_list args);
inline std::ostream& operator<<(std::ostream& out, const id3_tag_read& tag) {
    return out << "ID3v2." << tag.version << " flags " << tag.flags << " size " << tag.size;
}

// ff_id3v2_match on ten bytes, read here apart from the filter's reading of
// it, so that the oracle does not share a fault of the code it judges.
bool is_id3_header(const unsigned char* b);

// The frames of an ADTS stream, and of an MP3 stream of 44.1 kHz (without
// tags in front).
std::vector<std::string> adts_frames(const std::string& stream);
std::vector<std::string> mp3_frames(const std::string& stream);

// `asf`, as the ffmpeg command writes it with an attribute "ID3" of text
// whose layout holds `tags` (its length the tags' rounded up to even, and
// two), with that attribute made a byte array of the tags under a name of
// `name_length` bytes (5 to 8: "ID3" in UTF-16, its end as far as it
// goes). Empty when `asf` has no such attribute.
std::string asf_with_id3_attribute(std::string asf, const std::string& tags, std::size_t name_length);
// The text value the ffmpeg command has to write for asf_with_id3_attribute().
std::string asf_id3_placeholder(const std::string& tags);

// A WAV file of `pcm` (16-bit mono, 44.1 kHz) with a chunk "ID3 " (or
// "id3 ") of `tags` in front of its data.
std::string wav_with_id3_chunk(const std::string& tags, const std::string& pcm, bool upper_case);

}  // namespace zelvo::testing
