// Playing through the "No sound" device: the sample path from the network to
// the WAV tap must be exact, in real time, and shaped by effects as set.
#include "audio/audio.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <fstream>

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
        EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }));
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

double rms_db(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return 10 * std::log10(sum / static_cast<double>(to - from));
}

TEST_F(playback, peaking_filter_lifts_its_centre_by_its_gain_at_the_channel_rate) {
    // 1 kHz at 48 kHz: a filter designed for 44.1 kHz would miss the centre.
    const int rate = 48000;
    const auto tone = sine(1000, 0.25, rate, rate / 2);
    stream_server server(wav_file(tone, rate, 1), {.content_type = "audio/wav"});
    const handle ch = play(server.url());
    const handle fx = add_effect(ch, effect_type::biquad, 2);
    ASSERT_TRUE(set_effect_params(fx, biquad_params{.kind = biquad_kind::peaking, .frequency = 1000, .gain_db = 6, .bandwidth = 1}));
    temp_dir dir;
    const wav_data got = record_to_end(ch, dir);
    ASSERT_EQ(got.rate, rate);
    ASSERT_EQ(got.channels, 1);
    ASSERT_EQ(got.samples.size(), tone.size());
    const std::size_t from = tone.size() / 2;
    EXPECT_NEAR(rms_db(got.samples, from, tone.size()) - rms_db(tone, from, tone.size()), 6.0, 0.05);
}

TEST_F(playback, effect_parameters_are_kept_as_given_and_checked) {
    const auto tone = sine(440, 0.25, 22050, 22050);
    stream_server server(wav_file(tone, 22050, 1), {.content_type = "audio/wav"});
    const handle ch = play(server.url());
    const handle fx = add_effect(ch, effect_type::biquad, 1);
    // Past the Nyquist limit of the 22.05 kHz channel: applied just below it.
    const biquad_params high{.kind = biquad_kind::high_shelf, .frequency = 50000, .gain_db = 12, .slope = 1};
    ASSERT_TRUE(set_effect_params(fx, high));
    biquad_params back;
    ASSERT_TRUE(get_effect_params(fx, back));
    EXPECT_EQ(back.frequency, 50000);
    // Refused values leave the previous ones in place.
    EXPECT_FALSE(set_effect_params(fx, biquad_params{.frequency = 0, .gain_db = 3, .bandwidth = 1}));
    EXPECT_EQ(last_error(), error_code::bad_parameter);
    EXPECT_FALSE(set_effect_params(fx, gain_params{.factor = 2}));  // wrong type
    EXPECT_FALSE(set_effect_params(fx, biquad_params{.frequency = 100, .gain_db = 3, .bandwidth = 1, .channel = 1}));  // mono
    ASSERT_TRUE(get_effect_params(fx, back));
    EXPECT_EQ(back.gain_db, 12);
    EXPECT_EQ(add_effect(ch, static_cast<effect_type>(7), 1), no_handle);
    EXPECT_TRUE(remove_effect(ch, fx));
    EXPECT_FALSE(set_effect_params(fx, high));
}

TEST_F(playback, recording_is_a_valid_wav_file_while_it_grows_and_never_replaces_a_file) {
    stream_server server(wav_file(stereo_ramp(44100 * 20), 44100, 2), {.content_type = "audio/wav", .hold_open = true});
    const handle ch = play(server.url());
    temp_dir dir;
    const std::string path = dir.file("Radio \xC3\xA9t\xC3\xA9 \xE2\x84\x96 1.wav");  // UTF-8 name
    const handle enc = start_wav_encoder(ch, path);
    ASSERT_NE(enc, no_handle);
    EXPECT_EQ(start_wav_encoder(ch, dir.file("second.wav")), no_handle);  // one per channel
    EXPECT_EQ(last_error(), error_code::bad_parameter);
    ASSERT_TRUE(channel_play(ch));

    // While recording, a copy of the file reads as WAV whose header covers
    // whole frames of the data written so far.
    ASSERT_TRUE(wait_until([&] {
        const wav_data partial = read_wav(path);
        return partial.ok && partial.samples.size() >= 44100 * 2;
    }));
    const wav_data partial = read_wav(path);
    EXPECT_EQ(partial.rate, 44100);
    EXPECT_EQ(partial.channels, 2);
    const auto ramp = stereo_ramp(partial.samples.size() / 2);
    EXPECT_TRUE(std::equal(partial.samples.begin(), partial.samples.end(), ramp.begin()));

    // An existing file is never replaced.
    const std::string existing = dir.file("existing.wav");
    { std::ofstream(existing) << "keep me"; }
    const handle other = play(server.url());
    EXPECT_EQ(start_wav_encoder(other, existing), no_handle);
    EXPECT_EQ(last_error(), error_code::file_failed);
    EXPECT_EQ(start_wav_encoder(other, dir.file("no/such/folder.wav")), no_handle);
    std::ifstream in(existing);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");

    // Stopping completes the file; the handle is then gone.
    EXPECT_TRUE(stop_encoder(enc));
    EXPECT_FALSE(stop_encoder(enc));
    const wav_data done = read_wav(path);
    ASSERT_TRUE(done.ok);
    EXPECT_GE(done.samples.size(), partial.samples.size());
    const auto full = stereo_ramp(done.samples.size() / 2);
    EXPECT_TRUE(std::equal(done.samples.begin(), done.samples.end(), full.begin()));
    // Plain RIFF/WAVE with its data size filled in.
    std::ifstream raw(path, std::ios::binary);
    char magic[4];
    raw.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "RIFF");
}

