/*
 * Turns the HTTP parser's state, or the error it stopped on, into a complete request, a ready
 * error reply, or neither, on which the session closes without answering. The server's session
 * passes the end of its socket read to end_of_read. read_request runs bytes already in memory
 * through the same limits and the same ending.
 */
#include "remote/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace zelvo::remote {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

// Must be called before the parser gets its first byte.
void limit_request(request_parser& parser) {
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
}

read_end end_of_read(error_code ec, request_parser& parser, bool from_loopback) {
    // Both limit errors share the category tested below, so they go first or would be answered
    // with 400.
    if (ec == http::error::header_limit) return {std::nullopt, error_reply(431, "Request header too large.")};
    if (ec == http::error::body_limit) return {std::nullopt, error_reply(413, "Request body too large.")};
    if (ec) {
        // A peer that closes early is no syntax error; like a timeout or socket error, it gets no
        // reply.
        const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                                 ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (parse_error) return {std::nullopt, error_reply(400, "Bad request syntax.")};
        return {};
    }
    const auto& msg = parser.get();
    request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // The parser packs the version as major * 10 + minor: 11 gives "HTTP/1.1".
    req.request_line = req.method + " " + req.target + " HTTP/" + std::to_string(msg.version() / 10) + "." +
                       std::to_string(msg.version() % 10);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.from_loopback = from_loopback;
    return {std::move(req), std::nullopt};
}

read_end read_request(std::string_view bytes, bool from_loopback) {
    request_parser parser;
    limit_request(parser);
    error_code ec;
    // As the server's read does: what has arrived goes to the parser, which
    // is never handed an empty buffer; once everything has been taken (or
    // what is left is not enough), the end of input decides.
    while (!parser.is_done()) {
        if (bytes.empty()) {
            if (parser.got_some()) parser.put_eof(ec);
            else ec = http::error::end_of_stream;
            break;
        }
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        if (ec == http::error::need_more) {
            ec = {};
            // The parser needs bytes that will not come; dropping the rest leads to put_eof
            // instead of looping forever.
            if (used == 0) bytes = {};
            continue;
        }
        if (ec) break;
    }
    return end_of_read(ec, parser, from_loopback);
}

}  // namespace zelvo::remote
