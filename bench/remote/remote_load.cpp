// Load run against the real remote-control server: the real application (in a
// temporary working folder, on the "No sound" device) with the GUI thread
// idle in its event loop, and HTTP clients (libcurl, one connection per
// request, as the page makes them) on loopback.
//
// Usage: remote_load [seconds per phase, default 20] [clients, default 1]
//                    [idle clients, default 8]
// Prints requests per second, latency percentiles, failures and the resident
// memory before and after each phase. A volume step that changes the volume
// rewrites the settings file (with fsync) before it replies, so its latency is
// mostly the store's save; the next phase shows the same request without it.
// The next phase repeats GET /status beside idle clients: half of them connect
// and say nothing, the others send a request one byte a second; each connects
// again as soon as the server drops it.
// The last phase plays a station through the window (a stand-in that plays on
// the GUI thread as the real one does) whose server accepts and never answers,
// so that the open holds the GUI thread until its limit; meanwhile a client
// asks GET /status every 2 s, as the web page polls, and finally POST /stop.
#include "core/application.h"
#include "core/logging.h"
#include "core/main_window.h"
#include "remote/remote_server.h"

#include <curl/curl.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct phase_result {
    std::vector<double> latencies_ms;
    long failures = 0;
    double seconds = 0;
};

struct timed_reply {
    double ms = 0;
    bool ok = false;  // a 200 reply
};

// One request on a new connection (`curl` is reset for it).
timed_reply timed_request(CURL* curl, const std::string& url, bool post) {
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }
    const auto t0 = clock_type::now();
    const CURLcode rc = curl_easy_perform(curl);
    const auto t1 = clock_type::now();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return {std::chrono::duration<double, std::milli>(t1 - t0).count(), rc == CURLE_OK && status == 200};
}

// `paths` are taken in turn; each request on a new connection.
phase_result run_phase(const std::string& base, const std::vector<std::string>& paths, bool post, int seconds,
                       int clients) {
    std::vector<phase_result> parts(static_cast<std::size_t>(clients));
    const auto start = clock_type::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& out = parts[static_cast<std::size_t>(c)];
            CURL* curl = curl_easy_init();
            std::size_t turn = 0;
            while (clock_type::now() < end) {
                const timed_reply r = timed_request(curl, base + paths[turn++ % paths.size()], post);
                if (!r.ok) ++out.failures;
                out.latencies_ms.push_back(r.ms);
            }
            curl_easy_cleanup(curl);
        });
    }
    for (auto& t : threads) t.join();
    phase_result all;
    all.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    for (auto& p : parts) {
        all.failures += p.failures;
        all.latencies_ms.insert(all.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    }
    return all;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(const char* name, const phase_result& r, long rss_before, long rss_after) {
    std::printf("%-28s %8.0f req/s  p50 %6.2f ms  p90 %6.2f ms  p99 %6.2f ms  max %7.2f ms  requests %zu  failed %ld  "
                "RSS %ld -> %ld KiB\n",
                name, static_cast<double>(r.latencies_ms.size()) / r.seconds, percentile(r.latencies_ms, 50),
                percentile(r.latencies_ms, 90), percentile(r.latencies_ms, 99),
                r.latencies_ms.empty() ? 0.0 : *std::max_element(r.latencies_ms.begin(), r.latencies_ms.end()),
                r.latencies_ms.size(), r.failures, rss_before, rss_after);
    std::fflush(stdout);
}

// Connects to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Clients that hold connections without finishing a request: `silent` ones
// send nothing, the others one byte of a request a second. Each connects
// again once the server has dropped (or answered) it, until `stop`.
class idle_clients {
public:
    idle_clients(int port, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port, silent = i % 2 == 0] { run(port, silent); });
    }
    ~idle_clients() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    long connections() const { return connections_; }

