// HLS stations on loopback: segments cut by the ffmpeg command at test time,
// and playlists written here, either finished (#EXT-X-ENDLIST) or live (a
// sliding window that moves on as time passes, by each segment's own
// length, over the same few segments again and again).
//
// Paths served:
//   /hls/media.m3u8      the media playlist, segments named relatively
//   /hls/seg<N>.<ext>    segment N (its bytes are segment N mod count)
//   /hls/init.mp4        the init section, for fMP4 segments
//   anything add_file(), add_generated() or add_endless() gave
#pragma once

#include "loopback_server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo::testing {

// Segments of a sine tone: `kind` is "ts-aac", "ts-mp3" (MPEG-TS carrying
// AAC or MP3), "aac" (ADTS), "mp3" or "fmp4" (AAC in fragmented MP4, with
// an init section); `count` segments of about `seconds`.
struct hls_segments {
    std::string extension;  // "ts", "aac", "mp3" or "m4s"
    std::vector<std::string> bytes;
    std::vector<double> seconds;  // each one's length, as ffmpeg gives it
    std::string init;             // the init section (#EXT-X-MAP) of fMP4 segments
};
hls_segments make_hls_segments(const std::string& kind, int count, int seconds = 1, int frequency = 440);

// A whole finished HLS presentation as the ffmpeg command writes it with
// AES-128 encrypted segments: the playlist names the key as "key.bin".
struct encrypted_hls {
    std::string playlist;
    std::vector<std::string> segments;  // named seg<N>.ts in the playlist
    std::string key;                    // 16 bytes
};
encrypted_hls make_encrypted_hls(int count, int seconds = 1);

class hls_server {
public:
    struct options {
        bool live = true;  // a sliding window; false: every segment and #EXT-X-ENDLIST
        int window = 3;    // segments in a live playlist
    };

    hls_server(hls_segments segments, options opts);
    ~hls_server();
    hls_server(const hls_server&) = delete;
    hls_server& operator=(const hls_server&) = delete;

    std::string url(const std::string& path) const { return server_->url(path); }
    int requests_of(const std::string& path) const;
    // Requests of every path so far.
    int total_requests() const;
    // The path of every request so far, in order of arrival, as sent.
    std::vector<std::string> paths_requested() const;
    // Segment requests so far (any sequence number), and the highest number asked for.
    int segment_requests() const;
    long long highest_segment() const;

    // Serves `body` at `path` (a playlist, a key, ...).
    void add_file(const std::string& path, std::string body,
                  std::string content_type = "application/vnd.apple.mpegurl");
    // Serves at `path` what `make` returns for each request; `request`
    // counts the earlier requests of that path (0 for the first).
    using generator = std::function<std::string(int request)>;
    void add_generated(const std::string& path, generator make,
                       std::string content_type = "application/vnd.apple.mpegurl");
    // Serves at `path` a reply of status 200 without a length, whatever
    // range was asked for: `head`, then `repeated` again and again until
    // the client leaves.
    void add_endless(const std::string& path, std::string head, std::string repeated);
    // Answers every request of `path` with a redirect (302) to `location`.
    void add_redirect(const std::string& path, std::string location);
    // The live media playlist as /hls/media.m3u8 serves it now (its
    // segments named relatively, as seg<N>.<ext>).
    std::string media_playlist() const;
    // The live playlist stops changing from now on.
    void freeze();
    // Segment number `sequence` answers 404.
    void drop_segment(long long sequence);
    // Requests of `path` ("/hls/media.m3u8", or "segments" for every
    // segment) from now on wait in the server until release().
    void hold(const std::string& path);
    void release();
    // The sequence number of the newest segment in the live window now.
    long long newest_segment() const;
    // Sequence number `k` as a segment of the loop.
    std::size_t loop_index(long long k) const {
        return static_cast<std::size_t>(k % static_cast<long long>(segments_.bytes.size()));
    }

private:
    void handle(const http_request& request, http_connection& connection);
    // Serves an add_generated() or add_endless() path; false for any other.
    bool serve_made(const std::string& path, http_connection& connection);
    bool wait_if_held(const std::string& what, http_connection& connection);

    hls_segments segments_;
    options options_;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    std::map<std::string, std::pair<std::string, std::string>> files_;
    std::map<std::string, std::pair<generator, std::string>> generated_;
    std::map<std::string, int> generated_requests_;
    std::map<std::string, std::pair<std::string, std::string>> endless_;
    std::map<std::string, std::string> redirects_;
    std::set<long long> dropped_;
    std::set<std::string> held_;
    std::optional<std::chrono::steady_clock::time_point> frozen_at_;
    long long highest_ = -1;
    int segment_requests_ = 0;
    std::unique_ptr<loopback_server> server_;
};

}  // namespace zelvo::testing
