// Playing through the "No sound" device: the sample path from the network to
// the WAV tap must be exact, in real time, and shaped by effects as set.
#include "audio/audio.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;

class playback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(free_device());
        ASSERT_TRUE(open_device(device_no_sound)) << static_cast<int>(last_error());
    }
    void TearDown() override { free_device(); }

    // Opens `url` as a decoding source with a playable channel over it.
    handle play(const std::string& url) {
        source = open_url(url, open_decode_only);
        EXPECT_NE(source, no_handle) << describe(last_error());
        const handle ch = make_playable(source, playable_frees_source);
        EXPECT_NE(ch, no_handle) << describe(last_error());
        return ch;
    }

    // Records `ch` from its start to its end into a WAV file and reads it back.
    wav_data record_to_end(handle ch, const temp_dir& dir) {
        const std::string path = dir.file("take.wav");
        const handle enc = start_wav_encoder(ch, path);
        EXPECT_NE(enc, no_handle) << describe(last_error());
        EXPECT_TRUE(channel_play(ch));
        EXPECT_TRUE(wait_for([&] { return channel_activity(ch) == channel_state::stopped; }));
        EXPECT_TRUE(free_stream(ch));  // completes the file with its channel
        EXPECT_FALSE(stop_encoder(enc));
        return read_wav(path);
    }

    handle source = no_handle;
};

TEST_F(playback, ramp_arrives_sample_exact_through_the_wav_tap) {
    const auto ramp = stereo_ramp(44100);  // one second
    stream_server server(wav_file(ramp, 44100, 2), {.content_type = "audio/wav"});
    const handle ch = play(server.url());
    channel_info info;
    ASSERT_TRUE(get_channel_info(ch, info));
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.channels, 2);

    temp_dir dir;
    const auto start = std::chrono::steady_clock::now();
    const wav_data got = record_to_end(ch, dir);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.rate, 44100);
    EXPECT_EQ(got.channels, 2);
    ASSERT_EQ(got.samples.size(), ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ASSERT_EQ(got.samples[i], ramp[i]) << "first difference at sample " << i;
    // Paced in real time: a second of audio cannot be consumed much faster.
    EXPECT_GE(elapsed, 0.9);
}

TEST_F(playback, gain_stage_and_zero_db_filters_change_samples_as_set) {
    const auto ramp = stereo_ramp(22050);
    stream_server server(wav_file(ramp, 44100, 2), {.content_type = "audio/wav"});
    const handle ch = play(server.url());
    // A filter at 0 dB passes samples unchanged; the gain stage halves them.
    for (auto kind : {biquad_kind::peaking, biquad_kind::low_shelf, biquad_kind::high_shelf}) {
        const handle fx = add_effect(ch, effect_type::biquad, 1);
        ASSERT_NE(fx, no_handle);
        ASSERT_TRUE(set_effect_params(fx, biquad_params{.kind = kind, .frequency = 1000, .gain_db = 0, .bandwidth = 1, .slope = 1}));
    }
    const handle gain = add_effect(ch, effect_type::gain, 4);
    ASSERT_TRUE(set_effect_params(gain, gain_params{.factor = 0.5}));
    // The volume comes after the tap: it must not show in the recording.
    ASSERT_TRUE(set_attribute(ch, attribute::volume, 0.1));

    temp_dir dir;
    const wav_data got = record_to_end(ch, dir);
    ASSERT_EQ(got.samples.size(), ramp.size());
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ASSERT_EQ(got.samples[i], std::lrint(ramp[i] * 0.5)) << "sample " << i;
}

}  // namespace
}  // namespace zelvo::audio
