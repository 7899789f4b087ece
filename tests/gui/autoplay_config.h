// The stored configuration of the whole-program tests: one station, played
// at start-up on "No sound", optionally with the remote control on.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zelvo::testing {

// Writes data/Zelvo.json in the working folder: its one station `url` is
// played at start-up, on "No sound"; the remote control listens on
// `remote_port` when one is given.
inline void store_autoplay(const std::string& url, bool autoreconnect, std::optional<int> remote_port = {}) {
    std::filesystem::create_directories("data");
    nlohmann::ordered_json stored = {
        {"device", 0},
        {"autoplay", true},
        {"autoreconnect", autoreconnect},
        {"last_stream", url},
        {"streams", {{{"name", "Loopback"}, {"url", url}}}},
    };
    if (remote_port) {
        stored["remote_enabled"] = true;
        stored["remote_port"] = *remote_port;
    }
    std::ofstream("data/Zelvo.json") << stored.dump(1);
}

}  // namespace zelvo::testing
