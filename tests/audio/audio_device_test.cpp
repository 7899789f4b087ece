// Output devices: the list, opening and freeing, the kit's device object,
// and real sound on the test command's PulseAudio null sinks, recorded from
// their monitors with parec.
#include "audio/audio.h"
#include "fixtures.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <cmath>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using zelvo::testing::sound_server_available;
using namespace std::chrono_literals;

class devices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(free_device()); }
    void TearDown() override {
        free_device();
        set_volume_curve(volume_curve::linear);
    }
};

TEST_F(devices, no_sound_device_and_none_are_distinct) {
    device_info info;
    ASSERT_TRUE(get_device_info(device_no_sound, info));
    EXPECT_EQ(info.name, "No sound");
    EXPECT_FALSE(info.is_open);
    EXPECT_FALSE(get_device_info(-1, info));
    EXPECT_FALSE(get_device_info(1000, info));
    EXPECT_EQ(last_error(), error_code::bad_device);

    EXPECT_EQ(current_device(), no_current_device);
    ASSERT_TRUE(open_device(device_no_sound));
    EXPECT_EQ(current_device(), 0u);
    ASSERT_TRUE(get_device_info(device_no_sound, info));
    EXPECT_TRUE(info.is_open);
    EXPECT_FALSE(open_device(device_no_sound));
    EXPECT_EQ(last_error(), error_code::device_busy);
    EXPECT_TRUE(free_device());
    EXPECT_EQ(current_device(), no_current_device);
    // Freeing with nothing open succeeds, so a failed switch can reopen.
    EXPECT_TRUE(free_device());
    EXPECT_EQ(last_error(), error_code::ok);
}

TEST_F(devices, kit_object_raises_code_and_description) {
    try {
        output_device dev(1000);
        ADD_FAILURE() << "opened device 1000";
    } catch (const error& e) {
        EXPECT_EQ(e.code(), error_code::bad_device);
        EXPECT_EQ(std::string(e.what()), "4, no such output device");
    }
    EXPECT_EQ(current_device(), no_current_device);
    output_device none(device_no_sound);
    EXPECT_EQ(current_device(), 0u);
    none.free();
    none.free();  // also fine with nothing open
    EXPECT_EQ(current_device(), no_current_device);
}

// Records `seconds` of the monitor of `sink` as 16-bit stereo at 44.1 kHz.
std::vector<std::int16_t> record_monitor(const std::string& sink, double seconds) {
    testing::child_output parec({"parec", "--device=" + sink + ".monitor", "--format=s16le", "--rate=44100",
                                 "--channels=2", "--raw", "--latency-msec=20"});
    std::vector<std::int16_t> samples;
    if (!parec.started()) return samples;
    const std::size_t want = static_cast<std::size_t>(seconds * 44100) * 2;
    samples.resize(want);
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t got = 0;
    while (got < want * 2) {
        const ssize_t n = read(parec.output(), bytes + got, want * 2 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    samples.resize(got / 2);
    return samples;
}

double rms(const std::vector<std::int16_t>& s, std::size_t from = 0) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < s.size(); ++i, ++n) sum += static_cast<double>(s[i]) * s[i];
    return n ? std::sqrt(sum / n) : 0;
}

int find_device(const std::string& name) {
    device_info info;
    for (int n = 2; get_device_info(n, info); ++n)
        if (info.name == name) return n;
    return -1;
}

// A null sink of this test process alone, so tests of other programs that
// play on the shared sinks at the same time cannot be heard on it.
std::unique_ptr<testing::null_sink> private_sink(const std::string& tag) {
    const std::string id = std::to_string(getpid()) + "_" + tag;
    return std::make_unique<testing::null_sink>("zelvo_audio_" + id, "Zelvo_Audio_Test_" + id);
}

class null_sinks : public devices {
protected:
    void SetUp() override {
        if (!sound_server_available())
            GTEST_SKIP() << "no PulseAudio server: run the tests through scripts/with-sound-server.sh";
        devices::SetUp();
        sink_a = find_device("Zelvo_Null_A");
        sink_b = find_device("Zelvo_Null_B");
        ASSERT_GE(sink_a, 2) << "the null sinks are not in the device list";
        ASSERT_GE(sink_b, 2);
    }
    // Adds two sinks of our own and waits until the device list shows them.
    void add_private_sinks() {
        mine_a = private_sink("a");
        mine_b = private_sink("b");
        ASSERT_TRUE(mine_a->loaded() && mine_b->loaded()) << "pactl load-module failed";
        ASSERT_TRUE(wait_until([&] {
            dev_a = find_device(mine_a->description());
            dev_b = find_device(mine_b->description());
            return dev_a >= 2 && dev_b >= 2;
        }));
    }
    int sink_a = -1, sink_b = -1;
    std::unique_ptr<testing::null_sink> mine_a, mine_b;
    int dev_a = -1, dev_b = -1;
};

TEST_F(null_sinks, device_list_numbers_the_sinks_after_the_default) {
    device_info info;
    ASSERT_TRUE(get_device_info(device_default, info));
    EXPECT_TRUE(info.is_default);
    EXPECT_NE(sink_a, sink_b);
    // The list ends: the first number without a device is past the last.
    int last = 2;
    while (get_device_info(last, info)) ++last;
    EXPECT_FALSE(get_device_info(last, info));
    output_device dev(device_system_default);
    EXPECT_EQ(current_device(), static_cast<std::uint32_t>(device_default));
}

