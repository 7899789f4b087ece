#include "audio/hls_playlist.h"

#include "audio/net.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cctype>
#include <optional>
#include <vector>

namespace zelvo::audio::detail {
namespace {

constexpr std::string_view variant_tag = "#EXT-X-STREAM-INF:";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> lines_of(std::string_view body) {
    std::vector<std::string_view> out;
    while (!body.empty()) {
        const auto end = body.find('\n');
        out.push_back(trim(body.substr(0, end)));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return out;
}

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
        if (line.starts_with(variant_tag)) return true;
    return false;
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
