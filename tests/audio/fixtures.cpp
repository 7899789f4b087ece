/*
 * Makes the audio that tests feed to the player and serves it over loopback HTTP. Compressed tones
 * come from running ffmpeg as a child process and are cached in memory, while WAV files and raw
 * samples are computed here. The stream server keeps a body and its options, and a handler writes
 * them to each connection with optional ICY titles, chunked framing, pacing and one pause. That
 * pause lasts until a flag shared under a mutex is set, by resuming or by destroying the server.
 * The rest reads WAV files back and provides temporary folders.
 */
#include "fixtures.h"

#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this. It is passed on so that ffmpeg runs with the
// tests' own environment.
extern char** environ;

namespace zelvo::audio_test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes the lowest byte first: 0x1234 in 2 bytes becomes 34 12. At most 4 bytes make sense, as a
// 32-bit value cannot be shifted further.
void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string ffmpeg_encode(const std::vector<std::string>& input, const std::vector<std::string>& output,
                          const std::string& extension) {
    static std::mutex mutex;
    static std::map<std::string, std::string> cache;
    std::string key;
    // The separator after each argument keeps lists apart that would otherwise join to the same
    // text, such as "a", "b" and "ab".
    for (const auto& a : input) key += a + "\x1f";
    for (const auto& a : output) key += a + "\x1f";
    key += extension;
    // Held during the whole encode, so a second thread asking for the same audio waits and then
    // finds it in the cache.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    temp_dir dir;
    const std::string out_path = dir.file("out." + extension);
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(out_path);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not be changed or grow until the
    // child has been started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start ffmpeg";
        return {};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "ffmpeg failed for " << key;
        // Failures return an empty string and are not cached, so a later call tries again.
        return {};
    }
    std::string bytes = read_file(out_path);
    cache[key] = bytes;
    return bytes;
}

