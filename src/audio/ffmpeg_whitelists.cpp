#include "audio/ffmpeg_whitelists.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <string>

namespace zelvo::audio::detail {
namespace {

// The demuxers that stations' streams and HLS segments may open. FFmpeg
// matches a demuxer when any of its comma-separated names is listed: "mp3"
// takes MPEG audio layers I to III, "aac" ADTS (an ID3 tag in front too, as
// packed-audio HLS segments carry), "mov" MP4 and M4A (fragmented too, as
// fMP4 HLS segments are), "matroska" Matroska and WebM.
constexpr const char* station_formats = "mp3,aac,ogg,flac,mov,mpegts,wav,matroska,asf,ac3,eac3";
// And the playlists we hand to FFmpeg ourselves.
constexpr const char* station_formats_and_hls = "mp3,aac,ogg,flac,mov,mpegts,hls,wav,matroska,asf,ac3,eac3";

}  // namespace

bool apply_whitelists(AVFormatContext* format, bool checked_playlist) {
    // An empty list: FFmpeg refuses every protocol that is not on it.
    return av_opt_set(format, "protocol_whitelist", "", 0) >= 0 &&
           av_opt_set(format, "format_whitelist", checked_playlist ? station_formats_and_hls : station_formats, 0) >=
               0 &&
           format->protocol_whitelist && format->format_whitelist;
}

bool restrict_segment_formats(AVDictionary** hls_options) {
    // The HLS demuxer copies its own lists into each segment context, then
    // applies these options to it, and only then checks the chosen demuxer
    // against the list. The value is a dictionary: pairs "key=value" parted
    // by ":"; the list's commas stay inside its value.
    const std::string options = std::string("format_whitelist=") + station_formats;
    return av_dict_set(hls_options, "seg_format_options", options.c_str(), 0) >= 0;
}

}  // namespace zelvo::audio::detail
