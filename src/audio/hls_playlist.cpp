#include "audio/hls_playlist.h"

#include "audio/net.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::audio::detail {
namespace {

constexpr std::string_view variant_tag = "#EXT-X-STREAM-INF:";
constexpr std::string_view rendition_tag = "#EXT-X-MEDIA:";
constexpr std::string_view key_tag = "#EXT-X-KEY:";
constexpr std::string_view map_tag = "#EXT-X-MAP:";

// FFmpeg reads a playlist line into a buffer of 4096 bytes: it keeps the
// first 4095 and drops the rest of the line; every URL it makes of one (a
// reference joined to the playlist's URL) is cut to fit that buffer too.
constexpr std::size_t ffmpeg_line_bytes = 4095;
// Its buffers for the attribute values that the entries' footprint depends on.
constexpr std::size_t ffmpeg_method_bytes = 11;
constexpr std::size_t ffmpeg_uri_bytes = 4096;

// FFmpeg's white space (av_isspace): the C locale's, whatever the locale is.
bool ffmpeg_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && ffmpeg_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ffmpeg_space(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of `body` as FFmpeg's HLS demuxer reads them (ff_get_chomp_line
// in libavformat/aviobuf.c): a line ends at CR, LF or NUL (CR LF is one
// end, which only matters as an empty line between them, and empty lines
// say nothing); its first 4095 bytes are kept; white space at its end is
// dropped, white space at its start is not (" #EXTINF:" is no tag but a
// URL line). One at a time: a playlist of a megabyte is not copied into a
// list of its lines.
class lines_of {
public:
    explicit lines_of(std::string_view body) : body_(body) {}

    class iterator {
    public:
        explicit iterator(std::string_view rest) : rest_(rest) { ++*this; }
        iterator() = default;  // the end
        std::string_view operator*() const { return line_; }
        iterator& operator++() {
            ended_ = rest_.empty();
            if (ended_) return *this;
            constexpr std::string_view line_ends("\r\n\0", 3);
            const auto end = rest_.find_first_of(line_ends);
            line_ = rest_.substr(0, std::min(end, ffmpeg_line_bytes));
            while (!line_.empty() && ffmpeg_space(line_.back())) line_.remove_suffix(1);
            rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
            return *this;
        }
        bool operator!=(const iterator& other) const { return ended_ != other.ended_; }

    private:
        std::string_view rest_;
        std::string_view line_;
        bool ended_ = true;
    };

    iterator begin() const { return iterator(body_); }
    iterator end() const { return iterator(); }

private:
    std::string_view body_;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of `name` in an attribute list as FFmpeg's attribute reader
// (ff_parse_key_value in libavformat/utils.c) leaves it in a buffer of
// `capacity` bytes: white space and commas part the pairs; a name is all
// up to the next "=" (so "X URI=" is no URI); a quoted value ends at its
// closing quote and takes a backslash as escaping the next character; an
// unquoted one ends at white space or a comma; a name given again takes
// the last value; a value is cut to capacity - 1 bytes.
std::optional<std::string> attribute(std::string_view list, std::string_view name,
                                     std::size_t capacity = SIZE_MAX) {
    std::optional<std::string> found;
    std::size_t at = 0;
    for (;;) {
        while (at < list.size() && (ffmpeg_space(list[at]) || list[at] == ',')) ++at;
        if (at == list.size()) break;
        const auto eq = list.find('=', at);
        if (eq == std::string_view::npos) break;
        const bool wanted = list.substr(at, eq - at) == name;
        at = eq + 1;
        std::string value;
        auto keep = [&](char c) {
            if (wanted && value.size() + 1 < capacity) value += c;
        };
        if (at < list.size() && list[at] == '"') {
            ++at;
            while (at < list.size() && list[at] != '"') {
                if (list[at] == '\\') {
                    if (at + 1 == list.size()) break;
                    keep(list[at + 1]);
                    at += 2;
                } else {
                    keep(list[at++]);
                }
            }
            if (at < list.size() && list[at] == '"') ++at;
        } else {
            for (; at < list.size() && !(ffmpeg_space(list[at]) || list[at] == ','); ++at) keep(list[at]);
        }
        if (wanted) found = std::move(value);
    }
    return found;
}

// The decoder of one entry of CODECS when it is an audio codec, else none.
std::optional<AVCodecID> audio_codec(std::string_view entry) {
    const std::string c = lower(trim(entry));
    if (c == "mp4a.40.34" || c == "mp4a.69" || c == "mp4a.6b" || c == "mp3") return AV_CODEC_ID_MP3;
    if (c.starts_with("mp4a.40.") || c == "mp4a.67") return AV_CODEC_ID_AAC;
    if (c == "ac-3" || c == "mp4a.a5") return AV_CODEC_ID_AC3;
    if (c == "ec-3" || c == "mp4a.a6") return AV_CODEC_ID_EAC3;
    if (c == "opus") return AV_CODEC_ID_OPUS;
    if (c == "flac") return AV_CODEC_ID_FLAC;
    return std::nullopt;
}

bool only_decodable_audio(std::string_view codecs) {
    if (trim(codecs).empty()) return false;
    while (!codecs.empty()) {
        const auto comma = codecs.find(',');
        const auto id = audio_codec(codecs.substr(0, comma));
        if (!id || !avcodec_find_decoder(*id)) return false;
        codecs.remove_prefix(comma == std::string_view::npos ? codecs.size() : comma + 1);
    }
    return true;
}

}  // namespace

bool is_hls_playlist(std::string_view body) {
    if (!body.starts_with(playlist_magic)) return false;
    for (const auto line : lines_of(body))
        if (line.starts_with("#EXT-X-")) return true;
    return false;
}

namespace {

// The segments' URIs of media playlist `body`, in order, to `each` until it
// returns false (parse_playlist: a URL line is a segment after an #EXTINF
// only).
template <typename F>
void for_each_segment_uri(std::string_view body, F each) {
    bool segment = false;
    for (const auto line : lines_of(body)) {
        if (line.starts_with("#EXTINF:")) {
            segment = true;
        } else if (segment && !line.empty() && !line.starts_with("#")) {
            segment = false;
            if (!each(line)) return;
        }
    }
}

}  // namespace

std::string_view first_segment_uri(std::string_view body) {
    std::string_view first;
    for_each_segment_uri(body, [&](std::string_view uri) {
        first = uri;
        return false;
    });
    return first;
}

std::string_view last_segment_uri_of_ended(std::string_view body) {
    bool ended = false;
    for (const auto line : lines_of(body))
        if (line.starts_with("#EXT-X-ENDLIST")) ended = true;
    if (!ended) return {};
    std::string_view last;
    for_each_segment_uri(body, [&](std::string_view uri) {
        last = uri;
        return true;
    });
    return last;
}

bool is_master_playlist(std::string_view body) {
    for (const auto line : lines_of(body))
        if (line.starts_with(variant_tag) || line.starts_with(rendition_tag)) return true;
    return false;
}

namespace {

enum class entries { all, init_sections };

bool is_fetched_key(std::string_view line) {
    const std::string method = attribute(line.substr(key_tag.size()), "METHOD", ffmpeg_method_bytes).value_or("");
    return method == "AES-128" || method == "SAMPLE-AES";
}

std::size_t footprint_of(std::string_view body, std::string_view url, entries counted) {
    // What the heap gives for a block of `bytes` from av_malloc: its size
    // and header rounded up to 16, and what its 64-byte alignment may leave
    // unused in front of it.
    auto block = [](std::size_t bytes) { return (bytes + 8 + 15) / 16 * 16 + 64; };
    // A URL that FFmpeg joins to the playlist's (ff_make_absolute_url in
    // libavformat/url.c) is at most the part of the playlist's URL that it
    // keeps, the reference and a "/", and fits its 4096-byte buffer. It
    // keeps nothing for a reference with a scheme (whatever comes before
    // the first of ":/?#" is one when that is ":"), the origin for one that
    // begins with a single "/", all of the URL for an empty one, and at
    // most all but its fragment for any other.
    const std::size_t scheme = url.find("://");
    const std::size_t origin =
        scheme == std::string_view::npos ? url.size() : std::min(url.find_first_of("/?#", scheme + 3), url.size());
    const std::size_t before_fragment = std::min(url.find('#'), url.size());
    auto kept_of_url = [&](std::string_view reference) -> std::size_t {
        const auto delimiter = reference.find_first_of(":/?#");
        if (delimiter != std::string_view::npos && reference[delimiter] == ':') return 0;
        if (reference.starts_with('/') && !reference.starts_with("//")) return origin;
        return reference.empty() ? url.size() : before_fragment;
    };
    auto joined = [&](std::string_view reference) {
        return block(std::min(kept_of_url(reference) + reference.size() + 1, ffmpeg_line_bytes) + 1);
    };
    // An entry's record (72 bytes) and its slot in the list, which doubles
    // as it grows (so up to three slots an entry while it is copied).
    const std::size_t record = block(72) + 3 * sizeof(void*);
    std::size_t key = 0;  // the key in force, joined and kept with every entry
    std::size_t footprint = 0;
    for (const auto line : lines_of(body)) {
        if (line.starts_with(key_tag)) {
            key = is_fetched_key(line)
                      ? joined(attribute(line.substr(key_tag.size()), "URI", ffmpeg_uri_bytes).value_or(""))
                      : 0;
        } else if (line.starts_with(map_tag)) {
            const auto uri = attribute(line.substr(map_tag.size()), "URI", ffmpeg_uri_bytes);
            footprint += record + joined(uri.value_or("")) + key;
        } else if (counted == entries::all && !line.empty() && !line.starts_with("#")) {
            // Every URL line, whether or not an #EXTINF makes it a segment.
            footprint += record + joined(line) + key;
        }
        if (footprint > max_playlist_footprint) return footprint;  // enough to refuse
    }
    return footprint;
}

}  // namespace

std::size_t entries_footprint(std::string_view body, std::string_view url) {
    return footprint_of(body, url, entries::all);
}

std::size_t init_sections_footprint(std::string_view body, std::string_view url) {
    return footprint_of(body, url, entries::init_sections);
}

bool names_a_key(std::string_view body) {
    for (const auto line : lines_of(body))
        if (line.starts_with(key_tag) && is_fetched_key(line)) return true;
    return false;
}

bool is_playable_media_playlist(std::string_view body, std::string_view url) {
    return body.size() <= max_playlist_bytes && is_hls_playlist(body) && !is_master_playlist(body) &&
           entries_footprint(body, url) <= max_playlist_footprint;
}

std::optional<std::chrono::seconds> target_duration(std::string_view body) {
    constexpr std::string_view tag = "#EXT-X-TARGETDURATION:";
    for (const auto line : lines_of(body))
        if (line.starts_with(tag))
            if (const auto value = parse_size(line.substr(tag.size()), SIZE_MAX))
                return std::chrono::seconds(std::min<std::size_t>(*value, INT32_MAX));
    return std::nullopt;
}

std::string choose_variant(std::string_view body, const std::string& base) {
    struct variant {
        std::string_view uri;
        std::size_t bandwidth = 0;
        bool audio_only = false;
    };
    std::vector<variant> variants;
    std::optional<variant> pending;  // its tag is read, its URI line comes next
    for (const auto line : lines_of(body)) {
        if (line.starts_with(variant_tag)) {
            const std::string_view list = line.substr(variant_tag.size());
            variant v;
            v.bandwidth = parse_size(attribute(list, "BANDWIDTH").value_or(""), SIZE_MAX).value_or(0);
            v.audio_only = only_decodable_audio(attribute(list, "CODECS").value_or(""));
            pending = v;
        } else if (pending && !line.empty() && !line.starts_with("#")) {
            pending->uri = line;
            variants.push_back(*pending);
            pending.reset();
        }
    }
    const variant* chosen = nullptr;
    for (const auto& v : variants)
        if (v.audio_only && (!chosen || v.bandwidth > chosen->bandwidth)) chosen = &v;
    if (!chosen && !variants.empty()) chosen = &variants.front();
    return chosen ? resolve_url(base, std::string(chosen->uri)) : std::string();
}

}  // namespace zelvo::audio::detail
