// Fixed files on the loopback server: each path answers its body with its
// content type, any other path 404.
#pragma once

#include "loopback_server.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::testing {

class file_server {
public:
    struct file {
        std::string body;
        std::string content_type = "application/octet-stream";
    };

    explicit file_server(std::map<std::string, file> files)
        : files_(std::move(files)), server_([this](const http_request& request, http_connection& connection) {
              const auto found = files_.find(request.target);
              connection.write(found == files_.end()
                                   ? loopback_server::reply(404, "not found")
                                   : loopback_server::reply(200, found->second.body, found->second.content_type));
          }) {}

    std::string url(const std::string& path) const { return server_.url(path); }
    std::vector<http_request> requests() const { return server_.requests(); }
    int requests_of(const std::string& path) const {
        int n = 0;
        for (const auto& request : server_.requests())
            if (request.target == path) ++n;
        return n;
    }

private:
    const std::map<std::string, file> files_;  // read by the server's threads
    loopback_server server_;
};

}  // namespace zelvo::testing
