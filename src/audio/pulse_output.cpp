/*
 * Talks to the sound server in two separate ways. Listing sinks runs a private main loop on the
 * calling thread and tears it down before returning, while playback keeps a threaded loop whose
 * thread calls back for samples. open() brings up the loop, then the context, then the stream,
 * each step waiting for the one before. After that, wake() and the write callback share the
 * running flag and the idle count under the loop's lock: one uncorks the stream, the other corks
 * it after enough silence.
 */
#include "audio/pulse_output.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

namespace zelvo::audio::detail {
namespace {

constexpr const char* app_name = "Zelvotune";
// What the server keeps queued, and how much it asks for at a time: the
// sound is heard this long after it is mixed (a volume change too), and our
// thread wakes about 1000 / request_ms times a second while playing.
constexpr int target_ms = 150;
constexpr int request_ms = 60;
// How long the server may take to answer while connecting or listing.
constexpr auto connect_limit = std::chrono::seconds(5);

// Settled means ready or dead, so a wait also ends on failure; callers must still check for READY
// afterwards.
bool context_settled(pa_context_state_t s) {
    return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

bool stream_settled(pa_stream_state_t s) {
    return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
}

void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Gives up our reference without cancelling the operation, which still completes. A null one, from
// a request that could not be made, is ignored.
void drop(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

}  // namespace

bool list_sinks(std::vector<sink_entry>& sinks) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), app_name);
    struct listing {
        std::vector<sink_entry> sinks;
        bool done = false;
    } state;
    // A null context makes `ok` false here, which turns both waits below into no-ops and leads
    // straight to the cleanup.
    bool ok = context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + connect_limit;
    auto iterate_until = [&](auto&& settled) {
        while (ok && !settled()) {
            // The first iterate does not block; settled() is then asked again so that the blocking
            // one is not entered when the awaited event has just been handled.
            if (std::chrono::steady_clock::now() > deadline || pa_mainloop_iterate(loop, 0, nullptr) < 0) ok = false;
            else if (!settled()) pa_mainloop_iterate(loop, 1, nullptr);
        }
    };
    iterate_until([&] { return context_settled(pa_context_get_state(context)); });
    ok = ok && pa_context_get_state(context) == PA_CONTEXT_READY;
    if (ok) {
        pa_operation* op = pa_context_get_sink_info_list(
            context,
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* s = static_cast<listing*>(user);
                if (eol != 0 || !info) {
                    s->done = true;
                    return;
                }
                s->sinks.push_back({info->name ? info->name : "", info->description ? info->description : ""});
            },
            &state);
        ok = op != nullptr;
        iterate_until([&] { return state.done; });
        drop(op);
    }
    // The context uses the loop's API, so it goes before the loop is freed.
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    // The caller's vector is replaced on success and left untouched on failure.
    if (ok) sinks = std::move(state.sinks);
    return ok;
}

