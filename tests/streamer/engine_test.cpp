// Playing, stopping, volume, stream titles and the engine's lock, over the
// real audio layer ("No sound") and a loopback radio server.
#include "engine_fixture.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace zelvo::testing {
namespace {

TEST_F(EngineTest, PlayThenStop) {
    auto& e = make_engine();
    config->set("volume", 0.5);
    const std::string url = source.url("/radio.mp3");
    play_and_wait(url);
    EXPECT_TRUE(e.has_handle());
    EXPECT_EQ(e.current_url(), url);
    EXPECT_EQ(config->get("last_stream"), url);
    EXPECT_NEAR(e.volume(), 0.5, 1e-6);  // the stored volume applied to the new channel

    e.stop();
    EXPECT_FALSE(e.playing());
    EXPECT_FALSE(e.has_handle());
    EXPECT_EQ(e.current_url(), std::nullopt);
    EXPECT_EQ(e.volume(), 1.0);
    EXPECT_EQ(config->get("last_stream"), url);  // kept
    EXPECT_EQ(e.get_device(), 0);                // the device stays open
    e.stop();                                    // nothing loaded: harmless
    EXPECT_FALSE(e.has_handle());
}

TEST_F(EngineTest, PlaylistLinkPlaysTheResolvedStream) {
    auto& e = make_engine();
    const std::string link = source.url("/radio.pls");
    play_and_wait(link);
    EXPECT_EQ(source.requests_of("/radio.pls"), 1);
    EXPECT_EQ(source.requests_of("/radio.mp3"), 1);
    EXPECT_EQ(e.current_url(), link);
    EXPECT_EQ(config->get("last_stream"), link);

    // Playing what already plays opens the stream anew.
    play_and_wait(link);
    EXPECT_EQ(source.requests_of("/radio.mp3"), 2);
}

TEST_F(EngineTest, FailedOpenLeavesOnlyTheUrl) {
    auto& e = make_engine();
    config->set("volume", 0.3);
    play_and_wait(source.url("/radio.mp3"));

    const std::string broken = source.url("/missing.mp3");
    try {
        e.play(broken);
        FAIL() << "opening a missing stream succeeded";
    } catch (const audio::error& error) {
        EXPECT_EQ(error.code(), audio::error_code::http_status);
        EXPECT_EQ(std::string(error.what()).rfind("10, ", 0), 0u) << error.what();
    }
    EXPECT_FALSE(e.playing());
    EXPECT_FALSE(e.has_handle());
    EXPECT_EQ(e.volume(), 1.0);
    EXPECT_EQ(e.current_url(), broken);
    EXPECT_EQ(config->get("last_stream"), broken);
    EXPECT_EQ(e.get_meta(), std::nullopt);
}

TEST_F(EngineTest, OnlyHttpUrlsAreOpened) {
    auto& e = make_engine();
    for (const std::string url : {"file:///etc/passwd", "pipe:cat", "concat:a|b", "ftp://127.0.0.1/x.mp3", ""}) {
        EXPECT_THROW(e.play(url), audio::error) << url;
        EXPECT_FALSE(e.has_handle()) << url;
        EXPECT_EQ(e.current_url(), url);
    }
}

TEST_F(EngineTest, VolumeIsLiveOnlyAndNeverStored) {
    auto& e = make_engine();
    e.set_volume(0.2);  // nothing loaded: no effect
    EXPECT_EQ(e.volume(), 1.0);
    EXPECT_FALSE(config->contains("volume"));

    play_and_wait(source.url("/radio.mp3"));
    EXPECT_EQ(e.volume(), 1.0);  // stored default
    for (const double v : {0.25, 0.0, 1.5}) {
        e.set_volume(v);
        EXPECT_NEAR(e.volume(), v, 1e-6);
    }
    EXPECT_FALSE(config->contains("volume"));
}

TEST_F(EngineTest, VolumeCurveFollowsTheSettingAndIsNotStored) {
    config->set("curve_vol", false);
    auto& e = make_engine();
    EXPECT_EQ(audio::get_volume_curve(), audio::volume_curve::linear);
    e.set_curve_vol(true);
    EXPECT_EQ(audio::get_volume_curve(), audio::volume_curve::logarithmic);
    EXPECT_EQ(config->get("curve_vol"), false);
    engine.reset();
    audio::set_volume_curve(audio::volume_curve::linear);
    config->remove("curve_vol");
    make_engine();
    EXPECT_EQ(audio::get_volume_curve(), audio::volume_curve::logarithmic);  // the default
}

TEST_F(EngineTest, StalledStreamIsNotPlayingAndShowsNoTitle) {
    auto& e = make_engine();
    source.set_title("StreamTitle='A - B';");
    e.play(source.url("/stall.mp3"));
    // It plays its few seconds, then runs dry with the connection still open.
    ASSERT_TRUE(wait_until([&] { return e.playing(); }));
    ASSERT_TRUE(wait_until([&] { return !e.playing(); }));
    EXPECT_TRUE(e.has_handle());
    EXPECT_EQ(e.get_meta(), std::nullopt);
}

// ---- titles -------------------------------------------------------------

struct title_case {
    const char* what;
    std::string raw;  // the title block the server sends
    bool icy;
    std::optional<std::string> expected;
};

TEST_F(EngineTest, TitlesOfTheStream) {
    const title_case cases[] = {
        {"artist and song", "StreamTitle='Miles Davis - So What';StreamUrl='http://x/';", true, "Miles Davis - So What"},
        {"station name only: the raw text", "StreamTitle='Jazz Radio';", true, "StreamTitle='Jazz Radio';"},
        {"empty block: the first ICY line", "", true, "ICY 200 OK"},
        {"not UTF-8", "StreamTitle='Caf\xE9 - Cr\xE8me';", true, "Caf\xEF\xBF\xBD - Cr\xEF\xBF\xBD" "me"},
        {"no tags at all", "", false, std::nullopt},
    };
    auto& e = make_engine();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/titles" + std::to_string(n++) + ".mp3";
        stream_options options;
        options.icy = c.icy;
        options.metaint = c.icy ? 4096 : 0;
        source.add_stream(path, tone_440(), options);
        source.set_title(c.raw);
        play_and_wait(source.url(path));
        if (c.expected) {
            EXPECT_TRUE(wait_until([&] { return e.get_meta() == c.expected; }, std::chrono::seconds(20)))
                << "last title: " << e.get_meta().value_or("(none)");
        } else {
            // Let a few blocks of audio pass: still nothing.
            wait_until([] { return false; }, std::chrono::milliseconds(500));
            EXPECT_EQ(e.get_meta(), std::nullopt);
        }
    }
}

