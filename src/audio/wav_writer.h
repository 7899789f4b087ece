// Writes 16-bit PCM WAV on a thread of its own, fed from the output thread
// (which never waits for the disk). The header is brought up to date about
// once a second, so the file is a valid WAV file while it grows.
#pragma once

#include "audio/audio.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::audio::detail {

class wav_writer {
public:
    // Creates `path` (never replacing an existing file). Null, with `err`
    // set, on failure.
    static std::unique_ptr<wav_writer> create(const std::string& path, int rate, int channels, error_code& err);
    ~wav_writer();

    // Queues `frames` frames of float samples (converted to 16-bit here).
    void push(const float* samples, std::size_t frames);
    // Writes what is queued, completes the header and closes the file. Idempotent.
    void stop();

    wav_writer(const wav_writer&) = delete;
    wav_writer& operator=(const wav_writer&) = delete;

private:
    wav_writer() = default;
    void run();

    void* file_ = nullptr;  // SNDFILE*
    int channels_ = 0;
    std::size_t max_queued_ = 0;  // samples
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::int16_t> queue_;
    bool stopping_ = false;
    std::mutex stop_mutex_;
    std::thread thread_;
};

}  // namespace zelvo::audio::detail
