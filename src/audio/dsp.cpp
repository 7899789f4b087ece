/*
 * Turns filter parameters into coefficients, runs them over interleaved float samples, scales
 * samples by a gain and converts them to 16 bits. design_biquad() rejects what it cannot make
 * stable, and its result reaches process() through biquad_filter::set(). Only the filter keeps
 * state between calls. It takes no lock, so callers must not let set() and process() overlap.
 */
#include "audio/dsp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelvo::audio::detail {

std::optional<biquad_coefficients> design_biquad(const biquad_params& p, int sample_rate) {
    if (sample_rate <= 0) return std::nullopt;
    if (!std::isfinite(p.frequency) || !std::isfinite(p.gain_db) || !std::isfinite(p.bandwidth) ||
        !std::isfinite(p.q) || !std::isfinite(p.slope))
        return std::nullopt;
    if (p.frequency <= 0) return std::nullopt;
    if (std::abs(p.gain_db) > 60) return std::nullopt;

    const double fs = sample_rate;
    // At 48000 Hz the cap is 21600 Hz. It keeps w0 short of pi, where sw would drop to zero and
    // the bandwidth formula would divide by it.
    const double f0 = std::min(p.frequency, max_frequency_ratio * fs);
    // The square root of the linear gain, since the formulas below apply it twice: +12 dB gives A
    // of about 2, and the peak reaches A * A, about 4.
    const double A = std::pow(10.0, p.gain_db / 40.0);
    const double w0 = 2 * std::numbers::pi * f0 / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);

    double alpha = 0;
    if (p.kind == biquad_kind::peaking) {
        if (p.bandwidth > 0)
            alpha = sw * std::sinh(std::numbers::ln2 / 2 * p.bandwidth * w0 / sw);
        else if (p.q > 0)
            alpha = sw / (2 * p.q);
        else
            return std::nullopt;
    } else {
        // Slope wins over q here, as bandwidth does for a peak. A slope of 1 makes inner 2
        // whatever the gain, so alpha is about 0.707 * sw.
        if (p.slope > 0) {
            // Slopes steeper than the formula allows would take the square
            // root of a negative number; keep the shelf just inside the limit.
            const double inner = std::max((A + 1 / A) * (1 / p.slope - 1) + 2, 1e-6);
            alpha = sw / 2 * std::sqrt(inner);
        } else if (p.q > 0) {
            alpha = sw / (2 * p.q);
        } else {
            return std::nullopt;
        }
    }

    double b0, b1, b2, a0, a1, a2;
    const double sa = 2 * std::sqrt(A) * alpha;
    switch (p.kind) {
        case biquad_kind::peaking:
            b0 = 1 + alpha * A;
            b1 = -2 * cw;
            b2 = 1 - alpha * A;
            a0 = 1 + alpha / A;
            a1 = -2 * cw;
            a2 = 1 - alpha / A;
            break;
        case biquad_kind::low_shelf:
            b0 = A * ((A + 1) - (A - 1) * cw + sa);
            b1 = 2 * A * ((A - 1) - (A + 1) * cw);
            b2 = A * ((A + 1) - (A - 1) * cw - sa);
            a0 = (A + 1) + (A - 1) * cw + sa;
            a1 = -2 * ((A - 1) + (A + 1) * cw);
            a2 = (A + 1) + (A - 1) * cw - sa;
            break;
        // The low shelf with the sign of its cosine terms turned: gain is 1 at 0 Hz and A * A at
        // the Nyquist limit.
        case biquad_kind::high_shelf:
            b0 = A * ((A + 1) + (A - 1) * cw + sa);
            b1 = -2 * A * ((A - 1) + (A + 1) * cw);
            b2 = A * ((A + 1) + (A - 1) * cw - sa);
            a0 = (A + 1) - (A - 1) * cw + sa;
            a1 = 2 * ((A - 1) - (A + 1) * cw);
            a2 = (A + 1) - (A - 1) * cw - sa;
            break;
        default:
            return std::nullopt;
    }
    biquad_coefficients c{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) || !std::isfinite(c.a1) ||
        !std::isfinite(c.a2))
        return std::nullopt;
    // Both poles inside the unit circle (the stability triangle).
    if (!(std::abs(c.a2) < 1 && std::abs(c.a1) < 1 + c.a2)) return std::nullopt;
    return c;
}

void biquad_filter::set(const biquad_coefficients& c, bool bypass, int channel, int channels) {
    // New coefficients alone keep the history, so a running filter can be retuned without a break
    // in its output.
    if (bypass != bypass_ || channel != channel_ || state_.size() != static_cast<std::size_t>(std::max(channels, 0)))
        state_.assign(static_cast<std::size_t>(std::max(channels, 0)), {0, 0, 0, 0});
    c_ = c;
    bypass_ = bypass;
    channel_ = channel;
}

void biquad_filter::process(float* samples, std::size_t frames, int channels) {
    if (bypass_ || channels <= 0 || state_.size() != static_cast<std::size_t>(channels)) return;
    for (int ch = 0; ch < channels; ++ch) {
        if (channel_ != all_channels && channel_ != ch) continue;
        auto& s = state_[ch];
        double x1 = s[0], x2 = s[1], y1 = s[2], y2 = s[3];
        float* p = samples + ch;
        for (std::size_t i = 0; i < frames; ++i, p += channels) {
            const double x = *p;
            double y = c_.b0 * x + c_.b1 * x1 + c_.b2 * x2 - c_.a1 * y1 - c_.a2 * y2;
            // Flush denormals so a silent input does not slow the filter down.
            if (std::abs(y) < 1e-30) y = 0;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            *p = static_cast<float>(y);
        }
        // Saved for the next call, so consecutive blocks filter as one continuous signal.
        s = {x1, x2, y1, y2};
    }
}

double curve_gain(volume_curve curve, double v) noexcept {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 1) return 1;
    // Spans 100 dB: 0.8 gives 0.1, 0.5 gives about 0.003.
    if (curve == volume_curve::logarithmic) return std::pow(10.0, 5 * (v - 1));
    return v;
}

// A channel outside the layout changes nothing. Results may exceed full scale, as nothing is
// clipped here.
void apply_gain(float* samples, std::size_t frames, int channels, double factor, int channel) {
    if (factor == 1.0 || channels <= 0) return;
    const float f = static_cast<float>(factor);
    if (channel == all_channels) {
        for (std::size_t i = 0, n = frames * channels; i < n; ++i) samples[i] *= f;
    } else if (channel >= 0 && channel < channels) {
        for (std::size_t i = 0; i < frames; ++i) samples[i * channels + channel] *= f;
    }
}

std::int16_t to_int16(float x) noexcept {
    if (!(x == x)) return 0;  // NaN
    const float scaled = x * 32768.0f;
    // Clipping comes before the cast, which could not hold larger values: 1.0 scales to 32768 and
    // becomes 32767, while -1.0 fits exactly.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(std::lrint(scaled));
}

}  // namespace zelvo::audio::detail
