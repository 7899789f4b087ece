// Output devices: listing, switching while playing, stalled or idle, failed
// switches, and (with the private PulseAudio server) the sound really moving
// from one sink to another.
#include "engine_fixture.h"
#include "sound_server.h"

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "library_suppressions.h"  // once per test program

namespace zelvo::testing {
namespace {

using DeviceTest = EngineTest;

TEST_F(DeviceTest, ListsDevicesFromOneOnward) {
    auto& e = make_engine();
    const auto devices = e.get_devices();
    // The list is numbered by position, so the entry at i = 0 must carry index 1. Number 0, which
    // the "No sound" engine reports, therefore never appears in it.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].index, static_cast<int>(i) + 1);
        EXPECT_FALSE(devices[i].name.empty());
    }
    // Without a sound server an empty list is acceptable, and the loop above then checks nothing.
    if (sound_server_available()) {
        EXPECT_FALSE(devices.empty());
    }
}

TEST_F(DeviceTest, CurrentDeviceOrNone) {
    auto& e = make_engine();
    EXPECT_EQ(e.get_device(), 0);
    // The engine outlives its output: get_device turns empty here, and a later set_device opens an
    // output on the same engine.
    e.free_output();
    EXPECT_EQ(e.get_device(), std::nullopt);  // neither a device number nor -1
    e.set_device(audio::device_no_sound);
    EXPECT_EQ(e.get_device(), 0);
}

TEST_F(DeviceTest, StoredDeviceIsOpenedAtConstruction) {
    config->set("device", 0);
    // Built directly, because make_engine would pass a device number of its own and the stored one
    // would not be tested.
    engine = std::make_unique<zelvo::streamer>(*config);
    EXPECT_EQ(engine->get_device(), 0);
    // The old engine has to go first. An assignment builds the new engine before it destroys the
    // one held, so two would exist at once.
    engine.reset();

    // A device removed since, and numbers that must not wrap round to device 1.
    for (const long long stored : {4242LL, 4294967297LL, -4294967295LL}) {
        // 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1, so cutting either to 32 bits leaves
        // 1, a number that may well be a real device.
        config->set("device", stored);
        // The constructor throws before the assignment happens, so engine stays null from one pass
        // to the next.
        EXPECT_THROW(engine = std::make_unique<zelvo::streamer>(*config), audio::error) << stored;
        EXPECT_EQ(config->get("device"), stored);
    }
}

TEST_F(DeviceTest, SwitchWhilePlayingPlaysAgain) {
    auto& e = make_engine();
    const std::string link = source.url("/radio.pls");
    play_and_wait(link);
    e.set_device(audio::device_no_sound);  // the same device: released and opened again
    EXPECT_TRUE(wait_until([&] { return e.playing(); }));
    // One request comes from play_and_wait and the second from the replay inside set_device.
    EXPECT_EQ(source.requests_of("/radio.pls"), 2);  // the link is resolved again
    EXPECT_EQ(e.current_url(), link);
    EXPECT_EQ(config->get("device"), 0);
}

// The remote control takes the replay and makes it later, on the GUI thread.
TEST_F(DeviceTest, ASwitchCanHandTheReplayBackWhichPlaysOnlyIfNothingCameBetween) {
    auto& e = make_engine();
    const std::string link = source.url("/radio.pls");
    const auto switched_while_playing = [&] {
        play_and_wait(link);
        std::optional<zelvo::streamer::replay> replay;
        // With somewhere to put it, set_device fills in the replay instead of playing, which is
        // why the channel is gone while the URL remains.
        e.set_device(audio::device_no_sound, &replay);
        EXPECT_FALSE(e.has_handle());  // not played again yet
        EXPECT_EQ(e.current_url(), link);
        return replay;
    };

    auto replay = switched_while_playing();
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->url, link);
    e.play_again(*replay);
    EXPECT_TRUE(wait_until([&] { return e.playing(); }));

