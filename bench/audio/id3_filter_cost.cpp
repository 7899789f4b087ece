// Times id3_filter on 1 MiB of a plain stream arriving in 8-byte pieces, read
// as FFmpeg reads (16 KiB at a time): a run of 0xff bytes, each of which
// could begin an ADTS sync, against ordinary ADTS audio. The filter's work
// per byte should not depend on which.
#include "audio/id3_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zelvo::audio::detail::id3_filter;

constexpr std::size_t stream_bytes = 1 << 20;
constexpr std::size_t piece = 8;
constexpr int ffmpeg_request = 16 * 1024;

// Byte source for the filter: a cursor over a string it only refers to, so the string must outlive
// it.
struct pieces {
    const std::string& bytes;
    std::size_t at = 0;
    // Hands over the smallest of 8 bytes, the space asked for and what is left. A 16384-byte
    // request thus gets 8 bytes, and 1 MiB takes 131072 calls that return data. At the end it
    // returns 0.
    static int read(void* opaque, std::uint8_t* out, int size) {
        auto* p = static_cast<pieces*>(opaque);
        const std::size_t n = std::min({piece, static_cast<std::size_t>(size), p->bytes.size() - p->at});
        std::memcpy(out, p->bytes.data() + p->at, n);
        p->at += n;
        return static_cast<int>(n);
    }
};

double seconds_to_filter(const std::string& bytes) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        // Filter and source both carry their position in the stream, so each run needs new ones.
        id3_filter filter = id3_filter::for_stream();
        pieces from{bytes};
        std::vector<std::uint8_t> out(ffmpeg_request);
        std::size_t got = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int n; (n = filter.read(out.data(), ffmpeg_request, {&from, &pieces::read})) > 0;) got += static_cast<std::size_t>(n);
        // Keeping the shortest run leaves out delays from other work on the machine.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (got != bytes.size()) std::fprintf(stderr, "the filter gave %zu bytes of %zu\n", got, bytes.size());
    }
    return best;
}

std::string adts_audio() {
    std::string tone;
    // popen starts a shell, so it can succeed even where the ffmpeg command doesn't exist. Empty
    // output is what shows that.
    if (FILE* pipe = popen("ffmpeg -v quiet -f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 "
                           "-ac 2 -c:a aac -b:a 96k -f adts -",
                           "r")) {
        char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) tone.append(chunk, n);
        pclose(pipe);
    }
    // Without this return, the loop below would append nothing and never reach its length.
    if (tone.empty()) return {};
    std::string out;
    while (out.size() < stream_bytes) out += tone;
    // The last repeat is cut at exactly 1 MiB, possibly inside a frame, so that both inputs have
    // the same length.
    out.resize(stream_bytes);
    return out;
}

}  // namespace

int main() {
    const std::string audio = adts_audio();
    if (audio.empty()) {
        std::fprintf(stderr, "no ffmpeg command to make ADTS audio with\n");
        return 1;
    }
    const double ffs = seconds_to_filter(std::string(stream_bytes, '\xff'));
    const double adts = seconds_to_filter(audio);
    std::printf("1 MiB in %zu-byte pieces through id3_filter (best of 5)\n", piece);
    std::printf("  0xff bytes:  %.4f s\n", ffs);
    std::printf("  ADTS audio:  %.4f s\n", adts);
    std::printf("  0xff / ADTS: %.2f\n", ffs / adts);
    return 0;
}
