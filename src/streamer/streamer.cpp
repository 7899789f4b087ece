#include "streamer/streamer.h"

#include "audio/audio.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/failed_lookups.h"
#include "radio_search/playlist.h"
#include "streamer/engine_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zelvo {

namespace {

constexpr int preamp_priority = 4;
constexpr int bass_priority = 3;
constexpr int mids_priority = 2;
constexpr int treble_priority = 1;

// One band of the equaliser: its keys, defaults and filter shape.
struct band {
    const char* gain_key;
    const char* freq_key;
    double default_freq;
    audio::biquad_kind kind;
    double bandwidth;  // octaves, peaking filter
    double slope;      // shelves
};

constexpr band bass_band{"eq_bass", "eq_bass_freq", 200.0, audio::biquad_kind::low_shelf, 0.0, 1.0};
constexpr band mids_band{"eq_mids", "eq_mids_freq", 1000.0, audio::biquad_kind::peaking, 1.0, 0.0};
constexpr band treble_band{"eq_treble", "eq_treble_freq", 4000.0, audio::biquad_kind::high_shelf, 0.0, 1.0};

// A stored gain as whole decibels; a stored value that is no number is an error.
long long stored_gain(const quorvel::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(v);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v)) throw std::invalid_argument("equaliser gain is not a number");
        return static_cast<long long>(std::lround(std::clamp(v, -1000.0, 1000.0)));
    }
    throw std::invalid_argument("equaliser gain is not a number");
}