TEST_F(null_sinks, sound_reaches_only_the_chosen_sink) {
    stream_options opt;
    opt.hold_open = true;
    stream_server server(mp3_tone(20), opt);
    add_private_sinks();
    ASSERT_TRUE(open_device(dev_b));
    EXPECT_EQ(current_device(), static_cast<std::uint32_t>(dev_b));
    url_stream stream(server.url(), 0);
    ASSERT_TRUE(channel_play(stream.handle()));
    ASSERT_TRUE(wait_until([&] { return channel_position(stream.handle()) > 0; }));
    const auto on_b = record_monitor(mine_b->name(), 1.0);
    const auto on_a = record_monitor(mine_a->name(), 1.0);
    ASSERT_FALSE(on_b.empty()) << "parec recorded nothing";
    EXPECT_GT(rms(on_b, on_b.size() / 2), 500.0);
    EXPECT_LT(rms(on_a), 1.0);
}

// Whether this process's stream on the sound server is corked (the server
// asks it for nothing); none when it has no stream there.
std::optional<bool> our_stream_corked() {
    const std::string list = testing::run_command({"pactl", "list", "sink-inputs"});
    const std::string ours = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    std::size_t start = 0;
    while ((start = list.find("Sink Input #", start)) != std::string::npos) {
        const std::size_t end = list.find("Sink Input #", start + 1);
        const std::string block = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (block.find(ours) != std::string::npos) return block.find("Corked: yes") != std::string::npos;
        start = end;
    }
    return std::nullopt;
}

TEST_F(null_sinks, output_is_corked_while_nothing_plays_and_sounds_at_once_on_play) {
    stream_server server(mp3_tone(20), {.hold_open = true});
    add_private_sinks();
    ASSERT_TRUE(open_device(dev_a));
    // Open, but nothing plays: the server asks for nothing.
    EXPECT_EQ(our_stream_corked(), true);

    url_stream stream(server.url(), 0);
    ASSERT_TRUE(channel_play(stream.handle()));
    EXPECT_TRUE(wait_until([] { return our_stream_corked() == false; }));
    const auto playing = record_monitor(mine_a->name(), 1.0);
    EXPECT_GT(rms(playing, playing.size() / 2), 500.0);

    // Paused, and then freed: corked again once what was written has played.
    for (const char* step : {"paused", "freed"}) {
        SCOPED_TRACE(step);
        if (std::string(step) == "paused") ASSERT_TRUE(channel_pause(stream.handle()));
        else stream.free();
        EXPECT_TRUE(wait_until([] { return our_stream_corked() == true; }));
        if (std::string(step) == "paused") {
            ASSERT_TRUE(channel_play(stream.handle()));
            EXPECT_TRUE(wait_until([] { return our_stream_corked() == false; }));
        }
    }
    EXPECT_EQ(current_device(), static_cast<std::uint32_t>(dev_a));  // still open
}

// The median level of 50 ms windows in the last second of a recording: a
// change still on its way or a short gap on a loaded machine does not move it.
double steady_rms(const std::vector<std::int16_t>& s) {
    const std::size_t window = 4410;  // 50 ms of stereo samples
    std::vector<double> levels;
    for (std::size_t at = s.size() > 88200 ? s.size() - 88200 : 0; at + window <= s.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(s[i]) * s[i];
        levels.push_back(std::sqrt(sum / window));
    }
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// The level on the sink's monitor, in dB relative to full volume, once the
// change has had time to reach the sink.
double level_db(const std::string& sink, handle ch, double volume, double reference) {
    EXPECT_TRUE(set_attribute(ch, attribute::volume, volume));
    return 20 * std::log10(std::max(steady_rms(record_monitor(sink, 1.5)), 1e-3) / reference);
}

TEST_F(null_sinks, volume_curve_shapes_the_level_at_once) {
    stream_options opt;
    opt.hold_open = true;
    stream_server server(mp3_tone(30), opt);
    add_private_sinks();
    ASSERT_TRUE(open_device(dev_a));
    const std::string sink = mine_a->name();
    url_stream stream(server.url(), 0);
    const handle ch = stream.handle();
    ASSERT_TRUE(channel_play(ch));
    ASSERT_TRUE(wait_until([&] { return channel_position(ch) > 0; }));

    set_volume_curve(volume_curve::linear);
    ASSERT_TRUE(set_attribute(ch, attribute::volume, 1.0));
    const double reference = steady_rms(record_monitor(sink, 1.5));
    ASSERT_GT(reference, 500.0);

    EXPECT_NEAR(level_db(sink, ch, 0.5, reference), -6.02, 0.5);
    // Stored as given, but never louder than full scale.
    EXPECT_NEAR(level_db(sink, ch, 1.5, reference), 0.0, 0.5);
    double stored = 0;
    ASSERT_TRUE(get_attribute(ch, attribute::volume, stored));
    EXPECT_EQ(stored, 1.5);
    // The curve changes the playing channel without a new volume: 0.8 is -20 dB.
    ASSERT_TRUE(set_attribute(ch, attribute::volume, 0.8));
    set_volume_curve(volume_curve::logarithmic);
    EXPECT_NEAR(level_db(sink, ch, 0.8, reference), -20.0, 0.5);
    EXPECT_LT(level_db(sink, ch, 0.0, reference), -60.0);
}

}  // namespace
}  // namespace zelvo::audio
