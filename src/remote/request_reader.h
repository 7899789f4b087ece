// Reading one request of the remote control: the parser with the server's
// bounds, and what the end of a read leaves (the request, an error reply of
// the server's own, or nothing to answer).
#pragma once

#include "remote/remote_handler.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::remote {

using request_parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Bounds on what one request may send: request line and headers together,
// and a body (read and dropped; no command takes one).
void limit_request(request_parser& parser);

struct read_end {
    std::optional<request> complete;  // a request to serve
    std::optional<std::string> reply;  // else the server's own error reply, if any
};

// What a read that ended with `ec` leaves: a request that does not parse or
// is too large gets an error page; a peer that closed, went silent or broke
// off gets nothing.
read_end end_of_read(boost::system::error_code ec, request_parser& parser, bool from_loopback);

// Reads one request from `bytes`, as from a connection that sends them and
// then closes its sending side.
read_end read_request(std::string_view bytes, bool from_loopback);

}  // namespace zelvo::remote
