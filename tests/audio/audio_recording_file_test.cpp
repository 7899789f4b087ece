// Recordings are plain 16-bit PCM WAV files that a simple reader (Python's
// wave module) opens, both when the recording was stopped and when its
// process was killed half-way.
#include "audio/wav_writer.h"
#include "fixtures.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using testing::child_output;
using testing::run_command;

// What Python's wave module reads from a file (its frames pass through
// `raw_path`); channels 0 when it refused the file.
struct plain_reading {
    std::string printed;
    // Zeros stay in place when the script prints nothing, because extraction from an empty stream
    // stops at the first field and leaves the rest alone.
    int channels = 0, width = 0, rate = 0;
    std::size_t frames = 0;
    std::string compression;
    std::vector<std::int16_t> samples;
};

// The script prints five header fields on one line, then writes the raw frame bytes to `raw_path`.
// It reads the frames only after the header was accepted, so a refused file leaves no raw file and
// `samples` comes back empty.
plain_reading read_with_python(const std::string& path, const std::string& raw_path) {
    const std::string script =
        "import sys, wave\n"
        "with wave.open(sys.argv[1], 'rb') as w:\n"
        "    print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype())\n"
        "    open(sys.argv[2], 'wb').write(w.readframes(w.getnframes()))\n";
    plain_reading out;
    out.printed = run_command({"python3", "-c", script, path, raw_path});
    // The order of extraction must match the order of the script's print call. The whole output is
    // kept in `printed` so that a failed check can show what Python said.
    std::istringstream(out.printed) >> out.channels >> out.width >> out.rate >> out.frames >> out.compression;
    std::ifstream raw(raw_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    out.samples.resize(bytes.size() / 2);
    // Frames are little-endian 16-bit. Both bytes go through unsigned char, since a sign-extended
    // low byte would overwrite the high one: 0x34 0x92 gives 0x9234, which is -28108 as a signed
    // sample.
    for (std::size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

TEST(recording_file, stopped_and_killed_recordings_open_as_plain_pcm_with_their_samples) {
    constexpr int rate = 44100;
    stream_server server(wav_file(stereo_ramp(rate * 30), rate, 2), {.content_type = "audio/wav", .hold_open = true});
    struct ending {
        const char* name;
        const char* seconds;  // for the helper: 0 records until killed
    };
    for (const ending how : {ending{"stopped", "2"}, ending{"killed", "0"}}) {
        SCOPED_TRACE(how.name);
        temp_dir dir;
        const std::string path = dir.file("take.wav");
        // The recording runs in a process of its own, so that it can be killed without ending the
        // test.
        child_output recorder({ZELVO_WAV_RECORD_HELPER, server.url(), path, how.seconds});
        ASSERT_TRUE(recorder.started());
        // read_wav counts samples of both channels, so 44100 * 2 of them are one second. Waiting
        // for more than that also ensures that the frame count check below holds for the killed
        // case.
        if (std::string(how.seconds) == "0") {
            // Killed once the header on disk accounts for more than a second.
            ASSERT_TRUE(wait_until([&] { return read_wav(path).samples.size() > rate * 2; }));
            // SIGKILL cannot be caught, so no closing code runs in the helper: the header must
            // already match the data on disk.
            recorder.end_with(SIGKILL);
        } else {
            EXPECT_EQ(recorder.read_all(), "recording\n");
        }
        const plain_reading got = read_with_python(path, dir.file("frames.raw"));
        EXPECT_EQ(got.channels, 2) << got.printed;
        EXPECT_EQ(got.width, 2);
        EXPECT_EQ(got.rate, rate);
        EXPECT_EQ(got.compression, "NONE");
        EXPECT_GT(got.frames, static_cast<std::size_t>(rate));
        // The frame count from the header must agree with the bytes really read. This has to stop
        // the test on failure, because the comparison below would run past the end of `ramp` if
        // there were more samples than frames * 2.
        ASSERT_EQ(got.samples.size(), got.frames * 2);
        const auto ramp = stereo_ramp(got.frames);
        EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.end(), ramp.begin()));
    }
}

TEST(recording_file, recording_stopped_before_any_sample_holds_one_header_and_no_frames) {
    temp_dir dir;
    const std::string path = dir.file("empty.wav");
    error_code err = error_code::unknown;
    auto writer = detail::wav_writer::start(detail::create_wav_file(path, err), 22050, 2, 1.0, nullptr);
    ASSERT_TRUE(writer);
    // The file is measured while `writer` still exists, so stop() itself must have put the header
    // on disk, not the destructor.
    writer->stop();
    EXPECT_EQ(std::filesystem::file_size(path), detail::wav_header_size);
    const plain_reading got = read_with_python(path, dir.file("frames.raw"));
    EXPECT_EQ(got.channels, 2) << got.printed;
    EXPECT_EQ(got.rate, 22050);
    EXPECT_EQ(got.frames, 0u);
    EXPECT_TRUE(got.samples.empty());
}

// Reads a little-endian number of up to 8 bytes, from the highest byte down: 44 AC 00 00 in hex
// gives 0xAC44, or 44100.
std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

TEST(recording_file, header_is_plain_riff_below_4_gib_and_rf64_in_the_same_place_beyond) {
    struct header_case {
        std::uint64_t data_bytes;
        const char* riff;
        const char* reserved;  // the chunk after "WAVE"
    };
    // The RIFF size field counts everything after its own first 8 bytes, so the 80-byte header
    // adds 72 to the data size. The largest data size that fits is 4294967295 - 72 = 4294967223;
    // one more stereo frame of 4 bytes needs RF64.
    const std::uint64_t largest_riff = 0xFFFFFFFFull - (detail::wav_header_size - 8);
    for (const header_case c : {header_case{0, "RIFF", "JUNK"}, header_case{44100 * 4, "RIFF", "JUNK"},
                                header_case{largest_riff, "RIFF", "JUNK"}, header_case{largest_riff + 4, "RF64", "ds64"},
                                header_case{10ull << 30, "RF64", "ds64"}}) {
        SCOPED_TRACE(c.data_bytes);
        const auto h = detail::wav_header(48000, 2, c.data_bytes);
        const bool rf64 = std::string(c.riff) == "RF64";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 4), c.riff);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 8), 4), "WAVE");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 12), 4), c.reserved);
        // JUNK and ds64 have the same size, 28 bytes, so one can be written over the other and
        // "fmt " stays at 48 and the samples at 80.
        EXPECT_EQ(le(h.data() + 16, 4), 28u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 48), 4), "fmt ");
        EXPECT_EQ(le(h.data() + 52, 4), 16u);
        EXPECT_EQ(le(h.data() + 56, 2), 1u);  // plain PCM
        EXPECT_EQ(le(h.data() + 58, 2), 2u);
        EXPECT_EQ(le(h.data() + 60, 4), 48000u);
        // Bytes per second: 48000 frames of 2 channels with 2 bytes each, 192000.
        EXPECT_EQ(le(h.data() + 64, 4), 48000u * 4);
        EXPECT_EQ(le(h.data() + 68, 2), 4u);
        EXPECT_EQ(le(h.data() + 70, 2), 16u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 72), 4), "data");
        if (rf64) {
            // In RF64 both 32-bit size fields hold all ones, which sends the reader to the 64-bit
            // sizes in ds64.
            EXPECT_EQ(le(h.data() + 4, 4), 0xFFFFFFFFu);
            EXPECT_EQ(le(h.data() + 76, 4), 0xFFFFFFFFu);
            EXPECT_EQ(le(h.data() + 20, 8), c.data_bytes + 72);  // RIFF size
            EXPECT_EQ(le(h.data() + 28, 8), c.data_bytes);
            EXPECT_EQ(le(h.data() + 36, 8), c.data_bytes / 4);  // frames
            // The last field of ds64 counts further table entries, of which there are none.
            EXPECT_EQ(le(h.data() + 44, 4), 0u);
        } else {
            EXPECT_EQ(le(h.data() + 4, 4), c.data_bytes + 72);
            EXPECT_EQ(le(h.data() + 76, 4), c.data_bytes);
            for (int i = 20; i < 48; ++i) EXPECT_EQ(h[i], 0) << i;
        }
    }
}

