// Source 2: the iHeartRadio live-station search (with the v3 search as a
// fallback) and the stream lookup by station id.
#include "core/logging.h"
#include "platform/http_client.h"
#include "radio_search/json_fields.h"
#include "radio_search/radio_search.h"

namespace zelvo::radio_search {
namespace {

using detail::json;

const logging::logger& log() { return logging::get_logger("radio_search"); }

// Stream kinds in the order they are preferred.
constexpr const char* stream_kinds[] = {"shoutcast_stream", "secure_shoutcast_stream", "pls_stream", "hls_stream",
                                        "stw_stream",       "secure_pls_stream",       "secure_hls_stream"};

// Parsing runs with exceptions switched off, so malformed text gives a discarded value rather than
// a throw. That becomes nullopt, which the callers here treat like a failed fetch: no stations or
// no stream, and nothing logged.
std::optional<json> parse_quietly(const std::string& body) {
    json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) return std::nullopt;
    return reply;
}

// The station id as text: a string as it is, a whole number in decimal; a
// number that is not whole or lies past 64 bits counts as absent.
std::string id_text(const json& station) {
    const auto it = station.find("id");
    // The JSON library stores an integer literal too large for 64 bits as a floating-point number,
    // so this one test rejects 12.5 and 18446744073709551616 alike.
    if (it == station.end() || it->is_number_float()) return {};
    return detail::text_of(*it);
}

// Fills in the id and leaves the URL unset: the stream address takes a second request, made by
// _get_iheart_stream_url() with this id.
search_result station_result(const json& station) {
    search_result r;
    std::string name = detail::member_text(station, "name");
    if (name.empty()) name = detail::member_text(station, "description", "Unknown");
    const std::string call_letters = detail::member_text(station, "callLetters");
    // Call letters are appended unless the name already holds them: "Rock 99" with "WXYZ" becomes
    // "Rock 99 (WXYZ)", while "WXYZ Rock" stays as it is. The search is case-sensitive.
    if (!call_letters.empty() && name.find(call_letters) == std::string::npos) name += " (" + call_letters + ")";
    r.name = std::move(name);
    r.station_id = id_text(station);
    const std::string city = detail::member_text(station, "city");
    const std::string state = detail::member_text(station, "state");
    // Without a city the state stands alone, so the text never begins with a comma.
    r.country = city.empty() ? state : city + ", " + state;
    r.source = 2;
    return r;
}

// Builds the results of one list of station objects; false (and nothing
// added) when the list has another shape.
bool add_stations(const json* stations, std::vector<search_result>& results, const char* what) {
    if (!stations) return true;  // absent: no stations
    if (!stations->is_array()) {
        log().error(std::string("iHeartRadio ") + what + " reply has an unexpected shape");
        return false;
    }
    // Stations are gathered in a list of their own and appended after the loop, so a bad entry
    // halfway through cannot leave part of the reply in `results`.
    std::vector<search_result> built;
    for (const json& station : *stations) {
        if (!station.is_object()) {
            log().error(std::string("iHeartRadio ") + what + " reply holds an entry that is not a station");
            return false;
        }
        built.push_back(station_result(station));
    }
    results.insert(results.end(), built.begin(), built.end());
    return true;
}

// Null has two meanings, told apart by `shape_ok`: the key is absent (flag untouched) or `object`
// is no object (flag cleared). The flag is never set to true here, so callers start it as true and
// can pass it through several lookups. The pointer leads into `object`, which must outlive it.
const json* member(const json& object, const char* key, bool& shape_ok) {
    if (!object.is_object()) {
        shape_ok = false;
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::vector<search_result> search_iheart(const std::string& query) {
    std::vector<search_result> results;
    const std::string base = detail::base_address(IHEART_KEY, IHEART_DEFAULT);

    const std::string live_url = base + "/api/v2/content/liveStations?" +
                                 platform::query_string({{"countryCode", "US"}, {"limit", "20"}, {"q", query}});
    if (const auto body = _http_get(live_url); body && !body->empty()) {
        if (const auto reply = parse_quietly(*body)) {
            bool shape_ok = true;
            const json* hits = member(*reply, "hits", shape_ok);
            if (!shape_ok) log().error("iHeartRadio live-station reply has an unexpected shape");
            else add_stations(hits, results, "live-station");
        }
    }
    // The second search runs whenever the first one added nothing, whether its fetch failed, its
    // reply was unreadable or misshapen, or it simply listed no station.
    if (!results.empty()) return results;

    const std::string v3_url = base + "/api/v3/search/all?" +
                               platform::query_string({{"keywords", query}, {"startIndex", "0"}, {"maxRows", "20"}});
    if (const auto body = _http_get(v3_url); body && !body->empty()) {
        if (const auto reply = parse_quietly(*body)) {
            bool shape_ok = true;
            const json* outer = member(*reply, "stations", shape_ok);
            // The v3 reply nests its list as stations.stations. If the outer member is absent,
            // `inner` stays null and add_stations() counts that as an empty list, not as an error.
            const json* inner = outer && shape_ok ? member(*outer, "stations", shape_ok) : nullptr;
            if (!shape_ok) log().error("iHeartRadio search reply has an unexpected shape");
            else add_stations(inner, results, "search");
        }
    }
    return results;
}

std::string _get_iheart_stream_url(const std::string& station_id) {
    // An empty id would leave the URL pointing at the station collection instead of one station.
    if (station_id.empty()) return {};
    const std::string url = detail::base_address(IHEART_KEY, IHEART_DEFAULT) + "/api/v2/content/liveStations/" +
                            platform::path_encode(station_id, false);
    const auto body = _http_get(url);
    if (!body || body->empty()) return {};
    const auto reply = parse_quietly(*body);
    if (!reply) return {};
    bool shape_ok = true;
    const json* hits = member(*reply, "hits", shape_ok);
    // The list type has to be settled before the code below takes element 0.
    if (shape_ok && hits && !hits->is_array()) shape_ok = false;
    if (!shape_ok) {
        log().error("iHeartRadio station reply has an unexpected shape");
        return {};
    }
    // An absent or empty list means the id is unknown: no stream, and no error logged. The
    // emptiness test also guards the [0] that follows, which must not be applied to an empty
    // array.
    if (!hits || hits->empty()) return {};
    const json* streams = member((*hits)[0], "streams", shape_ok);
    if (!shape_ok || (streams && !streams->is_object())) {
        log().error("iHeartRadio station reply has an unexpected shape");
        return {};
    }
    if (!streams) return {};
    // The order of `stream_kinds` decides: the first kind with non-empty text wins, and a kind
    // that is absent or null is passed over.
    for (const char* kind : stream_kinds) {
        const std::string stream = detail::member_text(*streams, kind);
        if (stream.empty()) continue;
        // The length test comes first because size() - 4 would wrap around for a shorter string
        // and make compare() throw.
        if (stream.size() >= 4 && stream.compare(stream.size() - 4, 4, ".pls") == 0) {
            // Starts at depth 0, where the ".pls" ending already makes the address count as a
            // playlist link. If resolution fails, the playlist address itself comes back, so the
            // caller still gets something to play.
            std::string resolved = resolve_playlist(stream);
            return resolved.empty() ? stream : resolved;
        }
        return stream;
    }
    return {};
}

}  // namespace zelvo::radio_search
