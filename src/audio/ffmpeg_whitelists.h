// What FFmpeg may open by itself for a station: no protocol, and only the
// containers stations send. Every byte a station gives reaches FFmpeg
// through our own AVIO and io_open callbacks, which the lists do not touch;
// what they stop are the format contexts a demuxer makes inside its own
// (an ffconcat script's entries, an SDP file's RTP sessions), which open
// with FFmpeg's default opener instead of ours. Nested contexts inherit
// both lists. FFmpeg still scores every demuxer's probe on the first bytes
// (no demuxer opens anything there), but when the winner is not listed the
// open fails before that demuxer starts.
#pragma once

struct AVFormatContext;

namespace zelvo::audio::detail {

// Gives `format`, before it is opened, a protocol whitelist that no protocol
// matches and a format whitelist of the station containers; false when out
// of memory.
bool apply_whitelists(AVFormatContext* format);

}  // namespace zelvo::audio::detail
