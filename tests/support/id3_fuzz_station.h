// The stations the ID3 filter's fuzz target builds from its input: real
// ADTS and MP3 frames (encoded by the ffmpeg command at first use), tags
// that carry the marker (of any version, footer, extended header, text
// encoding, and a stated length off from their own), sync bytes, junk and
// timestamp tags, a plain stream or HLS segments, or a whole WAV or ASF
// file with an ID3 chunk or attribute. The fuzz target and the ID3 test
// share it, so that a station the fuzzer found is rebuilt from its input.
#pragma once

#include "id3_oracle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvo::testing {

// The station the input describes; none when the ffmpeg command could not
// make the frames.
std::optional<id3_station> fuzz_station(const std::uint8_t* data, std::size_t size);

// The same from the input written as hexadecimal digits.
std::optional<id3_station> fuzz_station_from_hex(std::string_view hex);

}  // namespace zelvo::testing
