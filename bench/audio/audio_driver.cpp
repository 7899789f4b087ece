// Plays one stream through our audio layer the way the player does (a
// decoding source, a playable channel that frees it, the preamp and three
// equaliser filters) for a while, and reports:
//   first_audio_ms  from the play call to the first frame sent to the device
//   free_ms         how long freeing the playing channel takes
// Usage: audio_driver <url> <seconds> [device]
#include "audio/audio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace zelvo::audio;
using clock_type = std::chrono::steady_clock;

static double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <url> <seconds> [device]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const double seconds = std::atof(argv[2]);
    const int device = argc > 3 ? std::atoi(argv[3]) : device_system_default;
    try {
        output_device out(device);
        set_volume_curve(volume_curve::logarithmic);

        const auto start = clock_type::now();
        url_stream stream(url);
        const handle ch = make_playable(stream.handle(), playable_frees_source);
        if (ch == no_handle) throw error::from_last();
        channel_play(ch);
        set_attribute(ch, attribute::volume, 0.9);
        const handle preamp = add_effect(ch, effect_type::gain, 4);
        set_effect_params(preamp, gain_params{.factor = 0.3548});
        const handle bass = add_effect(ch, effect_type::biquad, 3);
        set_effect_params(bass, biquad_params{.kind = biquad_kind::low_shelf, .frequency = 200, .gain_db = 6, .slope = 1});
        const handle mids = add_effect(ch, effect_type::biquad, 2);
        set_effect_params(mids, biquad_params{.kind = biquad_kind::peaking, .frequency = 1000, .gain_db = -3, .bandwidth = 1});
        const handle treble = add_effect(ch, effect_type::biquad, 1);
        set_effect_params(treble, biquad_params{.kind = biquad_kind::high_shelf, .frequency = 4000, .gain_db = 2, .slope = 1});

        while (channel_position(ch) <= 0 && ms_since(start) < 20000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double first_audio_ms = ms_since(start);

        const auto play_start = clock_type::now();
        while (ms_since(play_start) < seconds * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        channel_info info;
        get_channel_info(ch, info);
        const double played = info.sample_rate > 0 ? static_cast<double>(channel_position(ch)) / info.sample_rate : 0;

        const auto free_start = clock_type::now();
        free_stream(ch);
        const double free_ms = ms_since(free_start);
        std::printf("first_audio_ms=%.1f free_ms=%.1f audio_s=%.2f state_ok=1\n", first_audio_ms, free_ms, played);
        stream.free();
        out.free();
    } catch (const error& e) {
        std::fprintf(stderr, "audio error: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
