// A process that records a stream through the audio layer, for tests that
// need to end a recording the hard way (by killing its process).
// Usage: wav_record_helper <url> <wav path> <seconds>
//   seconds > 0: records that much audio, stops the encoder and exits 0;
//   seconds = 0: records until it is killed.
// Prints "recording" once the encoder has started.
#include "audio/audio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace zelvo::audio;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string url = argv[1], path = argv[2];
    const double seconds = std::atof(argv[3]);
    if (!open_device(device_no_sound)) return 3;
    const handle source = open_url(url, open_decode_only);
    const handle ch = source ? make_playable(source, playable_frees_source) : no_handle;
    if (ch == no_handle) return 4;
    const handle enc = start_wav_encoder(ch, path);
    if (enc == no_handle || !channel_play(ch)) return 5;
    std::printf("recording\n");
    std::fflush(stdout);
    channel_info info;
    get_channel_info(ch, info);
    const auto wanted = static_cast<std::int64_t>(seconds * info.sample_rate);
    while (seconds <= 0 || channel_position(ch) < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_encoder(enc);
    free_stream(ch);
    free_device();
    return 0;
}
