// Stations that try to make the player's demuxer open something by itself,
// served on loopback, and a watch on what a process reached meanwhile.
//
// Paths served:
//   /concat/media.m3u8   an HLS playlist whose one segment (list.ts) is an
//                        ffconcat script naming two real segments beside it
//                        (real0.ts, real1.ts)
//   /sdp/media.m3u8      an HLS playlist whose one segment (list.ts) is an
//                        ffconcat script naming session.sdp, which names a
//                        UDP port to listen on for RTP
//   /station             a plain station whose body is an ffconcat script
//                        naming "tone.mp3", a file in the player's working
//                        folder
#pragma once

#include "file_server.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::testing {

class hostile_stations {
public:
    hostile_stations();

    std::string url(const std::string& path) const { return server_.url(path); }
    int requests_of(const std::string& path) const { return server_.requests_of(path); }
    // Requests that came with a User-Agent other than `agents` (FFmpeg's
    // own downloader says "Lavf/..."), as "<User-Agent> <target>".
    std::vector<std::string> foreign_requests(const std::set<std::string>& agents) const;

    // The files the scripts name, which only FFmpeg itself would fetch.
    static const std::vector<std::string>& named_files();

private:
    file_server server_;
};

// The ports on which process `pid` can be reached from outside: its UDP
// sockets (every one) and its listening TCP sockets, as "udp <port>" and
// "tcp <port>", read from /proc.
std::set<std::string> reachable_ports(int pid);

// Watches process `pid` while it tries a station: every few milliseconds,
// on a thread of its own, the ports it can be reached on beyond `known`;
// and, through inotify, every open of `file` (when given) by any process.
class reach_watch {
public:
    reach_watch(int pid, std::set<std::string> known, const std::string& file);
    ~reach_watch();
    reach_watch(const reach_watch&) = delete;
    reach_watch& operator=(const reach_watch&) = delete;

    // Ports seen so far that were not known.
    std::set<std::string> new_ports() const;
    // Opens of the file seen so far.
    int file_opens();

private:
    int pid_;
    std::set<std::string> known_;
    int inotify_ = -1;
    int opens_ = 0;
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
    std::atomic<bool> stopping_{false};
    std::thread sampler_;
};

}  // namespace zelvo::testing
