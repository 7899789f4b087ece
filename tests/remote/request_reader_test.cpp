// Reading one request from its bytes, as the server reads a connection whose
// peer then closes its sending side (the reader of the request fuzz target).
#include "remote/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo::remote {
namespace {

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(RequestReader, BytesBecomeARequestAnErrorReplyOrNothing) {
    const std::string head = "POST /stop HTTP/1.1\r\nHost: localhost\r\n";
    const struct {
        std::string bytes;
        std::string request_line;  // of a complete request, else empty
        std::string reply;         // status line of the server's own reply, else empty
    } cases[] = {
        {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", "GET /status HTTP/1.1", ""},
        {"GET / HTTP/1.0\r\n\r\nGET /eq HTTP/1.0\r\n\r\n", "GET / HTTP/1.0", ""},
        {head + "Content-Length: 3\r\n\r\nabc", "POST /stop HTTP/1.1", ""},
        {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "POST /stop HTTP/1.1", ""},
        // The peer closed early: nothing to answer.
        {"", "", ""},
        {"GET /sta", "", ""},
        {"GET /status HTTP/1.1\r\nHost: x\r\n", "", ""},
        {head + "Content-Length: 4\r\n\r\nabc", "", ""},
        {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "", ""},
        // The server's own error replies.
        {"this is no request\r\n\r\n", "", "HTTP/1.0 400 Bad Request"},
        {"GET /status HTTP/1.1\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n", "",
         "HTTP/1.0 431 Request Header Fields Too Large"},
        {head + "Content-Length: 10000000\r\n\r\nabc", "", "HTTP/1.0 413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        const auto what = c.bytes.substr(0, 60);
        const auto end = read_request(c.bytes, true);
        EXPECT_EQ(end.complete ? end.complete->request_line : "", c.request_line) << what;
        EXPECT_EQ(end.reply ? status_line(*end.reply) : "", c.reply) << what;
        if (end.complete) EXPECT_TRUE(end.complete->from_loopback) << what;
    }
    const auto remote_peer = read_request("POST /stop HTTP/1.0\r\nHost: a\r\nOrigin: b\r\n\r\n", false);
    ASSERT_TRUE(remote_peer.complete);
    EXPECT_FALSE(remote_peer.complete->from_loopback);
    EXPECT_EQ(remote_peer.complete->header("host"), "a");
    EXPECT_EQ(remote_peer.complete->header("ORIGIN"), "b");
}

}  // namespace
}  // namespace zelvo::remote
