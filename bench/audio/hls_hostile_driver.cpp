// Plays one station through our audio layer for a while the way the window
// does with automatic reconnection: a channel on "No sound" that, when its
// open fails or it stops, is opened again after the window's 5 s delay.
// An open still running when the time is up is cancelled. With a third
// argument, every open is stopped that many seconds after it began, as a
// user stops a station: the open is cancelled, or its channel freed.
// Reports each open as it starts and as it ends, so a run stopped early
// still shows them:
//   open <k> begins
//   open <k> ends <seconds> played             the channel plays
//   open <k> ends <seconds> failed <code>      open_url failed with that error
//   stop <k> <seconds>                         how long stopping open k took
// and, when the time is up:
//   opens     opens tried, and how many failed (with the last error code)
//   audio_s   seconds of audio played over all of them
//   peak_kb   the process's peak resident memory
// Usage: hls_hostile_driver <url> <seconds> [stop after seconds]
#include "audio/audio.h"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace zelvo::audio;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point from) {
    return std::chrono::duration<double>(clock_type::now() - from).count();
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <url> <seconds> [stop after seconds]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    auto seconds = [](const char* text) {
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(std::atof(text)));
    };
    const auto end = clock_type::now() + seconds(argv[2]);
    std::optional<clock_type::duration> stop_after;
    if (argc > 3) stop_after = seconds(argv[3]);
    constexpr auto reconnect_delay = std::chrono::seconds(5);
    if (!open_device(device_no_sound)) return 1;

    int opens = 0;
    int failed = 0;
    int last_error_code = 0;
    double audio_s = 0;
    auto next_open = clock_type::now();
    handle ch = no_handle;
    auto started_at = clock_type::now();  // of the latest open

    // Cancels the open in progress, if any, when the time is up or when it
    // is to be stopped (`stop_at`, `stop_sent` when it was).
    std::mutex open_mutex;
    std::condition_variable open_changed;
    open_cancel* open_in_progress = nullptr;
    std::optional<clock_type::time_point> stop_at;
    std::optional<clock_type::time_point> stop_sent;
    bool time_up = false;
    std::thread timer([&] {
        std::unique_lock lock(open_mutex);
        while (!time_up) {
            const auto until = stop_at && open_in_progress && !stop_sent ? std::min(*stop_at, end) : end;
            open_changed.wait_until(lock, until);
            const auto now = clock_type::now();
            if (now >= end) time_up = true;
            if (open_in_progress && (time_up || (stop_at && now >= *stop_at))) {
                stop_sent = now;
                stop_at.reset();
                open_in_progress->cancel();
            }
        }
    });
    auto finish_channel = [&] {
        channel_info info;
        if (get_channel_info(ch, info) && info.sample_rate > 0)
            audio_s += static_cast<double>(channel_position(ch)) / info.sample_rate;
        free_stream(ch);
        ch = no_handle;
    };
    while (clock_type::now() < end) {
        if (ch == no_handle) {
            if (clock_type::now() >= next_open) {
                open_cancel cancel;
                const auto started = started_at = clock_type::now();
                {
                    std::lock_guard lock(open_mutex);
                    if (time_up) break;
                    open_in_progress = &cancel;
                    stop_sent.reset();
                    if (stop_after) stop_at = started + *stop_after;
                }
                open_changed.notify_all();
                ++opens;
                std::printf("open %d begins\n", opens);
                std::fflush(stdout);
                ch = open_url(url, 0, &cancel);
                const int code = ch == no_handle ? static_cast<int>(last_error()) : 0;
                const double took = seconds_since(started);
                std::optional<clock_type::time_point> cancelled;
                {
                    std::lock_guard lock(open_mutex);
                    open_in_progress = nullptr;
                    cancelled = stop_sent;
                }
                if (ch == no_handle) {
                    ++failed;
                    last_error_code = code;
                    next_open = clock_type::now() + reconnect_delay;
                    std::printf("open %d ends %.3f failed %d\n", opens, took, code);
                } else {
                    channel_play(ch);
                    std::printf("open %d ends %.3f played\n", opens, took);
                }
                if (cancelled) {
                    if (ch != no_handle) {  // it opened just as it was stopped
                        finish_channel();
                        next_open = clock_type::now() + reconnect_delay;
                    }
                    std::printf("stop %d %.3f\n", opens, seconds_since(*cancelled));
                }
                std::fflush(stdout);
            }
        } else if (const auto now = clock_type::now(); stop_after && now >= started_at + *stop_after) {
            finish_channel();
            std::printf("stop %d %.3f\n", opens, seconds_since(now));
            std::fflush(stdout);
            next_open = clock_type::now() + reconnect_delay;
        } else if (channel_activity(ch) == channel_state::stopped) {
            finish_channel();
            next_open = clock_type::now() + reconnect_delay;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ch != no_handle) finish_channel();
    {
        std::lock_guard lock(open_mutex);
        time_up = true;
    }
    open_changed.notify_all();
    timer.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("opens=%d failed=%d last_error=%d audio_s=%.1f peak_kb=%ld\n", opens, failed, last_error_code, audio_s,
                usage.ru_maxrss);
    std::fflush(stdout);
    free_device();
    return 0;
}
