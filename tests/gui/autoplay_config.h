// The stored configuration of the whole-program tests: stations on
// "No sound", one of them played at start-up or none, optionally with the
// remote control on.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::testing {

struct stored_station {
    std::string name;
    std::string url;
};

// The settings of `stations`, played on "No sound"; the remote control
// listens on `remote_port` when one is given.
inline nlohmann::ordered_json stored_settings(const std::vector<stored_station>& stations,
                                              std::optional<int> remote_port) {
    nlohmann::ordered_json stored = {{"device", 0}, {"streams", nlohmann::ordered_json::array()}};
    for (const auto& station : stations) stored["streams"].push_back({{"name", station.name}, {"url", station.url}});
    if (remote_port) {
        stored["remote_enabled"] = true;
        stored["remote_port"] = *remote_port;
    }
    return stored;
}

inline void write_settings(const nlohmann::ordered_json& stored) {
    std::filesystem::create_directories("data");
    std::ofstream("data/Zelvo.json") << stored.dump(1);
}

// Writes data/Zelvo.json in the working folder: its one station `url` is
// played at start-up.
inline void store_autoplay(const std::string& url, bool autoreconnect, std::optional<int> remote_port = {}) {
    auto stored = stored_settings({{"Loopback", url}}, remote_port);
    stored["autoplay"] = true;
    stored["autoreconnect"] = autoreconnect;
    stored["last_stream"] = url;
    write_settings(stored);
}

// Writes data/Zelvo.json in the working folder: `stations`, none of which
// plays at start-up.
inline void store_stations(const std::vector<stored_station>& stations, std::optional<int> remote_port = {}) {
    write_settings(stored_settings(stations, remote_port));
}

}  // namespace zelvo::testing
