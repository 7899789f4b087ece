#include "audio/wav_writer.h"

#include "audio/dsp.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>

namespace zelvo::audio::detail {
namespace {
// Audio queued for the disk before further blocks are dropped; only a disk
// that stalls for this long loses anything.
constexpr int max_queue_seconds = 30;
}

std::unique_ptr<wav_writer> wav_writer::create(const std::string& path, int rate, int channels, error_code& err) {
    if (path.empty() || path.find('\0') != std::string::npos || rate <= 0 || channels <= 0) {
        err = error_code::bad_parameter;
        return nullptr;
    }
    // O_EXCL: a recording never replaces an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = error_code::file_failed;
        return nullptr;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // RF64 that turns itself into a plain RIFF/WAVE file while it stays below
    // 4 GiB: ordinary recordings are ordinary WAV files, and very long ones
    // do not break at the 32-bit size limit.
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        ::close(fd);
        ::unlink(path.c_str());
        err = error_code::file_failed;
        return nullptr;
    }
    sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);

    std::unique_ptr<wav_writer> w(new wav_writer());
    w->file_ = file;
    w->channels_ = channels;
    w->max_queued_ = static_cast<std::size_t>(rate) * channels * max_queue_seconds;
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    err = error_code::ok;
    return w;
}

wav_writer::~wav_writer() { stop(); }

void wav_writer::push(const float* samples, std::size_t frames) {
    const std::size_t n = frames * static_cast<std::size_t>(channels_);
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() + n > max_queued_) return;
    const std::size_t at = queue_.size();
    queue_.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) queue_[at + i] = to_int16(samples[i]);
    wake_.notify_one();
}

void wav_writer::run() {
    auto* file = static_cast<SNDFILE*>(file_);
    std::vector<std::int16_t> batch;
    auto last_header = std::chrono::steady_clock::now();
    bool dirty = false;
    for (;;) {
        bool done;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_ || !queue_.empty(); });
            batch.swap(queue_);
            done = stopping_;
        }
        if (!batch.empty()) {
            sf_write_short(file, batch.data(), static_cast<sf_count_t>(batch.size()));
            batch.clear();
            dirty = true;
        }
        if (done) break;
        const auto now = std::chrono::steady_clock::now();
        if (dirty && now - last_header >= std::chrono::seconds(1)) {
            sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            last_header = now;
            dirty = false;
        }
    }
    sf_close(file);  // writes the final header
}

void wav_writer::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace zelvo::audio::detail
