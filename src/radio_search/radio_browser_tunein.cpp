// Sources 0 and 1: the Radio Browser JSON station search and the TuneIn OPML
// search.
#include "core/logging.h"
#include "platform/http_client.h"
#include "radio_search/json_fields.h"
#include "radio_search/radio_search.h"
#include "radio_search/scan.h"


namespace zelvo::radio_search {
namespace {

using detail::json;

const logging::logger& log() { return logging::get_logger("radio_search"); }

}  // namespace

// Turns each station object into one result with its stream address already filled in, so no
// second lookup by id is needed.
std::vector<search_result> search_radiobrowser(const std::string& query) {
    std::vector<search_result> results;
    const std::string url = detail::base_address(RADIO_BROWSER_KEY, RADIO_BROWSER_DEFAULT) +
                            "/json/stations/search?" +
                            platform::query_string({{"name", query}, {"limit", "50"}, {"hidebroken", "true"}});
    const std::optional<std::string> body = _http_get(url);
    if (!body || body->empty()) return results;
    json reply;
    try {
        // The throwing form of parse is used so that the library's message can go into the log.
        reply = json::parse(*body);
    } catch (const json::exception& e) {
        log().error(std::string("RadioBrowser JSON parse error: ") + e.what());
        return results;
    }
    if (!reply.is_array()) {
        log().error("RadioBrowser reply is not a list of stations");
        return results;
    }
    for (const json& station : reply) {
        if (!station.is_object()) {
            log().error("RadioBrowser reply holds an entry that is not a station");
            // One entry of the wrong type discards the whole reply, including the stations already
            // collected.
            return {};
        }
        std::string stream;
        // The resolved address is preferred; if it is absent, null or empty, the plain "url"
        // member is used. A station with neither is skipped below.
        if (detail::member_truthy(station, "url_resolved")) stream = detail::member_text(station, "url_resolved");
        else stream = detail::member_text(station, "url");
        if (stream.empty()) continue;
        search_result r;
        r.name = detail::member_text(station, "name", "Unknown");
        r.url = std::move(stream);
        r.country = detail::member_text(station, "country");
        // `station` is const, and operator[] on a const object must not be given a missing key, so
        // contains() is asked first.
        r.bitrate = station.contains("bitrate") ? detail::bitrate_of(station["bitrate"]) : 0;
        r.codec = detail::member_text(station, "codec");
        r.source = 0;
        results.push_back(std::move(r));
    }
    return results;
}

// The views point into `body`, which must outlive them. Each covers only the attribute text of a
// self-closing element, ready for _xml_attr(); an outline that merely opens a group of others is
// not returned.
std::vector<std::string_view> _outline_elements(std::string_view body) {
    static constexpr std::string_view open = "<outline";
    std::vector<std::string_view> found;
    std::size_t pos = 0;
    while ((pos = body.find(open, pos)) != std::string_view::npos) {
        // A blank must follow the tag name, so a longer name that begins the same way is not
        // taken. Moving on by one character is enough to get past the false match.
        const std::size_t ws = scan::space_length_at(body, pos + open.size());
        if (ws == 0) {
            ++pos;
            continue;
        }
        const std::size_t attrs = pos + open.size() + ws;
        const std::size_t close = body.find('>', attrs);
        if (close == std::string_view::npos) break;  // no element can end any more
        // The attribute text is at least one character, and "/" stands right before ">".
        if (close >= attrs + 2 && body[close - 1] == '/') found.push_back(body.substr(attrs, close - 1 - attrs));
        // Every later "<outline" that starts before `close` ends at the same
        // '>' and so fails (or is inside the element just found): the scan
        // goes on after it, which keeps it linear on openings that never close.
        pos = close + 1;
    }
    return found;
}

std::string _xml_attr(std::string_view attrs, std::string_view name) {
    // find() would report an empty name at every position.
    if (name.empty()) return {};
    std::size_t pos = 0;
    while ((pos = attrs.find(name, pos)) != std::string_view::npos) {
        const std::size_t after = pos + name.size();
        // The name must stand at the start or after a blank and be followed directly by an equals
        // sign and a double quote. In subtext="Pop" text="Jazz", a search for "text" first hits
        // position 3, inside "subtext", and is refused; the hit at 14 gives "Jazz".
        if ((pos == 0 || scan::space_before(attrs, pos)) && attrs.substr(after, 2) == "=\"") {
            const std::size_t start = after + 2;
            const std::size_t end = attrs.find('"', start);
            if (end == std::string_view::npos) return {};
            return std::string(attrs.substr(start, end - start));
        }
        ++pos;
    }
    return {};
}

// Decodes in a single pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;"
// and is not decoded a second time. An entity outside the table, such as "&#39;", is copied as it
// stands.
std::string _xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, ch] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += ch;
                    // Skips the whole entity, so the characters after its "&" are not copied as
                    // well.
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Picks the audio entries out of the reply by scanning its text, without an XML parser. Attributes
// may come in any order, since each is looked up by name.
std::vector<search_result> search_tunein(const std::string& query) {
    std::vector<search_result> results;
    const std::string url = detail::base_address(TUNEIN_KEY, TUNEIN_DEFAULT) + "/Search.ashx?" +
                            platform::query_string({{"query", query}});
    const std::optional<std::string> body = _http_get(url);
    if (!body || body->empty()) return results;
    for (const std::string_view attrs : _outline_elements(*body)) {
        // Outlines of another type, or with no type at all, are not stations to play and are
        // passed over.
        if (_xml_attr(attrs, "type") != "audio") continue;
        search_result r;
        r.name = _xml_unescape(_xml_attr(attrs, "text"));
        // The stream address is decoded too: "&amp;" in it would name another URL.
        r.url = _xml_unescape(_xml_attr(attrs, "URL"));
        r.country = _xml_unescape(_xml_attr(attrs, "subtext"));
        const std::optional<long long> bitrate = scan::parse_digits(_xml_attr(attrs, "bitrate"));
        // The limit is 2^31-1, the same as in bitrate_of(); a larger value, or text that
        // parse_digits() gives no number for, becomes 0 and the station is kept.
        r.bitrate = bitrate && *bitrate <= 0x7FFFFFFF ? *bitrate : 0;
        r.source = 1;
        // A missing attribute reads as "", so this drops entries that lack a name or an address; a
        // missing subtext only leaves the country empty.
        if (r.name.empty() || r.url.empty()) continue;
        results.push_back(std::move(r));
    }
    return results;
}

}  // namespace zelvo::radio_search
