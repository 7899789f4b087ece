// White space around text that the user types or a playlist holds.
#pragma once

#include <string>
#include <string_view>

namespace zelvo {

// `utf8` (valid UTF-8) without white space at either end: every Unicode
// white-space character (tabs, line breaks, no-break and ideographic spaces,
// line and paragraph separators...) and the four information separators, as
// Python's str.strip() removes them. White space inside is kept.
std::string strip_white_space(std::string_view utf8);

}  // namespace zelvo
