// libFuzzer target for the ICY metadata splitter: any bytes, any metaint,
// cut anywhere, must split the same way as in one piece and never read or
// write out of bounds.
#include "audio/icy.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t metaint = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 4097;
    const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);
    const std::size_t cut = (static_cast<std::size_t>(data[2]) << 8 | data[3]) % (body.size() + 1);

    zelvo::audio::detail::icy_splitter whole(metaint);
    std::string audio_whole;
    std::vector<std::string> blocks_whole;
    whole.feed(body, audio_whole, blocks_whole);

    zelvo::audio::detail::icy_splitter parts(metaint);
    std::string audio_parts;
    std::vector<std::string> blocks_parts;
    parts.feed(body.substr(0, cut), audio_parts, blocks_parts);
    parts.feed(body.substr(cut), audio_parts, blocks_parts);

    if (audio_whole != audio_parts || blocks_whole != blocks_parts) std::abort();
    std::size_t meta_bytes = 0;
    for (const auto& b : blocks_whole) {
        if (b.size() > 255 * 16 || b.find('\0') != std::string::npos) std::abort();
        meta_bytes += b.size();
    }
    if (audio_whole.size() + meta_bytes > body.size()) std::abort();
    if (metaint == 0 && audio_whole != body) std::abort();
    return 0;
}
