// Text helpers for outside input: bytes that are not valid UTF-8 are decoded
// with U+FFFD rather than rejected, so no save, reply or widget fails on them.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::text {

// Returns `bytes` unchanged when it is valid UTF-8, else a copy in which every
// invalid sequence is replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// ASCII letters compared without case; every other byte exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace zelvo::text
