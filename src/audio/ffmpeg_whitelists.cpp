#include "audio/ffmpeg_whitelists.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace zelvo::audio::detail {
namespace {

// The demuxers that stations' streams and HLS segments may open. FFmpeg
// matches a demuxer when any of its comma-separated names is listed: "mp3"
// takes MPEG audio layers I to III, "aac" ADTS (an ID3 tag in front too, as
// packed-audio HLS segments carry), "mov" MP4 and M4A (fragmented too, as
// fMP4 HLS segments are), "matroska" Matroska and WebM, "hls" the playlists
// we hand to FFmpeg ourselves.
constexpr const char* station_formats = "mp3,aac,ogg,flac,mov,mpegts,hls,wav,matroska,asf,ac3,eac3";

}  // namespace

bool apply_whitelists(AVFormatContext* format) {
    // An empty list: FFmpeg refuses every protocol that is not on it.
    return av_opt_set(format, "protocol_whitelist", "", 0) >= 0 &&
           av_opt_set(format, "format_whitelist", station_formats, 0) >= 0 && format->protocol_whitelist &&
           format->format_whitelist;
}

}  // namespace zelvo::audio::detail
