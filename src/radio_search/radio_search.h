// Station directory searches: Radio Browser, TuneIn, iHeartRadio and a public
// repository of genre M3U playlists; result labels and stream-URL resolution.
//
// Every function may run on any thread. Requests go through `_http_get`
// (playlist.h); a failed request or a reply that does not parse ends as an
// empty list (searches) or empty text (stream lookups), and a reply of an
// unexpected shape is logged on "radio_search" and gives no results. Nothing
// here throws for outside input.
//
// The directories' base addresses are settings (see set_config in
// playlist.h), so the module can be pointed at other servers:
//   directory_radio_browser  https://all.api.radio-browser.info
//   directory_tunein         http://opml.radiotime.com
//   directory_iheart         https://api.iheart.com
//   directory_m3u_api        https://api.github.com/repos/junguler/m3u-radio-music-playlists/git/trees/main
//   directory_m3u_raw        https://raw.githubusercontent.com/junguler/m3u-radio-music-playlists/main
#pragma once

#include "radio_search/playlist.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::radio_search {

// Directory labels in source-index order.
extern const std::vector<std::string> SOURCES;

struct search_result {
    std::string name;
    std::string url;                        // empty for iHeartRadio results
    std::optional<std::string> station_id;  // iHeartRadio results only
    std::string country;                    // location or genre text, may be empty
    long long bitrate = 0;                  // kbit/s, 0 when unknown
    std::string codec;                      // Radio Browser only
    int source = 0;                         // index into SOURCES

    bool operator==(const search_result&) const = default;
};

// The results of the directory `source` (0 to 3) for `query`; an empty list
// for any other index, without a request.
std::vector<search_result> search(const std::string& query, int source = 0);
// "<name> (<country>) [<bitrate>kb]", leaving out an empty country and a 0 bit rate.
std::string format_result(const search_result& result);
// The URL to play or store for a result, playlists resolved; empty text when
// the result gives none (an iHeartRadio station without a stream).
std::string resolve_url(const search_result& result);

// Setting keys and defaults of the base addresses.
inline constexpr const char* RADIO_BROWSER_KEY = "directory_radio_browser";
inline constexpr const char* RADIO_BROWSER_DEFAULT = "https://all.api.radio-browser.info";
inline constexpr const char* TUNEIN_KEY = "directory_tunein";
inline constexpr const char* TUNEIN_DEFAULT = "http://opml.radiotime.com";
inline constexpr const char* IHEART_KEY = "directory_iheart";
inline constexpr const char* IHEART_DEFAULT = "https://api.iheart.com";
inline constexpr const char* M3U_API_KEY = "directory_m3u_api";
inline constexpr const char* M3U_API_DEFAULT =
    "https://api.github.com/repos/junguler/m3u-radio-music-playlists/git/trees/main";
inline constexpr const char* M3U_RAW_KEY = "directory_m3u_raw";
inline constexpr const char* M3U_RAW_DEFAULT =
    "https://raw.githubusercontent.com/junguler/m3u-radio-music-playlists/main";

// --- The single directories and their scanners --------------------------------

std::vector<search_result> search_radiobrowser(const std::string& query);
std::vector<search_result> search_tunein(const std::string& query);
std::vector<search_result> search_iheart(const std::string& query);
std::vector<search_result> search_m3u_playlists(const std::string& query);

// The attribute texts of the self-closing `<outline .../>` elements of an
// OPML body, in document order (an element with a closing tag is passed
// over; the self-closing elements inside it are found).
std::vector<std::string_view> _outline_elements(std::string_view body);
// The raw value of `name="..."` in an element's attribute text (the name at
// the start or after white space), or empty text.
std::string _xml_attr(std::string_view attrs, std::string_view name);
// The five predefined XML entities decoded in one left-to-right pass.
std::string _xml_unescape(std::string_view text);

// The stream URL of an iHeartRadio station, or empty text.
std::string _get_iheart_stream_url(const std::string& station_id);

// The genre names of the playlist repository (cached after the first listing
// that names one); empty when none can be had.
std::vector<std::string> _get_m3u_genres();
// Forgets the cached genres (tests only).
void _reset_m3u_genre_cache();
// The stations of an extended M3U text, in file order.
std::vector<search_result> _parse_m3u_stations(std::string_view data);

}  // namespace zelvo::radio_search
