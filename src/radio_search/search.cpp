// Search dispatch, result labels and stream-URL resolution.
#include "radio_search/radio_search.h"

namespace zelvo::radio_search {

// The order is tied to the cases in `search` and to the test for 2 in `resolve_url`; all three
// must change together.
const std::vector<std::string> SOURCES = {"RadioBrowser", "TuneIn", "iHeartRadio", "M3U Playlists"};

std::vector<search_result> search(const std::string& query, int source) {
    switch (source) {
        case 0: return search_radiobrowser(query);
        case 1: return search_tunein(query);
        case 2: return search_iheart(query);
        case 3: return search_m3u_playlists(query);
        default: return {};
    }
}

std::string format_result(const search_result& result) {
    std::string label = result.name;
    if (!result.country.empty()) label += " (" + result.country + ")";
    if (result.bitrate != 0) label += " [" + std::to_string(result.bitrate) + "kb]";
    return label;
}

// An iHeartRadio result carries an id instead of a URL, so its stream is looked up here; a missing
// id is passed on as empty text. An empty URL skips playlist resolution.
std::string resolve_url(const search_result& result) {
    std::string url;
    if (result.source == 2) url = _get_iheart_stream_url(result.station_id.value_or(""));
    else url = result.url;
    if (!url.empty()) url = resolve_playlist(url);
    return url;
}

}  // namespace zelvo::radio_search
