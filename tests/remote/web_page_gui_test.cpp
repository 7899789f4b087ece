// The web page in the system's Chromium (driven by web/page_test.mjs through
// playwright-core), served by the real server of the real application, with
// a main window stand-in that plays through the real engine.
#include "held_lookup.h"
#include "live_stream.h"
#include "remote_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <iostream>

namespace zelvo::remote_test {
namespace {

const std::string web_dir = ZELVO_REMOTE_WEB_DIR;

// Output and exit status of a shell command.
std::pair<std::string, int> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {"popen failed", -1};
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe)) output += buf.data();
    const int status = ::pclose(pipe);
    return {output, status};
}

// Moves to the next row on "next".
class stepping_window : public playing_window {
public:
    void on_next_station() override {
        recording_window::on_next_station();
        if (playing_index_ < 2) play_station(playing_index_ + 1, urls.at(static_cast<std::size_t>(playing_index_ + 1)));
    }

    std::vector<std::string> urls;  // in station order
};

TEST(RemotePage, DrivesThePlayerInChromium) {
    // Installs playwright-core (no browser download: the system's Chromium is used).
    if (!std::filesystem::exists(web_dir + "/node_modules/playwright-core")) {
        const auto [out, status] =
            run_command("cd '" + web_dir + "' && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund");
        ASSERT_EQ(status, 0) << out;
    }

    live_stream stream("Artist - Song");
    // A station whose name answers only after the open's limit.
    testing::set_answer_delay(30s);
    const std::string slow_url = testing::on_answered_name(stream.url("/slow"), "remote-page-slow");
    temp_folder folder;
    json settings = json::object();
    settings["streams"] = json::array({json{{"name", "Rock"}, {"url", stream.url("/rock")}},
                                       json{{"name", "<b>&\""}, {"url", stream.url("/markup")}},
                                       json{{"name", "Jazz"}, {"url", stream.url("/jazz")}},
                                       json{{"name", "Slow name"}, {"url", slow_url}}});
    settings["eq_bass"] = 3;
    settings["eq_treble"] = -2;
    store_settings(settings);

    stepping_window window;
    window.urls = {stream.url("/markup"), stream.url("/jazz"), stream.url("/rock")};
    application_parts parts;
    parts.make_window = [&](application&, const std::string&) { return &window; };
    application app(std::move(parts));
    window.app = &app;
    const int port = free_port();
    RemoteServer server(app, port);
    server.start();
    ASSERT_TRUE(server.running());

    const std::string screenshot = std::filesystem::temp_directory_path() / "zelvo-remote-page.png";
    auto result = std::async(std::launch::async, [&] {
        return run_command("cd '" + web_dir + "' && node page_test.mjs 'http://127.0.0.1:" + std::to_string(port) +
                           "' '" + screenshot + "'");
    });
    ASSERT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 240s));
    const auto [output, status] = result.get();
    EXPECT_EQ(status, 0) << output;
    std::cout << output;

    // What the page did reached the player.
    EXPECT_EQ(app.config().get("eq_bass"), 5);
    EXPECT_EQ(app.config().get("volume"), 1.0 - 0.05 - 0.05 + 0.05);
    EXPECT_EQ(window.calls.at(0), "play_station 1 " + stream.url("/jazz"));
    server.stop();
    testing::set_answer_delay(0s);
    logging::close_file();
}

}  // namespace
}  // namespace zelvo::remote_test
