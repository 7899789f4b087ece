// The main window playing real streams from a loopback radio server through
// the engine on "No sound": announcements, the now-playing field, volume
// steps, reconnection after a drop (with the window's clock in the test's
// hand) and the autoplay step.
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

#include "stream_source.h"
#include "streamer/streamer.h"

namespace zelvo::testing {
namespace {

using quorvel::json;

// The tone is encoded on the first call and kept in a function-local static, so every later test
// and stream reuses the same bytes. The reference stays valid until the program ends.
const std::string& tone() {
    static const std::string bytes = make_tone_mp3(440, 4);
    return bytes;
}

// Adds a loopback server with two streams to the window fixture: one that carries a title and one
// that falls silent. The server is a member, and gtest runs TearDown before it destroys members,
// so the server is still there while the window is taken down.
class PlaybackTest : public MainGuiTest {
protected:
    PlaybackTest() {
        stream_options titled;
        // Title blocks are interleaved with the audio at this byte interval. The stalling stream
        // below leaves the option at its default.
        titled.metaint = 8192;
        source_.set_title("StreamTitle='Loopback Artist - Loopback Song';StreamUrl='';");
        source_.add_stream("/radio.mp3", tone(), titled);
        stream_options stalling;
        stalling.stall_after = 48 * 1024;  // about 3 s of audio, then nothing on an open connection
        source_.add_stream("/stall.mp3", tone(), stalling);
    }

    // The names are stored in alphabetical order, so Radio is row 0 and Stalling is row 1 whether
    // the list sorts them or keeps the stored order. The tests rely on these row numbers.
    json radio_stations() {
        json list = json::array();
        list.push_back({{"name", "Radio"}, {"url", source_.url("/radio.mp3")}});
        list.push_back({{"name", "Stalling"}, {"url", source_.url("/stall.mp3")}});
        return list;
    }

    // Goes through app_ on each call instead of keeping a reference, because a test may call
    // start() more than once. Call it only after start().
    streamer& engine() { return app_->streamer(); }

    stream_source source_;
};

TEST_F(PlaybackTest, ReturnPlaysAndTheTitleAppearsInNowPlaying) {
    start({{"streams", radio_stations()}});
    ASSERT_TRUE(focus_window(window_, window_->list()));
    // No row is chosen first: Return acts on the row selected at start, which is row 0.
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return engine().playing(); }));
    // The whole list is compared, so this also proves that starting the window spoke nothing and
    // that the play was announced once.
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Playing Radio"});
    EXPECT_EQ(window_->playing_index(), 0);
    EXPECT_EQ(saved_file()["last_stream"], source_.url("/radio.mp3"));
    // The real one-second timer writes the title into the field.
    EXPECT_TRUE(pump_until(
        [&] { return window_->info_field()->GetValue() == "Loopback Artist - Loopback Song"; }));

    press('S', wxMOD_CONTROL);
    // The handle, the speech and the index are checked without waiting, since they must be settled
    // once the key press has been handled. Only the text field below is given time to follow.
    EXPECT_FALSE(engine().has_handle());
    EXPECT_EQ(spoken_->back(), "Stopped");
    EXPECT_EQ(window_->playing_index(), -1);
    EXPECT_TRUE(pump_until([&] { return window_->info_field()->GetValue().empty(); }));
}

TEST_F(PlaybackTest, VolumeStepsAreStoredAndSpokenAndStopAtTheEnds) {
    start({{"streams", radio_stations()}, {"volume", 0.5}});
    window_->play_station(0, source_.url("/radio.mp3"));
    ASSERT_TRUE(engine().has_handle());
    ASSERT_TRUE(focus_window(window_, window_->list()));

    press(WXK_UP, wxMOD_CONTROL);
    EXPECT_EQ(spoken_->back(), "55%");
    // The setting is compared with a tolerance because a step of 0.05 has no exact binary form.
    EXPECT_NEAR(saved_file()["volume"].get<double>(), 0.55, 1e-6);
    press(WXK_DOWN, wxMOD_CONTROL);
    press(WXK_DOWN, wxMOD_CONTROL);
    // Two steps down from 55% pass 50% and end at 45%, so each step starts from the volume the
    // previous one left.
    EXPECT_EQ(spoken_->back(), "45%");

    struct end_case {
        double at;
        int key;
    };
    // A step outwards from either end changes nothing, so it must neither speak nor store.
    for (const auto& c : {end_case{1.0, WXK_UP}, end_case{0.0, WXK_DOWN}}) {
        // The volume is set before both "before" values are read, so only the key press lies
        // between the two readings.
        engine().set_volume(c.at);
        const auto spoken_before = spoken_->size();
        const json stored_before = saved_file()["volume"];
        press(c.key, wxMOD_CONTROL);
        EXPECT_EQ(spoken_->size(), spoken_before) << c.at;
        EXPECT_EQ(saved_file()["volume"], stored_before) << c.at;
    }
    // A step that would overshoot is cut to the end and still spoken: 0.98 + 0.05 = 1.03 becomes
    // 100%, and 0.03 - 0.05 = -0.02 becomes 0%.
    engine().set_volume(0.98);
    window_->on_volume_up();
    EXPECT_EQ(spoken_->back(), "100%");
    engine().set_volume(0.03);
    window_->on_volume_down();
    EXPECT_EQ(spoken_->back(), "0%");
}

