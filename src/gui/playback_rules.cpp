/*
 * Decides from the passed values alone, keeping no state between calls, so the caller must track
 * times and attempts.
 */
#include "gui/playback_rules.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace zelvo {

reconnect_step decide_reconnect(const reconnect_inputs& in) {
    if (!in.autoreconnect || in.custom_player || in.playing_index < 0 || !in.has_current_url) return reconnect_step::none;
    // Tested before the reconnecting flag, so a recovered stream is reported even while an attempt
    // is pending.
    if (in.has_handle && in.playing) return reconnect_step::stream_ok;
    if (in.reconnecting) return reconnect_step::none;
    return in.seconds_since_play > reconnect_delay_seconds ? reconnect_step::reconnect : reconnect_step::none;
}

std::optional<double> volume_step(double current, bool up) {
    if (up) {
        // Written as a negation so that NaN also gives none.
        if (!(current < 1.0)) return std::nullopt;
        return std::min(1.0, current + 0.05);
    }
    if (!(current > 0.0)) return std::nullopt;
    return std::max(0.0, current - 0.05);
}

long volume_percent(double volume) {
    // std::nearbyint rounds in the current mode; make it the default one.
    const int saved = std::fegetround();
    // Ties go to even: 0.125 gives 12.5, then 12; 0.375 gives 37.5, then 38.
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(volume * 100.0);
    std::fesetround(saved);
    return static_cast<long>(r);
}

}  // namespace zelvo
