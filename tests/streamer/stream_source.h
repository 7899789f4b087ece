// Radio streams for the engine's tests: audio made by the ffmpeg command at
// test time, served from the loopback server the way a radio server sends it
// (ICY status and headers, title metadata between the audio bytes), plus
// playlists, failing links and streams that stall.
#pragma once

#include "polling.h"

#include "loopback_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::testing {

// Runs ffmpeg with a lavfi source (e.g. "sine=frequency=440:duration=4") and
// encoder arguments (e.g. "-c:a libmp3lame -b:a 128k -f mp3"); the bytes made.
std::string make_audio(const std::string& source, const std::string& encoder_args);
// A stereo 44.1 kHz MP3 of a sine tone with a peak of 1/4 of full scale.
std::string make_tone_mp3(int frequency, int seconds);
// The RMS level of that tone.
inline constexpr double tone_rms = 0.25 / 1.4142135623730951;

struct stream_options {
    bool icy = true;              // "ICY 200 OK" and icy-* headers, else HTTP/1.0
    int metaint = 0;              // bytes of audio between title blocks; 0: no titles
    long long stall_after = -1;   // stop sending (connection kept open) after that many audio bytes
    std::string content_type = "audio/mpeg";
};

class stream_source {
public:
    stream_source();
    ~stream_source();

    // Serves `audio` in a loop at `path`.
    void add_stream(const std::string& path, std::string audio, stream_options options = {});
    // Serves a complete reply body once per request.
    void add_file(const std::string& path, std::string body, std::string content_type = "audio/x-scpls");
    // Requests of `path` wait in the server until release_held() is called.
    void hold(const std::string& path);
    void release_held();

    // The raw text of the title blocks sent from now on (padded with NUL
    // bytes to whole blocks of 16); "" sends empty (all NUL) blocks.
    void set_title(std::string raw);

    std::string url(const std::string& path) const { return server_->url(path); }
    // Requests seen for `path` so far.
    int requests_of(const std::string& path) const;
    // Streams being sent right now (connections the player still holds open).
    int streams_sending() const { return sending_.load(); }

private:
    struct route {
        std::string body;
        stream_options options;
        bool is_stream = false;
        std::string content_type;
    };
    void handle(const http_request& request, http_connection& connection);
    void send_stream(const route& r, http_connection& connection);

    mutable std::mutex mutex_;
    std::condition_variable held_cv_;
    std::map<std::string, route> routes_;
    std::map<std::string, bool> held_;
    bool released_ = false;
    std::string title_;
    std::atomic<int> sending_{0};
    std::unique_ptr<loopback_server> server_;
};

}  // namespace zelvo::testing