TEST_F(EngineTest, TitleFollowsTheStream) {
    auto& e = make_engine();
    source.set_title("StreamTitle='First - Song';");
    play_and_wait(source.url("/radio.mp3"));
    ASSERT_TRUE(wait_until([&] { return e.get_meta() == std::optional<std::string>("First - Song"); }));
    source.set_title("StreamTitle='Second - Song';");
    EXPECT_TRUE(wait_until([&] { return e.get_meta() == std::optional<std::string>("Second - Song"); }));
    e.stop();
    EXPECT_EQ(e.get_meta(), std::nullopt);
}

// ---- the engine's lock -----------------------------------------------------

TEST_F(EngineTest, ReadsDoNotWaitForASlowPlay) {
    auto& e = make_engine();
    play_and_wait(source.url("/radio.mp3"));
    source.hold("/slow.pls");
    source.add_file("/slow.pls", "[playlist]\nFile1=" + source.url("/plain.mp3") + "\n");

    const std::string link = source.url("/slow.pls");
    auto playing = std::async(std::launch::async, [&] { e.play(link); });
    // The play is stuck in its playlist fetch until the server lets go, yet
    // this thread can read the state and change settings.
    ASSERT_TRUE(wait_until([&] { return source.requests_of("/slow.pls") == 1; }));
    EXPECT_EQ(e.current_url(), link);
    EXPECT_FALSE(e.playing());
    EXPECT_FALSE(e.has_handle());
    EXPECT_EQ(e.get_meta(), std::nullopt);
    e.set_bass(3);
    EXPECT_EQ(config->get("eq_bass"), 3);
    source.release_held();
    playing.get();
    EXPECT_TRUE(wait_until([&] { return e.playing(); }));
}

