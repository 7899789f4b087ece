// Zelvotune's audio layer: output devices, network streams decoded to float
// PCM, playable channels with an effect chain, stream tags and a WAV recorder.
//
// Model
// -----
// * Every object (stream, channel, effect, encoder) is named by an integer
//   `handle`. Handles are never reused during a run, so a stale handle can
//   only ever fail; 0 (`no_handle`) is the failure value.
// * Every function is thread-safe. Functions report failure through their
//   result and leave the reason in `last_error()`, which is kept per thread
//   (set to `error_code::ok` by every call that succeeds).
// * Only the two objects at the end of this file (`output_device` and
//   `url_stream`) throw; they throw `audio::error`, whose what() is
//   "<code>, <description>", e.g. "8, cannot connect to the server".
//
// Pipeline of one played stream
// -----------------------------
//   download thread (libcurl, ICY metadata split off)
//     -> decode thread (FFmpeg through our own I/O, resampled to float at the
//        stream's own rate and channel count)
//     -> output thread: effect chain (highest priority first)
//        -> WAV encoder tap -> volume (with the global curve) -> device.
//
// Devices
// -------
//   0  "No sound": nothing is heard, but channels are consumed in real time,
//      so playing and recording work without sound hardware.
//   1  the system's default output.
//   2+ the machine's output devices, in the order the sound system lists them.
// Passing -1 (`device_system_default`) to `open_device` opens device 1.
// One device is open at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {
class failed_lookups;
}

namespace zelvo::audio {

namespace detail {
class cancel_signal;
}

using handle = std::uint32_t;
inline constexpr handle no_handle = 0;

// ---------------------------------------------------------------------------
// Errors

enum class error_code : int {
    ok = 0,
    no_memory = 1,
    bad_handle = 2,         // unknown or already freed handle
    bad_parameter = 3,      // an argument out of range or of the wrong kind
    bad_device = 4,         // no device with that number
    no_device = 5,          // no output device is open
    device_busy = 6,        // a device is already open
    device_failed = 7,      // the sound system refused to open the device
    connect_failed = 8,     // cannot resolve or connect to the server
    timed_out = 9,          // the server did not answer in time
    http_status = 10,       // the server answered with an error status
    bad_url = 11,           // not an http or https URL
    bad_format = 12,        // the data is not a stream we can decode
    decode_only = 13,       // a decoding channel cannot be played directly
    file_failed = 14,       // the file cannot be created (exists, no permission, ...)
    cancelled = 15,         // the operation was ended by a free
    network = 16,           // another network failure (TLS, protocol, ...)
    disk_failed = 17,       // a recording could not be written (disk full, failing or too slow)
    header_too_long = 18,   // a header line of the reply is over the HTTP client's limit
    unknown = 99,
};

// This thread's error of its last call into the layer.
error_code last_error() noexcept;
// A short English description of a code.
std::string_view describe(error_code code) noexcept;

// The error thrown by `output_device` and `url_stream`.
class error : public std::runtime_error {
public:
    error(error_code code, std::string_view description);
    // The error of this thread's last call, with its standard description.
    static error from_last();
    error_code code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }

private:
    error_code code_;
    std::string description_;
};

// ---------------------------------------------------------------------------
// Output devices

inline constexpr int device_system_default = -1;  // argument of open_device only
inline constexpr int device_no_sound = 0;
inline constexpr int device_default = 1;
// What current_device() returns while no device is open.
inline constexpr std::uint32_t no_current_device = 0xFFFFFFFFu;

struct device_info {
    std::string name;    // valid UTF-8 (invalid bytes are replaced by U+FFFD)
    std::string driver;  // the sound system's name for it ("" for 0 and 1)
    bool is_default = false;  // device 1
    bool is_open = false;     // the device currently open
};

// Information on device `device`; false (error bad_device) past the last one
// and for negative numbers. Device 0 is always present.
bool get_device_info(int device, device_info& info);

// The number of the open device, or no_current_device.
std::uint32_t current_device() noexcept;

// Opens a device for output. `sample_rate` is the mixing rate of real
// devices. Fails with device_busy when a device is already open (free it
// first), bad_device for an unknown number, device_failed when the sound
// system refuses.
bool open_device(int device, int sample_rate = 44100);

// Closes the open device. Channels made on it stop and are freed (with their
// encoders). Succeeds when no device is open.
bool free_device();

// ---------------------------------------------------------------------------
// Streams and channels

// Flags of open_url.
inline constexpr std::uint32_t open_decode_only = 0x1;  // a source for make_playable, not playable itself
// Flags of make_playable.
inline constexpr std::uint32_t playable_frees_source = 0x1;  // freeing the channel frees its source

// Ends an open_url in progress from another thread: pass the object to
// open_url and call cancel() from anywhere; the open then fails with
// `cancelled` at once. It stays cancelled: use a new one for every open.
class open_cancel {
public:
    open_cancel();
    ~open_cancel();
    open_cancel(const open_cancel&) = delete;
    open_cancel& operator=(const open_cancel&) = delete;

