// Test fixtures of the audio layer: audio made at test time (by the ffmpeg
// command or in code) and a radio-like stream server on loopback.
#pragma once

#include "polling.h"

#include "audio/audio.h"
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::audio_test {

// Encodes with the ffmpeg command: `input` are the arguments before the
// output options (e.g. {"-f", "lavfi", "-i", "sine=frequency=440:duration=4"}),
// `output` the ones after them. Returns the file's bytes; fails the test
// (empty result) when ffmpeg fails. Results are cached per process.
std::string ffmpeg_encode(const std::vector<std::string>& input, const std::vector<std::string>& output,
                          const std::string& extension);

// A 128 kbit/s stereo MP3 (44.1 kHz) of a sine tone, `seconds` long.
const std::string& mp3_tone(int seconds = 4);
// An Ogg Vorbis file of a sine tone with the comment TITLE=`title`.
std::string ogg_tone(const std::string& title, int seconds, int serial);

// A canonical 16-bit PCM WAV file.
std::string wav_file(const std::vector<std::int16_t>& samples, int rate, int channels);
// A stereo ramp: left counts up through every 16-bit value, right counts down.
std::vector<std::int16_t> stereo_ramp(std::size_t frames);
// A sine tone at `freq` Hz and amplitude `amp` (of full scale), mono.
std::vector<std::int16_t> sine(double freq, double amp, int rate, std::size_t frames);

struct stream_options {
    std::string status_line = "HTTP/1.0 200 OK";
    std::string content_type = "audio/mpeg";
    std::vector<std::pair<std::string, std::string>> headers;
    // ICY metadata every `metaint` audio bytes (0: none). `title(n)` gives the
    // StreamTitle of block n; an empty result sends a zero length byte.
    std::size_t metaint = 0;
    std::function<std::string(std::size_t)> title;
    // Pacing: `burst` bytes at once, then `bytes_per_second` (0: no pacing).
    std::size_t burst = 0;
    double bytes_per_second = 0;
    // Stops after this many audio bytes until resume() (or the server ends).
    std::size_t pause_at = SIZE_MAX;
    // After the last byte: keep the connection open (true) or close it.
    bool hold_open = false;
    // Send the body again and again.
    bool loop = false;
    // Chunked transfer coding (give an HTTP/1.1 status line): everything
    // after the headers, ICY blocks included, in chunks of `chunk_size`.
    bool chunked = false;
    std::size_t chunk_size = 1000;
};

// The metadata block for a title, as a server sends it (length byte included).
std::string icy_block(const std::string& text);

class stream_server {
public:
    stream_server(std::string body, stream_options options);
    ~stream_server();
    std::string url(const std::string& path = "/stream") const { return server_->url(path); }
    int requests() const { return server_->request_count(); }
    // Lets a paused stream go on.
    void resume();
    // Whether the sender has reached its pause point.
    bool paused() const { return reached_pause_.load(); }

private:
    void serve(testing::http_connection& conn);

    std::string body_;
    stream_options options_;
    std::mutex mutex_;
    std::condition_variable resumed_cv_;
    bool resumed_ = false;
    std::atomic<bool> reached_pause_{false};
    std::unique_ptr<testing::loopback_server> server_;
};

using testing::wait_until;

// The User-Agent of the player's own stream downloads.
inline const std::string our_user_agent = "Zelvotune";

// Tests of network streams on the "No sound" device; the network time-out
// goes back to its default after each.
class no_sound_streams : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(audio::free_device());
        ASSERT_TRUE(audio::open_device(audio::device_no_sound));
    }
    void TearDown() override {
        audio::free_device();
        audio::set_network_timeout(std::chrono::seconds(10));
    }
};

// Tests that open network streams as channels and play them on "No sound".
class playing_streams : public no_sound_streams {
protected:
    // Opens `url` and starts playing it.
    static audio::handle play(const std::string& url) {
        const audio::handle ch = audio::open_url(url, 0);
        EXPECT_NE(ch, audio::no_handle) << url << ": error " << static_cast<int>(audio::last_error());
        if (ch != audio::no_handle) {
            EXPECT_TRUE(audio::channel_play(ch));
        }
        return ch;
    }

    // The seconds `ch` has played, or -1.
    static double seconds_played(audio::handle ch) {
        audio::channel_info info;
        if (!audio::get_channel_info(ch, info) || info.sample_rate <= 0) return -1;
        return static_cast<double>(audio::channel_position(ch)) / info.sample_rate;
    }
};

// Reads a WAV file with libsndfile: its samples (16-bit), rate and channels.
struct wav_data {
    bool ok = false;
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;
};
wav_data read_wav(const std::string& path);

// A fresh temporary folder, removed with the object.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace zelvo::audio_test
