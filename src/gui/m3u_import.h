// Reading M3U and M3U8 playlists into stations (name and URL).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo {

struct m3u_station {
    std::string name;
    std::string url;
    bool operator==(const m3u_station&) const = default;
};

// The stations of a playlist file's bytes, in file order. Invalid UTF-8
// becomes U+FFFD, a leading byte-order mark is dropped, lines end at LF,
// CR LF or CR. Never throws for any input.
std::vector<m3u_station> parse_m3u(std::string_view bytes);

}  // namespace zelvo
