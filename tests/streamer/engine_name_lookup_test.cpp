// Plays of stations whose host name never resolves, as on a network whose
// name server has stopped answering (held_lookup.h holds every lookup of
// such names): a stop ends the play at once, in its playlist fetch as in its
// stream's open, plays and stops in a row leave no pile of lookups, and a
// playlist link's dead name is looked up once a play, not again by the open
// of the link that its failed fetch leaves.
#include "engine_fixture.h"
#include "held_lookup.h"

#include <dirent.h>

#include <chrono>
#include <future>
#include <string>

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// The threads of this process now.
int thread_count() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

class EngineNameLookupTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        hold_lookups();
    }

    void TearDown() override {
        release_held_lookups();
        EngineTest::TearDown();
    }

    // Plays `url` on a thread of its own, and returns once the play has begun.
    std::future<void> start_play(const std::string& url) {
        auto playing = std::async(std::launch::async, [this, url] {
            try {
                engine->play(url);
            } catch (const std::exception&) {
                // A failed open is no concern here; the time it took is.
            }
        });
        EXPECT_TRUE(wait_until([&] { return engine->current_url() == url; }));
        return playing;
    }

    // Stops the engine; true when the play returned within a second. If it
    // did not, the held lookups are let go so that it can end.
    bool stop_ends(std::future<void>& playing) {
        engine->stop();
        if (playing.wait_for(1s) == std::future_status::ready) return true;
        release_held_lookups();
        playing.wait();
        return false;
    }
};

TEST_F(EngineNameLookupTest, AStopDuringTheLookupEndsThePlayAtOnce) {
    struct held_station {
        const char* what;
        std::string url;
    };
    // Each on a held name of its own, so that no play meets the lookup of
    // another station's.
    const held_station stations[] = {
        {"a stream", held_url("stream", "/radio.mp3")},
        {"a playlist link", held_url("playlist", "/radio.pls")},
    };
    make_engine();
    for (const auto& station : stations) {
        SCOPED_TRACE(station.what);
        hold_lookups();  // again, after a failure let them go
        const int begun = held_lookups_begun();
        auto playing = start_play(station.url);
        ASSERT_TRUE(wait_until([&] { return held_lookups_begun() > begun; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(stop_ends(playing)) << "the stop waited for the lookup";
        EXPECT_FALSE(engine->has_handle());
        EXPECT_EQ(engine->current_url(), std::nullopt);
    }
}

TEST_F(EngineNameLookupTest, FiftyPlaysAndStopsLeaveFewLookupsAndThreads) {
    make_engine();
    const int threads_before = thread_count();
    const int begun = held_lookups_begun();
    const std::string url = held_url("replayed", "/radio.mp3");
    const int calls = lookups_of(held_name("replayed"));
    for (int play = 0; play < 50; ++play) {
        SCOPED_TRACE("play " + std::to_string(play + 1));
        auto playing = start_play(url);
        if (play == 0) {
            ASSERT_TRUE(wait_until([&] { return held_lookups_begun() > begun; }));
        }
        ASSERT_TRUE(stop_ends(playing)) << "the stop waited for the lookup";
    }
    // Every play's lookup joined the first one, which nobody waits for any
    // more and is still held: one lookup, not one for every play.
    EXPECT_EQ(lookups_of(held_name("replayed")) - calls, 1);
    EXPECT_LE(held_lookups_now(), 8);
    EXPECT_LE(thread_count(), threads_before + 8);
}

TEST_F(EngineNameLookupTest, APlaylistLinkOnADeadNameIsLookedUpOnceAPlay) {
    struct dead_link {
        const char* what;
        const char* label;  // of its held name, one for each case
        const char* path;
        bool gives_up;  // the resolver gives up on the held lookup; else the name fails at once
    };
    const dead_link links[] = {
        {"a .pls link the resolver gives up on", "given-up-pls", "/radio.pls", true},
        {"an .m3u8 link the resolver gives up on", "given-up-hls", "/live.m3u8", true},
        {"a .pls link whose name does not exist", "missing-pls", "/radio.pls", false},
        {"an .m3u8 link whose name does not exist", "missing-hls", "/live.m3u8", false},
    };
    make_engine();
    for (const auto& link : links) {
        SCOPED_TRACE(link.what);
        const std::string url = held_url(link.label, link.path);
        // A later play looks the name up afresh.
        for (const int play : {1, 2}) {
            SCOPED_TRACE("play " + std::to_string(play));
            if (link.gives_up) hold_lookups();
            else release_held_lookups();
            const int begun = held_lookups_begun();
            const int calls = lookups_of(held_name(link.label));
            auto playing = start_play(url);
            if (link.gives_up) {
                ASSERT_TRUE(wait_until([&] { return held_lookups_begun() > begun; }));
                release_held_lookups();
            }
            playing.wait();
            EXPECT_EQ(lookups_of(held_name(link.label)) - calls, 1);
            EXPECT_FALSE(engine->has_handle());
        }
    }
}

}  // namespace
}  // namespace zelvo::testing
