// FFmpeg's HLS demuxer asks for every playlist reload, segment and key by
// URL through its format context's io_open. These callbacks answer each of
// them with a download of our own: http and https only (certificates
// checked, the stream's time-outs, its stop and open deadline), AES-128
// segments decrypted here. Anything else (files, pipes, other protocols) is
// refused, so a playlist can never make FFmpeg open something itself.
//
// Nothing a station sends is unbounded: a body that begins as a playlist
// does ("#EXTM3U", the first line FFmpeg's playlist reader asks for before
// it reads any other) is read whole here, within the playlist size cap, and
// refused unless it is a media playlist the demuxer may be given (never a
// master), and whose init sections, with those of every earlier load, stay
// within what the demuxer may keep; playlist requests keep the pacer's
// floor between them, and every other request the segment pace; every
// other body, and a byte range's skip, has the segment size cap. A body
// that is a playlist some other way (behind ID3 tags, or begun in an
// earlier segment) reaches only a segment's demuxer, which may not be HLS
// (ffmpeg_whitelists.h). Segments and init sections reach FFmpeg through
// one id3_filter, decrypted, in the order the demuxer reads them; a reload
// of the media playlist is no part of that stream, and reaches FFmpeg as the
// server sent it. No request starts once the stream is stopped or past its
// deadline.
#pragma once

#include "audio/cancel.h"
#include "audio/hls_pacer.h"
#include "audio/id3_filter.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;

namespace zelvo::audio::detail {

// The longest body of a segment (or key), and the longest skip to a byte
// range. Far above any real one: 10 s of video at 200 Mbit/s, or two hours
// of 256 kbit/s audio in a single segment. It bounds what one request
// can make us download, not memory: segments are streamed, never kept.
inline constexpr std::uint64_t max_segment_bytes = 256 << 20;

// The size of the buffer FFmpeg reads each body of the stream through.
inline constexpr std::size_t hls_body_buffer_bytes = 16;

// How FFmpeg's reads of one body it asked for (a segment, an init section
// or a key; a reloaded playlist takes none of this) reach it: a segment or
// an init section through the stream's id3_filter, anything that can be a
// key as it comes.
class hls_body_reads {
public:
    // Reads of a body that FFmpeg reads through a buffer of
    // hls_body_buffer_bytes; `may_be_key`: a playlist names a key, and the
    // body is no AES-128 segment. The count, or an FFmpeg error (AVERROR_EOF
    // at the end).
    int read(id3_filter& id3, bool may_be_key, std::uint8_t* out, int size, const id3_filter::source& from);
    // The body is a byte range of this many bytes.
    void ranged(std::uint64_t bytes) { range_bytes_ = bytes; }
    // The body's URL.
    void named(std::string url) { url_ = std::move(url); }

private:
    std::uint64_t range_bytes_ = 0;
    std::string url_;
    bool first_ = true;
    bool media_ = false;
};

// Sets the options the HLS demuxer is opened with: one fresh request per
// playlist and segment, all through hls_io; segment names need no
// particular extension (FFmpeg checks them against the detected format
// unless told not to; the format whitelist keeps segments to station
// containers whatever their names, and never HLS); a live playlist that
// stops growing ends after about three and a half target durations, like a
// dropped stream. False when out of memory.
bool set_hls_demuxer_options(AVDictionary** options);

class hls_io {
public:
    // `playlist_url`: the media playlist the demuxer reloads, `playlist`
    // its body, just read.
    hls_io(std::shared_ptr<transfer_control> control, std::chrono::milliseconds timeout, std::string playlist_url,
           std::string_view playlist);
    // Frees what FFmpeg left open; call after closing the format context.
    ~hls_io();
    hls_io(const hls_io&) = delete;
    hls_io& operator=(const hls_io&) = delete;

    // Points `format`'s io_open and io_close2 here.
    void attach(AVFormatContext* format);

    // `seconds` of new audio came from the stream: segments are paced by it.
    void audio_came(double seconds) { segment_pacer_.audio_came(seconds); }

private:
    struct download;
    static int open(AVFormatContext* format, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
    static int close(AVFormatContext* format, AVIOContext* pb);
    int open(AVIOContext** pb, const std::string& url, AVDictionary* options);
    int close(AVIOContext* pb);
    // Reads the start of `d`'s body; a playlist is read whole and checked.
    // 0, or an FFmpeg error that fails the request.
    int read_playlist_if_any(download& d, const std::string& url);

    std::shared_ptr<transfer_control> control_;
    std::chrono::milliseconds timeout_;
    std::string playlist_url_;
    playlist_pacer pacer_;
    segment_pacer segment_pacer_;
    // What the demuxer keeps of the init sections of every load so far.
    std::size_t kept_init_sections_;
    id3_filter id3_;
    // A playlist so far names a key: a body may be one.
    bool keys_named_;
    // A playlist was refused: the stream asks for nothing more, where the
    // demuxer would try again (and again, on every read).
    bool refused_ = false;
    std::mutex mutex_;
    std::set<AVIOContext*> open_;
};

}  // namespace zelvo::audio::detail
