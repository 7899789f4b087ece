// The real executable on the test display, with stations whose host name
// never resolves, as on a network whose name server has stopped answering
// some names (the stand-in of held_lookup.h, preloaded): while the window
// opens such a station, the remote control answers at once and its stop ends
// the open; played and stopped again and again, the next station, whose name
// answers, still plays at once.
#include "../core/temp_folder.h"
#include "autoplay_config.h"
#include "held_lookup.h"
#include "polling.h"
#include "running_program.h"
#include "stream_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using testing::ask_remote;
using testing::program_clock;
using testing::read_file;
using testing::remote_reply;
using testing::seconds_between;

class UnresolvableStation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
        testing::store_autoplay("http://" + std::string(testing::held_host) + ":8000/stream", false, remote_port_);
        const std::string held_log = (folder_.path() / "held-lookups").string();
        program_.emplace(std::map<std::string, std::string>{
            {"LD_PRELOAD", testing::held_lookup_preload()},
            {testing::held_lookup_log_variable, held_log},
        });
        ASSERT_TRUE(program_->started());
        // The start-up's play is held in its lookup of the station's host.
        ASSERT_TRUE(testing::wait_until([&] { return !read_file(held_log).empty(); }, std::chrono::minutes(2)))
            << read_file("data/Zelvo.log");
        play_started_ = program_clock::now();
    }

    testing::temp_working_folder folder_;
    const int remote_port_ = testing::free_port();
    std::optional<testing::running_program> program_;
    program_clock::time_point play_started_;
};

TEST_F(UnresolvableStation, ARemoteStopThreeSecondsIntoThePlayAnswersAtOnce) {
    std::this_thread::sleep_until(play_started_ + 3s);
    testing::expect_remote_stop_at_once(remote_port_);
    EXPECT_TRUE(program_->running());
}

// The window is busy with the open until its limit (10 s); the remote
// control does not wait for the window.
TEST_F(UnresolvableStation, TheRemoteControlAnswersWhileTheWindowOpens) {
    const auto asked = program_clock::now();
    const remote_reply status = ask_remote(remote_port_, "GET", "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_LE(seconds_between(asked, status.at), 1.0) << "the status's reply";
    EXPECT_EQ(status.field("playing"), false);
    EXPECT_TRUE(program_->running());
}

// A dead station and a healthy one, stored in that order, the program
// started with nothing playing.
class DeadStationThenAHealthyOne : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
        radio_.add_stream("/radio.mp3", testing::make_tone_mp3(440, 4));
        testing::store_stations({{"A dead station", testing::held_url("dead", "/stream")},
                                 {"B healthy station", testing::on_answered_name(radio_.url("/radio.mp3"), "healthy")}},
                                remote_port_);
        program_.emplace(std::map<std::string, std::string>{
            {"LD_PRELOAD", testing::held_lookup_preload()},
            {testing::held_lookup_log_variable, held_log_},
        });
        ASSERT_TRUE(program_->started());
        // Started up: a play asked for before the window exists is made by
        // the remote control itself.
        ASSERT_TRUE(testing::wait_until([&] { return program_->window_shown(); }, std::chrono::minutes(2)))
            << read_file("data/Zelvo.log");
        ASSERT_EQ(ask_remote(remote_port_, "GET", "/status").status, 200) << read_file("data/Zelvo.log");
    }

    // Plays row 1 through the remote control: it plays within 2.5 s.
    void expect_the_healthy_station_plays_at_once() {
        const auto asked = program_clock::now();
        EXPECT_EQ(ask_remote(remote_port_, "POST", "/play/1").status, 200);
        remote_reply status;
        testing::wait_until(
            [&] {
                status = ask_remote(remote_port_, "GET", "/status");
                return status.field("playing") == true;
            },
            15s);
        EXPECT_EQ(status.field("playing"), true) << read_file("data/Zelvo.log");
        EXPECT_EQ(status.field("station"), "B healthy station");
        EXPECT_LE(seconds_between(asked, status.at), 2.5) << "the healthy station's play";
        EXPECT_TRUE(program_->running());
    }

    testing::temp_working_folder folder_;
    testing::stream_source radio_;
    const std::string held_log_ = (folder_.path() / "held-lookups").string();
    const int remote_port_ = testing::free_port();
    std::optional<testing::running_program> program_;
};

// A play from the remote control reaches the window, which opens the dead
// station; the web page's poll and then the user's stop arrive meanwhile.
TEST_F(DeadStationThenAHealthyOne, StatusAndStopDuringTheWindowsOpenAnswerAtOnceAndTheStopEndsIt) {
    EXPECT_EQ(ask_remote(remote_port_, "POST", "/play/0").status, 200);
    ASSERT_TRUE(testing::wait_until([&] { return !read_file(held_log_).empty(); }, 30s)) << read_file("data/Zelvo.log");
    std::this_thread::sleep_for(500ms);
    const auto polled = program_clock::now();
    const remote_reply status = ask_remote(remote_port_, "GET", "/status");
    EXPECT_LE(seconds_between(polled, status.at), 1.0) << "the status's reply";
    EXPECT_EQ(status.field("playing"), false);
    testing::expect_remote_stop_at_once(remote_port_);

    // The window is free again, and the dead station did not come back
    // meanwhile.
    expect_the_healthy_station_plays_at_once();
}

TEST_F(DeadStationThenAHealthyOne, AfterSixStoppedPlaysOfTheDeadStationTheHealthyOnePlaysAtOnce) {
    // A user clicking on a dead station again and again, each time giving up
    // half a second in: its lookups are abandoned, the resolver still busy
    // with them.
    for (int play = 0; play < 6; ++play) {
        SCOPED_TRACE("play " + std::to_string(play + 1));
        EXPECT_EQ(ask_remote(remote_port_, "POST", "/play/0").status, 200);
        std::this_thread::sleep_for(500ms);
        testing::expect_remote_stop_at_once(remote_port_);
    }
    // Each play's lookup joined the first one.
    EXPECT_EQ(read_file(held_log_), "held\n");

    expect_the_healthy_station_plays_at_once();
}

}  // namespace
}  // namespace zelvo
