// Station order: how the main window (and the remote control) list stations.
#pragma once

#include "quorvel/config.h"

#include <string>
#include <vector>

namespace zelvo {

// The `name` of a station entry, or "" when it has none (hand-edited files).
std::string station_name(const quorvel::json& entry);
// The `url` of a station entry, or "" when it has none.
std::string station_url(const quorvel::json& entry);

// `streams` in station order: stored order when `custom_order` is set, else
// sorted by name in plain code-point order (no case folding), stable for
// equal names. A value that is not a list gives no stations.
std::vector<quorvel::json> stations_in_order(const quorvel::json& streams, bool custom_order);

}  // namespace zelvo
