// Times the construction of a settings store whose file holds one long list
// of stations, for lengths that grow fourfold. With a cost that grows
// linearly the time per entry stays about the same.
#include "core/logging.h"
#include "quorvel/config.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string station_list(long n) {
    std::string text = "{\"streams\": [";
    for (long i = 0; i < n; ++i) {
        // The comma goes before every entry but the first, so the list has no trailing comma and n
        // = 0 gives a valid empty one.
        if (i) text += ',';
        text += "{\"name\": \"Station " + std::to_string(i) + "\", \"url\": \"http://s.invalid/" + std::to_string(i) +
                "\"}";
    }
    return text + "]}";
}

double load_seconds(const fs::path& folder, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before the clock starts.
    std::ofstream(folder / "Zelvo.json", std::ios::binary) << content;
    const auto start = std::chrono::steady_clock::now();
    quorvel::Config store({.name = "Zelvo", .save_on_exit = false, .autosave = false, .custom_path = folder.string()});
    // The elapsed time is computed before the store is destroyed, so its destruction isn't
    // counted.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long largest = argc > 1 ? std::atol(argv[1]) : 480000;
    char pattern[] = "/tmp/zelvo-store-bench.XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    quorvel::Config::set_site_config_home((folder / "site").string());
    quorvel::Config::set_user_config_home((folder / "user").string());
    zelvo::logging::configure_file((folder / "bench.log").string());

    std::printf("%10s %10s %20s\n", "stations", "seconds", "microseconds/station");
    // Divides down to the shortest length, then climbs back: 480000 gives 7500, 30000, 120000 and
    // 480000. Integer division can make the last length fall short of the one asked for: 50001
    // ends at 50000.
    long n = largest;
    while (n / 4 >= 7500) n /= 4;
    for (; n <= largest; n *= 4) {
        const double s = load_seconds(folder, station_list(n));
        std::printf("%10ld %10.3f %20.3f\n", n, s, s * 1e6 / static_cast<double>(n));
        std::fflush(stdout);
    }
    // The log file is inside the folder, so it is closed before the folder is removed.
    zelvo::logging::close_file();
    fs::remove_all(folder);
}
