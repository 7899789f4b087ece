#include "audio/hls_playlist.h"

#include "audio/net.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelvo::audio::detail {
namespace {

constexpr std::string_view variant_tag = "#EXT-X-STREAM-INF:";
constexpr std::string_view rendition_tag = "#EXT-X-MEDIA:";
constexpr std::string_view key_tag = "#EXT-X-KEY:";
constexpr std::string_view map_tag = "#EXT-X-MAP:";
// The demuxer's own record of an entry, its allocations and its slot in the
// list, besides the entry's URLs.
constexpr std::size_t entry_overhead = 128;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The trimmed lines of `body`, one at a time: a playlist of a megabyte is
// not copied into a list of its lines.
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
            const auto end = rest_.find('\n');
            line_ = trim(rest_.substr(0, end));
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

// The value of `name` in an attribute list (NAME=value,NAME="quoted, value"),
// without its quotes.
std::optional<std::string_view> attribute(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto eq = list.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim(list.substr(0, eq));
        list.remove_prefix(eq + 1);
        std::string_view value;
        if (!list.empty() && list.front() == '"') {
            const auto close = list.find('"', 1);
            value = list.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
            list.remove_prefix(close == std::string_view::npos ? list.size() : close + 1);
            const auto comma = list.find(',');
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        } else {
            const auto comma = list.find(',');
            value = trim(list.substr(0, comma));
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
        if (key == name) return value;
    }
    return std::nullopt;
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

bool is_master_playlist(std::string_view body) {
    for (const auto line : lines_of(body))
        if (line.starts_with(variant_tag) || line.starts_with(rendition_tag)) return true;
    return false;
}

bool is_playable_media_playlist(std::string_view body, std::string_view url) {
    if (body.size() > max_playlist_bytes || !is_hls_playlist(body) || is_master_playlist(body)) return false;
    // A reference made absolute: at most the playlist's folder (or its
    // origin, for one that begins with "/") and the reference itself.
    const std::size_t folder = url.substr(0, url.find_first_of("?#")).rfind('/') + 1;
    const std::size_t scheme = url.find("://");
    const std::size_t origin = scheme == std::string_view::npos ? 0 : std::min(url.find('/', scheme + 3), url.size());
    auto absolute = [&](std::string_view reference) {
        if (reference.find("://") != std::string_view::npos) return reference.size();
        return (reference.starts_with('/') ? origin : folder) + reference.size();
    };
    std::size_t key = 0;  // the absolute URL of the key in force, kept with every segment
    std::size_t footprint = 0;
    for (const auto line : lines_of(body)) {
        if (line.starts_with(key_tag)) {
            const std::string_view list = line.substr(key_tag.size());
            const auto uri = attribute(list, "URI");
            key = uri && attribute(list, "METHOD") != "NONE" ? absolute(*uri) : 0;
        } else if (line.starts_with(map_tag)) {
            footprint += entry_overhead + absolute(attribute(line.substr(map_tag.size()), "URI").value_or("")) + key;
        } else if (!line.empty() && !line.starts_with("#")) {
            footprint += entry_overhead + absolute(line) + key;
        }
        if (footprint > max_playlist_footprint) return false;
    }
    return true;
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
