// libFuzzer target for the remote control's request handling, without the
// network: the bytes are read as the server reads a connection, and the
// request is served by the real handler over a real application (settings in
// a temporary folder, the "No sound" device, no main window and no toolkit,
// so work done in step with the GUI thread runs at once). Every answer must
// be a well-formed reply: an HTTP/1.0 status line, header lines of printable
// ASCII, and for JSON a body of pure ASCII that parses as one object.
#include "core/application.h"
#include "remote/remote_handler.h"
#include "remote/request_reader.h"

// Allocations that the speech and sound libraries keep for the whole process.
#include "library_suppressions.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

zelvo::application* app = nullptr;
std::shared_ptr<zelvo::remote::window_queue> window;
std::string work_folder;

[[noreturn]] void fail(const char* what, const std::string& reply) {
    std::fprintf(stderr, "bad reply (%s):\n%s\n", what, reply.c_str());
    std::abort();
}

bool printable(std::string_view s) {
    for (const char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

void check_reply(const std::string& reply) {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) fail("no end of the header block", reply);
    const std::string_view head(reply.data(), head_end);
    const std::string_view body = std::string_view(reply).substr(head_end + 4);
    if (head.substr(0, 9) != "HTTP/1.0 " || head.size() < 13 || head[12] != ' ') fail("status line", reply);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    switch (status) {
        case 200: case 400: case 403: case 404: case 413: case 431: case 500: case 501: break;
        default: fail("status code", reply);
    }
    bool json_reply = false;
    std::size_t pos = 0;
    while (pos <= head.size()) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(pos, eol - pos);
        if (!printable(line)) fail("header line", reply);
        if (pos > 0 && line.find(": ") == std::string_view::npos) fail("header field", reply);
        if (line == "Content-Type: application/json") json_reply = true;
        pos = eol + 2;
    }
    if (!json_reply) return;
    if (!printable(body)) fail("JSON body is not printable ASCII", reply);
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) fail("JSON body", reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    work_folder = (std::filesystem::temp_directory_path() / "zelvo-remote-fuzz.XXXXXX").string();
    if (!::mkdtemp(work_folder.data())) std::abort();
    std::filesystem::current_path(work_folder);
    // Removed when the run ends normally; kept after a crash.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(work_folder, ec);
    });
    std::filesystem::create_directories("data");
    // One station on a port where nothing listens, so a play fails at once.
    std::ofstream("data/Zelvo.json")
        << R"({"device": 0, "streams": [{"name": "One", "url": "http://127.0.0.1:9/one"}]})";
    app = new zelvo::application(zelvo::application_parts{});
    window = std::make_shared<zelvo::remote::window_queue>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says whether the peer is on the loopback interface.
    const bool loopback = data[0] & 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto end = zelvo::remote::read_request(bytes, loopback);
    std::optional<std::string> reply = std::move(end.reply);
    if (end.complete) reply = zelvo::RemoteHandler(*app, window).handle(*end.complete);
    if (reply) check_reply(*reply);
    return 0;
}