    void cancel() noexcept;
    bool cancelled() const noexcept;
    detail::cancel_signal& signal() noexcept { return *signal_; }

private:
    std::unique_ptr<detail::cancel_signal> signal_;
};

// Opens a network stream. Only http and https URLs are accepted (redirects
// too); certificates are checked. An HLS playlist is a stream too: of a
// master playlist, the variant with the highest bandwidth among those whose
// codecs are audio we decode (else the first listed) plays; its reloads,
// segments and AES-128 keys go through the same downloads, so nothing but
// http and https is ever reached. A variant that is a master playlist again
// is refused (bad_format); every playlist is read within 1 MiB, no master
// is followed once playing, and playlist requests keep at least half a
// target duration between them. Blocks until the server has answered and
// the first audio is decoded, so the format is known: all of that, however
// the server sends its bytes, takes at most network_timeout() or fails with
// timed_out. With open_decode_only the result is a decoding source; without
// it, a channel that can be played at once (made on the open device, and
// owning its source). Fails with bad_url, connect_failed, timed_out,
// http_status, bad_format, network or cancelled; without open_decode_only
// also no_device. With `failed`, the open's requests (an HLS station's
// playlists and first segments included) are a play's: a host whose lookup
// failed earlier in the play (a playlist fetch's) fails them at once, as
// their own failures do the later ones. The open closes `failed` as its
// requests end, so that the stream's later requests look every name up
// afresh.
handle open_url(const std::string& url, std::uint32_t flags, open_cancel* cancel = nullptr,
                std::shared_ptr<platform::failed_lookups> failed = nullptr);

// A playable channel on the open device over a decoding source. With
// playable_frees_source, freeing the channel frees the source; otherwise the
// source stays and must be freed by its owner. A source feeds one channel.
// Fails with bad_handle, no_device, or bad_parameter when the source already
// feeds a channel.
handle make_playable(handle source, std::uint32_t flags);

// Starts or resumes a playable channel. `restart` is accepted for
// completeness; network streams cannot seek, so it changes nothing.
bool channel_play(handle channel, bool restart = false);
// Pauses a playing channel (state paused).
bool channel_pause(handle channel);

// Frees a stream or channel (and its effects and encoder). Returns within
// about 100 ms even while a network read is blocked.
bool free_stream(handle stream);

enum class channel_state : int {
    stopped = 0,  // not started yet, ended (source finished and drained), or source freed
    playing = 1,
    stalled = 2,  // started, buffer empty, the source is still alive
    paused = 3,
};
// The state of a playable channel; stopped for anything else (with error bad_handle
// for an unknown handle, ok for a decoding source).
channel_state channel_activity(handle channel);

struct channel_info {
    int sample_rate = 0;  // the stream's own rate
    int channels = 0;     // the stream's own channel count
};
bool get_channel_info(handle stream, channel_info& info);

// Frames of a playable channel sent to its device so far (at the channel's
// rate), or -1 on failure.
std::int64_t channel_position(handle channel);

enum class attribute : int {
    volume = 1,  // 0 silent .. 1 full; stored as given and read back as stored
};
bool get_attribute(handle channel, attribute attr, double& value);
bool set_attribute(handle channel, attribute attr, double value);

// The mapping from the volume attribute to the applied gain, for every
// channel at once (the playing ones included, from their next block on).
//   linear:      gain = v
//   logarithmic: gain = 10^(5(v-1)), so 0 is -100 dB and 1 is 0 dB; 0 for v <= 0
// Either way the gain never exceeds 1 (full scale), whatever v is.
enum class volume_curve : int { linear = 0, logarithmic = 1 };
void set_volume_curve(volume_curve curve) noexcept;
volume_curve get_volume_curve() noexcept;

// Time-out of network streams (default 10 s): the whole open must be done
// within it (else timed_out), and a playing stream ends when the server
// stays silent this long, or when no new audio has come for three times
// this long, whatever the server sends meanwhile (time spent waiting for a
// paused or unplayed channel to take the audio does not count).
void set_network_timeout(std::chrono::milliseconds timeout) noexcept;
std::chrono::milliseconds network_timeout() noexcept;

// ---------------------------------------------------------------------------
// Effects, on playable channels. Effects with a higher priority run first;
// equal priorities run in the order they were added. Parameters apply from
// the channel's next block on and are computed at the channel's own rate.

enum class effect_type : int {
    gain = 1,    // multiplies the samples by a factor (gain_params)
    biquad = 2,  // a second-order filter (biquad_params)
};

inline constexpr int all_channels = -1;

struct gain_params {
    double factor = 1.0;          // linear; 1 leaves the samples unchanged
    int channel = all_channels;   // or a 0-based channel index
};

enum class biquad_kind : int { peaking = 0, low_shelf = 1, high_shelf = 2 };