// A recording file whose appends can be held back, as a disk that stalls.
class stalling_output : public detail::wav_output {
public:
    // Owns the file but only refers to the two flags, which must outlive the writer that holds
    // this object.
    stalling_output(std::unique_ptr<detail::wav_output> file, std::atomic<bool>& stalled,
                    std::atomic<bool>& in_stall)
        : file_(std::move(file)), stalled_(stalled), in_stall_(in_stall) {}
    bool append(const void* data, std::size_t size) override {
        // Polls until the stall is lifted, then appends as usual, so held data is delayed but not
        // lost. `in_stall_` is never cleared; it tells the test that an append has been caught
        // here.
        while (stalled_) {
            in_stall_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return file_->append(data, size);
    }
    // Not held back: only appends stall.
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override {
        return file_->write_at(offset, data, size);
    }

private:
    std::unique_ptr<detail::wav_output> file_;
    std::atomic<bool>& stalled_;
    std::atomic<bool>& in_stall_;
};

TEST(recording_file, disk_stall_longer_than_the_queue_ends_the_recording_once_without_a_gap) {
    constexpr int rate = 8000;
    constexpr std::size_t block = 400;  // 50 ms
    temp_dir dir;
    const std::string path = dir.file("stalled.wav");
    error_code err = error_code::unknown;
    auto file = detail::create_wav_file(path, err);
    ASSERT_TRUE(file);
    std::atomic<bool> stalled{false}, in_stall{false};
    std::mutex mutex;
    std::vector<error_code> failures;
    // Declared after the flags, the mutex and `failures`, so the writer is destroyed before
    // anything its output or its callback refers to.
    auto writer = detail::wav_writer::start(std::make_unique<stalling_output>(std::move(file), stalled, in_stall), rate,
                                            1, 0.5, [&](error_code code) {
                                                std::lock_guard lock(mutex);
                                                failures.push_back(code);
                                            });
    ASSERT_TRUE(writer);

    // Samples k/32768 for a running k, so the file shows any gap.
    std::size_t sent = 0;
    auto push_block = [&] {
        float samples[block];
        // Division by a power of two is exact in float, so each sample converts back to the same
        // integer. The 61 blocks of this test make 24400 samples, below the wrap at 30000, so
        // every value is unique.
        for (std::size_t i = 0; i < block; ++i) samples[i] = static_cast<float>((sent + i) % 30000) / 32768.0f;
        writer->push(samples, block);
        sent += block;
    };
    for (int i = 0; i < 10; ++i) push_block();  // half a second, written at once
    // Once the file shows all 4000 samples, nothing sent so far is still queued when the stall
    // begins.
    ASSERT_TRUE(wait_until([&] { return read_wav(path).samples.size() == sent; }, std::chrono::seconds(10)));
    stalled = true;
    push_block();
    // The 11th block must be caught in append before the flood starts. The 40 blocks that follow
    // are 16000 samples against a queue of 4000, so an overflow is certain.
    ASSERT_TRUE(wait_until([&] { return in_stall.load(); }, std::chrono::seconds(10)));
    // Two seconds of "output" while the disk stalls: the queue holds half a
    // second, and pushing never waits.
    for (int i = 0; i < 40; ++i) push_block();
    stalled = false;
    ASSERT_TRUE(wait_until([&] {
        // Locked anew for each poll, so the callback can get in between to report.
        std::lock_guard lock(mutex);
        return !failures.empty();
    }, std::chrono::seconds(10)));
    for (int i = 0; i < 10; ++i) push_block();  // ignored: the recording has ended
    // The failures are compared only after stop(), so a second report caused by the late pushes or
    // by stopping would show up too.
    writer->stop();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures, std::vector<error_code>{error_code::disk_failed});
    }
    const wav_data got = read_wav(path);
    ASSERT_TRUE(got.ok);
    // Everything up to the overflow, and nothing after it.
    EXPECT_GE(got.samples.size(), 11 * block);
    // The 11 blocks sent before the flood are 4400 samples, and the queue can add at most 4000,
    // giving 8400 as the upper bound.
    EXPECT_LE(got.samples.size(), 11 * block + rate / 2);
    for (std::size_t i = 0; i < got.samples.size(); ++i)
        ASSERT_EQ(got.samples[i], static_cast<std::int16_t>(i % 30000)) << "gap at sample " << i;
}

}  // namespace
}  // namespace zelvo::audio