private:
    void run(int port, bool silent) {
        const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        while (!stop_) {
            const int fd = connect_loopback(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            ++connections_;
            std::size_t sent = 0;
            auto next_byte = clock_type::now();
            for (;;) {
                if (stop_) break;
                if (!silent && sent < request.size() && clock_type::now() >= next_byte) {
                    if (::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
                    ++sent;
                    next_byte += std::chrono::seconds(1);
                }
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char buf[4096];
                    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // dropped or answered
                }
            }
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> connections_{0};
    std::vector<std::thread> threads_;
};

// A listening socket that never accepts: a station whose connection is made
// and whose server never answers.
class silent_station {
public:
    silent_station() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~silent_station() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Plays rows through the engine on the GUI thread, as the player's window does.
class playing_window : public zelvo::main_window {
public:
    void play_url(const std::string& url) override { app->streamer().play(url); }
    void populate_list() override {}
    void play_station(int index, const std::string& url) override {
        playing_index_ = index;
        const auto start = clock_type::now();
        try {
            app->streamer().play(url);
        } catch (const std::exception&) {
        }
        held_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    void on_next_station() override {}
    void on_previous_station() override {}
    int playing_index() const override { return playing_index_; }
    void set_playing_index(int index) override { playing_index_ = index; }
    bool reconnecting() const override { return reconnecting_; }
    void set_reconnecting(bool value) override { reconnecting_ = value; }
    wxWindow* frame() override { return nullptr; }

    zelvo::application* app = nullptr;
    std::atomic<double> held_seconds{0};

private:
    std::atomic<int> playing_index_{-1};
    std::atomic<bool> reconnecting_{false};
};

// A GUI application object, so that work posted from other threads wakes the
// toolkit's event loop as in the player.
class bench_app : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(bench_app);

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const int idle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 8;
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "no display (run under xvfb-run)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    char pattern[] = "/tmp/zelvo-remote-bench.XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    std::filesystem::current_path(folder);
    std::filesystem::create_directories("data");
    silent_station silent;
    std::ofstream("data/Zelvo.json")
        << R"({"device": 0, "streams": [{"name": "One", "url": "http://127.0.0.1:9/one"}, )"
           R"({"name": "Two", "url": "http://127.0.0.1:9/two"}, {"name": "Zz silent", "url": ")"
        << silent.url() << R"("}]})";

    int status = 0;
    {
        playing_window window;
        zelvo::application_parts parts;
        parts.make_window = [&](zelvo::application&, const std::string&) { return &window; };
        zelvo::application app(std::move(parts));
        window.app = &app;
        const int port = free_port();
        zelvo::RemoteServer server(app, port);
        server.start();
        const std::string base = "http://127.0.0.1:" + std::to_string(port);

        wxGUIEventLoop loop;
        std::thread driver([&] {
            // Warm-up, then the measured phases.
            run_phase(base, {"/status"}, false, 1, clients);
            long before = resident_kib();
            auto r = run_phase(base, {"/status"}, false, seconds, clients);
            report("GET /status", r, before, resident_kib());
            status |= r.failures != 0;
            before = resident_kib();
            r = run_phase(base, {"/volume/down", "/volume/up"}, true, seconds, clients);
            report("POST /volume/down|up", r, before, resident_kib());
            status |= r.failures != 0;
            // At 1.0 a step up changes nothing and saves nothing: the same
            // request path without the settings file being rewritten.
            before = resident_kib();
            r = run_phase(base, {"/volume/up"}, true, seconds, clients);
            report("POST /volume/up at 1.0", r, before, resident_kib());
            status |= r.failures != 0;
            {
                idle_clients hold(port, idle);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                before = resident_kib();
                r = run_phase(base, {"/status"}, false, seconds, clients);
                const std::string name = "GET /status, " + std::to_string(idle) + " idle";
                report(name.c_str(), r, before, resident_kib());
                std::printf("%-28s %ld idle connections made\n", "", hold.connections());
                status |= r.failures != 0;
            }
            {
                // The silent station is the last row; the page polls every 2 s, and
                // the stop comes before the open's 10 s limit.
                CURL* curl = curl_easy_init();
                const timed_reply play = timed_request(curl, base + "/play/2", true);
                bool failed = !play.ok;
                double worst_poll = 0;
                for (int poll = 0; poll < 4; ++poll) {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    const timed_reply r = timed_request(curl, base + "/status", false);
                    failed |= !r.ok;
                    worst_poll = std::max(worst_poll, r.ms);
                }
                const timed_reply stop = timed_request(curl, base + "/stop", true);
                failed |= !stop.ok;
                curl_easy_cleanup(curl);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                std::printf("%-28s POST /play %.2f ms, GET /status every 2 s: worst %.2f ms, then POST /stop %.2f ms; "
                            "the window's play held the GUI thread %.2f s%s\n",
                            "during a silent open", play.ms, worst_poll, stop.ms, window.held_seconds.load(),
                            failed ? " (a request failed)" : "");
                status |= failed;
            }
            wxTheApp->CallAfter([&] { loop.Exit(); });
        });
        loop.Run();
        driver.join();
        server.stop();
    }
    zelvo::logging::close_file();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
    curl_global_cleanup();
    wxEntryCleanup();
    return status;
}
