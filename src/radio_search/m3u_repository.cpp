// Source 3: a public repository of genre M3U playlists. Each top-level
// ".m3u" file is one genre; a query that names no genre is matched against
// the station names of the combined "---everything-lite" playlist.
#include "core/logging.h"
#include "platform/http_client.h"
#include "radio_search/json_fields.h"
#include "radio_search/radio_search.h"
#include "radio_search/scan.h"

#include <limits>
#include <mutex>

namespace zelvo::radio_search {
namespace {

using detail::json;

const logging::logger& log() { return logging::get_logger("radio_search"); }

// Counts playlists tried for one query, so a failed fetch uses up one of the three.
constexpr std::size_t genre_limit = 3;
constexpr std::size_t genre_results_cap = 200;
constexpr std::size_t name_results_cap = 100;

// The genre cache: filled by the first listing that names a genre, then kept
// for the whole run. The mutex serialises filling (and guards the reads).
struct genre_cache {
    std::mutex mutex;
    // Empty means "not fetched yet". A listing without genres is never stored, so a filled cache
    // holds at least one name.
    std::optional<std::vector<std::string>> genres;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
genre_cache& cache() {
    static genre_cache c;
    return c;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The genre names of a listing in listing order; none for a listing of
// another shape (logged).
std::optional<std::vector<std::string>> genres_of(const json& listing) {
    if (!listing.is_object()) return std::nullopt;
    std::vector<std::string> genres;
    const auto tree = listing.find("tree");
    // An object without "tree" is a valid listing with no genres, unlike a "tree" of the wrong
    // type, which rejects the whole listing.
    if (tree == listing.end()) return genres;
    if (!tree->is_array()) return std::nullopt;
    for (const json& entry : *tree) {
        if (!entry.is_object()) return std::nullopt;
        const auto path_it = entry.find("path");
        if (path_it != entry.end() && !path_it->is_string()) return std::nullopt;
        const std::string path = path_it == entry.end() ? std::string() : path_it->get<std::string>();
        const auto type_it = entry.find("type");
        const bool blob = type_it != entry.end() && type_it->is_string() && type_it->get_ref<const std::string&>() == "blob";
        // A blob "jazz.m3u" gives the genre "jazz"; playlist_url() puts the ending back. Names
        // beginning with "---" are left out, which keeps the combined playlist from being matched
        // as a genre.
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".m3u") == 0 && blob && !starts_with(path, "---"))
            genres.push_back(path.substr(0, path.size() - 4));
    }
    return genres;
}

std::string playlist_url(const std::string& name) {
    return detail::base_address(M3U_RAW_KEY, M3U_RAW_DEFAULT) + "/" + platform::path_encode(name) + ".m3u";
}

// Where the first "<digits><blanks>kbit/s" of `info` stands: the start of
// the digits, their end and their value (0 when it does not fit).
struct kbit_match {
    std::size_t start;
    long long value;
};

// Tries each run of digits in turn. In "Radio 1 - 128 kbit/s" the run at 6 is followed by a blank
// and "-", so it is passed over; the run at 10 is followed by the unit, which gives start 10 and
// value 128.
std::optional<kbit_match> find_kbit(std::string_view info) {
    static constexpr std::string_view unit = "kbit/s";
    std::size_t i = 0;
    while (i < info.size()) {
        if (info[i] < '0' || info[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < info.size() && info[end] >= '0' && info[end] <= '9') ++end;
        std::size_t after = end;
        while (const std::size_t len = scan::space_length_at(info, after)) after += len;
        if (info.substr(after, unit.size()) == unit) {
            const auto value = scan::parse_digits(info.substr(i, end - i));
            // A number too large for an int still counts as a match with value 0, so the caller
            // cuts it off the station name all the same.
            return kbit_match{i, value && *value <= std::numeric_limits<int>::max() ? *value : 0};
        }
        // A later start inside the same run of digits meets the same text after it.
        i = end;
    }
    return std::nullopt;
}

// The value of the first group-title="..." in the line, or "".
std::string group_title(std::string_view line) {
    static constexpr std::string_view attr = "group-title=\"";
    const std::size_t at = line.find(attr);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + attr.size();
    const std::size_t end = line.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(line.substr(start, end - start));
}

}  // namespace

// Makes the next _get_m3u_genres() call fetch the listing again.
void _reset_m3u_genre_cache() {
    std::lock_guard lock(cache().mutex);
    cache().genres.reset();
}

std::vector<std::string> _get_m3u_genres() {
    // The lock is held during the fetch too, so callers that arrive meanwhile wait and then read
    // the filled cache instead of fetching again. The mutex is not recursive: nothing called from
    // here may take it again.
    std::lock_guard lock(cache().mutex);
    if (cache().genres) return *cache().genres;
    const auto body = _http_get(detail::base_address(M3U_API_KEY, M3U_API_DEFAULT));
    if (!body || body->empty()) return {};
    const json listing = json::parse(*body, nullptr, false);
    if (listing.is_discarded()) return {};
    auto genres = genres_of(listing);
    if (!genres) {
        log().error("M3U playlist listing has an unexpected shape");
        return {};
    }
    // Like the failures above, an empty listing returns without touching the cache, so the next
    // search asks again.
    if (genres->empty()) return {};
    cache().genres = std::move(*genres);
    return *cache().genres;
}

// Carries name, bit rate and group from an #EXTINF line to the next line that begins with "http",
// where they become one result. A URL with no usable name before it is dropped.
std::vector<search_result> _parse_m3u_stations(std::string_view data) {
    std::vector<search_result> results;
    std::optional<std::string> name;
    long long bitrate = 0;
    std::string group;
    for (const std::string_view raw : scan::split_lines(scan::strip(data))) {
        const std::string_view line = scan::strip(raw);
        if (starts_with(line, "#EXTINF:")) {
            group = group_title(line);
            // The title is taken after the last comma, so commas inside the quoted attributes
            // before it do no harm.
            const std::size_t comma = line.rfind(',');
            if (comma == std::string_view::npos) continue;
            const std::string_view info = scan::strip(line.substr(comma + 1));
            if (const auto match = find_kbit(info)) {
                bitrate = match->value;
                // Cuts the bit rate and the separator before it: "Radio 1 - 128 kbit/s" leaves
                // "Radio 1 - ", which is trimmed to "Radio 1".
                name = std::string(scan::rstrip_chars(info.substr(0, match->start), " -"));
            } else {
                name = std::string(info);
                bitrate = 0;
            }
        } else if (starts_with(line, "#")) {
            // Other tags and remarks keep the pending name, so they may stand between #EXTINF and
            // its URL.
            continue;
        } else if (starts_with(line, "http") && name && !name->empty()) {
            search_result r;
            r.name = std::move(*name);
            r.url = std::string(line);
            r.country = group;
            r.bitrate = bitrate;
            r.source = 3;
            results.push_back(std::move(r));
            // Moving the string out leaves the optional engaged, so it is reset here; a second URL
            // under the same #EXTINF then adds nothing.
            name.reset();
            bitrate = 0;
        }
    }
    return results;
}

std::vector<search_result> search_m3u_playlists(const std::string& query) {
    // strip() gives a view into the temporary lower-cased text, so the key is copied into a string
    // of its own.
    const std::string key(scan::strip(scan::lower(query)));
    const std::vector<std::string> genres = _get_m3u_genres();

    std::vector<std::string> exact, partial;
    for (const std::string& genre : genres) {
        const std::string lowered = scan::lower(genre);
        // Exact matches are kept apart so that they come first under the genre limit: "rock"
        // against "classic-rock", "rock", "punk-rock" tries "rock", then "classic-rock", then
        // "punk-rock". An empty key is found in every name, so the first three genres are taken.
        if (lowered == key) exact.push_back(genre);
        else if (lowered.find(key) != std::string::npos) partial.push_back(genre);
    }
    std::vector<std::string> matched = std::move(exact);
    matched.insert(matched.end(), partial.begin(), partial.end());

    std::vector<search_result> results;
    if (!matched.empty()) {
        for (std::size_t i = 0; i < matched.size() && i < genre_limit; ++i) {
            if (const auto body = _http_get(playlist_url(matched[i])); body && !body->empty()) {
                auto stations = _parse_m3u_stations(*body);
                results.insert(results.end(), std::make_move_iterator(stations.begin()),
                               std::make_move_iterator(stations.end()));
            }
            // Saves further fetches once the cap is reached. The last playlist may overshoot it,
            // which the resize below trims: 150 and then 120 stations make 270, cut to 200.
            if (results.size() >= genre_results_cap) break;
        }
        if (results.size() > genre_results_cap) results.resize(genre_results_cap);
        // Once a genre has matched, the result is final even if its playlists gave nothing;
        // station names are searched only when no genre matches.
        return results;
    }

    const auto body = _http_get(playlist_url("---everything-lite"));
    if (!body || body->empty()) return results;
    for (auto& station : _parse_m3u_stations(*body)) {
        // Compares lower-cased text on both sides, as `key` was lowered above.
        if (scan::lower(station.name).find(key) == std::string::npos) continue;
        results.push_back(std::move(station));
        if (results.size() >= name_results_cap) break;
    }
    return results;
}

}  // namespace zelvo::radio_search
