// Playlist resolution for every URL the playback engine plays: PLS, M3U and
// M3U8 links (and TuneIn links) are fetched and followed to a stream URL.
#pragma once

#include <string>

namespace quorvel { class Config; }

namespace zelvo::radio_search {

// Hands the module the application's settings store (directory addresses,
// host labels); null means the built-in defaults. Called once at start-up.
void set_config(quorvel::Config* config);

// The User-Agent header sent with every directory and playlist request.
extern const std::string USER_AGENT;

// Never throws for network trouble: gives `url` unchanged when it is no
// playlist link, the fetch fails or the playlist holds no stream URL.
std::string resolve_playlist(const std::string& url, int depth = 0);

}  // namespace zelvo::radio_search
