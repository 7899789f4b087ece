// libFuzzer target for the ID3 filter: FFmpeg gets a station's bytes as the
// player feeds them (a plain stream, or packed-audio HLS segments through
// FFmpeg's own HLS demuxer), with the bytes arriving in pieces of sizes the
// fuzzer chooses; id3_fuzz_station.h builds the station from the input.
// It aborts when id3_oracle.h finds a tag header in what FFmpeg got, a tag
// FFmpeg's tag reader began, the marker in a dictionary, or a frame FFmpeg
// decodes from the station's untouched bytes that it does not decode from
// the filtered ones though they hold it.
#include "id3_fuzz_station.h"
#include "id3_oracle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo::testing;
    const auto made = fuzz_station(data, size);
    if (!made) std::abort();  // no ffmpeg to make the frames with
    const id3_station& station = *made;
    const id3_verdict verdict = judge_id3_filter(station);
    if (!verdict.problems.empty()) {
        for (const auto& p : verdict.problems) std::fprintf(stderr, "%s\n", p.c_str());
        // ZELVO_ID3_DUMP=folder: the bodies, and what FFmpeg got of them through the filter.
        if (const char* folder = std::getenv("ZELVO_ID3_DUMP")) {
            auto dump = [&](const std::string& name, const std::string& bytes) {
                if (FILE* f = std::fopen((std::string(folder) + "/" + name).c_str(), "wb")) {
                    std::fwrite(bytes.data(), 1, bytes.size(), f);
                    std::fclose(f);
                }
            };
            for (std::size_t i = 0; i < station.bodies.size(); ++i) dump("body" + std::to_string(i), station.bodies[i]);
            for (std::size_t i = 0; i < verdict.given.size(); ++i) dump("given" + std::to_string(i), verdict.given[i]);
        }
        std::abort();
    }
    return 0;
}
