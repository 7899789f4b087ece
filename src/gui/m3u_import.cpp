#include "gui/m3u_import.h"

#include "core/text.h"

#include <optional>

namespace zelvo {
namespace {

bool is_space_code_point(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the UTF-8 sequence that starts with `lead` (text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string strip_unicode_space(std::string_view text) {
    // Decode into code points' byte offsets, then trim both ends.
    std::vector<std::pair<std::size_t, std::size_t>> points;  // offset, length
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[i]));
        if (i + len > text.size()) len = text.size() - i;
        points.emplace_back(i, len);
        i += len;
    }
    std::size_t first = 0, last = points.size();
    while (first < last && is_space_code_point(decode_at(text, points[first].first, points[first].second))) ++first;
    while (last > first && is_space_code_point(decode_at(text, points[last - 1].first, points[last - 1].second))) --last;
    if (first == last) return {};
    const std::size_t begin = points[first].first;
    const std::size_t end = points[last - 1].first + points[last - 1].second;
    return std::string(text.substr(begin, end - begin));
}

std::vector<m3u_station> parse_m3u(std::string_view bytes) {
    std::string text = text::to_valid_utf8(bytes);
    std::string_view rest(text);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

    std::vector<m3u_station> stations;
    std::optional<std::string> pending;
    const auto take_line = [&](std::string_view raw) {
        const std::string line = strip_unicode_space(raw);
        if (line.empty()) return;
        if (line.rfind("#EXTINF:", 0) == 0) {
            const auto comma = line.find(',');
            if (comma != std::string::npos) pending = strip_unicode_space(std::string_view(line).substr(comma + 1));
            return;
        }
        if (line[0] == '#') return;
        std::string name;
        if (pending && !pending->empty()) {
            name = *pending;
        } else {
            const auto slash = line.rfind('/');
            const std::string tail = slash == std::string::npos ? line : line.substr(slash + 1);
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
