// The real executable on the test display, in an empty working folder, with
// a station on a loopback radio server that drops the first connection: the
// stored last stream plays at start-up and is replayed by itself after the
// drop. And stations whose bytes name other resources: playing them reaches
// nothing but the player's own downloads.
#include "../core/temp_folder.h"
#include "autoplay_config.h"
#include "hostile_stations.h"
#include "loopback_server.h"
#include "radio_search/playlist.h"
#include "sound_server.h"
#include "stream_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zelvo {
namespace {

using testing::read_file;
using testing::store_autoplay;
using testing::temp_working_folder;
using testing::wait_until;

// An ICY radio: title blocks every `metaint` bytes of audio. The first
// connection ends after about four seconds of audio; later ones go on until
// the player hangs up.
class dropping_radio {
public:
    static constexpr std::size_t metaint = 8192;

    dropping_radio()
        : audio_(testing::make_tone_mp3(440, 4)),
          server_([this](const testing::http_request&, testing::http_connection& c) { serve(c); }) {}

    std::string url() const { return server_.url("/radio.mp3"); }
    int connections() const { return connections_.load(); }

private:
    void serve(testing::http_connection& c) {
        const int n = ++connections_;
        if (!c.write("ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-name:Loopback\r\nicy-metaint:" +
                     std::to_string(metaint) + "\r\n\r\n"))
            return;
        const std::size_t limit = n == 1 ? 64 * 1024 : static_cast<std::size_t>(-1);
        std::string title = "StreamTitle='Loopback Song';";
        const std::size_t blocks = (title.size() + 15) / 16;
        title.resize(blocks * 16, '\0');
        const std::string meta = std::string(1, static_cast<char>(blocks)) + title;
        std::size_t sent = 0, pos = 0;
        while (sent < limit && !c.stopping()) {
            const std::size_t chunk = std::min(metaint, audio_.size() - pos);
            std::string out = audio_.substr(pos, chunk);
            pos = (pos + chunk) % audio_.size();
            // Keep the metadata on its own cadence: whole metaint blocks only.
            if (chunk < metaint) {
                out += audio_.substr(0, metaint - chunk);
                pos = metaint - chunk;
            }
            if (!c.write(out) || !c.write(meta)) return;
            sent += metaint;
        }
    }

    std::string audio_;
    std::atomic<int> connections_{0};
    testing::loopback_server server_;
};

bool log_has(const std::string& line) {
    const std::string text = read_file("data/Zelvo.log");
    return text.find(line + "\n") != std::string::npos;
}

// Starts the real executable in the working folder.
pid_t start_program() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(ZELVOTUNE_BINARY, ZELVOTUNE_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Up to two minutes on a loaded machine.
bool wait_for(const std::function<bool()>& done) { return wait_until(done, std::chrono::minutes(2)); }

TEST(MainGuiApp, PlaysTheLastStreamAtStartAndReconnectsAfterADrop) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
    temp_working_folder folder;
    dropping_radio radio;
    store_autoplay(radio.url(), true);

    const pid_t child = start_program();
    ASSERT_GE(child, 0);
    const bool played = wait_for([&] { return radio.connections() >= 1; });
    const bool reconnected = wait_for([&] {
        return radio.connections() >= 2 && log_has("INFO:gui.interface:Stream disconnected, attempting to reconnect...");
    });
    int status = 0;
    const bool still_running = ::waitpid(child, &status, WNOHANG) == 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_TRUE(played);
    EXPECT_TRUE(reconnected) << read_file("data/Zelvo.log");
    EXPECT_TRUE(still_running);
    EXPECT_TRUE(log_has("INFO:gui.interface:Initializing main window"));
    EXPECT_EQ(read_file("data/Zelvo.log").find("Meta timer error"), std::string::npos);
}

TEST(MainGuiApp, AStationReachesNothingButThePlayersOwnDownloads) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
    // Stations whose bytes name other resources for the demuxer to open by
    // itself (see hostile_stations.h), each played at start-up from a
    // working folder that holds a media file.
    testing::hostile_stations stations;
    for (const std::string path : {"/concat/media.m3u8", "/sdp/media.m3u8", "/station"}) {
        SCOPED_TRACE(path);
        temp_working_folder folder;
        store_autoplay(stations.url(path), false);
        std::ofstream("tone.mp3", std::ios::binary) << testing::make_tone_mp3(440, 2);
        // The test's own ports, which the child holds until it starts the program.
        const auto known = testing::reachable_ports(::getpid());
        const pid_t child = start_program();
        ASSERT_GE(child, 0);
        bool shown;
        {
            testing::reach_watch watch(child, known, "tone.mp3");
            // The window shows once the start-up's play is over (only the
            // child's: other tests show windows of the same name).
            shown = wait_for([&] {
                return !testing::run_command({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                              std::to_string(child), "--name", "Zelvotune"})
                            .empty();
            });
            EXPECT_EQ(watch.file_opens(), 0);
            EXPECT_EQ(watch.new_ports(), std::set<std::string>{});
        }
        int status = 0;
        const bool still_running = ::waitpid(child, &status, WNOHANG) == 0;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(still_running);
        EXPECT_GE(stations.requests_of(path), 1);
    }
    for (const auto& named : testing::hostile_stations::named_files())
        EXPECT_EQ(stations.requests_of(named), 0) << named;
    // The stream downloader and the playlist resolver.
    EXPECT_EQ(stations.foreign_requests({"Zelvotune", radio_search::USER_AGENT}), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelvo
