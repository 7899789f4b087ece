// A decoding network stream: the download (net_reader), FFmpeg demuxing and
// decoding on a thread of its own, and float frames at the stream's own
// rate and channel count in a pcm_fifo. Also keeps the stream's tags.
#pragma once

#include "audio/audio.h"
#include "audio/cancel.h"
#include "audio/hls_io.h"
#include "audio/id3_filter.h"
#include "audio/net.h"
#include "audio/pcm_fifo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::audio::detail {

class source {
public:
    // Connects, waits for the reply and decodes the first audio frame, so the
    // format is known on return. All of it is done within the network
    // time-out, or fails with timed_out; `cancel` (optional) ends it from
    // another thread with `cancelled`. Null, with `err` set, on failure.
    // `failed` (optional): as open_url takes it.
    static std::shared_ptr<source> open(const std::string& url, error_code& err, cancel_signal* cancel = nullptr,
                                        std::shared_ptr<platform::failed_lookups> failed = nullptr);
    ~source();

    source(const source&) = delete;
    source& operator=(const source&) = delete;

    int sample_rate() const { return rate_; }
    int channels() const { return channels_; }
    pcm_fifo& fifo() { return *fifo_; }

    std::optional<std::vector<std::string>> tags(tag_kind kind) const;

    // Ends the download and decoding, drops buffered frames, and waits for
    // the threads (quickly: every wait they do is cancellable). Idempotent.
    void stop();

    struct ffmpeg;  // the FFmpeg state, internal

    // Why the open failed: a cancel, the deadline, the network, else `fallback`.
    error_code open_failure(error_code fallback) const;
    // FFmpeg's interrupt check: the stream is stopping, its open is late, or
    // no new audio has come for too long.
    bool interrupted() const;

private:
    source() = default;
    error_code start(const std::string& url);
    // Starts the download of `url` and waits for its headers.
    error_code connect(const std::string& url);
    // Reads body bytes into lead_ until it holds `size` (or the body ends);
    // bad_format beyond `cap`.
    error_code read_lead(std::size_t size, std::size_t cap);
    // lead_ begins an HLS playlist: reads it (and a master's chosen variant),
    // leaving the media playlist in lead_ and its URL in `playlist_url`.
    error_code read_hls_playlist(std::string& playlist_url);
    // FFmpeg's reads: the body, through id3_ when there is one.
    static int read_packet(void* opaque, uint8_t* buf, int size);
    // lead_ first, then the download: the count, 0 at the end, -1 on failure.
    static int read_body(void* opaque, uint8_t* buf, int size);
    void decode_loop();
    // From now on, new audio has to come within the wait for it, or every
    // wait of the stream ends (its transfers with timed_out), so the
    // decoder ends like a dropped stream.
    void expect_audio();
    // Hands frames to the channel; the time waiting for room does not count.
    bool push_audio(const float* samples, std::size_t frames);
    void refresh_ogg_tags();

    std::shared_ptr<transfer_control> control_ = std::make_shared<transfer_control>();
    std::atomic<bool> opening_{true};
    std::unique_ptr<net_reader> net_;
    std::string lead_;  // body bytes read before FFmpeg started
    std::size_t lead_pos_ = 0;
    std::optional<id3_filter> id3_;  // a plain stream's; a playlist has no tags
    std::unique_ptr<hls_io> hls_;
    std::unique_ptr<ffmpeg> av_;
    std::unique_ptr<pcm_fifo> fifo_;
    int rate_ = 0;
    int channels_ = 0;

    mutable std::mutex tags_mutex_;
    std::optional<std::string> meta_;
    std::optional<std::vector<std::string>> icy_;
    std::optional<std::vector<std::string>> ogg_;

    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::thread thread_;
};

}  // namespace zelvo::audio::detail
