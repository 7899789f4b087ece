// Recording the playing stream to WAV files, over the real audio layer.
#include "core/logging.h"
#include "engine_fixture.h"
#include "hls_server.h"
#include "streamer/engine_parts.h"
#include "wav_file.h"

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace zelvo::testing {
namespace {

class RecordingTest : public EngineTest {
protected:
    // Waits until the file on disk shows at least `seconds` of audio.
    bool wait_for_audio(const std::string& path, double seconds) {
        return wait_until([&] {
            const auto wav = read_wav(path);
            return wav && wav->sample_rate > 0 && wav->frames >= static_cast<long long>(seconds * wav->sample_rate);
        });
    }
};

TEST_F(RecordingTest, NothingLoadedRecordsNothing) {
    auto& e = make_engine();
    const fs::path folder = dir / "never";
    EXPECT_FALSE(e.start_recording(folder.string(), "Radio"));
    EXPECT_FALSE(e.recording());
    EXPECT_EQ(e.recording_path(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder));
    e.stop_recording();  // nothing records: only the flag
    EXPECT_FALSE(e.recording());
}

TEST_F(RecordingTest, RecordsTheStreamAfterEffectsBeforeVolume) {
    auto& e = make_engine();
    config->set("volume", 0.05);  // the recording is taken before the volume
    play_and_wait(source.url("/radio.mp3"));

    const fs::path folder = dir / "Music" / "Zelvo Recordings";  // missing, with its parent
    ASSERT_TRUE(e.start_recording(folder.string(), "Radio 1: Rock/Pop"));
    EXPECT_TRUE(e.recording());
    ASSERT_TRUE(e.recording_path());
    const std::string path = *e.recording_path();

    const std::string name = fs::path(path).filename().string();
    const std::string prefix = "Radio 1_ Rock_Pop_";
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    ASSERT_EQ(name.size(), prefix.size() + 15 + 4) << name;  // YYYYMMDD_HHMMSS.wav
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(name.substr(name.size() - 4), ".wav");
    const std::string stamp = name.substr(prefix.size(), 15);
    for (std::size_t i = 0; i < stamp.size(); ++i)
        EXPECT_TRUE(i == 8 ? stamp[i] == '_' : (stamp[i] >= '0' && stamp[i] <= '9')) << stamp;

    // Readable while it is still being written.
    ASSERT_TRUE(wait_for_audio(path, 1.5));
    EXPECT_TRUE(e.recording());

    e.stop_recording();
    EXPECT_FALSE(e.recording());
    EXPECT_EQ(e.recording_path(), path);  // kept after the stop
    ASSERT_TRUE(complete_wav(path));
    const auto wav = read_wav(path, true);
    EXPECT_EQ(wav->sample_rate, 44100);
    EXPECT_EQ(wav->channels, 2);
    // The tone as sent, untouched by the volume of 0.05.
    EXPECT_NEAR(decibels(rms(*wav) / tone_rms), 0.0, 1.0);
}

TEST_F(RecordingTest, EveryOperationThatFreesTheChannelCompletesTheFile) {
    const std::pair<const char*, std::function<void(zelvo::streamer&)>> operations[] = {
        {"play", [&](zelvo::streamer& e) { e.play(source.url("/plain.mp3")); }},
        {"stop", [](zelvo::streamer& e) { e.stop(); }},
        {"set_device", [](zelvo::streamer& e) { e.set_device(audio::device_no_sound); }},
    };
    auto& e = make_engine();
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        play_and_wait(source.url("/radio.mp3"));
        ASSERT_TRUE(e.start_recording(dir.string(), what));
        const std::string path = *e.recording_path();
        ASSERT_TRUE(wait_for_audio(path, 0.5));
        operation(e);
        EXPECT_FALSE(e.recording());
        EXPECT_TRUE(complete_wav(path));
    }
}

TEST_F(RecordingTest, HlsStationPlaysOnAndRecordsLikeAnyOther) {
    // A master playlist that names its media playlist by absolute URL, as
    // directories hand them out; the media playlist names its segments relatively.
    hls_server hls(make_hls_segments("ts-aac", 4), hls_server::options{});
    hls.add_file("/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\n" +
                                     hls.url("/hls/media.m3u8") + "\n");
    auto& e = make_engine();
    const std::string link = hls.url("/master.m3u8");
    play_and_wait(link);
    EXPECT_EQ(e.current_url(), link);
    ASSERT_TRUE(e.start_recording((dir / "rec").string(), "HLS Radio"));
    const std::string path = *e.recording_path();
    // It goes on from segment to segment, well past the first one.
    const long long first = hls.highest_segment();
    EXPECT_TRUE(wait_until([&] { return hls.highest_segment() >= first + 3; }));
    EXPECT_TRUE(e.playing());
    EXPECT_TRUE(wait_for_audio(path, 2.0));
    e.stop();
    const auto wav = read_wav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sample_rate, 44100);
    EXPECT_EQ(wav->channels, 2);
}

