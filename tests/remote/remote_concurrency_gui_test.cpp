// Several HTTP clients (libcurl) drive the server at once while the GUI thread
// changes the same settings, station list and engine and plays stations; run
// under ThreadSanitizer to prove that the handler, which never waits for the
// GUI thread, shares them safely.
#include "live_stream.h"
#include "remote_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace zelvo::remote_test {
namespace {

// The outcome of one transfer: `error` stays empty when libcurl reports success, and `status` is 0
// when no response arrived.
struct curl_reply {
    long status = 0;
    std::string body;
    std::string error;
};

// libcurl may call this several times for one body, with data that has no terminating null, so
// each piece is appended by length. Returning less than `size * count` would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Resetting the handle clears the previous call's options, so a GET after a POST does not stay a
// POST. Open connections survive the reset.
curl_reply fetch(CURL* curl, const std::string& url, bool post) {
    curl_reply r;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    // Keeps libcurl from using signals for its time-outs, which is unsafe with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // An explicit empty body; without it libcurl would wait for POST data from its read
        // callback, by default standard input.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

TEST(RemoteConcurrency, ClientsAndTheGuiThreadShareThePlayerSafely) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Declared before the fixture, so it is destroyed after it: the engine is gone before its
    // stream's server closes.
    live_stream stream("Artist - Song");
    json settings = json::object();
    settings["streams"] = json::array({json{{"name", "One"}, {"url", stream.url("/one")}}});
    remote_fixture f(settings, true);
    const std::string base = "http://127.0.0.1:" + std::to_string(f.port);

    constexpr int clients = 4;
    constexpr int rounds = 15;
    std::atomic<int> finished{0};
    // Client `c` writes only to `problems[c]`, so no lock is needed; the lists are read after the
    // joins.
    std::vector<std::vector<std::string>> problems(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // One handle per thread, because libcurl handles must not be used by two threads at
            // once.
            CURL* curl = curl_easy_init();
            const struct {
                const char* path;
                bool post;
                const char* first_key;
            } calls[] = {
                {"/status", false, "playing"},     {"/volume/down", true, "volume"}, {"/stations", false, "stations"},
                {"/eq/bass/7", true, "status"},    {"/volume/up", true, "volume"},   {"/eq", false, "bass"},
                {"/volume", false, "volume"},      {"/devices", false, "devices"},   {"/stop", true, "status"},
                {"/next", true, "status"},
            };
            for (int i = 0; i < rounds; ++i) {
                for (const auto& call : calls) {
                    const auto r = fetch(curl, base + call.path, call.post);
                    if (r.status != 200 || !r.error.empty()) {
                        problems[c].push_back(std::string(call.path) + ": " + std::to_string(r.status) + " " + r.error);
                        continue;
                    }
                    // Parsing without exceptions: one that escaped this thread would terminate the
                    // program. `json` keeps insertion order, so `begin()` is the first key as
                    // sent.
                    const auto parsed = json::parse(r.body, nullptr, false);
                    if (parsed.is_discarded() || !parsed.is_object() || parsed.empty() ||
                        parsed.begin().key() != call.first_key)
                        problems[c].push_back(std::string(call.path) + ": " + r.body);
                }
            }
            curl_easy_cleanup(curl);
            ++finished;
        });
    }

    // Meanwhile the GUI thread works on the same store, station list, engine
    // and window, and plays the station (the clients' stops end it).
    int step = 0;
    // The predicate does the GUI thread's work as a side effect, one step per turn. Step 8, for
    // example, stores `eq_mids` 8 and also starts the station, since 8 divides by both 4 and 8.
    EXPECT_TRUE(pump_until([&] {
        ++step;
        // One save per turn.
        if (step % 4 == 0) f.app->config().set("eq_mids", step % 15);
        if (step % 4 == 1) f.app->streamer().set_treble(step % 10);
        // Steps 2, 6, 10, 14 and 18 give 0.1, 0.3, 0.5, 0.7 and 0.9, then the values repeat.
        if (step % 4 == 2) f.app->config().set("volume", (step % 20) / 20.0);
        if (step % 4 == 3) f.app->add_stream("Added " + std::to_string(step), stream.url("/added"));
        if (step % 8 == 0) f.app->streamer().play(stream.url("/one"));
        f.window.set_playing_index(step % 3 - 1);
        return finished.load() == clients;
    }, 600s));
    // Joined even after a time-out, since the threads use this function's locals.
    for (auto& t : threads) t.join();
    for (int c = 0; c < clients; ++c) EXPECT_EQ(problems[c], std::vector<std::string>{}) << "client " << c;
    // The clients' "next" reached the window on the GUI thread, each unless
    // a stop came before it ran.
    const auto next = request(f.port, "POST", "/next");
    EXPECT_EQ(next.status_line, "HTTP/1.0 200 OK");
    pump_until([&] { return !f.window.calls.empty() && f.window.calls.back() == "next"; });
    // At most 4 * 15 + 1 = 61: one "next" per client round and the final one; stops may have
    // cancelled some.
    EXPECT_LE(f.window.calls.size(), static_cast<std::size_t>(clients * rounds + 1));
    // Nothing else is recorded, because the loop above plays through the engine directly, not
    // through the window.
    EXPECT_EQ(std::count(f.window.calls.begin(), f.window.calls.end(), "next"),
              static_cast<std::ptrdiff_t>(f.window.calls.size()));
    EXPECT_EQ(f.window.calls.back(), "next");
    curl_global_cleanup();
}

}  // namespace
}  // namespace zelvo::remote_test
