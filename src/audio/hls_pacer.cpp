#include "audio/hls_pacer.h"

#include "audio/hls_playlist.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zelvo::audio::detail {
namespace {

constexpr std::chrono::seconds shortest_target{1};
constexpr std::chrono::seconds longest_target{20};

// Segment requests: those that may start at once, how many more a second
// allows and how many a second of audio allows. A live station of 1 s
// segments, each with its own key and init section, takes three a second
// of audio.
constexpr double start_burst = 8;
constexpr double requests_a_second = 2;
constexpr double requests_an_audio_second = 4;

playlist_pacer::clock::duration floor_of(std::string_view playlist) {
    auto target = target_duration(playlist).value_or(shortest_target);
    if (target < shortest_target || target > longest_target) target = shortest_target;
    return playlist_pacer::clock::duration(target) / 2;
}

// Sleeps until `until`: ok, or cancelled when the stream stops first,
// timed_out when its deadline comes first.
error_code sleep_until(transfer_control& control, playlist_pacer::clock::time_point until) {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopped = false;
    cancel_subscription wake(control.stop, [&] {
        std::lock_guard lock(mutex);
        stopped = true;
        woken.notify_all();
    });
    const auto now = playlist_pacer::clock::now();
    const auto deadline = now + control.time_left(now);
    std::unique_lock lock(mutex);
    woken.wait_until(lock, std::min(until, deadline), [&] { return stopped; });
    if (stopped) return error_code::cancelled;
    return until > deadline ? error_code::timed_out : error_code::ok;
}

}  // namespace

playlist_pacer::playlist_pacer(std::string_view first) : last_(clock::now()), floor_(floor_of(first)) {}

void playlist_pacer::loaded(std::string_view playlist) { floor_ = floor_of(playlist); }

error_code playlist_pacer::wait_turn(transfer_control& control) {
    if (const error_code e = sleep_until(control, last_ + floor_); e != error_code::ok) return e;
    last_ = clock::now();
    return error_code::ok;
}

void playlist_pacer::charge_redirects(int hops) {
    if (hops > 0) last_ += floor_ * hops;
}

segment_pacer::segment_pacer() : allowed_(start_burst), refilled_(clock::now()) {}

void segment_pacer::audio_came(double seconds) {
    std::lock_guard lock(mutex_);
    audio_seconds_ += seconds;
}

void segment_pacer::refill(clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    allowed_ = std::min(start_burst,
                        allowed_ + elapsed * requests_a_second + audio_seconds_ * requests_an_audio_second);
    audio_seconds_ = 0;
    refilled_ = now;
}

error_code segment_pacer::wait_turn(transfer_control& control) {
    for (;;) {
        clock::duration wait;
        {
            std::lock_guard lock(mutex_);
            refill(clock::now());
            if (allowed_ >= 1) {
                allowed_ -= 1;
                return error_code::ok;
            }
            wait = std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>((1 - allowed_) / requests_a_second));
        }
        if (const error_code e = sleep_until(control, clock::now() + wait); e != error_code::ok) return e;
    }
}

void segment_pacer::charge_redirects(int hops) {
    std::lock_guard lock(mutex_);
    if (hops > 0) allowed_ -= hops;
}

}  // namespace zelvo::audio::detail
