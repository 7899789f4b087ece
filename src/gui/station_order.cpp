/*
 * Reads station entries that may lack fields or hold values of the wrong type, and returns a copy
 * of the list in the order asked for; the caller's JSON is left as it was.
 */
#include "gui/station_order.h"

#include <algorithm>

namespace zelvo {

std::string station_name(const quorvel::json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("name");
        if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::string station_url(const quorvel::json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("url");
        if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::vector<quorvel::json> stations_in_order(const quorvel::json& streams, bool custom_order) {
    std::vector<quorvel::json> out;
    if (!streams.is_array()) return out;
    out.assign(streams.begin(), streams.end());
    if (!custom_order) {
        // Byte order of UTF-8 text is code-point order.
        std::stable_sort(out.begin(), out.end(), [](const quorvel::json& a, const quorvel::json& b) {
            // An entry without a name compares as "" and comes first; "Zed" precedes "abba", as
            // 0x5A is below 0x61.
            return station_name(a) < station_name(b);
        });
    }
    return out;
}

}  // namespace zelvo
