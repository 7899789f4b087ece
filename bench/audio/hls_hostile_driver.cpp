// Plays one station through our audio layer for a while the way the window
// does with automatic reconnection: a channel on "No sound" that, when its
// open fails or it stops, is opened again after the window's 5 s delay.
// An open still running when the time is up is cancelled.
// Reports each open as it starts and as it ends, so a run stopped early
// still shows them:
//   open <k> begins
//   open <k> ends <seconds> played             the channel plays
//   open <k> ends <seconds> failed <code>      open_url failed with that error
// and, when the time is up:
//   opens     opens tried, and how many failed (with the last error code)
//   audio_s   seconds of audio played over all of them
//   peak_kb   the process's peak resident memory
// Usage: hls_hostile_driver <url> <seconds>
#include "audio/audio.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace zelvo::audio;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <url> <seconds>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const auto end = clock_type::now() + std::chrono::duration<double>(std::atof(argv[2]));
    constexpr auto reconnect_delay = std::chrono::seconds(5);
    if (!open_device(device_no_sound)) return 1;

    int opens = 0;
    int failed = 0;
    int last_error_code = 0;
    double audio_s = 0;
    auto next_open = clock_type::now();
    handle ch = no_handle;

    // Cancels the open in progress, if any, when the time is up.
    std::mutex open_mutex;
    open_cancel* open_in_progress = nullptr;
    bool time_up = false;
    std::thread timer([&] {
        std::this_thread::sleep_until(end);
        std::lock_guard lock(open_mutex);
        time_up = true;
        if (open_in_progress) open_in_progress->cancel();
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
                {
                    std::lock_guard lock(open_mutex);
                    if (time_up) break;
                    open_in_progress = &cancel;
                }
                ++opens;
                std::printf("open %d begins\n", opens);
                std::fflush(stdout);
                const auto started = clock_type::now();
                ch = open_url(url, 0, &cancel);
                const int code = ch == no_handle ? static_cast<int>(last_error()) : 0;
                const double took = std::chrono::duration<double>(clock_type::now() - started).count();
                {
                    std::lock_guard lock(open_mutex);
                    open_in_progress = nullptr;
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
                std::fflush(stdout);
            }
        } else if (channel_activity(ch) == channel_state::stopped) {
            finish_channel();
            next_open = clock_type::now() + reconnect_delay;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ch != no_handle) finish_channel();
    timer.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("opens=%d failed=%d last_error=%d audio_s=%.1f peak_kb=%ld\n", opens, failed, last_error_code, audio_s,
                usage.ru_maxrss);
    std::fflush(stdout);
    free_device();
    return 0;
}
