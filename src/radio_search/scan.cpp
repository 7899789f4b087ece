/*
 * Trims, splits, lower-cases and reads numbers from UTF-8 text. The white-space and line functions
 * step forward with `decode` and backward with `last_length`, which decodes again what it backed
 * over. A broken byte counts as a one-byte U+FFFD, which is neither space nor line break, so the
 * loops keep moving and such bytes stay in the text. Trimmed texts and lines are views into the
 * caller's text, which must outlive them.
 */
#include "radio_search/scan.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdint>
#include <limits>

namespace zelvo::radio_search::scan {
namespace {

// Decodes the code point at `i` and its length in bytes; a byte that starts
// no well-formed sequence is one U+FFFD of its own.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    // `len` stays 1 on every failing path, so a caller that adds it passes one bad byte and tries
    // the next as a fresh start.
    constexpr char32_t bad = 0xFFFD;
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    std::size_t n;
    char32_t cp;
    if (b0 >= 0xC0 && b0 < 0xE0) { n = 2; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 < 0xF0) { n = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xF0 && b0 < 0xF8) { n = 4; cp = b0 & 0x07; }
    else return bad;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + n > s.size()) return bad;
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028, a line
    // break.
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    len = n;
    return cp;
}

// Length of the code point that ends just before `end`.
std::size_t last_length(std::string_view s, std::size_t end) {
    // Needs `end` to be at least 1. Backs up over at most three continuation bytes to a possible
    // lead byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    decode(s, start, len);
    // The sequence must end exactly at `end`; otherwise the last byte is a stray one and counts
    // alone, as it does going forward.
    return start + len == end ? end - start : 1;
}

// 0x1F is white space to `is_space` but ends no line.
bool is_line_break(char32_t cp) {
    return cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::size_t space_length_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    std::size_t len = 0;
    return is_space(decode(text, i, len)) ? len : 0;
}

bool space_before(std::string_view text, std::size_t i) {
    if (i == 0 || i > text.size()) return false;
    const std::size_t len = last_length(text, i);
    std::size_t ignored = 0;
    return is_space(decode(text, i - len, ignored));
}

std::string_view strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_space(decode(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    // Stopping at `begin` makes a text of nothing but spaces an empty view.
    while (end > begin) {
        const std::size_t len = last_length(text, end);
        std::size_t ignored = 0;
        if (!is_space(decode(text, end - len, ignored))) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

// Compares single bytes, so a non-ASCII character in `chars` could cut a code point in half.
std::string_view rstrip_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t cp = decode(text, i, len);
        if (is_line_break(cp)) {
            lines.push_back(text.substr(start, i - start));
            // CR LF is stepped over as one break; otherwise "a\r\nb" would give an empty line
            // between "a" and "b".
            if (cp == U'\r' && i + 1 < text.size() && text[i + 1] == '\n') ++len;
            i += len;
            start = i;
        } else {
            i += len;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string lower(std::string_view text) {
    bool ascii = true;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Beyond ASCII the byte count can change: U+0130 takes two bytes and its lower case three, so
    // offsets in the result need not fit the input.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::optional<long long> parse_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    long long value = 0;
    constexpr long long max = std::numeric_limits<long long>::max();
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a 7 still fits, while an 8 gives none.
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace zelvo::radio_search::scan
