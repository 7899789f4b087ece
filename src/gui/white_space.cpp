/*
 * Trims by decoding UTF-8 one code point at a time, forward from the start and then backward from
 * the end, and cuts only between whole sequences.
 */
#include "gui/white_space.h"

#include <algorithm>
#include <utility>

namespace zelvo {
namespace {

bool is_white_space(char32_t c) {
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

// The code point that starts at `pos`, and the length of its sequence.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    // A sequence cut short by the end of the text is read only as far as it goes.
    length = std::min(length, s.size() - pos);
    // For U+3000 (E3 80 80) the length is 3 and the mask 0x0F: 3, then 0xC0, then 0x3000.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
    return {c, length};
}

}  // namespace

std::string strip_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const auto [c, length] = code_point_at(utf8, begin);
        if (!is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(code_point_at(utf8, start).first)) break;
        end = start;
    }
    return std::string(utf8.substr(begin, end - begin));
}

}  // namespace zelvo
