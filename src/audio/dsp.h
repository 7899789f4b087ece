// Sample processing of the output path: biquad filters after the audio-EQ
// cookbook, the volume curve and float to 16-bit conversion.
#pragma once

#include "audio/audio.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelvo::audio::detail {

// Normalised coefficients (a0 = 1) of y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct biquad_coefficients {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// The highest frequency a filter is centred on, as a fraction of the sample
// rate: just below the Nyquist limit, where the cookbook formulas still give
// a well-conditioned, stable filter.
inline constexpr double max_frequency_ratio = 0.45;

// Coefficients for `p` at `sample_rate`, or none when the parameters are
// unusable (frequency not above 0, no usable width, non-finite values, or a
// result that would not be stable). The frequency is clamped to
// max_frequency_ratio * sample_rate.
std::optional<biquad_coefficients> design_biquad(const biquad_params& p, int sample_rate);

// A biquad running over interleaved samples, one state per channel.
class biquad_filter {
public:
    // Its state is made here for `channels` channels, so process() never allocates.
    void set(const biquad_coefficients& c, bool bypass, int channel, int channels);
    // Filters `frames` frames of `channels` interleaved samples in place;
    // any other channel count than set() was given passes unchanged.
    void process(float* samples, std::size_t frames, int channels);

private:
    biquad_coefficients c_;
    bool bypass_ = true;
    int channel_ = all_channels;
    std::vector<std::array<double, 4>> state_;  // x1, x2, y1, y2 per channel
};

// The gain that the volume attribute `v` gives under `curve`, never above 1.
double curve_gain(volume_curve curve, double v) noexcept;

// Multiplies one channel (or all) by `factor`.
void apply_gain(float* samples, std::size_t frames, int channels, double factor, int channel);

// Float samples (full scale +-1) to 16-bit with rounding and clipping;
// 16-bit input decoded as x/32768 comes back unchanged.
std::int16_t to_int16(float x) noexcept;

}  // namespace zelvo::audio::detail
