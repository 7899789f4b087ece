// Playlist resolution for every URL the playback engine plays: PLS, M3U and
// M3U8 links (and TuneIn links) are fetched and followed to a stream URL.
// Also the one HTTP fetch that every directory request goes through, and the
// settings the directory module reads.
#pragma once

#include "quorvel/config.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::platform {
class failed_lookups;
}

namespace zelvo::radio_search {

// The User-Agent header sent with every directory and playlist request.
extern const std::string USER_AGENT;

// Never throws for network trouble: gives `url` unchanged when it is no
// playlist link, the fetch fails, the playlist holds no stream URL or it is
// an HLS playlist (the audio layer plays those, segment by segment). A
// playlist link without a scheme is a failed fetch (logged). At most three
// fetches are made; a playlist that still names a playlist at the third level
// gives that URL back. Setting `*cancel` from another thread ends a fetch in
// progress (unlogged), which also gives the URL of that level back. With
// `failed`, the fetches are a play's requests (platform/request_hop.h).
std::string resolve_playlist(const std::string& url, int depth = 0, const std::atomic<bool>* cancel = nullptr,
                             platform::failed_lookups* failed = nullptr);

// --- Settings -------------------------------------------------------------
//
// The module reads its settings (the directories' base addresses, the TuneIn
// host label) through one reader handed over at start-up; without one, every
// setting has its built-in default. Call it once, before any search or play
// runs; the store must outlive every later call of the module (the reader is
// used from worker threads, which `quorvel::Config` allows).
using setting_reader = std::function<std::string(const std::string& key, const std::string& fallback)>;
void set_setting_reader(setting_reader reader);

// Hands the module the application's settings store; null means "defaults".
inline void set_config(quorvel::Config* config) {
    if (!config) {
        set_setting_reader(nullptr);
        return;
    }
    set_setting_reader([config](const std::string& key, const std::string& fallback) {
        return config->get_string(key, fallback);
    });
}

// The text stored under `key`, or `fallback` when none is stored (or no
// settings were handed over).
std::string setting(const std::string& key, const std::string& fallback);

// Setting keys and their defaults.
inline constexpr const char* TUNEIN_LABEL_KEY = "directory_tunein_label";
inline constexpr const char* TUNEIN_LABEL_DEFAULT = "radiotime";

// The domain label of the TuneIn OPML host: URLs holding it are playlists.
std::string tunein_label();

// --- Building blocks, used by the searches and by tests -----------------------

// One GET with the module's User-Agent: the body decoded as UTF-8 (invalid
// bytes become U+FFFD), or none after logging "HTTP GET failed for <url>:
// <error>". Directory replies may be up to 32 MiB and take up to two minutes.
std::optional<std::string> _http_get(const std::string& url);
// The same fetch with a 1 MiB body cap and a 20-second deadline, for
// playlists (a playlist link that serves an endless stream must not hang).
// A fetch ended through `cancel` is not logged.
std::optional<std::string> _http_get_playlist(const std::string& url, const std::atomic<bool>* cancel = nullptr,
                                              platform::failed_lookups* failed = nullptr);

// Whether a playlist body is an HLS playlist: a line of it begins with an
// "#EXT-X-" tag (#EXT-X-STREAM-INF, #EXT-X-TARGETDURATION, ...). Such a
// playlist is played as a stream itself.
bool is_hls_playlist(std::string_view content);

// The first stream URL of a playlist body, or none.
std::optional<std::string> _parse_playlist(std::string_view content);

// Whether `url` is a playlist link: its lower-cased form cut at the first "?"
// ends with ".pls", ".m3u" or ".m3u8", or it contains the TuneIn host label.
bool is_playlist_link(const std::string& url);

}  // namespace zelvo::radio_search
