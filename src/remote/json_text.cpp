/*
 * Turns a JSON tree into text by walking it depth first and appending to one string that the
 * helpers share. `append_value` picks the form by type and calls itself for list elements and
 * members, so the call depth follows the nesting of the value. Texts and keys are checked, and
 * repaired if needed, before they reach `append_string`, which decodes without checks. Members
 * come out in the order in which they were inserted, as the ordered type keeps it.
 */
#include "remote/json_text.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace zelvo::remote {
namespace {

// `unit` is one UTF-16 unit, at most 0xFFFF, so exactly four hex digits come out.
void append_u_escape(std::string& out, std::uint32_t unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
}

// `s` is valid UTF-8 here.
void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp;
        std::size_t len;
        // The lead byte alone gives the length and the bytes after it are read unchecked, which is
        // why the text must be valid.
        if (b0 < 0x80) { cp = b0; len = 1; }
        else if (b0 < 0xE0) { cp = b0 & 0x1F; len = 2; }
        else if (b0 < 0xF0) { cp = b0 & 0x0F; len = 3; }
        else { cp = b0 & 0x07; len = 4; }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        // Advanced before the switch, because `continue` there goes straight to the next
        // character.
        i += len;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // DEL (0x7F) lies outside this range and is escaped like the control characters.
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            // U+1F600 leaves 0xF600 here: its upper bits give 0xD83D and its lower ten bits
            // 0xDE00.
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

void append_double(std::string& out, double d) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out += text;
    // `to_chars` writes 1.0 as "1"; the added ".0" keeps it recognisable as a real number. "1e+30"
    // already has its exponent and stays as it is.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const nlohmann::ordered_json& v) {
    using t = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case t::null:
        case t::discarded:
            out += "null";
            return;
        case t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case t::number_float:
            append_double(out, v.get<double>());
            return;
        case t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // Valid text is written straight from the tree; a repaired copy is made only for
            // broken text.
            if (text::is_valid_utf8(s)) append_string(out, s);
            else append_string(out, text::to_valid_utf8(s));
            return;
        }
        case t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                if (text::is_valid_utf8(key)) append_string(out, key);
                else append_string(out, text::to_valid_utf8(key));
                out += ": ";
                append_value(out, item);
            }
            out += '}';
            return;
        }
        case t::binary:
            out += "null";
            return;
    }
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace zelvo::remote
