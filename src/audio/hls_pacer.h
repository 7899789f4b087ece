// The pace of one HLS stream's requests.
//
// Playlist requests keep a floor on the interval between them: whatever its playlists say, at most one request per half target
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
#include <mutex>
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

    // The request just made took `hops` redirects: each was a request too,
    // so the next one waits a floor longer for each.
    void charge_redirects(int hops);

private:
    clock::time_point last_;
    clock::duration floor_;
};

// The pace of every other request of one HLS stream (segments, init
// sections, keys). A segment that brings audio is asked for only as the
// channel plays it (the decoder waits for room), but one that brings none
// is done at once, and the demuxer asks for the next: a station of empty
// segments would be fetched as fast as it answers. So, after a start burst
// that covers an open (a segment or two, its init section and its key),
// requests come no faster than the audio they bring plays, or a few a
// second, whichever allows more. Redirect hops count as requests.
class segment_pacer {
public:
    using clock = transfer_control::clock;

    segment_pacer();

    // `seconds` of new audio came from the stream.
    void audio_came(double seconds);

    // Waits until a request may start and counts it: ok, or cancelled when
    // the stream stops, timed_out when its deadline comes first. Called by
    // one thread at a time (the demuxer's).
    error_code wait_turn(transfer_control& control);

    // The request just made took `hops` redirects, each a request too.
    void charge_redirects(int hops);

private:
    // Adds what the time since the last refill and the audio since allow.
    void refill(clock::time_point now);

    std::mutex mutex_;
    double allowed_;  // requests that may start now; below 0 after hops
    double audio_seconds_ = 0;
    clock::time_point refilled_;
};

}  // namespace zelvo::audio::detail
