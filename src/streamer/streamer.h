// The playback engine: one network stream at a time over the audio layer,
// with volume, output devices, the volume curve, the preamp and three-band
// equaliser, the stream title and WAV recording.
//
// Operations may be called from the GUI thread and from the remote-control
// thread; an internal lock keeps them from overlapping.
#pragma once

#include "quorvel/config.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelvo {

struct device_entry {
    int index = 0;     // the audio layer's device number, counted from 1
    std::string name;  // valid UTF-8
};

class streamer {
public:
    // Opens the stored `device` (default -1) and sets the volume curve from
    // `curve_vol`. Throws the audio layer's error when the device cannot be opened.
    explicit streamer(quorvel::Config& config);
    // Opens `device` instead of the stored one and leaves the stored value
    // alone (start-up falls back to "No sound", device 0, this way).
    streamer(quorvel::Config& config, int device);
    ~streamer();

    streamer(const streamer&) = delete;
    streamer& operator=(const streamer&) = delete;

    // Playback.
    bool playing() const;
    double volume() const;
    void set_volume(double value);
    void play(const std::string& url);  // throws the audio layer's error when the stream cannot be opened
    void stop();
    bool has_handle() const;                      // a stream is loaded
    std::optional<std::string> current_url() const;

    // Equaliser and preamp.
    void setup_eq();
    void update_preamp();
    void set_bass(long long gain);
    void set_mids(long long gain);
    void set_treble(long long gain);
    void set_bass_freq(long long freq);
    void set_mids_freq(long long freq);
    void set_treble_freq(long long freq);

    // Devices and the volume curve.
    void set_curve_vol(bool logarithmic);
    std::vector<device_entry> get_devices() const;
    std::optional<int> get_device() const;  // none when no device is open
    // A play of the stream again that set_device hands to its caller instead
    // of making it itself.
    struct replay {
        std::string url;
        std::uint64_t generation = 0;  // of the engine's state right after the switch
    };
    // Switches the output device and stores it; throws the audio layer's
    // error when the device cannot be opened. A stream that was playing (or
    // opening) plays again on the new device: before set_device returns, or
    // with `deferred` set (also when set_device throws), when the caller
    // chooses, through play_again (the remote control posts it to the GUI
    // thread, so that none of its requests waits for an open).
    void set_device(int index, std::optional<replay>* deferred = nullptr);
    // Plays `what.url`, unless the engine has played, stopped or switched
    // device since `what` was made.
    void play_again(const replay& what);
    void free_output();                     // releases the output device (application exit)

    // Stream title.
    std::optional<std::string> get_meta() const;
    static std::optional<std::string> parse_meta(const std::string& meta);

    // Recording.
    // Starts recording the playing stream into `folder`; false when nothing
    // plays or the encoder cannot start. Throws when the folder cannot be created.
    bool start_recording(const std::string& folder, const std::string& station_name);
    void stop_recording();
    // True while a recording runs: false after stop_recording, and once the
    // recording ended by itself (a disk that failed or fell behind, which
    // is logged once).
    bool recording() const;
    std::optional<std::string> recording_path() const;
    static std::string default_recordings_folder();

private:
    // play(url), or nothing when `only_at_generation` is set and the
    // engine's state has moved on from it.
    void play(const std::string& url, std::optional<std::uint64_t> only_at_generation);

    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace zelvo
