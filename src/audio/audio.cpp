// First cut of the audio layer: every operation fails until the pipeline
// lands, so code written against audio.h links and runs.
#include "audio/audio.h"

#include <string>

namespace zelvo::audio {
namespace {
thread_local error_code tl_error = error_code::ok;
bool fail(error_code code) {
    tl_error = code;
    return false;
}
}  // namespace

error_code last_error() noexcept { return tl_error; }

std::string_view describe(error_code code) noexcept {
    switch (code) {
        case error_code::ok: return "no error";
        default: return "not available yet";
    }
}

error::error(error_code code, std::string_view description)
    : std::runtime_error(std::to_string(static_cast<int>(code)) + ", " + std::string(description)),
      code_(code),
      description_(description) {}

error error::from_last() { return error(last_error(), describe(last_error())); }

bool get_device_info(int, device_info&) { return fail(error_code::bad_device); }
std::uint32_t current_device() noexcept { return no_current_device; }
bool open_device(int, int) { return fail(error_code::device_failed); }
bool free_device() { tl_error = error_code::ok; return true; }
handle open_url(const std::string&, std::uint32_t) { fail(error_code::unknown); return no_handle; }
handle make_playable(handle, std::uint32_t) { fail(error_code::bad_handle); return no_handle; }
bool channel_play(handle, bool) { return fail(error_code::bad_handle); }
bool channel_pause(handle) { return fail(error_code::bad_handle); }
bool free_stream(handle) { return fail(error_code::bad_handle); }
channel_state channel_activity(handle) { fail(error_code::bad_handle); return channel_state::stopped; }
bool get_channel_info(handle, channel_info&) { return fail(error_code::bad_handle); }
std::int64_t channel_position(handle) { fail(error_code::bad_handle); return -1; }
bool get_attribute(handle, attribute, double&) { return fail(error_code::bad_handle); }
bool set_attribute(handle, attribute, double) { return fail(error_code::bad_handle); }
void set_volume_curve(volume_curve) noexcept {}
volume_curve get_volume_curve() noexcept { return volume_curve::logarithmic; }
void set_network_timeout(std::chrono::milliseconds) noexcept {}
std::chrono::milliseconds network_timeout() noexcept { return std::chrono::seconds(10); }
handle add_effect(handle, effect_type, int) { fail(error_code::bad_handle); return no_handle; }
bool set_effect_params(handle, const gain_params&) { return fail(error_code::bad_handle); }
bool set_effect_params(handle, const biquad_params&) { return fail(error_code::bad_handle); }
bool get_effect_params(handle, gain_params&) { return fail(error_code::bad_handle); }
bool get_effect_params(handle, biquad_params&) { return fail(error_code::bad_handle); }
bool remove_effect(handle, handle) { return fail(error_code::bad_handle); }
std::optional<std::vector<std::string>> get_tags(handle, tag_kind) { fail(error_code::bad_handle); return std::nullopt; }
handle start_wav_encoder(handle, const std::string&) { fail(error_code::bad_handle); return no_handle; }
bool stop_encoder(handle) { return fail(error_code::bad_handle); }

output_device::output_device(int device) : requested_(device) {
    if (!open_device(device)) throw error::from_last();
}
void output_device::free() {
    if (!free_device()) throw error::from_last();
}

url_stream::url_stream(const std::string& url, std::uint32_t flags) {
    handle_ = open_url(url, flags);
    if (handle_ == no_handle) throw error::from_last();
}
url_stream::~url_stream() { free(); }
url_stream::url_stream(url_stream&& other) noexcept : handle_(other.handle_) { other.handle_ = no_handle; }
url_stream& url_stream::operator=(url_stream&& other) noexcept {
    if (this != &other) {
        free();
        handle_ = other.handle_;
        other.handle_ = no_handle;
    }
    return *this;
}
void url_stream::free() noexcept {
    if (handle_ != no_handle) {
        const error_code saved = last_error();
        free_stream(handle_);
        tl_error = saved;
        handle_ = no_handle;
    }
}

}  // namespace zelvo::audio
