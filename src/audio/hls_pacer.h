// The floor on the interval between the playlist requests of one HLS
// stream: whatever its playlists say, at most one request per half target
// duration, the pace at which players reload a live playlist that has not
// changed, so a station that claims durations of nothing cannot make us
// fetch its playlist as fast as it answers.
//
// A target duration is trusted from 1 s to 20 s; one that is missing or
// outside (0, or ages) counts as 1 s. So the floor is never under 0.5 s,
// and never so long that a live station would run dry before we ask again
// (10 s at most, well inside the time a channel waits for new audio); a
// station that claims ages but sends real segments plays on.
#pragma once

#include "audio/audio.h"
#include "audio/cancel.h"

#include <chrono>
#include <string_view>

namespace zelvo::audio::detail {

class playlist_pacer {
public:
    using clock = transfer_control::clock;

    // `first`: the playlist the stream opened with, requested just now.
    explicit playlist_pacer(std::string_view first);

    // `playlist` was loaded: its target duration sets the floor from now on.
    void loaded(std::string_view playlist);

    // Waits until the floor has passed since the previous request, then
    // counts the caller's request as the newest: ok, or cancelled when the
    // stream stops, timed_out when its deadline passes meanwhile. Called by
    // one thread at a time (the demuxer's).
    error_code wait_turn(transfer_control& control);

private:
    clock::time_point last_;
    clock::duration floor_;
};

}  // namespace zelvo::audio::detail