const std::string& mp3_tone(int seconds) {
    static std::mutex mutex;
    static std::map<int, std::string> cache;
    std::lock_guard lock(mutex);
    // References into a std::map survive later insertions, so the slot can be returned and used
    // after the lock is released. An empty slot means not made yet, or failed.
    auto& slot = cache[seconds];
    if (slot.empty())
        slot = ffmpeg_encode({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)},
                             {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"}, "mp3");
    return slot;
}

std::string ogg_tone(const std::string& title, int seconds, int serial) {
    return ffmpeg_encode(
        {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=" + std::to_string(seconds)},
        {"-ac", "2", "-c:a", "libvorbis", "-q:a", "2", "-metadata", "title=" + title, "-serial_offset",
         std::to_string(serial), "-fflags", "+bitexact", "-f", "ogg"},
        "ogg");
}

std::string wav_file(const std::vector<std::int16_t>& samples, int rate, int channels) {
    std::string out = "RIFF";
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the format chunk
    // and 8 of the data chunk's header make 36. Four samples give 8 data bytes, a size of 44 and a
    // file of 52 bytes.
    put_le(out, 36 + data_bytes, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(channels), 2);
    put_le(out, static_cast<std::uint32_t>(rate), 4);
    put_le(out, static_cast<std::uint32_t>(rate * channels * 2), 4);
    put_le(out, static_cast<std::uint32_t>(channels * 2), 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data_bytes, 4);
    for (std::int16_t s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

std::vector<std::int16_t> stereo_ramp(std::size_t frames) {
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // Left climbs from -32768 while right falls from 32767, and both start over after 65536
        // frames. Within that span no two frames are alike, so a lost, repeated or swapped sample
        // can be seen.
        out[2 * i] = static_cast<std::int16_t>(static_cast<int>(i % 65536) - 32768);
        out[2 * i + 1] = static_cast<std::int16_t>(32767 - static_cast<int>(i % 65536));
    }
    return out;
}

// One channel. amp is a share of full scale and must stay within 1, or the value no longer fits 16
// bits.
std::vector<std::int16_t> sine(double freq, double amp, int rate, std::size_t frames) {
    std::vector<std::int16_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<std::int16_t>(
            std::lrint(amp * 32767.0 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate)));
    return out;
}

std::string icy_block(const std::string& text) {
    if (text.empty()) return std::string(1, '\0');
    // The first byte counts units of 16 bytes, rounded up. "StreamTitle='Artist - First';" has 29
    // bytes, so it takes 2 units: 33 bytes in all, the last 3 zero. One byte can count up to 255
    // units, so the text must not exceed 4080 bytes.
    const std::size_t blocks = (text.size() + 15) / 16;
    std::string out(1, static_cast<char>(blocks));
    out += text;
    out.append(blocks * 16 - text.size(), '\0');
    return out;
}

stream_server::stream_server(std::string body, stream_options options)
    : body_(std::move(body)), options_(std::move(options)) {
    server_ = std::make_unique<testing::loopback_server>(
        [this](const testing::http_request&, testing::http_connection& conn) { serve(conn); });
}

stream_server::~stream_server() {
    {
        // The flag is set first to free a handler waiting at the pause. The server is then
        // destroyed while the body, options and mutex its handler uses still exist.
        std::lock_guard lock(mutex_);
        resumed_ = true;
    }
    resumed_cv_.notify_all();
    server_.reset();
}

void stream_server::resume() {
    {
        std::lock_guard lock(mutex_);
        // The flag stays set, so a pause reached after this call does not wait at all.
        resumed_ = true;
    }
    resumed_cv_.notify_all();
}

void stream_server::serve(testing::http_connection& conn) {
    std::string head = options_.status_line + "\r\n";
    head += "Content-Type: " + options_.content_type + "\r\n";
    if (options_.metaint > 0) head += "icy-metaint: " + std::to_string(options_.metaint) + "\r\n";
    if (options_.chunked) head += "Transfer-Encoding: chunked\r\n";
    for (const auto& [k, v] : options_.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!conn.write(head)) return;
    // Body bytes, framed as chunks when asked to.
    auto send = [&](std::string_view bytes) {
        if (!options_.chunked) return conn.write(bytes);
        // chunk_size must be above zero for this loop to advance. Empty input sends nothing, which
        // matters because a chunk of size zero would end the body.
        for (std::size_t at = 0; at < bytes.size(); at += options_.chunk_size) {
            const std::string_view piece = bytes.substr(at, options_.chunk_size);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!conn.write(size) || !conn.write(piece) || !conn.write("\r\n")) return false;
        }
        return true;
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::size_t sent = 0;          // audio bytes
    std::size_t since_meta = 0;
    std::size_t block = 0;
    std::size_t pos = 0;
    bool paused_once = false;
    while (!conn.stopping()) {
        if (pos == body_.size()) {
            if (!options_.loop || body_.empty()) break;
            pos = 0;
        }
        if (!paused_once && sent >= options_.pause_at) {
            paused_once = true;
            reached_pause_ = true;
            // The wait wakes every 20 ms because a stopping connection does not signal this
            // condition variable.
            std::unique_lock lock(mutex_);
            while (!resumed_ && !conn.stopping()) resumed_cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        std::size_t n = std::min<std::size_t>(1024, body_.size() - pos);
        if (options_.metaint > 0) n = std::min(n, options_.metaint - since_meta);
        // Cuts the piece so that the pause falls exactly at pause_at: for 16000 without titles, 15
        // pieces of 1024 make 15360 and the last one has 640.
        if (!paused_once && options_.pause_at != SIZE_MAX) n = std::min(n, options_.pause_at - sent);
        if (options_.bytes_per_second > 0 && sent >= options_.burst) {
            // Due times count from the start, so small delays do not add up. With a burst and rate
            // of 16000, the data after byte 24000 is due at 0.5 s.
            const auto due = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                                         static_cast<double>(sent - options_.burst) / options_.bytes_per_second));
            std::this_thread::sleep_until(due);
        }
        if (n > 0) {
            if (!send(std::string_view(body_).substr(pos, n))) return;
            pos += n;
            sent += n;
            since_meta += n;
        }
        // Exact equality works because pieces were cut at this boundary. Title bytes count neither
        // here nor in sent.
        if (options_.metaint > 0 && since_meta == options_.metaint) {
            const std::string title = options_.title ? options_.title(block) : std::string();
            const std::string text = title.empty() ? std::string() : "StreamTitle='" + title + "';";
            if (!send(icy_block(text))) return;
            since_meta = 0;
            ++block;
        }
    }
    while (options_.hold_open && !conn.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (options_.chunked) conn.write("0\r\n\r\n");
}

wav_data read_wav(const std::string& path) {
    wav_data out;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_read_short(f, out.samples.data(), static_cast<sf_count_t>(out.samples.size()));
    // Keeps just the samples actually read, in case the file holds fewer than its header says.
    out.samples.resize(static_cast<std::size_t>(got));
    // libsndfile converts other sample formats to 16 bits without complaint, so ok tells whether
    // the file itself was 16-bit PCM.
    out.ok = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    sf_close(f);
    return out;
}

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-audio-XXXXXX").string();
    // mkdtemp replaces the X characters in place. If it fails, path_ stays empty and the
    // destructor removes nothing.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace zelvo::audio_test

#include "library_suppressions.h"  // once per test program
