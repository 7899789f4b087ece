// Drives the playback engine the way the player does, for the benchmark.
//
//   streamer_driver play <url> <seconds> <device> <folder>
//     Plays the stream with the equaliser on (bass +6, mids -3, treble +2)
//     and a recording running into <folder> for <seconds>, then stops.
//     Prints: first_audio_ms (play call to the playing state), play_ms (the
//     blocking play call), stop_ms, audio_s, wav_bytes, state_ok.
//
//   streamer_driver switch <url> <seconds> <interval> <device>
//     Plays a new station (the URL with "?station=N") every <interval>
//     seconds for <seconds>. Prints one line per switch (the blocking play
//     call and the time to the playing state) and the resident memory after
//     the first station and at the end.
#include "audio/audio.h"
#include "quorvel/config.h"
#include "streamer/streamer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

long rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Waits for the playing state; the time taken, or -1 after 20 s.
double wait_playing(zelvo::streamer& engine, clock_type::time_point since) {
    while (!engine.playing()) {
        if (ms_since(since) > 20000) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return ms_since(since);
}

std::unique_ptr<quorvel::Config> make_config(const std::string& folder) {
    quorvel::config_options options;
    options.name = "ZelvoBench";
    options.save_on_exit = false;
    options.autosave = true;  // as in the player: every stored setting is written at once
    options.custom_path = folder;
    return std::make_unique<quorvel::Config>(options, quorvel::json::object());
}

int play(const std::string& url, double seconds, int device, const std::string& folder) {
    std::filesystem::create_directories(folder);
    auto config = make_config(folder);
    zelvo::streamer engine(*config, device);
    engine.set_bass(6);
    engine.set_mids(-3);
    engine.set_treble(2);
    config->set("volume", 0.9);

    const auto start = clock_type::now();
    engine.play(url);
    const double play_ms = ms_since(start);
    const double first_audio_ms = wait_playing(engine, start);
    const bool recording = engine.start_recording(folder, "Bench FM");

    const auto play_start = clock_type::now();
    while (ms_since(play_start) < seconds * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool state_ok = engine.playing() && engine.recording() && engine.get_meta().has_value();

    const auto stop_start = clock_type::now();
    engine.stop();
    const double stop_ms = ms_since(stop_start);
    long long wav_bytes = 0;
    if (const auto path = engine.recording_path()) {
        std::error_code ec;
        wav_bytes = static_cast<long long>(std::filesystem::file_size(*path, ec));
    }
    std::printf("first_audio_ms=%.1f play_ms=%.1f stop_ms=%.1f audio_s=%.2f wav_bytes=%lld state_ok=%d\n",
                first_audio_ms, play_ms, stop_ms, seconds, wav_bytes, state_ok && recording ? 1 : 0);
    engine.free_output();
    return state_ok && recording ? 0 : 1;
}

int switching(const std::string& url, double seconds, double interval, int device) {
    const auto folder = std::filesystem::temp_directory_path() / ("zelvo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto config = make_config(folder.string());
    zelvo::streamer engine(*config, device);
    engine.set_bass(4);

    const char* sep = url.find('?') == std::string::npos ? "?" : "&";
    std::vector<double> play_times, ready_times;
    long rss_start = -1;
    int failures = 0;
    const auto begin = clock_type::now();
    for (int station = 0; ms_since(begin) < seconds * 1000; ++station) {
        const auto switch_start = clock_type::now();
        try {
            engine.play(url + sep + "station=" + std::to_string(station));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "switch %d failed: %s\n", station, e.what());
            ++failures;
        }
        const double play_ms = ms_since(switch_start);
        const double ready_ms = wait_playing(engine, switch_start);
        if (ready_ms < 0) ++failures;
        play_times.push_back(play_ms);
        ready_times.push_back(ready_ms);
        std::printf("switch %d play_ms=%.1f playing_ms=%.1f\n", station, play_ms, ready_ms);
        std::fflush(stdout);
        if (station == 0) rss_start = rss_kb();
        const double left = interval * 1000 - ms_since(switch_start);
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
    }
    engine.stop();
    const long rss_end = rss_kb();
    std::filesystem::remove_all(folder);

    auto sorted = ready_times;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double worst = sorted.empty() ? 0 : sorted.back();
    std::printf("switches=%zu failures=%d playing_ms_median=%.1f playing_ms_max=%.1f rss_start_kb=%ld rss_end_kb=%ld\n",
                ready_times.size(), failures, median, worst, rss_start, rss_end);
    engine.free_output();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "play" && argc == 6) return play(argv[2], std::atof(argv[3]), std::atoi(argv[4]), argv[5]);
        if (mode == "switch" && argc == 6)
            return switching(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s play <url> <seconds> <device> <folder>\n"
                 "       %s switch <url> <seconds> <interval> <device>\n",
                 argv[0], argv[0]);
    return 2;
}
