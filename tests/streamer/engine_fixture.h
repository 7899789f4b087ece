// A playback engine over the real audio layer with its own settings store in
// a temporary folder, and a loopback radio server with a few stations.
#pragma once

#include "audio/audio.h"
#include "quorvel/config.h"
#include "stream_source.h"
#include "streamer/streamer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace zelvo::testing {

// The tone of the test stations: 440 Hz, looped.
inline const std::string& tone_440() {
    static const std::string bytes = make_tone_mp3(440, 4);
    return bytes;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/zelvo-engine.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        quorvel::config_options options;
        options.name = "Zelvo";
        options.save_on_exit = false;
        options.autosave = true;
        options.custom_path = dir.string();
        config = std::make_unique<quorvel::Config>(options, quorvel::json::object());

        stream_options titled;
        titled.metaint = 8192;
        source.set_title("StreamTitle='Loopback Artist - Loopback Song';StreamUrl='';");
        source.add_stream("/radio.mp3", tone_440(), titled);
        stream_options plain;
        plain.icy = false;
        source.add_stream("/plain.mp3", tone_440(), plain);
        stream_options stalling;
        stalling.stall_after = 48 * 1024;  // about 3 s of audio, then silence on an open connection
        source.add_stream("/stall.mp3", tone_440(), stalling);
        source.add_file("/radio.pls", "[playlist]\nNumberOfEntries=1\nFile1=" + source.url("/radio.mp3") + "\n");
    }

    void TearDown() override {
        engine.reset();  // frees the channel and the device
        config.reset();
        std::filesystem::remove_all(dir);
    }

    // An engine on "No sound" unless told otherwise.
    zelvo::streamer& make_engine(int device = audio::device_no_sound) {
        engine = std::make_unique<zelvo::streamer>(*config, device);
        return *engine;
    }

    // Plays `url` and waits until the channel is in the playing state.
    void play_and_wait(const std::string& url) {
        engine->play(url);
        ASSERT_TRUE(wait_until([&] { return engine->playing(); })) << "never started playing: " << url;
    }

    // Starts playing a playlist link on another thread, and returns once the
    // server holds its playlist request (until source.release_held()).
    std::future<void> start_held_play() {
        source.hold("/slow.pls");
        source.add_file("/slow.pls", "[playlist]\nFile1=" + source.url("/plain.mp3") + "\n");
        auto playing = std::async(std::launch::async, [this] { engine->play(source.url("/slow.pls")); });
        EXPECT_TRUE(wait_until([&] { return source.requests_of("/slow.pls") == 1; }));
        return playing;
    }

    std::filesystem::path dir;
    std::unique_ptr<quorvel::Config> config;
    stream_source source;
    std::unique_ptr<zelvo::streamer> engine;
};

}  // namespace zelvo::testing
