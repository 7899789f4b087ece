// libFuzzer target for the playlist and directory-reply scanners: any bytes
// (decoded as the fetch decodes them) must parse without reading out of
// bounds, and every text found must be a piece of the input.
#include "core/text.h"
#include "radio_search/playlist.h"
#include "radio_search/radio_search.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require_piece(const std::string& text, const std::string& piece) {
    if (text.find(piece) == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvo::radio_search;
    const std::string text = zelvo::text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));

    if (const auto stream = _parse_playlist(text)) require_piece(text, *stream);

    for (const auto& station : _parse_m3u_stations(text)) {
        if (station.name.empty() || station.url.rfind("http", 0) != 0) std::abort();
        require_piece(text, station.url);
        require_piece(text, station.country);
        if (station.bitrate < 0) std::abort();
    }

    for (const std::string_view attrs : _outline_elements(text)) {
        if (attrs.empty()) std::abort();
        for (const char* name : {"type", "text", "URL", "subtext", "bitrate"}) {
            const std::string value = _xml_attr(attrs, name);
            require_piece(std::string(attrs), value);
            if (_xml_unescape(value).size() > value.size()) std::abort();
        }
    }
    return 0;
}
