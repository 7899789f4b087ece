// FFmpeg's HLS demuxer asks for every playlist reload, segment and key by
// URL through its format context's io_open. These callbacks answer each of
// them with a download of our own: http and https only (certificates
// checked, the stream's time-outs, its stop and open deadline), AES-128
// segments decrypted here. Anything else (files, pipes, other protocols) is
// refused, so a playlist can never make FFmpeg open something itself.
#pragma once

#include "audio/cancel.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;

namespace zelvo::audio::detail {

class hls_io {
public:
    // `playlist_url`: the media playlist the demuxer reloads, which is read
    // with the playlist size cap; segments and keys have none, like streams.
    hls_io(std::shared_ptr<transfer_control> control, std::chrono::milliseconds timeout, std::string playlist_url);
    // Frees what FFmpeg left open; call after closing the format context.
    ~hls_io();
    hls_io(const hls_io&) = delete;
    hls_io& operator=(const hls_io&) = delete;

    // Points `format`'s io_open and io_close2 here.
    void attach(AVFormatContext* format);

private:
    struct download;
    static int open(AVFormatContext* format, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
    static int close(AVFormatContext* format, AVIOContext* pb);
    int open(AVIOContext** pb, const std::string& url, AVDictionary* options);
    int close(AVIOContext* pb);

    std::shared_ptr<transfer_control> control_;
    std::chrono::milliseconds timeout_;
    std::string playlist_url_;
    std::mutex mutex_;
    std::set<AVIOContext*> open_;
};

}  // namespace zelvo::audio::detail
