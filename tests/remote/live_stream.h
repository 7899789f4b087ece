// A radio stream on loopback for the remote-control tests: an MP3 tone made by
// the ffmpeg command at test time, sent in a loop with ICY title blocks.
#pragma once

#include "loopback_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace zelvo::remote_test {

inline std::string make_tone_mp3(int seconds) {
    char dir_template[] = "/tmp/zelvo-remote-audio.XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = dir_template;
    const std::string out = (dir / "tone.mp3").string();
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=" +
        std::to_string(seconds) + "' -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 -f mp3 '" + out +
        "'";
    const int status = std::system(command.c_str());
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    if (status != 0 || bytes.empty()) throw std::runtime_error("ffmpeg failed: " + command);
    return bytes;
}

// Serves the tone at every path, with the title `title` every `metaint` bytes.
class live_stream {
public:
    static constexpr std::size_t metaint = 8192;

    explicit live_stream(std::string title)
        : audio_(make_tone_mp3(4)), title_block_(make_title_block(title)),
          server_(std::make_unique<testing::loopback_server>(
              [this](const testing::http_request&, testing::http_connection& c) { serve(c); })) {}
    ~live_stream() { server_.reset(); }

    std::string url(const std::string& path) const { return server_->url(path); }

private:
    static std::string make_title_block(const std::string& title) {
        std::string text = "StreamTitle='" + title + "';";
        const std::size_t blocks = (text.size() + 15) / 16;
        text.resize(blocks * 16, '\0');
        return std::string(1, static_cast<char>(blocks)) + text;
    }

    void serve(testing::http_connection& c) {
        if (!c.write("ICY 200 OK\r\nicy-name: Test\r\nContent-Type: audio/mpeg\r\nicy-metaint: " +
                     std::to_string(metaint) + "\r\n\r\n"))
            return;
        std::size_t pos = 0;
        while (!c.stopping()) {
            std::string chunk;
            while (chunk.size() < metaint) {
                const std::size_t n = std::min(metaint - chunk.size(), audio_.size() - pos);
                chunk.append(audio_, pos, n);
                pos = (pos + n) % audio_.size();
            }
            if (!c.write(chunk) || !c.write(title_block_)) return;
            // One block plays for 0.5 s at 128 kbit/s: send at about twice that
            // pace, so the player's buffer fills without the server racing ahead.
            ::usleep(256000);
        }
    }

    std::string audio_;
    std::string title_block_;
    std::unique_ptr<testing::loopback_server> server_;
};

}  // namespace zelvo::remote_test
