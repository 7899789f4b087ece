#include "id3_tags.h"

#include <stdexcept>

namespace zelvo::testing {
namespace {

// Sizes in ID3v2 headers, and in ID3v2.4 frame headers: 28 bits, seven in each byte.
std::string syncsafe(std::size_t n) {
    if (n >= (std::size_t{1} << 28)) throw std::invalid_argument("no syncsafe size");
    std::string out;
    for (const int shift : {21, 14, 7, 0}) out += static_cast<char>((n >> shift) & 0x7f);
    return out;
}

std::string big_endian(std::size_t n) {
    std::string out;
    for (const int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xff);
    return out;
}

std::string frame(const std::string& id, const std::string& body, int version) {
    return id + (version == 4 ? syncsafe(body.size()) : big_endian(body.size())) + std::string(2, '\0') + body;
}

}  // namespace

std::size_t stated_size(const std::string& bytes, std::size_t at) {
    std::size_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(bytes.at(at + i)) & 0x7fu);
    return size;
}

std::string stating_size(std::string tag, std::size_t size) { return tag.replace(6, 4, syncsafe(size)); }

std::string txxx_frames(int count, const std::string& prefix, int version) {
    std::string out;
    for (int n = 0; n < count; ++n) {
        // Encoding 0 (ISO-8859-1), the key and its end, then the value.
        const std::string body = std::string(1, '\0') + prefix + std::to_string(n) + std::string(1, '\0') + "a value";
        out += frame("TXXX", body, version);
    }
    return out;
}

std::string title_and_artist_frames(const std::string& title, const std::string& artist, text_encoding encoding,
                                    int version) {
    auto text = [encoding](const std::string& latin1) {
        std::string out(1, static_cast<char>(encoding));
        if (encoding == text_encoding::latin1) return out + latin1;
        out += "\xff\xfe";
        for (const char c : latin1) out += std::string{c, '\0'};  // ISO-8859-1 is Unicode's first 256
        return out;
    };
    return frame("TIT2", text(title), version) + frame("TPE1", text(artist), version);
}

std::string id3_tag(const std::string& frames, const id3_tag_options& options) {
    std::string body;
    if (options.extended_header) {
        // Version 4: its size (six, itself included), one byte of flags, no
        // flags. Version 3: its size (six, itself not included), two bytes
        // of flags and the size of the padding.
        body = options.version == 4 ? std::string("\0\0\0\x06\x01\x00", 6) : std::string("\0\0\0\x06\0\0\0\0\0\0", 10);
    }
    body += frames + std::string(options.padding, '\0');
    const char flags = static_cast<char>((options.extended_header ? 0x40 : 0) | (options.footer ? 0x10 : 0));
    const std::string rest = std::string{static_cast<char>(options.version), '\0', flags} + syncsafe(body.size());
    return "ID3" + rest + body + (options.footer ? "3DI" + rest : std::string());
}

std::string timestamp_tag(std::uint64_t pts) {
    std::string data = "com.apple.streaming.transportStreamTimestamp";
    data.push_back('\0');
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((pts >> shift) & 0xff));
    return id3_tag(frame("PRIV", data, 4));
}

}  // namespace zelvo::testing
