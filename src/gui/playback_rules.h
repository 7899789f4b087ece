// The main window's playback rules that need no window: the reconnect test of
// the one-second timer and the volume steps.
#pragma once

#include <optional>

namespace zelvo {

// What the timer sees on one tick.
struct reconnect_inputs {
    bool autoreconnect = false;     // setting `autoreconnect`
    bool custom_player = false;     // setting `use_custom_player`
    int playing_index = -1;
    bool has_current_url = false;   // the engine's current URL is set and not empty
    bool has_handle = false;        // a stream is loaded
    bool playing = false;           // the engine reports the playing state
    bool reconnecting = false;      // an attempt for this drop was made already
    double seconds_since_play = 0;  // monotonic seconds since the last play or attempt
};

enum class reconnect_step {
    none,        // not watching (a condition failed) or waiting for the delay
    stream_ok,   // the stream plays: the pending attempt, if any, is over
    reconnect,   // replay the engine's current URL now
};

// Seconds that must have passed (strictly more) since the last play before a
// dropped stream is replayed.
inline constexpr double reconnect_delay_seconds = 5.0;

reconnect_step decide_reconnect(const reconnect_inputs& in);

// The volume after one step up or down from `current`, or none when the
// volume is already at that end (1.0 for up, 0.0 for down).
std::optional<double> volume_step(double current, bool up);

// The spoken percentage: volume × 100 rounded to the nearest whole number,
// halves to the even neighbour.
long volume_percent(double volume);

}  // namespace zelvo