TEST_F(RecordingTest, NeverOverwritesARecordingOfTheSameSecond) {
    auto& e = make_engine();
    play_and_wait(source.url("/radio.mp3"));
    // Files of the names this start could take (this second and the next few).
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> taken;
    for (std::time_t t = now; t < now + 5; ++t) {
        taken.push_back(dir / ("Station_" + engine::recording_stamp(t) + ".wav"));
        std::ofstream(taken.back()) << "an earlier recording";
    }
    ASSERT_TRUE(e.start_recording(dir.string(), "Station"));
    const std::string path = *e.recording_path();
    EXPECT_EQ(path.substr(path.size() - 6), "_2.wav") << path;
    ASSERT_TRUE(wait_for_audio(path, 0.3));

    // Starting again at once ends the first file and starts another.
    ASSERT_TRUE(e.start_recording(dir.string(), "Station"));
    const std::string second = *e.recording_path();
    EXPECT_NE(second, path);
    EXPECT_TRUE(complete_wav(path));
    e.stop_recording();

    for (const auto& file : taken) {
        std::ifstream in(file);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "an earlier recording") << file;
    }
}

TEST_F(RecordingTest, FailedStartsEndTheRunningRecording) {
    auto& e = make_engine();
    play_and_wait(source.url("/radio.mp3"));
    ASSERT_TRUE(e.start_recording(dir.string(), "First"));
    const std::string first = *e.recording_path();
    ASSERT_TRUE(wait_for_audio(first, 0.3));

    // A name too long for the file system: the encoder cannot start.
    EXPECT_FALSE(e.start_recording(dir.string(), std::string(300, 'x')));
    EXPECT_FALSE(e.recording());
    EXPECT_EQ(e.recording_path(), first);
    EXPECT_TRUE(complete_wav(first));

    ASSERT_TRUE(e.start_recording(dir.string(), "Second"));
    const std::string second = *e.recording_path();
    ASSERT_TRUE(wait_for_audio(second, 0.3));
    // A folder that cannot be made: the error reaches the caller.
    std::ofstream(dir / "a file") << "in the way";
    for (const std::string& folder : {std::string(), (dir / "a file" / "sub").string()}) {
        EXPECT_THROW(e.start_recording(folder, "Third"), std::filesystem::filesystem_error) << folder;
        EXPECT_FALSE(e.recording());
    }
    EXPECT_EQ(e.recording_path(), second);
    EXPECT_TRUE(complete_wav(second));
}

TEST_F(RecordingTest, AFileThatCannotBeWrittenEndsTheRecordingWithOneLoggedError) {
    const fs::path log_path = dir / "zelvo.log";
    logging::configure_file(log_path.string());
    auto& e = make_engine();
    play_and_wait(source.url("/radio.mp3"));

    // Files of this process may not grow past 256 KiB, about 1.5 s of the
    // recording: its writes then fail as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 256 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    ASSERT_TRUE(e.start_recording(dir.string(), "Full Disk"));
    const std::string path = *e.recording_path();
    const bool ended = wait_until([&] { return !e.recording(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time for a second report, if any
    ::setrlimit(RLIMIT_FSIZE, &saved);
    logging::close_file();
    EXPECT_TRUE(ended);

    std::ifstream in(log_path);
    std::vector<std::string> errors;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ERROR:", 0) == 0) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("the recording could not be written"), std::string::npos) << errors[0];
    // What was written before the failure is a readable recording.
    const auto wav = read_wav(path);
    ASSERT_TRUE(wav);
    EXPECT_GT(wav->frames, 44100);
    e.stop_recording();
    EXPECT_FALSE(e.recording());
}

}  // namespace
}  // namespace zelvo::testing
