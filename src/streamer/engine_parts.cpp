/*
 * Turns stream tags, equaliser gains and station names into what the player shows, applies and
 * writes to disk. The functions share no mutable state. Both text cleaners first convert their
 * input to valid UTF-8, then walk it by code point while keeping byte offsets, so that slices
 * never split a character. The streamer builds a recording's path from the cleaned name, the time
 * stamp and an attempt number.
 */
#include "streamer/engine_parts.h"
#include "streamer/streamer.h"

#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace zelvo::engine {
namespace {

constexpr std::string_view title_start = "StreamTitle='";
// Both characters are needed: an apostrophe inside a title, as in "Don't", must not end it.
constexpr std::string_view title_end = "';";
constexpr std::string_view quoted_marker = " - text=\"";
constexpr std::string_view quoted_key = "text=\"";
constexpr std::string_view separator = " - ";

bool is_space(UChar32 c) {
    // The White_Space property plus the four information separators, which
    // also count as white space when text is trimmed.
    return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

// Combining marks are not kept, so an "e" followed by a separate accent becomes "e_".
bool keeps_in_name(UChar32 c) {
    if (c == ' ' || c == '-' || c == '_') return true;
    const auto type = u_charType(c);
    if (type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
        type == U_MODIFIER_LETTER || type == U_OTHER_LETTER)
        return true;
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    const std::string valid = text::to_valid_utf8(text);
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());

    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!is_space(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // `begin` is the lower bound, so the backward walk stops at the first kept character; text
        // of white space alone yields an empty string.
        U8_PREV(s, begin, prev, c);
        if (!is_space(c)) break;
        end = prev;
    }
    // The offsets count bytes of `valid`, whose length may differ from that of `text`.
    return valid.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> parse_title(std::string_view meta) {
    std::string_view text = meta;

    // The value of StreamTitle, when it has one; otherwise the whole text.
    if (const auto at = text.find(title_start); at != std::string_view::npos) {
        const auto start = at + title_start.size();
        const auto end = text.find(title_end, start);
        // An empty or unterminated value leaves the whole text for the rules below.
        if (end != std::string_view::npos && end > start) text = text.substr(start, end - start);
    }

    // artist - text="title" further="attributes"
    if (const auto at = text.find(quoted_marker); at != std::string_view::npos) {
        const std::string artist = trim_unicode_space(text.substr(0, at));
        const std::string_view rest = text.substr(at + quoted_marker.size());
        const auto end = rest.find('"');
        // `A - text="B" x="C"` gives "A - B". With an empty or unclosed quote the text falls
        // through, and the `text="` test below then rejects it.
        if (end != std::string_view::npos && end > 0)
            return artist + std::string(separator) + std::string(rest.substr(0, end));
    }

    if (text.find(separator) != std::string_view::npos && text.find(quoted_key) == std::string_view::npos)
        return trim_unicode_space(text);
    return std::nullopt;
}

double preamp_factor(double bass, double mids, double treble) {
    const double max_boost = std::max({bass, mids, treble, 0.0});
    // Written as a negation so that a NaN maximum also gives 1.0.
    if (!(max_boost > 0)) return 1.0;
    // Gains of 6, -3 and 2 give a reduction of 9 dB, a factor of about 0.355.
    const double reduction = max_boost * 1.5;
    return std::pow(10.0, -reduction / 20.0);
}

std::string clean_station_name(std::string_view name) {
    const std::string valid = text::to_valid_utf8(name);
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());

    std::string out;
    out.reserve(valid.size());
    for (int32_t i = 0; i < length;) {
        const int32_t begin = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && keeps_in_name(c))
            out.append(valid, static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin));
        else
            out += '_';
    }
    // Only plain spaces need trimming, since other white space is "_" by now: " Rock/Pop 24! "
    // becomes "Rock_Pop 24_".
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

std::string recording_stamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[32];
    // A four-digit year makes 15 characters; strftime returns 0 if the result does not fit, which
    // gives an empty stamp.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
    return std::string(buffer, n);
}

std::string join_path(const std::string& folder, const std::string& name) {
    // An empty folder adds no "/", which would turn a relative name into one under the root.
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string recording_file_name(const std::string& base, int attempt) {
    if (attempt <= 1) return base + ".wav";
    return base + "_" + std::to_string(attempt) + ".wav";
}

std::string default_recordings_folder() {
    std::string home;
    // A HOME that is set but empty counts as missing.
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        // No HOME: the account's home folder.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when it has no limit to suggest, hence the fixed size.
        std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
        passwd pw{};
        passwd* found = nullptr;
        // A missing account also returns 0, but with `found` null. `pw_dir` points into `buffer`,
        // so it is copied before that goes out of scope.
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return join_path(join_path(home, "Music"), "Zelvo Recordings");
}

}  // namespace zelvo::engine

namespace zelvo {

std::optional<std::string> streamer::parse_meta(const std::string& meta) { return engine::parse_title(meta); }

std::string streamer::default_recordings_folder() { return engine::default_recordings_folder(); }

}  // namespace zelvo
