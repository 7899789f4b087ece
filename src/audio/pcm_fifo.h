// Interleaved float frames between the decode thread (producer, waits when
// full) and the output (consumer, never waits). A full buffer lets its
// producer go on only once it has drained to half, so the decode thread
// wakes about once a second rather than at every output block.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace zelvo::audio::detail {

class pcm_fifo {
public:
    pcm_fifo(int channels, std::size_t capacity_frames)
        : channels_(channels), capacity_(capacity_frames), data_(capacity_frames * channels) {}

    int channels() const { return channels_; }
    std::size_t capacity() const { return capacity_; }

    // Appends `frames` frames, waiting for room; false once closed.
    bool push(const float* samples, std::size_t frames) {
        std::unique_lock lock(mutex_);
        while (frames > 0) {
            if (size_ == capacity_) room_.wait(lock, [&] { return closed_ || size_ <= capacity_ / 2; });
            if (closed_) return false;
            const std::size_t n = std::min(frames, capacity_ - size_);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t slot = ((head_ + size_ + i) % capacity_) * channels_;
                std::copy_n(samples + i * channels_, channels_, data_.data() + slot);
            }
            size_ += n;
            samples += n * channels_;
            frames -= n;
        }
        return true;
    }

    // Takes up to `frames` frames; returns how many.
    std::size_t pop(float* out, std::size_t frames) {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(frames, size_);
        for (std::size_t done = 0; done < n;) {
            const std::size_t run = std::min(n - done, capacity_ - head_);
            std::copy_n(data_.data() + head_ * channels_, run * channels_, out + done * channels_);
            head_ = (head_ + run) % capacity_;
            done += run;
        }
        const bool was_above = size_ > capacity_ / 2;
        size_ -= n;
        if (was_above && size_ <= capacity_ / 2) room_.notify_all();
        return n;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return size_;
    }

    // The producer has delivered its last frame.
    void set_finished() {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Wakes and refuses the producer, drops what is buffered, and marks the
    // end: used when the source is freed.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        finished_ = true;
        size_ = 0;
        room_.notify_all();
    }

private:
    const int channels_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::vector<float> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    bool finished_ = false;
    bool closed_ = false;
};

}  // namespace zelvo::audio::detail
