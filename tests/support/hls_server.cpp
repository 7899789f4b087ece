/*
 * Makes short tone segments by running ffmpeg in a scratch folder and reading the results into
 * memory, then serves them from a loopback server. Each request enters handle(), which tries the
 * playlist, numbered segments, the init section, generated and endless paths, redirects and plain
 * files in that order, and answers 404 when none fits. The live playlist is worked out from the
 * clock at each request, so nothing has to advance it. Registrations, counters and holds are
 * shared by the test and the server's handlers under one mutex, while segments and options stay
 * unchanged after construction.
 */
#include "hls_server.h"

#include "sound_server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace zelvo::testing {
namespace {

// A file that can't be opened gives an empty string, not an error; callers check for missing
// output themselves where it matters.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class scratch_folder {
public:
    scratch_folder() {
        std::string name = (std::filesystem::temp_directory_path() / "zelvo-hls-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of `name`,
        // which then holds the real path.
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~scratch_folder() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

std::vector<std::string> tone_input(int frequency, int seconds) {
    return {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" + std::to_string(seconds),
            "-ac", "2"};
}

// The segments ffmpeg listed in `playlist`, with their lengths; a last one
// far shorter than `seconds` (the encoder's padding) is left out.
void read_segments(const std::filesystem::path& playlist, double seconds, std::vector<std::string>& bytes,
                   std::vector<double>& lengths) {
    std::istringstream lines(read_bytes(playlist));
    double length = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            // 8 is the length of "#EXTINF:", and atof stops at the comma after the number. The
            // length is kept until the line naming the segment follows.
            length = std::atof(line.c_str() + 8);
        } else if (!line.empty() && line[0] != '#') {
            bytes.push_back(read_bytes(playlist.parent_path() / line));
            lengths.push_back(length);
        }
    }
    // With `seconds` 1, a last segment of 0.07 is dropped and one of 0.6 stays. A single segment
    // is kept however short it is, so this step never empties the list.
    if (lengths.size() > 1 && lengths.back() < seconds / 2) {
        bytes.pop_back();
        lengths.pop_back();
    }
}

}  // namespace

hls_segments make_hls_segments(const std::string& kind, int count, int seconds, int frequency) {
    scratch_folder dir;
    // One continuous tone covers all segments: count 4 and seconds 2 give 8 seconds, which the
    // muxer then cuts. The number of segments read back isn't compared with `count`; loop_index()
    // goes by what was really made.
    std::vector<std::string> args = tone_input(frequency, count * seconds);
    const bool mp3 = kind == "ts-mp3" || kind == "mp3";
    const std::vector<std::string> codec =
        mp3 ? std::vector<std::string>{"-c:a", "libmp3lame", "-b:a", "128k"}
            : std::vector<std::string>{"-c:a", "aac", "-b:a", "64k"};
    args.insert(args.end(), codec.begin(), codec.end());
    hls_segments out;
    const std::string time = std::to_string(seconds);
    const auto playlist = dir.path / "index.m3u8";
    if (kind == "ts-aac" || kind == "ts-mp3") {
        out.extension = "ts";
        args.insert(args.end(), {"-f", "hls", "-hls_time", time, "-hls_list_size", "0", "-hls_segment_filename",
                                 (dir.path / "seg%d.ts").string(), playlist.string()});
    } else if (kind == "aac" || kind == "mp3") {
        // Raw AAC and MP3 use the segment muxer, told to write its list as m3u8 so that
        // read_segments() can parse it like the HLS muxer's playlist.
        out.extension = kind;
        args.insert(args.end(), {"-f", "segment", "-segment_time", time, "-segment_list", playlist.string(),
                                 "-segment_list_type", "m3u8", "-segment_format", kind == "aac" ? "adts" : "mp3"});
        // Leaves out the ID3 tag and the Xing frame, so that the segments carry just audio frames.
        if (mp3) args.insert(args.end(), {"-segment_format_options", "id3v2_version=0:write_xing=0"});
        args.push_back((dir.path / ("seg%d." + kind)).string());
    } else if (kind == "fmp4") {
        out.extension = "m4s";
        args.insert(args.end(), {"-f", "hls", "-hls_time", time, "-hls_list_size", "0", "-hls_segment_type", "fmp4",
                                 "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                                 (dir.path / "seg%d.m4s").string(), playlist.string()});
    } else {
        throw std::invalid_argument("unknown segment kind " + kind);
    }
    run_command(args);
    read_segments(playlist, seconds, out.bytes, out.seconds);
    if (kind == "fmp4") out.init = read_bytes(dir.path / "init.mp4");
    if (out.bytes.empty()) throw std::runtime_error("ffmpeg made no " + kind + " segments");
    return out;
}

encrypted_hls make_encrypted_hls(int count, int seconds) {
    scratch_folder dir;
    encrypted_hls out;
    out.key = "0123456789abcdef";
    std::ofstream(dir.path / "key.bin", std::ios::binary) << out.key;
    // ffmpeg takes the first line as the key's URI in the playlist and the second as the file to
    // read the key from. Both temporary streams close at the end of their statements, so the files
    // are complete before ffmpeg starts.
    std::ofstream(dir.path / "keyinfo") << "key.bin\n" << (dir.path / "key.bin").string() << "\n";
    std::vector<std::string> args = tone_input(440, count * seconds);
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", std::to_string(seconds),
                             "-hls_list_size", "0", "-hls_key_info_file", (dir.path / "keyinfo").string(),
                             "-hls_segment_filename", (dir.path / "seg%d.ts").string(),
                             (dir.path / "index.m3u8").string()});
    run_command(args);
    out.playlist = read_bytes(dir.path / "index.m3u8");
    // Takes files by number until the first gap. A short last segment stays here, because the
    // playlist is handed out as ffmpeg wrote it and still names it.
    for (int i = 0; std::filesystem::exists(dir.path / ("seg" + std::to_string(i) + ".ts")); ++i)
        out.segments.push_back(read_bytes(dir.path / ("seg" + std::to_string(i) + ".ts")));
    if (out.segments.empty() || out.playlist.find("#EXT-X-KEY") == std::string::npos)
        throw std::runtime_error("ffmpeg made no encrypted segments");
    return out;
}

