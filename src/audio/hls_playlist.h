// HLS playlists as the audio layer reads them before FFmpeg's HLS demuxer
// gets them: whether a body is one, and which variant of a master playlist
// plays.
//
// Variant rule: of the variants whose CODECS name only audio codecs that
// FFmpeg here decodes (AAC, MP3, AC-3, E-AC-3, Opus, FLAC), the one with the
// highest BANDWIDTH (the first of equals); when no variant says that of
// itself, the first one listed, which is the one a server puts first for
// clients that cannot choose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::audio::detail {

// The first bytes of every M3U playlist.
inline constexpr std::string_view playlist_magic = "#EXTM3U";
// HLS playlists are read whole; a longer body is no playlist we play.
inline constexpr std::size_t max_playlist_bytes = 1 << 20;

// "#EXTM3U" first, and a line that begins with an "#EXT-X-" tag.
bool is_hls_playlist(std::string_view body);

// The URL of the variant to play when `body` is a master playlist (one with
// #EXT-X-STREAM-INF), resolved against `base`, the playlist's own URL.
// Empty when `body` lists no variant, or the chosen one is no http URL.
std::string choose_variant(std::string_view body, const std::string& base);

// True when `body` lists variants.
bool is_master_playlist(std::string_view body);

}  // namespace zelvo::audio::detail