std::unique_ptr<pulse_output> pulse_output::open(const std::string& sink, int rate, int channels, fill_function fill,
                                                 error_code& err) {
    // Set ahead of time so that every early return below reports it; the destructor cleans up
    // whatever was built by then.
    err = error_code::device_failed;
    std::unique_ptr<pulse_output> out(new pulse_output());
    out->fill_ = std::move(fill);
    out->channels_ = channels;
    out->loop_ = pa_threaded_mainloop_new();
    if (!out->loop_) return nullptr;
    out->context_ = pa_context_new(pa_threaded_mainloop_get_api(out->loop_), app_name);
    if (!out->context_) return nullptr;
    // Installed before connecting and before the loop's thread starts, so no state change is
    // missed.
    pa_context_set_state_callback(
        out->context_, [](pa_context*, void* loop) { signal_loop(loop); }, out->loop_);
    if (pa_context_connect(out->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(out->loop_) < 0) return nullptr;

    pa_threaded_mainloop_lock(out->loop_);
    // Declared after `out`, so on a failed open the lock is released before the destructor stops
    // the loop, which must not be done with the lock held.
    struct unlock {
        pa_threaded_mainloop* loop;
        ~unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock_at_end{out->loop_};
    const auto deadline = std::chrono::steady_clock::now() + connect_limit;
    auto wait_for = [&](auto&& settled) {
        // Woken by every state change; the deadline is checked between them.
        while (!settled()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Releases the lock while it sleeps, which lets the loop's thread run the callbacks
            // that signal us.
            pa_threaded_mainloop_wait(out->loop_);
        }
        return true;
    };
    if (!wait_for([&] { return context_settled(pa_context_get_state(out->context_)); }) ||
        pa_context_get_state(out->context_) != PA_CONTEXT_READY)
        return nullptr;

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(rate);
    spec.channels = static_cast<std::uint8_t>(channels);
    out->stream_ = pa_stream_new(out->context_, app_name, &spec, nullptr);
    if (!out->stream_) return nullptr;
    pa_stream_set_state_callback(
        out->stream_, [](pa_stream*, void* loop) { signal_loop(loop); }, out->loop_);
    // The object stays at the same address when the unique_ptr is returned. The callback may run
    // before open() returns, so `fill` must be ready by then.
    pa_stream_set_write_callback(out->stream_, &pulse_output::on_write, out.get());
    const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(channels);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Divided by 1000 before scaling to bytes, which keeps whole frames: 48000 Hz stereo gives
    // 7200 frames of 8 bytes, 57600 bytes.
    attr.tlength = static_cast<std::uint32_t>(static_cast<std::size_t>(rate) * target_ms / 1000 * frame_bytes);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(static_cast<std::size_t>(rate) * request_ms / 1000 * frame_bytes);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Twice what the server keeps queued: everything written before the
    // last channel stopped has been heard when the stream corks.
    out->idle_limit_ = static_cast<std::size_t>(rate) * target_ms * 2 / 1000;
    // Starting corked matches `running_` being false at first, so the first wake() does uncork.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(out->stream_, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0)
        return nullptr;
    if (!wait_for([&] { return stream_settled(pa_stream_get_state(out->stream_)); }) ||
        pa_stream_get_state(out->stream_) != PA_STREAM_READY)
        return nullptr;
    err = error_code::ok;
    return out;
}

pulse_output::~pulse_output() {
    if (loop_) pa_threaded_mainloop_stop(loop_);  // no callback runs after this
    if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
}

void pulse_output::wake() {
    // Must not be called on the library's own thread, so not from the fill function either.
    pa_threaded_mainloop_lock(loop_);
    if (!running_) {
        running_ = true;
        // Otherwise the old count, already at the limit, would cork the stream again at the first
        // silent block.
        idle_frames_ = 0;
        // Whatever silence is still queued would only delay the first sound.
        drop(pa_stream_flush(stream_, nullptr, nullptr));
        drop(pa_stream_cork(stream_, 0, nullptr, nullptr));
    }
    pa_threaded_mainloop_unlock(loop_);
}

void pulse_output::on_write(pa_stream*, std::size_t bytes, void* self) { static_cast<pulse_output*>(self)->write(bytes); }

void pulse_output::write(std::size_t bytes) {
    const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(channels_);
    // A request for 57600 stereo bytes takes two rounds if the server grants each in full: 4096
    // frames, then 3104. A remainder smaller than a frame is left.
    while (bytes >= frame_bytes) {
        void* data = nullptr;
        std::size_t size = std::min(bytes, max_fill_frames * frame_bytes);
        // The server's own memory: nothing of ours is allocated or copied.
        if (pa_stream_begin_write(stream_, &data, &size) < 0 || !data) return;
        // The server may grant less than was asked for, so the frame count comes from the returned
        // size.
        const std::size_t frames = std::min(size / frame_bytes, max_fill_frames);
        if (frames == 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        const bool active = fill_(static_cast<float*>(data), frames);
        if (pa_stream_write(stream_, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= frames * frame_bytes;
        // One active block restarts the count, so only unbroken silence reaches the limit.
        idle_frames_ = active ? 0 : idle_frames_ + frames;
    }
    // At 48000 Hz the limit is 14400 frames, 300 ms. Testing `running_` keeps a stream that is
    // already corked from being corked again when it is filled before the first wake().
    if (running_ && idle_frames_ >= idle_limit_) {
        running_ = false;
        drop(pa_stream_cork(stream_, 1, nullptr, nullptr));
    }
}

}  // namespace zelvo::audio::detail
