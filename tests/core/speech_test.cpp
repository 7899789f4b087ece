#include "core/logging.h"
#include "core/speech.h"
#include "core/speech_backend.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace zelvo {
namespace {

using testing::read_file;
using testing::temp_working_folder;

// Records what it is asked to say; refuses texts that start with "REFUSE".
class recording_backend : public prism::backend {
public:
    explicit recording_backend(std::shared_ptr<std::vector<std::string>> spoken) : spoken_(std::move(spoken)) {}
    std::string name() const override { return "recorder"; }
    void speak(const std::string& text) override {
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
    // In a child: espeak-ng keeps process-wide state.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("SPEECHD_ADDRESS", "unix_socket:/nonexistent/zelvo-speechd.sock", 1);
        ::setenv("ESPEAK_DATA_PATH", "/nonexistent", 1);
        logging::configure_file("speech.log");
        speech::init(nullptr);
        speech::speak("nobody hears this");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string log = read_file("speech.log");
    EXPECT_EQ(log.rfind("WARNING:speech:Speech not available: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A private speech-dispatcher whose output module appends each text to a file.
class private_speech_dispatcher {
public:
    explicit private_speech_dispatcher(const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir / "conf" / "modules");
        std::ofstream(dir / "conf" / "speechd.conf") << "AddModule \"filewriter\" \"sd_generic\" \"filewriter.conf\"\n"
                                                        "DefaultModule filewriter\nDefaultLanguage \"en\"\n";
        std::ofstream(dir / "conf" / "modules" / "filewriter.conf")
            << "GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> " << (dir / "spoken.txt").string() << "\"\n"
            << "AddVoice \"en\" \"MALE1\" \"test\"\nGenericLanguage \"en\" \"english\" \"utf-8\"\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string conf = (dir / "conf").string(), sock = socket().string(), logs = dir.string();
            ::execlp("speech-dispatcher", "speech-dispatcher", "-s", "-C", conf.c_str(), "-S", sock.c_str(), "-c",
                     "unix_socket", "-t", "0", "-L", logs.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !std::filesystem::exists(socket()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~private_speech_dispatcher() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return std::filesystem::exists(socket()); }
    std::filesystem::path socket() const { return dir_ / "speechd.sock"; }
    std::string spoken() const { return read_file(dir_ / "spoken.txt"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

TEST(SpeechInit, TextReachesRealSpeechDispatcher) {
    temp_working_folder folder;
    private_speech_dispatcher server(folder.path() / "speechd");
    if (!server.running()) GTEST_SKIP() << "speech-dispatcher cannot run here (no sound server?)";
    ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + server.socket().string()).c_str(), 1);
    logging::configure_file("speech.log");
    speech::init(nullptr);
    speech::speak("Playing Radio Zelvo", "play");
    std::string spoken;
    for (int i = 0; i < 150 && spoken.find("Playing Radio Zelvo") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        spoken = server.spoken();
    }
    speech::init_with_backend(nullptr, nullptr);
    logging::close_file();
    ::unsetenv("SPEECHD_ADDRESS");
    EXPECT_EQ(read_file("speech.log"), "INFO:speech:Speech initialized: Speech Dispatcher\n");
    EXPECT_NE(spoken.find("Playing Radio Zelvo"), std::string::npos) << spoken;
}

}  // namespace
}  // namespace zelvo
