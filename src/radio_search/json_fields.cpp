/*
 * Reads loosely typed JSON members as text, flags and bit rates, testing the stored type before
 * each conversion so that an unexpected type gives an empty, false or zero value, and trims
 * configured base addresses.
 */
#include "radio_search/json_fields.h"

#include "radio_search/playlist.h"

#include <cmath>
#include <limits>

namespace zelvo::radio_search::detail {
namespace {
constexpr long long max_bitrate = std::numeric_limits<int>::max();
}

std::string text_of(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    return {};
}

// The fallback stands in for an absent key only; a member that is present but null, a list or an
// object gives "".
std::string member_text(const json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : text_of(*it);
}

bool member_truthy(const json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end()) return false;
    const json& v = *it;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0 || (v.is_number_unsigned() && v.get<unsigned long long>() != 0);
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

long long bitrate_of(const json& value) {
    // is_number_integer() also holds for unsigned values, so this branch has to come first. The
    // bound is checked before the cast to a signed type.
    if (value.is_number_unsigned()) {
        const auto v = value.get<unsigned long long>();
        return v <= static_cast<unsigned long long>(max_bitrate) ? static_cast<long long>(v) : 0;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<long long>();
        return v >= 0 && v <= max_bitrate ? v : 0;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The range is tested before the cast, since converting an out-of-range double to an
        // integer is undefined. 128.0 gives 128, 127.5 gives 0.
        if (std::isfinite(v) && v >= 0 && v <= static_cast<double>(max_bitrate) && v == std::floor(v))
            return static_cast<long long>(v);
    }
    return 0;
}

std::string base_address(const char* key, const char* fallback) {
    // Callers append paths that begin with "/", so "host//" is cut to "host" to avoid doubled
    // slashes.
    std::string base = setting(key, fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace zelvo::radio_search::detail
