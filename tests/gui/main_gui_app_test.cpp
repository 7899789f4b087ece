// The real executable on the test display, in an empty working folder, with
// a station on a loopback radio server that drops the first connection: the
// stored last stream plays at start-up and is replayed by itself after the
// drop.
#include "../core/temp_folder.h"
#include "loopback_server.h"
#include "stream_source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zelvo {
namespace {

using testing::read_file;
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

TEST(MainGuiApp, PlaysTheLastStreamAtStartAndReconnectsAfterADrop) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
    temp_working_folder folder;
    dropping_radio radio;
    std::filesystem::create_directories("data");
    const nlohmann::ordered_json stored = {
        {"device", 0},
        {"autoplay", true},
        {"autoreconnect", true},
        {"last_stream", radio.url()},
        {"streams", {{{"name", "Loopback"}, {"url", radio.url()}}}},
    };
    std::ofstream("data/Zelvo.json") << stored.dump(1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(ZELVOTUNE_BINARY, ZELVOTUNE_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to two minutes on a loaded machine.
    const auto wait_for = [](const std::function<bool()>& done) { return wait_until(done, std::chrono::minutes(2)); };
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

}  // namespace
}  // namespace zelvo