// A stored value in dB or Hz as a real number; no number is an error.
double stored_real(const quorvel::json& value) {
    if (!value.is_number()) throw std::invalid_argument("stored value is not a number");
    return value.get<double>();
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

struct streamer::state {
    explicit state(quorvel::Config& c) : config(c) {}

    quorvel::Config& config;
    mutable std::mutex mutex;

    std::optional<audio::output_device> output;
    audio::handle handle = audio::no_handle;       // the playing channel
    std::optional<audio::url_stream> decode;        // owns the decoding source
    audio::handle source = audio::no_handle;        // tags are read here
    std::optional<std::string> current_url;
    audio::handle bass_fx = audio::no_handle;
    audio::handle mids_fx = audio::no_handle;
    audio::handle treble_fx = audio::no_handle;
    audio::handle preamp_fx = audio::no_handle;
    bool recording = false;
    audio::handle encoder = audio::no_handle;
    // Set by the audio layer's thread when the recording ended by itself.
    std::shared_ptr<std::atomic<bool>> recording_failed;
    std::optional<std::string> recording_path;

    // Bumped by every operation that frees the channel; a play that was
    // opening its stream meanwhile gives up its result.
    std::uint64_t generation = 0;
    // The play that is fetching its playlist or opening its stream, if any:
    // freeing the channel cancels it, so that play returns at once.
    struct pending_open {
        std::atomic<bool> fetch_cancel{false};
        audio::open_cancel open;
        // Shared by the playlist fetches and the stream's open, so that a
        // dead name is looked up once a play, not once by each of them.
        std::shared_ptr<platform::failed_lookups> failed_lookups = std::make_shared<platform::failed_lookups>();
        void cancel() {
            fetch_cancel = true;
            open.cancel();
        }
    };
    std::shared_ptr<pending_open> opening;

    bool playing_locked() const {
        return handle != audio::no_handle && audio::channel_activity(handle) == audio::channel_state::playing;
    }

    void stop_recording_locked() {
        if (encoder != audio::no_handle) {
            audio::stop_encoder(encoder);
            encoder = audio::no_handle;
        }
        recording = false;
        recording_failed.reset();
    }

    bool recording_locked() const { return recording && !(recording_failed && recording_failed->load()); }

    // Frees the channel (its source, effects and encoder with it) and clears its handles.
    void free_channel_locked() {
        if (handle != audio::no_handle) {
            audio::free_stream(handle);
            handle = audio::no_handle;
        }
        decode.reset();  // harmless when the channel freed the source already
        source = audio::no_handle;
        bass_fx = mids_fx = treble_fx = preamp_fx = audio::no_handle;
        ++generation;
        if (opening) opening->cancel();
        opening.reset();
    }

    void set_band_locked(const band& b, audio::handle fx, long long gain) {
        gain = engine::clamp_gain(gain);
        config.set(b.gain_key, gain);
        if (fx == audio::no_handle || handle == audio::no_handle) return;
        try {
            audio::biquad_params params;
            params.kind = b.kind;
            params.frequency = stored_real(config.get(b.freq_key, b.default_freq));
            params.gain_db = static_cast<double>(gain);
            params.bandwidth = b.bandwidth;
            params.q = 0.0;
            params.slope = b.slope;
            params.channel = audio::all_channels;
            audio::set_effect_params(fx, params);
            update_preamp_locked();
        } catch (...) {
            // The stored value stands; the live filter keeps its old setting.
        }
    }

    void update_preamp_locked() {
        if (preamp_fx == audio::no_handle) return;
        try {
            const double factor = engine::preamp_factor(stored_real(config.get("eq_bass", 0)),
                                                        stored_real(config.get("eq_mids", 0)),
                                                        stored_real(config.get("eq_treble", 0)));
            audio::gain_params params;
            params.factor = factor;
            params.channel = audio::all_channels;
            audio::set_effect_params(preamp_fx, params);
        } catch (...) {
        }
    }

    void setup_eq_locked() {
        if (handle == audio::no_handle) return;
        try {
            preamp_fx = audio::add_effect(handle, audio::effect_type::gain, preamp_priority);
            bass_fx = audio::add_effect(handle, audio::effect_type::biquad, bass_priority);
            if (bass_fx != audio::no_handle) set_band_locked(bass_band, bass_fx, stored_gain(config.get("eq_bass", 0)));
            mids_fx = audio::add_effect(handle, audio::effect_type::biquad, mids_priority);
            if (mids_fx != audio::no_handle) set_band_locked(mids_band, mids_fx, stored_gain(config.get("eq_mids", 0)));
            treble_fx = audio::add_effect(handle, audio::effect_type::biquad, treble_priority);
            if (treble_fx != audio::no_handle)
                set_band_locked(treble_band, treble_fx, stored_gain(config.get("eq_treble", 0)));
            update_preamp_locked();
        } catch (...) {
            // The chain stays as far as it was built.
        }
    }

    void set_band_freq(const band& b, audio::handle state::*fx, long long freq) {
        std::lock_guard lock(mutex);
        config.set(b.freq_key, freq);
        set_band_locked(b, this->*fx, stored_gain(config.get(b.gain_key, 0)));
    }

    void set_band(const band& b, audio::handle state::*fx, long long gain) {
        std::lock_guard lock(mutex);
        set_band_locked(b, this->*fx, gain);
    }
};

namespace {

// The stored device number; one outside the range of device numbers names no
// device (and fails to open) rather than wrapping round to a real one.
int stored_device(const quorvel::Config& config) {
    const long long device = config.get_int("device", audio::device_system_default);
    if (device < std::numeric_limits<int>::min() || device > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(device);
}

}  // namespace

streamer::streamer(quorvel::Config& config) : streamer(config, stored_device(config)) {}

streamer::streamer(quorvel::Config& config, int device) : state_(std::make_unique<state>(config)) {
    state_->output.emplace(device);
    audio::set_volume_curve(config.get_bool("curve_vol", true) ? audio::volume_curve::logarithmic
                                                                : audio::volume_curve::linear);
}

streamer::~streamer() {
    try {
        std::lock_guard lock(state_->mutex);
        state_->stop_recording_locked();
        state_->free_channel_locked();
        if (state_->output) state_->output->free();
    } catch (...) {
    }
}

// ---- playback ---------------------------------------------------------------

bool streamer::playing() const {
    std::lock_guard lock(state_->mutex);
    return state_->playing_locked();
}

double streamer::volume() const {
    std::lock_guard lock(state_->mutex);
    if (state_->handle == audio::no_handle) return 1.0;
    double value = 0.0;
    audio::get_attribute(state_->handle, audio::attribute::volume, value);
    return static_cast<double>(static_cast<float>(value));
}

void streamer::set_volume(double value) {
    std::lock_guard lock(state_->mutex);
    if (state_->handle != audio::no_handle) audio::set_attribute(state_->handle, audio::attribute::volume, value);
}

void streamer::play(const std::string& url) { play(url, std::nullopt); }

void streamer::play_again(const replay& what) { play(what.url, what.generation); }

void streamer::play(const std::string& url, std::optional<std::uint64_t> only_at_generation) {
    auto& s = *state_;
    std::uint64_t ticket;
    auto pending = std::make_shared<state::pending_open>();
    {
        std::lock_guard lock(s.mutex);
        if (only_at_generation && s.generation != *only_at_generation) return;
        s.stop_recording_locked();
        s.free_channel_locked();
        s.current_url = url;
        s.config.set("last_stream", url);
        ticket = ++s.generation;
        s.opening = pending;
    }

    // Playlist fetches and the stream's opening can take many seconds: the
    // lock is not held meanwhile, so other threads can read the state, and
    // a stop, another play or a device change cancels this one.
    std::string target =
        radio_search::resolve_playlist(url, 0, &pending->fetch_cancel, pending->failed_lookups.get());
    if (target.empty()) target = url;
    std::optional<audio::url_stream> opened;
    try {
        opened.emplace(target, audio::open_decode_only, &pending->open, pending->failed_lookups);
    } catch (...) {
        std::lock_guard lock(s.mutex);
        if (s.generation != ticket) return;  // superseded: its failure is no longer news
        s.opening.reset();
        throw;
    }

    std::lock_guard lock(s.mutex);
    if (s.generation != ticket) return;  // superseded: the new stream is released unplayed
    s.opening.reset();
    s.decode = std::move(opened);
    s.source = s.decode->handle();
    s.handle = audio::make_playable(s.source, audio::playable_frees_source);
    if (s.handle == audio::no_handle) {
        // Nothing can play the stream: end its download and decoding now
        // rather than at the next play.
        s.decode.reset();
        s.source = audio::no_handle;
        return;
    }
    audio::channel_play(s.handle, false);
    audio::set_attribute(s.handle, audio::attribute::volume, s.config.get_double("volume", 1.0));
    s.setup_eq_locked();
}

void streamer::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stop_recording_locked();
    state_->free_channel_locked();
    state_->current_url.reset();
}

bool streamer::has_handle() const {
    std::lock_guard lock(state_->mutex);
    return state_->handle != audio::no_handle;
}

std::optional<std::string> streamer::current_url() const {
    std::lock_guard lock(state_->mutex);
    return state_->current_url;
}

// ---- equaliser ----------------------------------------------------------------

void streamer::setup_eq() {
    std::lock_guard lock(state_->mutex);
    state_->setup_eq_locked();
}

void streamer::update_preamp() {
    std::lock_guard lock(state_->mutex);
    state_->update_preamp_locked();
}

void streamer::set_bass(long long gain) { state_->set_band(bass_band, &state::bass_fx, gain); }
void streamer::set_mids(long long gain) { state_->set_band(mids_band, &state::mids_fx, gain); }
void streamer::set_treble(long long gain) { state_->set_band(treble_band, &state::treble_fx, gain); }
void streamer::set_bass_freq(long long freq) { state_->set_band_freq(bass_band, &state::bass_fx, freq); }
void streamer::set_mids_freq(long long freq) { state_->set_band_freq(mids_band, &state::mids_fx, freq); }
void streamer::set_treble_freq(long long freq) { state_->set_band_freq(treble_band, &state::treble_fx, freq); }

// ---- devices ------------------------------------------------------------------

void streamer::set_curve_vol(bool logarithmic) {
    audio::set_volume_curve(logarithmic ? audio::volume_curve::logarithmic : audio::volume_curve::linear);
}

std::vector<device_entry> streamer::get_devices() const {
    std::vector<device_entry> devices;
    audio::device_info info;
    for (int number = 1; audio::get_device_info(number, info); ++number)
        devices.push_back(device_entry{number, text::to_valid_utf8(info.name)});
    return devices;
}

std::optional<int> streamer::get_device() const {
    const std::uint32_t current = audio::current_device();
    if (current == audio::no_current_device || current > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(current);
}

void streamer::set_device(int index, std::optional<replay>* deferred) {
    auto& s = *state_;
    bool was_playing;
    std::optional<std::string> url;
    std::uint64_t switched_at = 0;
    {
        std::unique_lock lock(s.mutex);
        s.stop_recording_locked();
        // A play still opening its stream counts as playing: it is started
        // again on the new device.
        was_playing = s.playing_locked() || s.opening != nullptr;
        url = s.current_url;
        s.free_channel_locked();

        const std::uint32_t previous = audio::current_device();
        if (s.output) s.output->free();
        else audio::free_device();
        try {
            s.output.emplace(index);
        } catch (const audio::error&) {
            // Never leave the player without sound: the device in use before,
            // else the system default, else "No sound".
            s.output.reset();
            std::vector<int> fallbacks;
            if (previous != audio::no_current_device) fallbacks.push_back(static_cast<int>(previous));
            fallbacks.push_back(audio::device_default);
            fallbacks.push_back(audio::device_no_sound);
            for (int fallback : fallbacks) {
                try {
                    s.output.emplace(fallback);
                    break;
                } catch (const audio::error&) {
                }
            }
            if (!s.output || !was_playing || !url || url->empty()) throw;
            // The sound goes on where it was; the caller still learns of the failure.
            if (deferred) {
                *deferred = replay{*url, s.generation};
                throw;
            }
            const auto error = std::current_exception();
            lock.unlock();
            try {
                play(*url);
            } catch (...) {
            }
            lock.lock();
            std::rethrow_exception(error);
        }
        s.config.set("device", index);
        switched_at = s.generation;
    }
    if (!was_playing || !url || url->empty()) return;
    if (deferred) *deferred = replay{*url, switched_at};
    else play(*url);
}

void streamer::free_output() {
    std::lock_guard lock(state_->mutex);
    if (state_->output) state_->output->free();
    else audio::free_device();
}

// ---- stream title ----------------------------------------------------------------

std::optional<std::string> streamer::get_meta() const {
    std::lock_guard lock(state_->mutex);
    const auto& s = *state_;
    if (s.handle == audio::no_handle || !s.playing_locked()) return std::nullopt;
    const audio::handle tags_of = s.source != audio::no_handle ? s.source : s.handle;
    for (const auto kind : {audio::tag_kind::meta, audio::tag_kind::icy, audio::tag_kind::ogg}) {
        try {
            const auto tags = audio::get_tags(tags_of, kind);
            if (!tags || tags->empty()) continue;
            // Only the first entry, up to its first NUL byte.
            const std::string& first = tags->front();
            const std::string text = text::to_valid_utf8(std::string_view(first.c_str()));
            if (text.empty()) continue;
            if (auto title = parse_meta(text)) return title;
            return text;
        } catch (...) {
        }
    }
    return std::nullopt;
}

// ---- recording ---------------------------------------------------------------------

bool streamer::start_recording(const std::string& folder, const std::string& station_name) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.recording) s.stop_recording_locked();
    if (s.handle == audio::no_handle) return false;

    if (folder.empty())
        throw std::filesystem::filesystem_error("Cannot create the recordings folder", folder,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    std::filesystem::create_directories(folder);

    const std::string base = engine::clean_station_name(station_name) + "_" + engine::recording_stamp(std::time(nullptr));
    auto failed = std::make_shared<std::atomic<bool>>(false);
    // The encoder never opens an existing file; a name already taken (a
    // recording started in the same second) gets a number instead.
    constexpr int max_attempts = 1000;
    std::string path;
    audio::handle encoder = audio::no_handle;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        path = engine::join_path(folder, engine::recording_file_name(base, attempt));
        // A disk that fails or cannot keep up ends the recording; it is
        // reported once, from the audio layer's thread.
        encoder = audio::start_wav_encoder(s.handle, path, [failed, path](audio::error_code code) {
            failed->store(true);
            logging::get_logger("streamer").error("Recording to " + path + " ended: " +
                                                  audio::error(code, audio::describe(code)).what());
        });
        if (encoder != audio::no_handle) break;
        if (audio::last_error() != audio::error_code::file_failed || !path_exists(path)) break;
    }
    s.encoder = encoder;
    if (encoder == audio::no_handle) return false;
    s.recording = true;
    s.recording_failed = std::move(failed);
    s.recording_path = path;
    return true;
}

void streamer::stop_recording() {
    std::lock_guard lock(state_->mutex);
    state_->stop_recording_locked();
}

bool streamer::recording() const {
    std::lock_guard lock(state_->mutex);
    return state_->recording_locked();
}

std::optional<std::string> streamer::recording_path() const {
    std::lock_guard lock(state_->mutex);
    return state_->recording_path;
}

}  // namespace zelvo