hls_server::hls_server(hls_segments segments, options opts)
    : segments_(std::move(segments)), options_(opts), start_(std::chrono::steady_clock::now()) {
    // Created last, since a request may arrive as soon as the server exists and handle() uses the
    // other members.
    server_ = std::make_unique<loopback_server>(
        [this](const http_request& request, http_connection& connection) { handle(request, connection); });
}

hls_server::~hls_server() {
    // Clearing the holds first lets waiting handlers go on, so that they don't delay the end of
    // their connections.
    release();
    server_.reset();  // ends every connection first: the handlers use this object
}

int hls_server::requests_of(const std::string& path) const {
    int n = 0;
    for (const auto& request : server_->requests())
        if (request.target == path) ++n;
    return n;
}

int hls_server::total_requests() const { return static_cast<int>(server_->requests().size()); }

std::vector<std::string> hls_server::paths_requested() const {
    std::vector<std::string> paths;
    for (const auto& request : server_->requests()) paths.push_back(request.target);
    return paths;
}

int hls_server::segment_requests() const {
    std::lock_guard lock(mutex_);
    return segment_requests_;
}

long long hls_server::highest_segment() const {
    std::lock_guard lock(mutex_);
    return highest_;
}

void hls_server::add_file(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    files_[path] = {std::move(body), std::move(content_type)};
}

void hls_server::add_generated(const std::string& path, generator make, std::string content_type) {
    std::lock_guard lock(mutex_);
    // Replacing a path's generator doesn't restart its request number, which is kept apart in
    // generated_requests_.
    generated_[path] = {std::move(make), std::move(content_type)};
}

void hls_server::add_endless(const std::string& path, std::string head, std::string repeated) {
    std::lock_guard lock(mutex_);
    endless_[path] = {std::move(head), std::move(repeated)};
}

void hls_server::add_redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    redirects_[path] = std::move(location);
}

void hls_server::freeze() {
    std::lock_guard lock(mutex_);
    // A second call keeps the first moment, so the playlist can't jump ahead.
    if (!frozen_at_) frozen_at_ = std::chrono::steady_clock::now();
}

void hls_server::drop_segment(long long sequence) {
    std::lock_guard lock(mutex_);
    dropped_.insert(sequence);
}

void hls_server::hold(const std::string& path) {
    // The name is compared exactly, and handle() waits just for the playlist path and "segments";
    // any other string has no effect.
    std::lock_guard lock(mutex_);
    held_.insert(path);
}

void hls_server::release() {
    {
        std::lock_guard lock(mutex_);
        held_.clear();
    }
    released_cv_.notify_all();
}

long long hls_server::newest_segment() const {
    std::lock_guard lock(mutex_);
    const auto now = frozen_at_.value_or(std::chrono::steady_clock::now());
    double elapsed = std::chrono::duration<double>(now - start_).count();
    // The oldest segment of the window is the one whose time is now.
    double loop = 0;
    for (const double d : segments_.seconds) loop += d;
    const auto loops = static_cast<long long>(std::floor(elapsed / loop));
    elapsed -= static_cast<double>(loops) * loop;
    long long oldest = loops * static_cast<long long>(segments_.seconds.size());
    // Stopping before the last segment keeps a rounding remainder from carrying `oldest` into the
    // next loop.
    for (std::size_t i = 0; i + 1 < segments_.seconds.size() && elapsed >= segments_.seconds[i]; ++i) {
        elapsed -= segments_.seconds[i];
        ++oldest;
    }
    return oldest + options_.window - 1;
}

