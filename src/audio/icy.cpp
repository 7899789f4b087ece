/*
 * Runs a state machine over the input, from audio to length byte to metadata and back. The current
 * part and its bytes left persist between calls, so one splitter must get one stream's bytes in
 * order.
 */
#include "audio/icy.h"

#include <algorithm>

namespace zelvo::audio::detail {

void icy_splitter::feed(std::string_view in, std::string& audio, std::vector<std::string>& blocks) {
    if (metaint_ == 0) {
        audio.append(in);
        return;
    }
    while (!in.empty()) {
        switch (part_) {
            case part::audio: {
                const std::size_t n = std::min(audio_left_, in.size());
                audio.append(in.substr(0, n));
                in.remove_prefix(n);
                audio_left_ -= n;
                if (audio_left_ == 0) part_ = part::length;
                break;
            }
            case part::length: {
                // Through unsigned char, a length of 128 or more stays positive where char is
                // signed: 3 gives 48 bytes, 255 gives 4080.
                meta_left_ = static_cast<std::size_t>(static_cast<unsigned char>(in.front())) * 16;
                in.remove_prefix(1);
                meta_.clear();
                if (meta_left_ == 0) {
                    part_ = part::audio;
                    audio_left_ = metaint_;
                } else {
                    part_ = part::meta;
                }
                break;
            }
            case part::meta: {
                const std::size_t n = std::min(meta_left_, in.size());
                meta_.append(in.substr(0, n));
                in.remove_prefix(n);
                meta_left_ -= n;
                if (meta_left_ == 0) {
                    const std::size_t nul = meta_.find('\0');
                    blocks.emplace_back(nul == std::string::npos ? meta_ : meta_.substr(0, nul));
                    meta_.clear();
                    part_ = part::audio;
                    // The count is 0 since the last audio run; without this reload the next audio
                    // byte would be read as a length.
                    audio_left_ = metaint_;
                }
                break;
            }
        }
    }
}

}  // namespace zelvo::audio::detail