TEST_F(PlaybackTest, ADroppedStreamIsReplayedOnceAfterMoreThanFiveSeconds) {
    start({{"streams", radio_stations()}, {"autoreconnect", true}});
    window_->meta_timer().Stop();  // ticks are run by hand, on the test's clock
    double clock = 1000;
    // The lambda holds clock by reference, so each later assignment moves the window's time. It
    // must be installed before play_station, which has to record 1000 as the play time for the
    // sums below to hold.
    window_->set_clock([&] { return clock; });
    const std::string url = source_.url("/stall.mp3");
    const std::string reconnect_line = "INFO:gui.interface:Stream disconnected, attempting to reconnect...";

    window_->play_station(1, url);
    ASSERT_TRUE(pump_until([&] { return engine().playing(); }));
    // A tick while the stream plays must not start an attempt.
    window_->on_meta_timer();
    EXPECT_FALSE(window_->reconnecting());
    // The server stops sending; the channel runs dry.
    ASSERT_TRUE(pump_until([&] { return !engine().playing(); }, std::chrono::seconds(60)));

    clock = 1005;  // exactly five seconds: not yet
    window_->on_meta_timer();
    EXPECT_FALSE(window_->reconnecting());
    EXPECT_EQ(source_.requests_of("/stall.mp3"), 1);

    // 5.5 seconds since the play at 1000 is past the limit, so this one tick logs the line, sends
    // the second request and marks the attempt.
    clock = 1005.5;
    window_->on_meta_timer();
    EXPECT_TRUE(window_->reconnecting());
    // The replay restarts the delay: the next drop is measured from 1005.5, not from 1000.
    EXPECT_EQ(window_->last_play_time(), 1005.5);
    EXPECT_EQ(log_lines(reconnect_line), 1);
    EXPECT_EQ(source_.requests_of("/stall.mp3"), 2);
    EXPECT_EQ(window_->playing_index(), 1);

    // Seen playing again: the attempt is over.
    ASSERT_TRUE(pump_until([&] { return engine().playing(); }));
    // This tick has to see the stream playing, as that is what clears the attempt. Without it the
    // next drop would count as already handled and would not be replayed.
    window_->on_meta_timer();
    EXPECT_FALSE(window_->reconnecting());

    // It drops again: a new attempt for the new drop, and only one.
    ASSERT_TRUE(pump_until([&] { return !engine().playing(); }, std::chrono::seconds(60)));
    // 14.5 seconds after the replay at 1005.5, so the delay has passed again.
    clock = 1020;
    window_->on_meta_timer();
    EXPECT_EQ(log_lines(reconnect_line), 2);
    window_->on_stop();  // stop ends watching
    clock = 1040;
    window_->on_meta_timer();
    window_->on_meta_timer();
    EXPECT_EQ(log_lines(reconnect_line), 2);
    // One request for the first play and one for each of the two replays; the ticks after the stop
    // added none.
    EXPECT_EQ(source_.requests_of("/stall.mp3"), 3);
}

TEST_F(PlaybackTest, AFailedReplayIsLoggedAndNotRepeated) {
    start({{"streams", radio_stations()}, {"autoreconnect", true}});
    window_->meta_timer().Stop();
    double clock = 1000;
    window_->set_clock([&] { return clock; });
    // Nothing listens on this port: every play fails.
    const std::string dead = "http://127.0.0.1:9/dead.mp3";
    // The play throws to its caller but still marks row 0, so the timer treats the station as one
    // that dropped.
    EXPECT_THROW(window_->play_station(0, dead), std::exception);
    EXPECT_EQ(window_->playing_index(), 0);
    clock = 1006;
    // The first tick tries the replay, which fails too; the timer logs the exception instead of
    // letting it out. The second tick finds the attempt already made and does nothing.
    window_->on_meta_timer();
    window_->on_meta_timer();
    // Waiting longer earns no second attempt: 94 seconds later the counts are still one.
    clock = 1100;
    window_->on_meta_timer();
    EXPECT_EQ(log_lines("INFO:gui.interface:Stream disconnected, attempting to reconnect..."), 1);
    std::ifstream log("data/Zelvo.log");
    std::string line;
    int errors = 0;
    while (std::getline(log, line)) errors += line.rfind("ERROR:gui.interface:Meta timer error: ", 0) == 0;
    EXPECT_EQ(errors, 1);
    // Only a stream seen playing ends the attempt, and this one never played, so the mark stays.
    EXPECT_TRUE(window_->reconnecting());
}

TEST_F(PlaybackTest, AutoplayPlaysTheLastStreamAndMarksItsRow) {
    struct autoplay_case {
        const char* what;
        std::string last_stream;
        int row;  // -1: no row matches
    };
    const std::vector<autoplay_case> cases = {
        {"a stored station", source_.url("/stall.mp3"), 1},
        {"no station has the URL", source_.url("/radio.mp3") + "?other", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start({{"streams", radio_stations()}, {"autoplay", true}, {"last_stream", c.last_stream}});
        EXPECT_TRUE(engine().has_handle());
        EXPECT_EQ(engine().current_url(), c.last_stream);
        EXPECT_EQ(window_->playing_index(), c.row);
        // When no row matches, the stream plays all the same but the selection stays on row 0,
        // while playing_index is -1.
        EXPECT_EQ(window_->list()->GetSelection(), c.row < 0 ? 0 : c.row);
        EXPECT_EQ((*window_->obj())["name"], c.row == 1 ? "Stalling" : "Radio");
        EXPECT_GT(window_->last_play_time(), 0);
        EXPECT_TRUE(spoken_->empty());  // autoplay speaks nothing
        // Taken down by hand so that the next case starts a new window; gtest calls TearDown once
        // more after the test body. Clearing window_ leaves no pointer to the old window.
        TearDown();
        window_ = nullptr;
    }
}

}  // namespace
}  // namespace zelvo::testing
