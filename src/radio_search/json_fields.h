// Helpers shared by the directory searches: reading members of JSON replies
// without trusting their types, and the configured base addresses.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zelvo::radio_search::detail {

using json = nlohmann::json;

// A reply's JSON value as text: a string as it is, a number in decimal, a
// flag as "true"/"false"; anything else (null, lists, objects) as "".
std::string text_of(const json& value);
// A member's text, or `fallback` when the member is absent (or `object` is
// no object).
std::string member_text(const json& object, const char* key, const std::string& fallback = "");
// Whether the member is present with a value that counts as true in the
// reply's own terms: a non-empty string, a non-zero number, true, a
// non-empty list or object.
bool member_truthy(const json& object, const char* key);
// A bit rate from a reply: a whole number from 0 to 2^31-1, else 0.
long long bitrate_of(const json& value);
// The setting `key` (or `fallback`) without trailing slashes.
std::string base_address(const char* key, const char* fallback);

}  // namespace zelvo::radio_search::detail
