#include "audio/hls_pacer.h"

#include "audio/hls_playlist.h"

#include <condition_variable>
#include <mutex>

namespace zelvo::audio::detail {
namespace {

constexpr std::chrono::seconds shortest_target{1};
constexpr std::chrono::seconds longest_target{20};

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

}  // namespace zelvo::audio::detail