// Takes the mutex through newest_segment() when live, so a caller must not hold it already.
std::string hls_server::media_playlist() const {
    const long long count = static_cast<long long>(segments_.bytes.size());
    // If the newest is 9 and the window 3, the playlist lists 7, 8 and 9; over three segments
    // these carry the lengths at indexes 1, 2 and 0.
    const long long first = options_.live ? newest_segment() - options_.window + 1 : 0;
    const long long n = options_.live ? options_.window : count;
    // Needs at least one segment, as the result of max_element is dereferenced;
    // make_hls_segments() throws when there is none.
    const double longest = *std::max_element(segments_.seconds.begin(), segments_.seconds.end());
    std::ostringstream out;
    out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" << static_cast<int>(std::lround(longest))
        << "\n#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
    if (!segments_.init.empty()) out << "#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (long long k = first; k < first + n; ++k)
        out << "#EXTINF:" << segments_.seconds[loop_index(k)] << ",\nseg" << k << "." << segments_.extension << "\n";
    if (!options_.live) out << "#EXT-X-ENDLIST\n";
    return out.str();
}

bool hls_server::wait_if_held(const std::string& what, http_connection& connection) {
    std::unique_lock lock(mutex_);
    // Just release() notifies the condition variable, so the 20 ms timeout is what lets a waiting
    // handler notice that its connection is stopping. It then returns false and the caller writes
    // nothing.
    while (held_.count(what) && !connection.stopping())
        released_cv_.wait_for(lock, std::chrono::milliseconds(20));
    return !connection.stopping();
}

bool hls_server::serve_made(const std::string& path, http_connection& connection) {
    std::optional<std::pair<generator, std::string>> made;
    int request = 0;
    std::optional<std::pair<std::string, std::string>> endless;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = generated_.find(path); found != generated_.end()) {
            // Copied under the lock, so the test may replace the entry while this reply is being
            // made.
            made = found->second;
            // The old value is used, so the first request gets 0. A path registered both ways is
            // served by its generator, never as endless.
            request = generated_requests_[path]++;
        } else if (const auto e = endless_.find(path); e != endless_.end()) {
            endless = e->second;
        }
    }
    if (made) {
        // Made outside the lock: a generator may ask for media_playlist().
        connection.write(loopback_server::reply(200, made->first(request), made->second));
        return true;
    }
    if (!endless) return false;
    // With no Content-Length, the body lasts until the connection closes. A failed write still
    // returns true, because the path was recognised and handle() must not try others.
    if (!connection.write("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + endless->first))
        return true;
    // Whole repeats are gathered up to at least 64 KiB to avoid tiny writes, and the pattern runs
    // on unbroken between chunks: a unit of 1000 bytes is repeated 66 times, giving 66000. An
    // empty unit leaves the chunk empty, and the reply ends after the head.
    std::string chunk;
    while (!endless->second.empty() && chunk.size() < 64 * 1024) chunk += endless->second;
    while (!chunk.empty() && connection.write(chunk)) {
    }
    return true;
}

void hls_server::handle(const http_request& request, http_connection& connection) {
    const std::string& path = request.target;
    if (path == "/hls/media.m3u8") {
        if (!wait_if_held(path, connection)) return;
        connection.write(loopback_server::reply(200, media_playlist(), "application/vnd.apple.mpegurl"));
        return;
    }
    const std::string prefix = "/hls/seg";
    if (path.rfind(prefix, 0) == 0) {
        // atoll stops at the dot, so "/hls/seg12.ts" gives 12. The extension isn't checked, nor
        // whether the number lies in the live window.
        const long long sequence = std::atoll(path.c_str() + prefix.size());
        bool dropped;
        {
            std::lock_guard lock(mutex_);
            // Counted before the checks for dropped and held segments, so a test sees those
            // requests too, even while they wait.
            ++segment_requests_;
            highest_ = std::max(highest_, sequence);
            dropped = dropped_.count(sequence) > 0;
        }
        if (dropped) {
            connection.write(loopback_server::reply(404, "no such segment"));
            return;
        }
        if (!wait_if_held("segments", connection)) return;
        // Read without the lock, as segments_ doesn't change while serving. Number 12 of five
        // segments sends the bytes at index 2.
        const std::string& bytes = segments_.bytes[loop_index(sequence)];
        connection.write(loopback_server::reply(200, bytes, "application/octet-stream"));
        return;
    }
    if (path == "/hls/init.mp4" && !segments_.init.empty()) {
        connection.write(loopback_server::reply(200, segments_.init, "video/mp4"));
        return;
    }
    // Called without the mutex, which serve_made() takes itself.
    if (serve_made(path, connection)) return;
    std::pair<std::string, std::string> file;
    {
        std::lock_guard lock(mutex_);
        // Looked up before the files, so a redirect wins over a file added at the same path.
        if (const auto redirect = redirects_.find(path); redirect != redirects_.end()) {
            connection.write(loopback_server::reply(302, "", "text/plain", {{"Location", redirect->second}}));
            return;
        }
        const auto found = files_.find(path);
        if (found == files_.end()) {
            connection.write(loopback_server::reply(404, "not found"));
            return;
        }
        // Copied out so that the write below runs without the lock, and a slow client doesn't
        // block other requests or the test's calls.
        file = found->second;
    }
    connection.write(loopback_server::reply(200, file.first, file.second));
}

}  // namespace zelvo::testing