    // A stop, another play or another switch voids it.
    const std::string other = source.url("/radio.mp3");
    // Each action runs on a replay taken just before it. The play uses another URL, so that it
    // cannot add to the requests for /radio.pls.
    const std::vector<std::pair<const char*, std::function<void()>>> betweens = {
        {"stop", [&] { e.stop(); }},
        {"play", [&] { e.play(other); }},
        {"switch", [&] { e.set_device(audio::device_no_sound); }},
    };
    for (const auto& [what, between] : betweens) {
        SCOPED_TRACE(what);
        replay = switched_while_playing();
        ASSERT_TRUE(replay);
        between();
        // Counted after the action in between, so that a difference below can come from play_again
        // alone.
        const auto requests = source.requests_of("/radio.pls");
        e.play_again(*replay);
        EXPECT_EQ(source.requests_of("/radio.pls"), requests);  // the link was not played again
    }
}

TEST_F(DeviceTest, SwitchWhileStalledOrIdleDoesNotPlay) {
    auto& e = make_engine();
    const std::string stalled = source.url("/stall.mp3");
    e.play(stalled);
    ASSERT_TRUE(wait_until([&] { return e.playing(); }));
    // The two waits must stay in this order: playing() is also false before the sound starts, so
    // waiting for silence alone could end too early.
    ASSERT_TRUE(wait_until([&] { return !e.playing(); }));
    e.set_device(audio::device_no_sound);
    EXPECT_FALSE(e.has_handle());
    EXPECT_EQ(e.current_url(), stalled);
    // The single request is the first play; a replay by the switch would make it two.
    EXPECT_EQ(source.requests_of("/stall.mp3"), 1);
    EXPECT_EQ(config->get("device"), 0);

    e.stop();
    e.set_device(audio::device_no_sound);
    EXPECT_FALSE(e.has_handle());
    EXPECT_EQ(e.current_url(), std::nullopt);
}

TEST_F(DeviceTest, FailedSwitchKeepsTheSoundGoing) {
    auto& e = make_engine();
    // Stored beforehand so that the check at the end of the loop can tell an untouched setting
    // from one overwritten with 99 or -7.
    config->set("device", 0);
    const std::string url = source.url("/radio.mp3");
    play_and_wait(url);
    for (const int unknown : {99, -7}) {
        SCOPED_TRACE(unknown);
        try {
            e.set_device(unknown);
            FAIL() << "switching to an unknown device succeeded";
        } catch (const audio::error& error) {
            EXPECT_EQ(error.code(), audio::error_code::bad_device);
            // rfind with position 0 can match at the start only, so this asks whether the message
            // begins with "4, ", whatever text follows.
            EXPECT_EQ(std::string(error.what()).rfind("4, ", 0), 0u) << error.what();
        }
        EXPECT_EQ(e.get_device(), 0);  // the device in use before
        // The second number is tried on the engine the first failure left behind, so the sound has
        // to come back both times.
        EXPECT_TRUE(wait_until([&] { return e.playing(); }));
        EXPECT_EQ(e.current_url(), url);
        EXPECT_EQ(config->get("device"), 0);
    }
}

// ---- real sinks -------------------------------------------------------------

class SinkTest : public EngineTest {
protected:
    void SetUp() override {
        // The skip returns before the base set-up. GoogleTest still calls TearDown, which then
        // meets null pointers and an empty list of sinks.
        if (!sound_server_available()) GTEST_SKIP() << "needs the PulseAudio server of scripts/with-sound-server.sh";
        EngineTest::SetUp();
        // The process id keeps the sinks of two test runs on one server apart: process 1234 gets
        // zelvo_engine_A1234 and zelvo_engine_B1234.
        const std::string tag = std::to_string(::getpid());
        for (const char* letter : {"A", "B"}) {
            const std::string name = "zelvo_engine_" + std::string(letter) + tag;
            sinks_.push_back(std::make_unique<null_sink>(name, name));
            ASSERT_TRUE(sinks_.back()->loaded()) << "cannot load a null sink";
        }
    }
    void TearDown() override {
        // The engine goes first, since it may still be playing on one of the sinks dropped below.
        EngineTest::TearDown();
        sinks_.clear();
    }

