// The remote control's JSON text: one line, ", " between members and list
// elements, ": " between a key and its value, ASCII only (every other
// character as \uXXXX, UTF-16 pairs above U+FFFF), real numbers in their
// shortest round-trip form with a point or an exponent.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zelvo::remote {

// Texts that are not valid UTF-8 are written with U+FFFD in place of the
// broken bytes; non-finite numbers are written as null.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace zelvo::remote
