/*
 * Makes test audio by running ffmpeg through the shell, and serves it over the loopback server as
 * endless radio streams or single replies. Each request goes through handle(), which can wait
 * while its path is held, copies the route and then either writes one reply or passes the copy to
 * send_stream(). Routes, holds and the title are shared with the test's thread under one mutex,
 * which is not kept while audio is sent, so a test can change them during a stream.
 */
#include "stream_source.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace zelvo::testing {

// The source stands in single quotes in the shell command, so it must contain none itself;
// encoder_args is unquoted so that the shell splits it into separate arguments.
std::string make_audio(const std::string& source, const std::string& encoder_args) {
    char dir_template[] = "/tmp/zelvo-audio.XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = dir_template;
    const std::string out = (dir / "out.bin").string();
    const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '" + source + "' " +
                                encoder_args + " '" + out + "'";
    const int status = std::system(command.c_str());
    std::string bytes;
    {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Removed before the result is checked, so a failed run leaves no folder behind. A missing
    // output file reads as empty bytes and throws below.
    std::filesystem::remove_all(dir);
    if (status != 0 || bytes.empty()) throw std::runtime_error("ffmpeg failed: " + command);
    return bytes;
}

std::string make_tone_mp3(int frequency, int seconds) {
    // The same expression given twice, separated by "|", makes the two channels. The factor 0.25
    // must match tone_rms in the header.
    const std::string wave = "0.25*sin(2*PI*" + std::to_string(frequency) + "*t)";
    return make_audio("aevalsrc=" + wave + "|" + wave + ":s=44100:d=" + std::to_string(seconds),
                      "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 -f mp3");
}

stream_source::stream_source()
    : server_(std::make_unique<loopback_server>(
          [this](const http_request& request, http_connection& connection) { handle(request, connection); })) {}

stream_source::~stream_source() {
    // A handler waiting on a held path wakes only through released_, so this must come before the
    // server is ended.
    release_held();
    server_.reset();  // ends every connection first: the handlers use this object
}

void stream_source::add_stream(const std::string& path, std::string audio, stream_options options) {
    std::lock_guard lock(mutex_);
    routes_[path] = route{std::move(audio), std::move(options), true, {}};
}

void stream_source::add_file(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    routes_[path] = route{std::move(body), {}, false, std::move(content_type)};
}

void stream_source::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Only the key counts: handle() looks for the path and never reads the value.
    held_[path] = true;
    released_ = false;
}

void stream_source::release_held() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        held_.clear();
    }
    held_cv_.notify_all();
}

void stream_source::set_title(std::string raw) {
    std::lock_guard lock(mutex_);
    title_ = std::move(raw);
}

int stream_source::requests_of(const std::string& path) const {
    // The query is cut off before comparing, so "/a.mp3?x=1" counts for "/a.mp3".
    int n = 0;
    for (const auto& request : server_->requests())
        if (request.target.substr(0, request.target.find('?')) == path) ++n;
    return n;
}

void stream_source::handle(const http_request& request, http_connection& connection) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    route r;
    {
        std::unique_lock lock(mutex_);
        // The route is looked up after the wait, so one added or replaced while the request was
        // held is the one served.
        if (held_.count(path)) held_cv_.wait(lock, [&] { return released_; });
        const auto found = routes_.find(path);
        if (found == routes_.end()) {
            lock.unlock();
            connection.write(loopback_server::reply(404, "not found"));
            return;
        }
        r = found->second;
    }
    if (!r.is_stream) {
        connection.write(loopback_server::reply(200, r.body, r.content_type));
        return;
    }
    send_stream(r, connection);
}

void stream_source::send_stream(const route& r, http_connection& connection) {
    ++sending_;
    // Lowers the count on every way out, whether a write fails, the stream stalls or the server
    // stops.
    struct done_sending {
        std::atomic<int>& count;
        ~done_sending() { --count; }
    } done{sending_};
    std::string head = r.options.icy ? "ICY 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    head += "Content-Type: " + r.options.content_type + "\r\n";
    if (r.options.icy) head += "icy-name:Loopback Radio\r\nicy-genre:Test\r\nicy-br:128\r\n";
    if (r.options.metaint > 0) head += "icy-metaint:" + std::to_string(r.options.metaint) + "\r\n";
    head += "\r\n";
    if (!connection.write(head)) return;

    // A burst first so the stream opens quickly, then about 2.5 times the
    // 128 kbit/s rate: the player's buffer fills without waiting on us.
    constexpr std::size_t burst = 64 * 1024;
    constexpr std::size_t chunk = 4 * 1024;
    std::size_t offset = 0;           // position in the looped audio
    long long sent = 0;               // audio bytes sent
    long long until_meta = r.options.metaint;
    std::string out;
    while (!connection.stopping()) {
        // The clamp on want below makes sent land exactly on stall_after; with 0 only the headers
        // go out.
        if (r.options.stall_after >= 0 && sent >= r.options.stall_after) {
            // Keep the connection open without data until the server stops.
            while (!connection.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        std::size_t want = sent < static_cast<long long>(burst) ? burst : chunk;
        if (r.options.stall_after >= 0)
            want = std::min<std::size_t>(want, static_cast<std::size_t>(r.options.stall_after - sent));
        out.clear();
        while (want > 0) {
            // Each piece ends at the nearest of three limits: this round's amount, the end of the
            // looped audio, or the next title block. With metaint 16000 the first 65536 bytes hold
            // four title blocks, and the last 1536 bytes leave until_meta at 14464 for the next
            // round. The body must not be empty, as offset is taken modulo its size.
            std::size_t n = std::min(want, r.body.size() - offset);
            if (r.options.metaint > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(until_meta));
            out.append(r.body, offset, n);
            offset = (offset + n) % r.body.size();
            want -= n;
            sent += static_cast<long long>(n);
            if (r.options.metaint > 0 && (until_meta -= static_cast<long long>(n)) == 0) {
                std::string title;
                {
                    // Read afresh for each block, so a new title shows up at the next metadata
                    // position of a running stream.
                    std::lock_guard lock(mutex_);
                    title = title_;
                }
                // Rounds up to units of 16: a 20-byte title gives 2 blocks, padded with 12 NULs.
                // The count is sent as one byte, which limits a title to 255 * 16 = 4080 bytes.
                const std::size_t blocks = title.empty() ? 1 : (title.size() + 15) / 16;
                title.resize(blocks * 16, '\0');
                out += static_cast<char>(blocks);
                out += title;
                until_meta = r.options.metaint;
            }
        }
        if (!connection.write(out)) return;
        // 4096 bytes every 100 ms is about 40 kB/s, against the 16 kB/s that 128 kbit/s audio
        // uses.
        if (sent > static_cast<long long>(burst)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace zelvo::testing
