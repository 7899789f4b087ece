// The equaliser and preamp: stored settings, clamping, and the effect heard
// on a known tone (measured in the recording, which is taken after the
// effect chain).
#include "engine_fixture.h"
#include "wav_file.h"

namespace zelvo::testing {
namespace {

class EqualiserTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        static const std::string low_tone = make_tone_mp3(100, 4);
        stream_options options;
        options.icy = false;
        source.add_stream("/low.mp3", low_tone, options);
    }

    // Level in dB (relative to the tone as sent) of about 1.5 s of the
    // stream as the effect chain leaves it.
    double measured_level() {
        const int n = recordings_++;
        if (!engine->start_recording(dir.string(), "level " + std::to_string(n))) return -1000;
        const std::string path = *engine->recording_path();
        wait_until([&] {
            const auto wav = read_wav(path);
            return wav && wav->frames >= 2 * 44100;
        });
        engine->stop_recording();
        const auto wav = read_wav(path, true);
        if (!wav) return -1000;
        return decibels(rms(*wav, 0.4) / tone_rms);
    }

    int recordings_ = 0;
};

TEST_F(EqualiserTest, SettersClampAndStoreWithoutAStream) {
    auto& e = make_engine();
    const struct {
        std::function<void()> call;
        const char* key;
        long long stored;
    } cases[] = {
        {[&] { e.set_bass(20); }, "eq_bass", 15},
        {[&] { e.set_treble(-20); }, "eq_treble", -15},
        {[&] { e.set_mids(-3); }, "eq_mids", -3},
        {[&] { e.set_bass(LLONG_MIN); }, "eq_bass", -15},
    };
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(config->get(c.key), c.stored) << c.key;
    }
    // Frequencies are stored as given, and the band's gain is stored again.
    config->set("eq_mids", 40);
    e.set_mids_freq(50000);
    EXPECT_EQ(config->get("eq_mids_freq"), 50000);
    EXPECT_EQ(config->get("eq_mids"), 15);
    e.set_bass_freq(80);
    EXPECT_EQ(config->get("eq_bass_freq"), 80);
    EXPECT_EQ(config->get("eq_bass"), -15);
    EXPECT_FALSE(e.has_handle());
}

TEST_F(EqualiserTest, HandEditedGainsAreClampedAtTheNextPlay) {
    make_engine();
    config->set("eq_bass", 40);
    config->set("eq_mids", -99);
    config->set("eq_treble", 7);
    play_and_wait(source.url("/low.mp3"));
    EXPECT_EQ(config->get("eq_bass"), 15);
    EXPECT_EQ(config->get("eq_mids"), -15);
    EXPECT_EQ(config->get("eq_treble"), 7);
}

TEST_F(EqualiserTest, StoredGainThatIsNoNumberDoesNotStopPlay) {
    auto& e = make_engine();
    config->set("eq_bass", "loud");
    config->set("eq_mids_freq", "high");
    EXPECT_NO_THROW(play_and_wait(source.url("/low.mp3")));
    EXPECT_TRUE(e.playing());
    EXPECT_EQ(config->get("eq_bass"), "loud");
}

TEST_F(EqualiserTest, TheToneIsShapedAsSet) {
    auto& e = make_engine();
    // Set before the play: the next play applies it.
    e.set_bass(15);
    config->set("volume", 0.1);
    play_and_wait(source.url("/low.mp3"));

    // A 100 Hz tone, an octave below the bass shelf: boosted by nearly 15 dB,
    // while the preamp takes 22.5 dB off.
    const double bass = measured_level();
    EXPECT_GT(bass, -12.0);
    EXPECT_LT(bass, -6.0);

    // Applied at once while playing: the treble shelf leaves 100 Hz alone,
    // so only the preamp is heard.
    e.set_bass(0);
    e.set_treble(15);
    EXPECT_NEAR(measured_level(), -22.5, 1.5);

    // Flat: the tone as sent (the volume of 0.1 is not in the recording).
    e.set_treble(0);
    EXPECT_NEAR(measured_level(), 0.0, 1.0);

    // A mids cut at the tone's own frequency, no boost: no preamp change.
    e.set_mids_freq(100);
    e.set_mids(-12);
    EXPECT_NEAR(measured_level(), -12.0, 1.5);

    // Moving the band away from the tone undoes the cut.
    e.set_mids_freq(4000);
    EXPECT_NEAR(measured_level(), 0.0, 1.0);
    EXPECT_TRUE(e.playing());
}

}  // namespace
}  // namespace zelvo::testing
