/*
 * Walks a playlist line by line, remembering the title from an #EXTINF line until the next stream
 * line uses it up. A stream line without a usable title is named after the last part of its path.
 */
#include "gui/m3u_import.h"

#include "core/text.h"
#include "gui/white_space.h"

#include <optional>

namespace zelvo {

std::vector<m3u_station> parse_m3u(std::string_view bytes) {
    std::string text = text::to_valid_utf8(bytes);
    // A view into `text`, which must therefore stay alive and unchanged until parsing ends.
    std::string_view rest(text);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

    std::vector<m3u_station> stations;
    std::optional<std::string> pending;
    const auto take_line = [&](std::string_view raw) {
        const std::string line = strip_white_space(raw);
        if (line.empty()) return;
        if (line.rfind("#EXTINF:", 0) == 0) {
            const auto comma = line.find(',');
            // "#EXTINF:-1,Jazz, live" gives "Jazz, live": only the first comma separates.
            if (comma != std::string::npos) pending = strip_white_space(std::string_view(line).substr(comma + 1));
            return;
        }
        // Other directives leave a pending title in place for the stream line that follows.
        if (line[0] == '#') return;
        std::string name;
        if (pending && !pending->empty()) {
            name = *pending;
        } else {
            const auto slash = line.rfind('/');
            const std::string tail = slash == std::string::npos ? line : line.substr(slash + 1);
            // "radio/live" is named "live"; "radio/" has an empty tail and keeps the whole line.
            name = tail.empty() ? line : tail;
        }
        stations.push_back({std::move(name), line});
        pending.reset();
    };

    std::size_t start = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c != '\n' && c != '\r') continue;
        take_line(rest.substr(start, i - start));
        if (c == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < rest.size()) take_line(rest.substr(start));
    return stations;
}

}  // namespace zelvo
