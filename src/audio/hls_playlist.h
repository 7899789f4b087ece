// HLS playlists as the audio layer reads them before FFmpeg's HLS demuxer
// gets them: whether a body is one, which variant of a master playlist
// plays, and whether the demuxer may be given a media playlist at all.
// Every reading here is FFmpeg's own (libavformat/hls.c as Debian 12's
// FFmpeg 5.1 has it): its line ends, its tags, its attribute reader; so a
// body never means one thing to these checks and another to the demuxer.
//
// Variant rule: of the variants whose CODECS name only audio codecs that
// FFmpeg here decodes (AAC, MP3, AC-3, E-AC-3, Opus, FLAC), the one with the
// highest BANDWIDTH (the first of equals); when no variant says that of
// itself, the first one listed, which is the one a server puts first for
// clients that cannot choose.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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

// True when `body` lists variants or renditions: a master playlist.
bool is_master_playlist(std::string_view body);

// What FFmpeg's HLS demuxer keeps of one media playlist: every entry with
// its URL made absolute (and its key's), for the playlist in force and, while
// a reload is read, the one before. A list that would take more is refused.
inline constexpr std::size_t max_playlist_footprint = 16 << 20;

// A bound from above on the heap that FFmpeg's HLS demuxer takes for the
// entries of `body`, read from `url`: every line it could take as a segment
// or an init section, each with its record, its URL joined to `url` and the
// URL of the key in force, as its heap blocks. Counting stops once past
// max_playlist_footprint.
std::size_t entries_footprint(std::string_view body, std::string_view url);

// What the demuxer keeps of the init sections (#EXT-X-MAP) of every load,
// from the stream's open until it closes (a reload frees only the old
// segments): a stream whose loads would take more ends like a dropped one.
// Eight hours of reloads every second, one init section each under a URL of
// several hundred bytes, take less than half of it.
inline constexpr std::size_t max_kept_init_sections = 48 << 20;

// The part of entries_footprint() that the init sections of `body` take.
std::size_t init_sections_footprint(std::string_view body, std::string_view url);

// Whether the HLS demuxer may play and reload `body`, read from `url`: an
// HLS playlist of at most max_playlist_bytes that is no master playlist (its
// variants and renditions would be fetched by the demuxer itself, and a
// master naming itself again and again) and whose entries take at most
// max_playlist_footprint.
bool is_playable_media_playlist(std::string_view body, std::string_view url);

// Whether `body` names a key that the demuxer fetches (#EXT-X-KEY of the
// method AES-128 or SAMPLE-AES).
bool names_a_key(std::string_view body);

// The URI of the first segment of media playlist `body` (the first URL line
// after an #EXTINF), under whose name FFmpeg's HLS demuxer probes its
// segments (hls_read_header: segments[0]->url, whose extension is the
// URI's); empty when it has none.
std::string_view first_segment_uri(std::string_view body);

// The URI of the last segment of media playlist `body` when the playlist is
// complete (#EXT-X-ENDLIST: no reload adds another); empty when it may grow
// or has no segment.
std::string_view last_segment_uri_of_ended(std::string_view body);

// The #EXT-X-TARGETDURATION of `body`, when it has one that is a number.
std::optional<std::chrono::seconds> target_duration(std::string_view body);

}  // namespace zelvo::audio::detail