TEST_F(EngineTest, StopDuringASlowPlayWins) {
    auto& e = make_engine();
    auto playing = start_held_play();
    e.stop();
    // The stop ends the playlist fetch as well: the play returns unanswered.
    EXPECT_EQ(playing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    source.release_held();
    EXPECT_NO_THROW(playing.get());
    EXPECT_EQ(source.requests_of("/plain.mp3"), 0);
    EXPECT_FALSE(e.has_handle());
    EXPECT_EQ(e.current_url(), std::nullopt);
}

TEST_F(EngineTest, StreamWithoutAPlayableChannelIsReleasedAtOnce) {
    auto& e = make_engine();
    auto playing = start_held_play();
    // The device goes away while the play waits: the stream opens, but no
    // channel can be made to play it.
    e.free_output();
    source.release_held();
    EXPECT_NO_THROW(playing.get());
    EXPECT_EQ(source.requests_of("/plain.mp3"), 1);
    EXPECT_FALSE(e.has_handle());
    EXPECT_FALSE(e.playing());
    // Its download ends with the play instead of running on until the next one.
    EXPECT_TRUE(wait_until([&] { return source.streams_sending() == 0; }, std::chrono::seconds(5)));
}

TEST_F(EngineTest, StopPlayOrDeviceChangeCancelsAnOpenInProgress) {
    // The GUI thread's play waits for a server that never answers; another
    // thread's stop, play or device change ends that wait at once.
    struct canceller {
        const char* what;
        std::function<void(zelvo::streamer&)> act;
        std::optional<std::string> url_after;  // current_url once both are done
    };
    const std::string held = source.url("/held.mp3");
    const std::string other = source.url("/radio.mp3");
    const canceller cases[] = {
        {"stop", [](zelvo::streamer& e) { e.stop(); }, std::nullopt},
        {"play", [&](zelvo::streamer& e) { e.play(other); }, other},
        {"device change", [](zelvo::streamer& e) { e.set_device(audio::device_no_sound); }, held},
    };
    auto& e = make_engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        source.add_stream("/held.mp3", tone_440());
        source.hold("/held.mp3");
        const int before = source.requests_of("/held.mp3");
        auto opening = std::async(std::launch::async, [&] { e.play(held); });
        ASSERT_TRUE(wait_until([&] { return source.requests_of("/held.mp3") == before + 1; }));
        // The device change plays the URL again, and that play waits too.
        auto acting = std::async(std::launch::async, [&] { c.act(e); });
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(opening.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the open went on after the " << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_NO_THROW(opening.get());  // superseded: not a failure to report
        source.release_held();
        acting.get();
        EXPECT_EQ(e.current_url(), c.url_after);
        if (c.url_after) {
            EXPECT_TRUE(wait_until([&] { return e.playing(); }));
        }
        e.stop();
    }
}

TEST_F(EngineTest, TwoThreadsAtOnce) {
    // The GUI thread plays and stops while the remote thread reads the state
    // and sets the equaliser; ThreadSanitizer checks the engine's lock.
    auto& e = make_engine();
    std::atomic<bool> done{false};
    std::thread remote([&] {
        long long gain = -15;
        while (!done.load()) {
            (void)e.playing();
            (void)e.get_meta();
            (void)e.volume();
            (void)e.current_url();
            (void)e.get_device();
            e.set_volume(0.8);
            e.set_mids(gain);
            gain = gain == 15 ? -15 : gain + 1;
        }
    });
    for (int i = 0; i < 6; ++i) {
        e.play(source.url(i % 2 ? "/radio.mp3" : "/radio.pls"));
        wait_until([&] { return e.playing(); }, std::chrono::seconds(10));
        if (i % 3 == 2) e.stop();
    }
    done = true;
    remote.join();
    const auto stored = config->get("eq_mids");
    EXPECT_TRUE(stored.is_number_integer());
    EXPECT_LE(stored.get<long long>(), 15);
    EXPECT_GE(stored.get<long long>(), -15);
}

}  // namespace
}  // namespace zelvo::testing
