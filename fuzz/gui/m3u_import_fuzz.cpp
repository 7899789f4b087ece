// libFuzzer target for the M3U import reader: any file bytes must read
// without reading out of bounds or throwing, every station must be made of
// pieces of the decoded file, and writing the stations out as an extended
// M3U file and reading that again must give the same stations.
#include "core/text.h"
#include "gui/m3u_import.h"
#include "gui/white_space.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool holds_line_end(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = zelvo::text::to_valid_utf8(bytes);

    // The strip helper also takes bytes that are not UTF-8; it only cuts.
    const std::string stripped = zelvo::strip_white_space(bytes);
    require(bytes.find(stripped) != std::string_view::npos);

    const auto stations = zelvo::parse_m3u(bytes);
    std::string written = "#EXTM3U\n";
    std::vector<zelvo::m3u_station> expected;
    for (const auto& s : stations) {
        require(!s.name.empty() && !s.url.empty());
        require(s.url[0] != '#');
        require(!holds_line_end(s.name) && !holds_line_end(s.url));
        require(zelvo::text::is_valid_utf8(s.name) && zelvo::text::is_valid_utf8(s.url));
        require(zelvo::strip_white_space(s.url) == s.url);
        // A title is stripped; a name taken from the URL's last part is not.
        const std::string title = zelvo::strip_white_space(s.name);
        const std::size_t slash = s.url.rfind('/');
        require(title == s.name || (slash != std::string::npos && s.url.substr(slash + 1) == s.name));
        require(text.find(s.url) != std::string::npos && text.find(s.name) != std::string::npos);
        written += "#EXTINF:-1," + s.name + "\r\n" + s.url + "\n";
        expected.push_back({title, s.url});
    }
    require(zelvo::parse_m3u(written) == expected);
    return 0;
}
