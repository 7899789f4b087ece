/*
 * Speaks texts through the speech layer and checks which of them reach the backend and what is
 * logged. The fixture hands the layer a backend that appends to a vector the test also holds, and
 * a configuration where keys such as speech_volume switch single events on or off. The layer keeps
 * its backend between calls, so tests replace it with null or with another one. The last tests go
 * through init_from and init instead, which choose the backend themselves.
 */
#include "core/logging.h"
#include "core/speech.h"
#include "core/speech_backend.h"
#include "library_suppressions.h"  // once per test program
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

using testing::read_file;
using testing::temp_working_folder;

// Records what it is asked to say; refuses texts that start with "REFUSE".
class recording_backend : public prism::backend {
public:
    // The vector is shared because the backend itself is moved into the speech layer, out of the
    // test's reach.
    explicit recording_backend(std::shared_ptr<std::vector<std::string>> spoken) : spoken_(std::move(spoken)) {}
    std::string name() const override { return "recorder"; }
    void speak(const std::string& text) override {
        // rfind from position 0 can match only at the start, so this is a prefix test. The throw
        // comes before push_back, so a refused text is not recorded.
        if (text.rfind("REFUSE", 0) == 0) throw prism::error("text refused");
        spoken_->push_back(text);
    }

private:
    std::shared_ptr<std::vector<std::string>> spoken_;
};

class SpeechTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::configure_file("speech.log");
        config_ = std::make_unique<quorvel::Config>(quorvel::config_options{.name = "Zelvo", .save_on_exit = false});
        spoken_ = std::make_shared<std::vector<std::string>>();
        speech::init_with_backend(config_.get(), std::make_unique<recording_backend>(spoken_));
    }
    void TearDown() override {
        // The speech layer was given a raw pointer to config_, so it gets null in its place while
        // config_ still exists.
        speech::init_with_backend(nullptr, nullptr);
        logging::close_file();
    }

    temp_working_folder folder_;
    std::unique_ptr<quorvel::Config> config_;
    std::shared_ptr<std::vector<std::string>> spoken_;
};

TEST_F(SpeechTest, EventSwitchValuesDecideWhetherToSpeak) {
    struct row {
        const char* label;
        std::optional<quorvel::json> stored;  // none: the key is missing
        bool spoken;
    };
    // A value counts by its truth: 0, empty text and null silence the event, while the non-empty
    // text "false" does not. A missing key means on, unlike a stored null.
    const std::vector<row> rows = {
        {"missing", std::nullopt, true},
        {"true", quorvel::json(true), true},
        {"false", quorvel::json(false), false},
        {"zero", quorvel::json(0), false},
        {"one", quorvel::json(1), true},
        {"empty text", quorvel::json(""), false},
        {"null", quorvel::json(nullptr), false},
        {"the text false", quorvel::json("false"), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        if (config_->contains("speech_volume")) config_->remove("speech_volume");
        if (r.stored) config_->set("speech_volume", *r.stored);
        spoken_->clear();
        speech::speak("Volume 50%", "volume");
        // The play event has no stored switch, so this text is spoken in each row and shows that
        // speech_volume silences its own event only. In the row "zero", spoken_ holds just this
        // text.
        speech::speak("Playing Jazz FM", "play");
        std::vector<std::string> expected;
        if (r.spoken) expected.push_back("Volume 50%");
        expected.push_back("Playing Jazz FM");
        EXPECT_EQ(*spoken_, expected);
    }
}

TEST_F(SpeechTest, TextWithoutEventIsAlwaysSpoken) {
    for (const auto& [key, label] : speech::EVENTS) config_->set("speech_" + key, false);
    speech::speak("Zelvotune");
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Zelvotune"});
}

TEST_F(SpeechTest, WithoutStoreEverythingIsSpoken) {
    config_->set("speech_stop", false);
    // The fixture's store has speech_stop off; with null in its place that switch no longer
    // counts, while spoken_ still collects the texts.
    speech::init_with_backend(nullptr, std::make_unique<recording_backend>(spoken_));
    speech::speak("Stopped", "stop");
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Stopped"});
}

TEST_F(SpeechTest, RefusedTextLogsOneErrorAndSpeechGoesOn) {
    speech::speak("REFUSE this", "play");
    speech::speak("Playing Rock FM", "play");
    EXPECT_EQ(*spoken_, std::vector<std::string>{"Playing Rock FM"});
    EXPECT_EQ(read_file("speech.log"), "ERROR:speech:Speech error: text refused\n");
}

TEST(SpeechEvents, TableInOrder) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"play", "Announce station on play"},
        {"stop", "Announce stop"},
        {"station_change", "Announce station on previous/next"},
        {"volume", "Announce volume changes"},
        {"recording", "Announce recording start/stop"},
        {"window_toggle", "Announce window show"},
    };
    EXPECT_EQ(speech::EVENTS, expected);
}

TEST(SpeechInit, NoUsableBackendLogsOneWarningAndStaysSilent) {
    temp_working_folder folder;
    logging::configure_file("speech.log");
    // The return type is spelled out because a body that only throws would be deduced as void.
    const auto unavailable = []() -> std::unique_ptr<prism::backend> { throw prism::error("nothing here"); };
    speech::init_from(nullptr, prism::Context({unavailable, unavailable}));
    speech::speak("nobody hears this");
    speech::speak("nor this", "play");
    logging::close_file();
    // Both reasons are joined in one warning, and the two speak calls add no line.
    EXPECT_EQ(read_file("speech.log"),
              "WARNING:speech:Speech not available: no speech backend can be used (nothing here; nothing here)\n");
}

// The test command runs a private speech-dispatcher whose output module
// appends every spoken text to the file named by ZELVO_SPOKEN_LOG.
TEST(SpeechInit, TextReachesRealSpeechDispatcher) {
    const char* spoken_log = std::getenv("ZELVO_SPOKEN_LOG");
    if (!spoken_log || !std::getenv("SPEECHD_ADDRESS"))
        GTEST_SKIP() << "no private speech-dispatcher: run through scripts/with-sound-server.sh";
    temp_working_folder folder;
    logging::configure_file("speech.log");
    speech::init(nullptr);
    speech::speak("Playing Radio Zelvo 7", "play");
    std::string spoken;
    // Another process writes the text, so this polls up to 150 times, 100 ms apart (about 15
    // seconds), and ends early once it appears.
    for (int i = 0; i < 150 && spoken.find("Playing Radio Zelvo 7") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The working folder has changed by now: a relative ZELVO_SPOKEN_LOG would be looked up in
        // the temporary folder.
        spoken = read_file(spoken_log);
    }
    speech::init_with_backend(nullptr, nullptr);
    logging::close_file();
    EXPECT_EQ(read_file("speech.log"), "INFO:speech:Speech initialized: Speech Dispatcher\n");
    EXPECT_NE(spoken.find("Playing Radio Zelvo 7"), std::string::npos) << spoken;
}

}  // namespace
}  // namespace zelvo
