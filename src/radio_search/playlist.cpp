/*
 * Follows playlist links to the stream address behind them, and provides the HTTP fetch and
 * settings lookup shared by the station searches. resolve_playlist() lets is_playlist_link()
 * decide whether to fetch, checks the body with is_hls_playlist(), takes an address from
 * _parse_playlist() and calls itself while that address is another playlist link. Settings come
 * from one process-wide reader guarded by a mutex; until set_setting_reader() installs it,
 * setting() answers with the caller's fallback.
 */
#include "radio_search/playlist.h"

#include "core/logging.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "radio_search/scan.h"

#include <memory>
#include <mutex>

namespace zelvo::radio_search {

const std::string USER_AGENT = "Ostrafen/1.0";

namespace {

std::mutex& reader_mutex() {
    static std::mutex m;
    return m;
}

// Gives a reference to the shared pointer itself, so it may be read or assigned only while
// reader_mutex() is held.
std::shared_ptr<const setting_reader>& current_reader() {
    static std::shared_ptr<const setting_reader> reader;
    return reader;
}

const logging::logger& log() { return logging::get_logger("radio_search"); }

// Waits of 15 seconds for the connection and for each read, as for every
// directory request; a whole fetch is bounded as well.
platform::http_limits directory_limits() {
    platform::http_limits limits;
    limits.connect_timeout = std::chrono::seconds(15);
    limits.read_timeout = std::chrono::seconds(15);
    limits.total_timeout = std::chrono::seconds(120);
    limits.max_body = 32u << 20;
    return limits;
}

// Keeps the 15-second connection and read waits. A stream that keeps sending would never trip the
// read wait, so the total time and the body size are what end such a fetch.
platform::http_limits playlist_limits() {
    platform::http_limits limits = directory_limits();
    limits.total_timeout = std::chrono::seconds(20);
    limits.max_body = 1u << 20;
    return limits;
}

std::optional<std::string> fetch(const std::string& url, const platform::http_limits& limits,
                                 const std::atomic<bool>* cancel = nullptr, platform::failed_lookups* failed = nullptr) {
    const platform::http_response response =
        platform::http_get(url, {{"User-Agent", USER_AGENT}}, limits, cancel, failed);
    // Tested before the error check, so a cancelled fetch is not logged as a failure. A body that
    // arrived just as the flag was set is dropped too.
    if (cancel && cancel->load()) return std::nullopt;
    if (!response.ok) {
        log().error("HTTP GET failed for " + url + ": " + response.error);
        return std::nullopt;
    }
    return text::to_valid_utf8(response.body);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using text::iequals_ascii;

bool icontains_ascii(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (iequals_ascii(text.substr(i, needle.size()), needle)) return true;
    return false;
}

}  // namespace

void set_setting_reader(setting_reader reader) {
    // An empty function becomes a null pointer, which setting() reads as "no reader".
    auto next = reader ? std::make_shared<const setting_reader>(std::move(reader)) : nullptr;
    std::lock_guard lock(reader_mutex());
    current_reader() = std::move(next);
}

std::string setting(const std::string& key, const std::string& fallback) {
    std::shared_ptr<const setting_reader> reader;
    {
        std::lock_guard lock(reader_mutex());
        // Only the pointer is copied under the lock and the reader is called outside it, so a slow
        // reader does not block other threads. The copy keeps the reader alive if another one is
        // installed during the call.
        reader = current_reader();
    }
    if (!reader) return fallback;
    try {
        return (*reader)(key, fallback);
    } catch (const std::exception& e) {
        log().error("Cannot read setting " + key + ": " + e.what());
        return fallback;
    }
}

std::string tunein_label() { return setting(TUNEIN_LABEL_KEY, TUNEIN_LABEL_DEFAULT); }

std::optional<std::string> _http_get(const std::string& url) { return fetch(url, directory_limits()); }

std::optional<std::string> _http_get_playlist(const std::string& url, const std::atomic<bool>* cancel,
                                              platform::failed_lookups* failed) {
    return fetch(url, playlist_limits(), cancel, failed);
}

bool is_playlist_link(const std::string& url) {
    std::string cut = scan::lower(url);
    // Cutting the query lets "live.PLS?id=3" be tested as "live.pls".
    if (const auto q = cut.find('?'); q != std::string::npos) cut.resize(q);
    if (ends_with(cut, ".pls") || ends_with(cut, ".m3u") || ends_with(cut, ".m3u8")) return true;
    const std::string label = tunein_label();
    // Unlike the endings, the label is looked for in the whole original URL, query included and
    // case kept. An empty label would be found in every URL, hence the first test.
    return !label.empty() && url.find(label) != std::string::npos;
}

std::optional<std::string> _parse_playlist(std::string_view content) {
    const std::vector<std::string_view> lines = scan::split_lines(scan::strip(content));
    bool pls = false;
    for (const auto line : lines)
        if (icontains_ascii(line, "[playlist]")) {
            pls = true;
            break;
        }
    // A PLS body gives its File1 entry whatever the case of the key. Without one, the search falls
    // through to the first line beginning with "http", which is also how an M3U body is read.
    if (pls) {
        for (const auto line : lines) {
            if (line.size() >= 6 && iequals_ascii(line.substr(0, 6), "file1=")) {
                return std::string(scan::strip(line.substr(6)));
            }
        }
    }
    for (const auto line : lines) {
        const std::string_view trimmed = scan::strip(line);
        if (trimmed.substr(0, 4) == "http") return std::string(trimmed);
    }
    return std::nullopt;
}

bool is_hls_playlist(std::string_view content) {
    for (const auto line : scan::split_lines(content))
        if (scan::strip(line).starts_with("#EXT-X-")) return true;
    return false;
}

std::string resolve_playlist(const std::string& url, int depth, const std::atomic<bool>* cancel,
                             platform::failed_lookups* failed) {
    try {
        // Depths 0, 1 and 2 may each fetch once; depth 3 returns its URL unfetched, which also
        // ends playlists that name each other in a circle.
        if (depth >= 3) return url;
        // Only the first level needs this test, as the recursive call below is made only for an
        // address that has already passed it.
        if (depth == 0 && !is_playlist_link(url)) return url;
        const std::optional<std::string> body = _http_get_playlist(url, cancel, failed);
        if (!body || body->empty()) return url;
        // Has to come before _parse_playlist(), which would otherwise take a segment or variant
        // address inside the HLS playlist for the stream.
        if (is_hls_playlist(*body)) return url;
        const std::optional<std::string> stream = _parse_playlist(*body);
        // An empty "File1=" entry arrives here as an empty string and counts as no stream.
        if (!stream || stream->empty()) return url;
        if (is_playlist_link(*stream)) return resolve_playlist(*stream, depth + 1, cancel, failed);
        return *stream;
    } catch (const std::exception& e) {
        log().error("Playlist resolution failed for " + url + ": " + e.what());
        return url;
    }
}

}  // namespace zelvo::radio_search
