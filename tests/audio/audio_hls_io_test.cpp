// The HLS demuxer's requests as hls_io answers them: once the stream is
// stopped or past its deadline, none starts, not even a connection. The
// demuxer asks for one URL after another and checks its interrupt callback
// only now and then, so each refusal has to cost nothing.
#include "audio/cancel.h"
#include "audio/hls_io.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace zelvo::audio {
namespace {

using namespace std::chrono_literals;

// A listening socket on loopback that accepts nothing by itself: whether a
// client connected shows as a connection waiting to be accepted.
class listener {
public:
    listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~listener() { ::close(fd_); }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Whether a client connected within `wait`.
    bool connected(std::chrono::milliseconds wait) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(hls_io_requests, none_starts_once_the_stream_is_stopped_or_past_its_deadline) {
    listener server;
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns.ts\n";
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "past its deadline");
        auto control = std::make_shared<detail::transfer_control>();
        if (stopped)
            control->stop.cancel();
        else
            control->set_deadline(detail::transfer_control::clock::now() - 1ms);
        detail::hls_io io(control, 2s, server.url("/live.m3u8"), playlist);
        AVFormatContext* format = avformat_alloc_context();
        ASSERT_NE(format, nullptr);
        io.attach(format);
        for (const std::string path : {"/s.ts", "/live.m3u8"}) {
            AVIOContext* pb = nullptr;
            EXPECT_EQ(format->io_open(format, &pb, server.url(path).c_str(), AVIO_FLAG_READ, nullptr), AVERROR_EXIT)
                << path;
            EXPECT_EQ(pb, nullptr);
        }
        EXPECT_FALSE(server.connected(300ms));
        avformat_free_context(format);
    }
}

}  // namespace
}  // namespace zelvo::audio
