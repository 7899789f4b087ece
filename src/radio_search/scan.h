// Small text scanners for directory replies and playlists. They work on valid
// UTF-8 (callers decode outside bytes first) and never recurse, so replies of
// any length are safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::radio_search::scan {

// Whether the code point is white space in the Unicode sense (what a text
// strip removes): ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, NEL,
// no-break space and the other Unicode spaces and separators.
bool is_space(char32_t cp);

// Length in bytes of the white-space code point at `i`, 0 when none is there.
std::size_t space_length_at(std::string_view text, std::size_t i);
// Whether the code point that ends just before `i` is white space.
bool space_before(std::string_view text, std::size_t i);

// `text` without white space at either end.
std::string_view strip(std::string_view text);
// `text` without trailing characters that occur in `chars` (ASCII only).
std::string_view rstrip_chars(std::string_view text, std::string_view chars);

// Splits into lines: LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028 and
// U+2029 each end a line. A final line break gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Unicode lower-casing (full case mapping, no locale rules).
std::string lower(std::string_view text);

// A run of decimal digits as a non-negative number; none when empty, when any
// other character occurs, or when the value does not fit.
std::optional<long long> parse_digits(std::string_view digits);

}  // namespace zelvo::radio_search::scan