// Zero crossings per second of channel 0 between `from` and `to` seconds.
double tone_frequency(const wav_data& wav, double from, double to) {
    const auto first = static_cast<std::size_t>(from * wav.rate), last = static_cast<std::size_t>(to * wav.rate);
    int crossings = 0;
    for (std::size_t i = first + 1; i < last && i * wav.channels < wav.samples.size(); ++i)
        if ((wav.samples[(i - 1) * wav.channels] < 0) != (wav.samples[i * wav.channels] < 0)) ++crossings;
    return crossings / 2.0 / (to - from);
}

TEST_F(playback, chained_ogg_changing_rate_and_channels_plays_at_constant_speed) {
    // 3 s of 440 Hz, 44.1 kHz stereo, then 3 s of 660 Hz, 22.05 kHz mono.
    auto part = [](int freq, int rate, int channels, int serial) {
        return ffmpeg_encode({"-f", "lavfi", "-i",
                              "sine=frequency=" + std::to_string(freq) + ":sample_rate=" + std::to_string(rate) +
                                  ":duration=3"},
                             {"-ac", std::to_string(channels), "-c:a", "libvorbis", "-q:a", "4", "-serial_offset",
                              std::to_string(serial), "-fflags", "+bitexact", "-f", "ogg"},
                             "ogg");
    };
    const std::string first = part(440, 44100, 2, 300), second = part(660, 22050, 1, 400);
    ASSERT_FALSE(first.empty() || second.empty());
    stream_server server(first + second, {.content_type = "application/ogg"});
    const handle ch = play(server.url());
    temp_dir dir;
    const wav_data got = record_to_end(ch, dir);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.rate, 44100);
    EXPECT_EQ(got.channels, 2);
    // Both parts last as long as they were made to, and sound at their pitch.
    EXPECT_NEAR(static_cast<double>(got.samples.size()) / 2 / 44100, 6.0, 0.2);
    EXPECT_NEAR(tone_frequency(got, 0.5, 2.5), 440, 5);
    EXPECT_NEAR(tone_frequency(got, 3.5, 5.5), 660, 5);
}

TEST_F(playback, redirects_to_the_stream_are_followed) {
    const auto ramp = stereo_ramp(22050);
    stream_server stream(wav_file(ramp, 44100, 2), {.content_type = "audio/wav"});
    // A relative redirect with a body (never read), then an absolute one to
    // another server.
    testing::loopback_server directory([&](const testing::http_request& request, testing::http_connection& conn) {
        if (request.target == "/listen")
            conn.write("HTTP/1.1 302 Found\r\nLocation: /moved/here\r\nContent-Length: 18\r\n\r\n<html>Moved</html>");
        else
            conn.write("HTTP/1.1 302 Found\r\nLocation: " + stream.url() + "\r\nContent-Length: 0\r\n\r\n");
    });
    const handle ch = play(directory.url("/listen"));
    temp_dir dir;
    const wav_data got = record_to_end(ch, dir);
    ASSERT_EQ(got.samples, ramp);
    EXPECT_EQ(directory.request_count(), 2);
    EXPECT_EQ(stream.requests(), 1);
}

TEST_F(playback, chunked_transfer_with_icy_metadata_gives_exact_samples_and_titles) {
    const auto ramp = stereo_ramp(44100);
    // Chunks of 1000 bytes cut through audio and title blocks alike.
    stream_server server(wav_file(ramp, 44100, 2),
                         {.status_line = "HTTP/1.1 200 OK",
                          .content_type = "audio/wav",
                          .metaint = 8192,
                          .title = [](std::size_t n) { return "Chunk Artist - Song " + std::to_string(n); },
                          .chunked = true});
    const handle ch = play(server.url());
    // The last block of the body is title 20 (after 21 x 8192 bytes).
    EXPECT_TRUE(wait_until([&] {
        const auto meta = get_tags(ch, tag_kind::meta);
        return meta && meta->front() == "StreamTitle='Chunk Artist - Song 20';";
    }));
    temp_dir dir;
    const wav_data got = record_to_end(ch, dir);
    ASSERT_EQ(got.samples, ramp);
}

}  // namespace
}  // namespace zelvo::audio
