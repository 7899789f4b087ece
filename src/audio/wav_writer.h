// Writes 16-bit PCM WAV on a thread of its own, fed from the output thread.
//
// The output thread hands its blocks over through a ring buffer made when
// the recording starts, so feeding never allocates, locks or waits. The
// header is brought up to date about once a second, so the file is a valid
// WAV file while it grows and after a crash.
//
// File layout: "RIFF" "WAVE", a 28-byte "JUNK" chunk, "fmt " (format tag 1,
// plain PCM), then "data": what simple readers expect. Once the file would
// pass 4 GiB, the header turns into RF64 in place: "RIFF" becomes "RF64" and
// the JUNK chunk, which was reserved for this, becomes the "ds64" chunk that
// carries the 64-bit sizes. The samples are never moved.
#pragma once

#include "audio/audio.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::audio::detail {

inline constexpr std::size_t wav_header_size = 80;

// The header for `data_bytes` bytes of samples: plain RIFF while the file
// stays below 4 GiB, RF64 beyond.
std::array<unsigned char, wav_header_size> wav_header(int rate, int channels, std::uint64_t data_bytes);

// Where the writer's bytes go: the recording file, or in tests a stand-in
// that can stall like a slow disk.
class wav_output {
public:
    virtual ~wav_output() = default;
    // Writes at the end of what was appended so far.
    virtual bool append(const void* data, std::size_t size) = 0;
    virtual bool write_at(std::uint64_t offset, const void* data, std::size_t size) = 0;
};

// A new file at `path` (never replacing an existing one); null, with `err`
// set, on failure.
std::unique_ptr<wav_output> create_wav_file(const std::string& path, error_code& err);

class wav_writer {
public:
    // Called once, on the writer's thread, when the recording ends by itself.
    using failure_handler = std::function<void(error_code)>;

    // Starts writing to `out`. `queue_seconds` of audio can wait for a slow
    // disk; a stall longer than that ends the recording. Null on bad values.
    static std::unique_ptr<wav_writer> start(std::unique_ptr<wav_output> out, int rate, int channels,
                                             double queue_seconds, failure_handler on_failure);
    ~wav_writer();

    // Queues `frames` frames of float samples (converted to 16-bit here).
    // Never waits; once the queue has overflowed or a write failed, the
    // recording has ended and further samples are ignored.
    void push(const float* samples, std::size_t frames);
    // Writes what is queued, completes the header and closes the output. Idempotent.
    void stop();

    wav_writer(const wav_writer&) = delete;
    wav_writer& operator=(const wav_writer&) = delete;

private:
    wav_writer() = default;
    void run();
    bool write_queued();
    bool write_header();

    std::unique_ptr<wav_output> out_;
    int rate_ = 0;
    int channels_ = 0;
    failure_handler on_failure_;
    std::uint64_t data_bytes_ = 0;  // written after the header

    // Single-producer, single-consumer ring of samples: the output thread
    // moves `tail_`, the writer's thread `head_` (both count samples ever).
    std::unique_ptr<std::int16_t[]> ring_;
    std::size_t capacity_ = 0;
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::uint64_t> tail_{0};
    std::atomic<bool> overflowed_{false};
    std::atomic<bool> ended_{false};  // nothing more is taken

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::mutex stop_mutex_;
    std::thread thread_;
};

}  // namespace zelvo::audio::detail
