/*
 * Serves stations whose playlists and scripts name further files or a port, and tells what a
 * process reached while it tried them. The constructor hands a fixed map of paths to bodies to the
 * file server, whose request log then shows who fetched what. Ports come from /proc: the process's
 * socket inodes are gathered first, then matched against the kernel's socket tables. reach_watch
 * repeats that lookup on its own thread and gathers new ports under a mutex, while file opens wait
 * in an inotify queue until the caller asks for them.
 */
#include "hostile_stations.h"

#include "hls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvo::testing {
namespace {

// A UDP port nobody uses now (the kernel's pick for port 0).
int free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    // Checked only after the close, so a failure leaves no descriptor open. The close also frees
    // the port for whoever opens the SDP session later.
    if (!ok) throw std::runtime_error("no free UDP port");
    return ntohs(addr.sin_port);
}

// The end tag makes the playlist a finished one, so a player has no reason to reload it while
// waiting for more segments.
std::string playlist(const std::string& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + segment + "\n#EXT-X-ENDLIST\n";
}

std::map<std::string, file_server::file> station_files() {
    const hls_segments real = make_hls_segments("ts-aac", 2);
    // RTP with MPEG audio (payload type 14) to every address on that port.
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Loopback\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                            "m=audio " + std::to_string(free_udp_port()) + " RTP/AVP 14\r\n";
    // The scripts go out under a .ts name and as video/mp2t, so only their bytes tell them from
    // real segments.
    const std::string hls = "application/vnd.apple.mpegurl", ts = "video/mp2t";
    return {
        {"/concat/media.m3u8", {playlist("list.ts"), hls}},
        {"/concat/list.ts", {"ffconcat version 1.0\nfile real0.ts\nfile real1.ts\n", ts}},
        {"/concat/real0.ts", {real.bytes[0], ts}},
        {"/concat/real1.ts", {real.bytes[1], ts}},
        {"/sdp/media.m3u8", {playlist("list.ts"), hls}},
        {"/sdp/list.ts", {"ffconcat version 1.0\nfile session.sdp\n", ts}},
        {"/sdp/session.sdp", {sdp, "application/sdp"}},
        {"/station", {"ffconcat version 1.0\nfile tone.mp3\n", "audio/mpeg"}},
    };
}

// Reads the links in the process's fd folder, where a socket shows as "socket:[12345]", which
// gives 12345. A folder that cannot be opened gives an empty set.
std::set<unsigned long> socket_inodes(int pid) {
    std::set<unsigned long> out;
    std::error_code ec;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // readlink writes no terminator; the zeroed array and the byte held back supply it. A
        // longer path is cut, which does not matter, as only the prefix and a socket's number are
        // read.
        char target[64] = {};
        if (::readlink(entry.path().c_str(), target, sizeof target - 1) < 0) continue;  // closed meanwhile
        const std::string link = target;
        if (link.rfind("socket:[", 0) == 0) out.insert(std::strtoul(link.c_str() + 8, nullptr, 10));
    }
    return out;
}

// Lines of /proc/<pid>/net/<table> whose socket is one of `inodes`: UDP ones
// all, TCP ones when listening.
void add_ports(int pid, const std::string& table, const std::set<unsigned long>& inodes, std::set<std::string>& out) {
    const bool udp = table.rfind("udp", 0) == 0;
    // The table lists the sockets of the whole network namespace, other processes' too, hence the
    // match by inode. A table that does not exist adds nothing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (!inodes.count(inode) || (!udp && state != "0A")) continue;  // 0A: TCP_LISTEN
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is hexadecimal: a listening "0100007F:1F90" becomes "tcp 8080". The same port
        // in the IPv4 and IPv6 tables gives one entry.
        out.insert((udp ? "udp " : "tcp ") + std::to_string(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
}

}  // namespace

hostile_stations::hostile_stations() : server_(station_files()) {}

std::vector<std::string> hostile_stations::foreign_requests(const std::set<std::string>& agents) const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
        const std::string agent = request.header("User-Agent");
        if (!agents.count(agent)) out.push_back(agent + " " + request.target);
    }
    return out;
}

// These must stay the same as the keys in station_files.
const std::vector<std::string>& hostile_stations::named_files() {
    static const std::vector<std::string> files = {"/concat/real0.ts", "/concat/real1.ts", "/sdp/session.sdp"};
    return files;
}

std::set<std::string> reachable_ports(int pid) {
    const std::set<unsigned long> inodes = socket_inodes(pid);
    std::set<std::string> out;
    for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) add_ports(pid, table, inodes, out);
    return out;
}

reach_watch::reach_watch(int pid, std::set<std::string> known, const std::string& file)
    : pid_(pid), known_(std::move(known)) {
    if (!file.empty()) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0 || ::inotify_add_watch(inotify_, file.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + file);
    }
    // Started last, when the members the thread reads are set and the watch on the file is in
    // place.
    sampler_ = std::thread([this] {
        while (!stopping_.load()) {
            const std::set<std::string> now = reachable_ports(pid_);
            {
                // Held only for the update, not for the slower reading of /proc. A port stays in
                // seen_ after its socket has closed.
                std::lock_guard lock(mutex_);
                for (const auto& port : now)
                    if (!known_.count(port)) seen_.insert(port);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

reach_watch::~reach_watch() {
    // Must come before the join, which would otherwise wait forever; the thread sees it after its
    // current round.
    stopping_ = true;
    sampler_.join();
    if (inotify_ >= 0) ::close(inotify_);
}

std::set<std::string> reach_watch::new_ports() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Drains the queue and returns the running total, not just the new opens. The sampler touches
// neither inotify_ nor opens_, so no lock is taken; calls from several threads would need one.
int reach_watch::file_opens() {
    alignas(inotify_event) char buffer[4096];
    while (inotify_ >= 0) {
        const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n <= 0) break;  // EAGAIN: nothing more
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN) ++opens_;
            // Events vary in length: a fixed header, then `len` bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens_;
}

}  // namespace zelvo::testing
