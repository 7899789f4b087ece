// Splits an ICY stream body into audio bytes and metadata blocks.
//
// A server that honours "Icy-MetaData: 1" and answers with "icy-metaint: N"
// sends N audio bytes, one length byte L, then L*16 bytes of metadata text
// (padded with NULs), and again N audio bytes, and so on. Bytes may arrive
// split anywhere; the splitter keeps its place between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::audio::detail {

class icy_splitter {
public:
    // `metaint` 0 means the stream carries no metadata: everything is audio.
    explicit icy_splitter(std::size_t metaint) : metaint_(metaint), audio_left_(metaint) {}

    // Appends the audio bytes of `in` to `audio`, and every metadata block
    // completed by `in` to `blocks` (its text up to the first NUL). A length
    // byte of 0 completes no block.
    void feed(std::string_view in, std::string& audio, std::vector<std::string>& blocks);

private:
    enum class part { audio, length, meta };
    std::size_t metaint_;
    std::size_t audio_left_;
    std::size_t meta_left_ = 0;
    part part_ = part::audio;
    std::string meta_;
};

}  // namespace zelvo::audio::detail
