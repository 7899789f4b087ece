// The remote control's web page (index.html beside this file), built into
// the program.
#pragma once

#include <string_view>

namespace zelvo::remote {

extern const std::string_view HTML_FRONTEND;

}  // namespace zelvo::remote