    // The engine's device number for a sink, once the audio layer lists it.
    int device_of(const std::string& sink) {
        // Stays -1 when no device name contains the sink's name within ten seconds; callers have
        // to check for that.
        int found = -1;
        wait_until([&] {
            for (const auto& d : engine->get_devices())
                if (d.name.find(sink) != std::string::npos) found = d.index;
            return found > 0;
        }, std::chrono::seconds(10));
        return found;
    }

    // Names of the sinks this process's streams play on now.
    std::vector<std::string> sinks_in_use() {
        // The listing of streams gives a sink by index, so the names are collected first from the
        // listing of sinks.
        std::map<std::string, std::string> sink_names;  // index -> name
        std::istringstream sinks(run_command({"pactl", "list", "sinks", "short"}));
        for (std::string line; std::getline(sinks, line);) {
            std::istringstream fields(line);
            std::string index, name;
            fields >> index >> name;
            sink_names[index] = name;
        }
        std::vector<std::string> used;
        std::istringstream inputs(run_command({"pactl", "list", "sink-inputs"}));
        std::string sink;
        // The closing quote belongs to the search text: without it process 123 would also match
        // 1234.
        const std::string mine = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
        for (std::string line; std::getline(inputs, line);) {
            // A new stream's block begins, so the sink of the one before must not carry over to
            // it.
            if (line.find("Sink Input #") == 0) sink.clear();
            const auto at = line.find("Sink: ");
            // Only a line that starts with "Sink: " after its indent counts, not the same text
            // inside a property. For a tab and "Sink: 3", at is 1 and substr(7) leaves "3".
            if (at != std::string::npos && line.find_first_not_of(" \t") == at) sink = line.substr(at + 6);
            // The process id comes after the sink's line in a block, so sink is known by now. A
            // stream adds one entry, and an index missing from the map adds an empty name.
            if (line.find(mine) != std::string::npos && !sink.empty()) used.push_back(sink_names[sink]);
        }
        return used;
    }

    std::vector<std::unique_ptr<null_sink>> sinks_;
};

TEST_F(SinkTest, NoStoredDeviceOpensTheSystemDefault) {
    engine = std::make_unique<zelvo::streamer>(*config);
    EXPECT_EQ(engine->get_device(), audio::device_default);  // what was opened, not -1
    play_and_wait(source.url("/radio.mp3"));
    // Opening the default leaves the setting absent, so the choice is not pinned to the device
    // that happened to be opened.
    EXPECT_FALSE(config->contains("device"));
}

TEST_F(SinkTest, SoundMovesToTheChosenSink) {
    auto& e = make_engine();
    // device_of asks the engine for its devices, so the engine has to exist before this.
    const int a = device_of(sinks_[0]->name());
    const int b = device_of(sinks_[1]->name());
    ASSERT_GT(a, 1);
    ASSERT_GT(b, 1);

    // Nothing is loaded yet, so this switch just chooses the device, and the play below starts on
    // it.
    e.set_device(a);
    play_and_wait(source.url("/radio.mp3"));
    EXPECT_EQ(e.get_device(), a);
    // Comparing the whole list demands exactly one stream of this process, so a leftover stream on
    // another sink fails as well.
    EXPECT_TRUE(wait_until([&] { return sinks_in_use() == std::vector<std::string>{sinks_[0]->name()}; }))
        << "playing on the wrong sink";

    e.set_device(b);
    EXPECT_TRUE(wait_until([&] { return e.playing(); }));
    EXPECT_EQ(config->get("device"), b);
    EXPECT_TRUE(wait_until([&] { return sinks_in_use() == std::vector<std::string>{sinks_[1]->name()}; }))
        << "the sound did not move";

    // An unknown device: the error, and the sound back on the sink it was on.
    EXPECT_THROW(e.set_device(4242), audio::error);
    EXPECT_EQ(e.get_device(), b);
    EXPECT_EQ(config->get("device"), b);
    EXPECT_TRUE(wait_until([&] { return e.playing(); }));
    // The engine's own number is not enough here; the server must also show the stream on the
    // second sink again.
    EXPECT_TRUE(wait_until([&] { return sinks_in_use() == std::vector<std::string>{sinks_[1]->name()}; }));
}

}  // namespace
}  // namespace zelvo::testing
