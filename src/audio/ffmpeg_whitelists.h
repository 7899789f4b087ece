// What FFmpeg may open by itself for a station: no protocol, and only the
// containers stations send. Every byte a station gives reaches FFmpeg
// through our own AVIO and io_open callbacks, which the lists do not touch;
// what they stop are the format contexts a demuxer makes inside its own
// (an ffconcat script's entries, an SDP file's RTP sessions), which open
// with FFmpeg's default opener instead of ours. Nested contexts inherit
// both lists. FFmpeg still scores every demuxer's probe on the first bytes
// (no demuxer opens anything there), but when the winner is not listed the
// open fails before that demuxer starts.
//
// HLS is listed only where we name the HLS demuxer for a media playlist we
// read and checked ourselves. Anywhere else FFmpeg would parse a playlist
// that no check of ours has read: its probe skips ID3 tags in front of
// "#EXTM3U", and an HLS segment's own demuxer reads the segments one after
// another as one stream.
#pragma once

struct AVDictionary;
struct AVFormatContext;

namespace zelvo::audio::detail {

// Gives `format`, before it is opened, a protocol whitelist that no protocol
// matches and a format whitelist of the station containers, HLS among them
// only when `checked_playlist` (we give the context such a playlist
// ourselves); false when out of memory.
bool apply_whitelists(AVFormatContext* format, bool checked_playlist);

// Sets the HLS demuxer's option that gives the demuxer of its segments the
// station containers without HLS: a segment that is a playlist fails to
// open instead of being parsed. False when out of memory.
bool restrict_segment_formats(AVDictionary** hls_options);

}  // namespace zelvo::audio::detail
