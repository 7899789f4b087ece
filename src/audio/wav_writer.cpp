/*
 * Records float samples as 16-bit PCM WAV. push() converts blocks into a ring, and the loop in
 * run() drains them on the writer's thread through write_queued(), with write_header() refreshing
 * the sizes in between. tail_ and head_ carry the handover between the two threads, while
 * data_bytes_ belongs to the writer's thread alone. An overflow or a failed write ends the loop,
 * as does stop(), which also joins the thread.
 */
#include "audio/wav_writer.h"

#include "audio/dsp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelvo::audio::detail {
namespace {

constexpr std::uint32_t junk_size = 28;  // room for a ds64 chunk without a table
// Largest value a 32-bit size field holds; in an RF64 header it also marks the sizes as stored in
// ds64.
constexpr std::uint64_t riff_limit = 0xFFFFFFFFull;

// Stores the low bytes first whatever the host's byte order: 0x1234 in 2 bytes becomes 34 12.
void put(unsigned char* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// Owns the descriptor. append() moves the file position but pwrite() does not, so rewriting the
// header leaves the next append at the end of the samples.
class file_output final : public wav_output {
public:
    explicit file_output(int fd) : fd_(fd) {}
    ~file_output() override { ::close(fd_); }

    bool append(const void* data, std::size_t size) override {
        const auto* p = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            // A short write just continues with the rest; a zero return counts as failure, so the
            // loop cannot spin.
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override {
        const auto* p = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace

std::array<unsigned char, wav_header_size> wav_header(int rate, int channels, std::uint64_t data_bytes) {
    std::array<unsigned char, wav_header_size> h{};
    unsigned char* p = h.data();
    // Everything after the first 8 bytes: 72 for an empty recording. RF64 therefore starts once
    // data_bytes exceeds 4294967223.
    const std::uint64_t riff_bytes = wav_header_size - 8 + data_bytes;
    const bool rf64 = riff_bytes > riff_limit;
    const unsigned block_align = static_cast<unsigned>(channels) * 2;
    std::memcpy(p, rf64 ? "RF64" : "RIFF", 4);
    put(p + 4, rf64 ? riff_limit : riff_bytes, 4);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, rf64 ? "ds64" : "JUNK", 4);
    put(p + 16, junk_size, 4);
    if (rf64) {
        put(p + 20, riff_bytes, 8);
        put(p + 28, data_bytes, 8);
        // The ds64 count is in frames, not single samples: 4000 stereo bytes make 1000.
        put(p + 36, data_bytes / block_align, 8);
        put(p + 44, 0, 4);  // no table of other chunk sizes
    }
    std::memcpy(p + 48, "fmt ", 4);
    put(p + 52, 16, 4);
    put(p + 56, 1, 2);  // plain PCM
    put(p + 58, static_cast<std::uint64_t>(channels), 2);
    put(p + 60, static_cast<std::uint64_t>(rate), 4);
    put(p + 64, static_cast<std::uint64_t>(rate) * block_align, 4);
    put(p + 68, block_align, 2);
    put(p + 70, 16, 2);
    std::memcpy(p + 72, "data", 4);
    put(p + 76, rf64 ? riff_limit : data_bytes, 4);
    return h;
}

std::unique_ptr<wav_output> create_wav_file(const std::string& path, error_code& err) {
    // c_str() would end at an embedded NUL and name a different file.
    if (path.empty() || path.find('\0') != std::string::npos) {
        err = error_code::bad_parameter;
        return nullptr;
    }
    // O_EXCL: a recording never replaces an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = error_code::file_failed;
        return nullptr;
    }
    err = error_code::ok;
    return std::make_unique<file_output>(fd);
}

std::unique_ptr<wav_writer> wav_writer::start(std::unique_ptr<wav_output> out, int rate, int channels,
                                              double queue_seconds, failure_handler on_failure) {
    // Written as a negation so that NaN is refused too.
    if (!out || rate <= 0 || channels <= 0 || !(queue_seconds > 0)) return nullptr;
    std::unique_ptr<wav_writer> w(new wav_writer());
    w->out_ = std::move(out);
    w->rate_ = rate;
    w->channels_ = channels;
    w->on_failure_ = std::move(on_failure);
    // Whole frames, at least one: 0.5 s of 48000 Hz stereo gives 24000 * 2 = 48000 samples.
    w->capacity_ = std::max<std::size_t>(static_cast<std::size_t>(queue_seconds * rate) * channels, channels);
    // Left uninitialised: pages are only touched as the ring fills.
    w->ring_.reset(new std::int16_t[w->capacity_]);
    // The header is appended once here; every later write_header() rewrites it in place.
    const auto header = wav_header(rate, channels, 0);
    if (!w->out_->append(header.data(), header.size())) return nullptr;
    // Started last, because run() reads the fields set above. The raw pointer stays valid since
    // the destructor joins the thread first.
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
}

wav_writer::~wav_writer() { stop(); }

void wav_writer::push(const float* samples, std::size_t frames) {
    if (ended_.load(std::memory_order_relaxed)) return;
    const std::size_t n = frames * static_cast<std::size_t>(channels_);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    // The counters never wrap to the ring size, so their difference is what waits. With 48000
    // slots and 47000 waiting, a block of 1024 samples is refused whole.
    if (capacity_ - (tail - head) < n) {
        // The disk has not kept up for the whole queue: end the recording
        // here rather than leave a gap in it.
        overflowed_ = true;
        ended_ = true;
        return;
    }
    std::size_t at = static_cast<std::size_t>(tail % capacity_);
    for (std::size_t i = 0; i < n; ++i) {
        ring_[at] = to_int16(samples[i]);
        if (++at == capacity_) at = 0;
    }
    // Release publishes the samples stored above to the acquire load in write_queued().
    tail_.store(tail + n, std::memory_order_release);
}

bool wav_writer::write_header() {
    const auto header = wav_header(rate_, channels_, data_bytes_);
    return out_->write_at(0, header.data(), header.size());
}

bool wav_writer::write_queued() {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    while (head < tail) {
        const std::size_t at = static_cast<std::size_t>(head % capacity_);
        // Stops at the ring's end: with capacity 10, head 8 and tail 13, it writes 2 samples from
        // slot 8, then 3 from slot 0.
        const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(tail - head, capacity_ - at));
        if (!out_->append(ring_.get() + at, run * sizeof(std::int16_t))) return false;
        data_bytes_ += run * sizeof(std::int16_t);
        head += run;
        // Frees the slots for push() only after they have been written out.
        head_.store(head, std::memory_order_release);
    }
    return true;
}

void wav_writer::run() {
    using clock = std::chrono::steady_clock;
    auto last_header = clock::now();
    std::uint64_t header_bytes = 0;  // the data size the header on disk gives
    bool failed = false;
    for (;;) {
        bool done;
        {
            // A quarter of a second of audio is little to queue, and the
            // output thread need not wake this one.
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_; });
            // Read before draining, so the last pass still writes what was queued before stop().
            done = stopping_;
        }
        // The queue is drained before the overflow is looked at, so the samples accepted earlier
        // still reach the file.
        if (!write_queued() || overflowed_.load()) {
            failed = true;
            break;
        }
        if (done) break;
        const auto now = clock::now();
        if (data_bytes_ != header_bytes && now - last_header >= std::chrono::seconds(1)) {
            if (!write_header()) {
                failed = true;
                break;
            }
            header_bytes = data_bytes_;
            last_header = now;
        }
    }
    ended_ = true;
    // Whatever went wrong, the file keeps a header for all it holds.
    if (!write_header()) failed = true;
    // The output is released before the handler hears of the failure. The handler runs on this
    // thread, so it must not call stop(), which would join the thread to itself.
    out_.reset();
    if (failed && on_failure_) on_failure_(error_code::disk_failed);
}

void wav_writer::stop() {
    // Lets one caller at a time join. It is separate from mutex_, which run() needs to wake up and
    // finish during the join.
    std::lock_guard stop_lock(stop_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace zelvo::audio::detail