// Filters after the well-known audio-EQ cookbook formulas.
// A filter at 0 dB passes samples unchanged. A frequency at or above the
// channel's Nyquist limit is applied just below it (the stored value stays
// as given); a frequency that is not above 0 is refused (bad_parameter).
struct biquad_params {
    biquad_kind kind = biquad_kind::peaking;
    double frequency = 1000.0;  // centre (peaking) or corner (shelves), Hz
    double gain_db = 0.0;
    double bandwidth = 0.0;     // peaking: width in octaves; when 0, q is used
    double q = 0.0;             // used when bandwidth (peaking) or slope (shelves) is 0
    double slope = 0.0;         // shelves: shelf slope S (1 = steepest monotonic); when 0, q is used
    int channel = all_channels; // or a 0-based channel index
};

// Adds an effect to a playable channel; the effect's handle, or no_handle.
// A new effect does nothing until its parameters are set. Fails with
// bad_handle (unknown or decoding-only channel) or bad_parameter.
handle add_effect(handle channel, effect_type type, int priority);
// Set the parameters of an effect; bad_parameter when the type does not
// match the effect or a value is unusable (the previous values then stay).
bool set_effect_params(handle effect, const gain_params& params);
bool set_effect_params(handle effect, const biquad_params& params);
bool get_effect_params(handle effect, gain_params& params);
bool get_effect_params(handle effect, biquad_params& params);
// Removes one effect from its channel.
bool remove_effect(handle channel, handle effect);

// ---------------------------------------------------------------------------
// Tags, read from a stream (a playable channel answers for its source).
// Always copies: safe to call from any thread while the stream plays.

enum class tag_kind : int {
    meta = 1,  // the last ICY metadata block as sent, e.g. "StreamTitle='A - B';StreamUrl='';"
               // (one entry; may be empty when the server sent an empty block)
    icy = 2,   // the response's status and header lines, only when the status
               // line was an ICY one ("ICY 200 OK", "icy-name:...", ...)
    ogg = 3,   // "KEY=value" comments of the current logical Ogg stream,
               // updated when a chained stream brings new ones
};
// The entries of that kind, or nullopt when the stream has none (error
// ok) or the handle is unknown (error bad_handle).
std::optional<std::vector<std::string>> get_tags(handle stream, tag_kind kind);

// ---------------------------------------------------------------------------
// WAV recording: 16-bit PCM at the channel's own rate and channel count,
// taken after the effects and before the volume.
//
// * `path` is UTF-8. An existing file is never overwritten: starting on an
//   existing path fails with file_failed.
// * The file is a plain PCM WAV file (format tag 1) at every moment: its
//   header is brought up to date about once a second while recording, and
//   finally when the encoder stops. A file that passes 4 GiB becomes RF64 in
//   place.
// * About 30 s of audio can wait for a slow disk. When the disk stalls for
//   longer, or a write fails, the recording ends there: the file is completed
//   with everything before that moment, and `on_failure` is called once, on a
//   thread of the layer, with disk_failed. The encoder's handle stays valid
//   until it is stopped or its channel is freed.
// * The encoder belongs to its channel: freeing the channel (or the device)
//   stops it and completes the file. Only one encoder per channel; starting
//   a second one fails with bad_parameter.

using encoder_failure = std::function<void(error_code)>;
handle start_wav_encoder(handle channel, const std::string& path, encoder_failure on_failure = {});
// Completes the file and frees the encoder; false (bad_handle) when it is
// already gone.
bool stop_encoder(handle encoder);

// ---------------------------------------------------------------------------
// The two objects of the kit. Both throw `audio::error`.

// The output device. Opening it opens device `device` (-1: the system
// default) at 44100 Hz. The destructor does NOT free the device: the device
// is process-wide, and replacing one object by another must not close the
// newly opened one. Call free() to release it.
class output_device {
public:
    explicit output_device(int device = device_system_default);
    // Releases the open device; also succeeds when none is open.
    void free();
    // The number this object was opened with.
    int requested_device() const noexcept { return requested_; }

private:
    int requested_;
};

// A network stream opened in decoding mode (or playable without it; see
// open_url). Releasing the object (destructor or free()) frees the stream;
// failures are ignored, so it is harmless after a playable channel made with
// playable_frees_source has freed it already.
class url_stream {
public:
    url_stream(const std::string& url, std::uint32_t flags = open_decode_only, open_cancel* cancel = nullptr,
               std::shared_ptr<platform::failed_lookups> failed = nullptr);
    ~url_stream();
    url_stream(url_stream&& other) noexcept;
    url_stream& operator=(url_stream&& other) noexcept;
    url_stream(const url_stream&) = delete;
    url_stream& operator=(const url_stream&) = delete;

    audio::handle handle() const noexcept { return handle_; }
    void free() noexcept;

private:
    audio::handle handle_ = no_handle;
};

}  // namespace zelvo::audio
