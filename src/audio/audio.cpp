// The audio layer's registry of handles, its channels and output devices.
//
// Locks, always taken in this order: the device-operation lock (opening and
// freeing devices, sound-system queries), the registry lock (handle tables),
// a device's lock (its channel list; held by the output thread while it
// mixes), a channel's lock (its playing state, effects, volume, encoder).
// Streams, encoders and threads are stopped only after every lock is let go.
#include "audio/audio.h"

#include "audio/dsp.h"
#include "audio/output_path.h"
#include "audio/pulse_output.h"
#include "audio/source.h"
#include "audio/wav_writer.h"

#include <pthread.h>
#include <unistd.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zelvo::audio {

// Each thread has its own copy, so marking the output thread's work leaves the flag of every other
// thread alone.
thread_local bool detail::in_output_path = false;

namespace {

using detail::source;
using detail::wav_writer;

// Outcome of this thread's last call. last_error() has to be asked on the thread that made the
// call, before its next call into this layer replaces the value.
thread_local error_code tl_error = error_code::ok;

// Returns false so that a caller can set the code and leave in one statement; fail_handle() does
// the same for functions that return a handle.
bool fail(error_code code) {
    tl_error = code;
    return false;
}
handle fail_handle(error_code code) {
    tl_error = code;
    return no_handle;
}
bool succeed() {
    tl_error = error_code::ok;
    return true;
}

// Audio that can wait for a slow disk before a recording gives up.
constexpr double recording_queue_seconds = 30;

// Atomic because pull() reads it on the output thread while set_volume_curve() may write it with
// no lock held.
std::atomic<int> g_curve{static_cast<int>(volume_curve::linear)};
std::atomic<long long> g_timeout_ms{10000};

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view in) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        // Range allowed for the second byte; later bytes take 80..BF. The lead bytes below narrow
        // it: E0 and F0 would otherwise admit overlong forms, ED the surrogates, and F4 values
        // above U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // A stray continuation byte (80..BF) or a byte that starts no sequence (C0, C1, F5..FF) is
        // replaced by itself, and reading resumes at the next byte.
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Counts the bytes that fit, the lead byte included. For E2 82 41 it stops at 2, so E2 82
        // becomes one U+FFFD and the 'A' is read afresh. For ED A0 80 it stops at 1, since A0 is
        // above 9F, and each of the three bytes gets its own replacement.
        std::size_t good = 1;
        while (good < len && i + good < in.size()) {
            const auto cc = static_cast<unsigned char>(in[i + good]);
            const unsigned l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
            ++good;
        }
        if (good == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += replacement;  // one replacement for the maximal bad prefix
            i += good;
        }
    }
    return out;
}

// One entry of a channel's effect chain. `type` decides which half counts: `gain` alone, or
// `biquad` with the `filter` built from it. Until has_params is set, pull() passes the audio by it
// unchanged.
struct effect {
    handle id = no_handle;
    effect_type type = effect_type::gain;
    int priority = 0;
    std::uint64_t order = 0;
    bool has_params = false;
    gain_params gain;
    biquad_params biquad;
    detail::biquad_filter filter;
};

// One playing voice: it pulls frames from a source, shapes them, and hands them to the output
// thread or the pacer. It shares ownership of the source, so it can play out what is buffered even
// after the source's own handle is freed.
struct channel {
    handle id = no_handle;
    handle source_id = no_handle;
    std::shared_ptr<source> src;
    // True when freeing the channel must also free the source, as for open_url() without
    // open_decode_only, where the caller gets no handle for the source.
    bool frees_source = false;
    int rate = 0;
    int channels = 0;
    // Frames taken from the source so far, at the source's rate and before any conversion. Atomic
    // so that channel_position() can read it without waiting for a mix.
    std::atomic<std::int64_t> position{0};

    std::mutex m;  // everything below
    bool started = false;
    bool paused = false;
    bool buffering = true;
    bool ended = false;
    double volume = 1.0;
    std::vector<std::unique_ptr<effect>> effects;  // in running order
    std::uint64_t next_order = 0;
    std::unique_ptr<wav_writer> encoder;
    handle encoder_id = no_handle;
    // Conversion to a real device's format (none when the formats match),
    // and its output not mixed yet. Made with the channel, so the output
    // thread never allocates.
    SwrContext* to_device = nullptr;
    // Set once the resampler has been flushed after the end of the source, so that the flush
    // happens a single time.
    bool drained = false;
    std::vector<float> block;      // max_block frames
    std::vector<float> converted;  // its capacity is never exceeded
    // Frames waiting at the front of `converted`, in the device's rate and layout; mix_channel()
    // keeps them starting at index 0.
    std::size_t converted_frames = 0;
    // Pacing on the "No sound" device: frames due but not consumed yet.
    double owed = 0;

    ~channel() { swr_free(&to_device); }

    // Takes up to `max` frames from the source and runs them through the
    // effects, the encoder tap and the volume. 0 while stalled, paused,
    // stopped or ended.
    std::size_t pull(float* dst, std::size_t max) {
        // The caller holds the channel's lock and gives room for `max` frames of `channels`
        // samples each.
        if (!started || paused || ended || max == 0) return 0;
        auto& fifo = src->fifo();
        // Waits for a quarter of a second of audio, 11025 frames at 44100 Hz, or half the queue if
        // that is less, so the threshold can be reached in a small queue. A finished source starts
        // at once, because a short remainder would otherwise wait for ever.
        if (buffering) {
            const std::size_t threshold = std::min<std::size_t>(static_cast<std::size_t>(rate) / 4, fifo.capacity() / 2);
            if (fifo.size() >= threshold || fifo.finished())
                buffering = false;
            else
                return 0;
        }
        const std::size_t n = fifo.pop(dst, max);
        // An empty queue means the end if the source is finished, otherwise a stall. A stall goes
        // back to buffering, so playback resumes with a reserve instead of stuttering on each few
        // frames that arrive.
        if (n == 0) {
            if (fifo.finished())
                ended = true;
            else
                buffering = true;
            return 0;
        }
        for (auto& fx : effects) {
            if (!fx->has_params) continue;
            if (fx->type == effect_type::gain)
                detail::apply_gain(dst, n, channels, fx->gain.factor, fx->gain.channel);
            else
                fx->filter.process(dst, n, channels);
        }
        // The recording gets the audio after the effects but before the volume, so turning the
        // volume down or to zero does not change what is written.
        if (encoder) encoder->push(dst, n);
        // The curve is looked up for every block, so a change of curve or volume is heard from the
        // next block on.
        const double gain = detail::curve_gain(static_cast<volume_curve>(g_curve.load()), volume);
        detail::apply_gain(dst, n, channels, gain, all_channels);
        position += static_cast<std::int64_t>(n);
        return n;
    }

    // A stalled channel counts as active: the output must keep running for it, because pull() is
    // what notices that enough has been buffered again.
    bool active() const { return started && !paused && !ended; }
};

// Frames a channel takes from its source at a time.
constexpr std::size_t max_block = 4096;
// Sizes the pacer's scratch buffer, 4096 * 8 = 32768 floats. The pacer pulls in the source's own
// layout, so a full block of a wider channel would not fit.
constexpr int max_channels = 8;

// An open output, driven in one of two ways: by `output`, whose callback is mix(), or by the
// `pacer` thread running pace(). Both use a plain pointer to this object, so free_device() ends
// them before it lets the device go.
struct device {
    int number = 0;
    int rate = 44100;
    int channels = 2;

    std::mutex m;  // the channel list; held while mixing
    // Holds every attached channel, started or not; those not started contribute nothing when
    // pulled.
    std::vector<std::shared_ptr<channel>> playing;

    // A real device: the sound server's stream, corked while nothing plays.
    std::unique_ptr<detail::pulse_output> output;

    // "No sound": a thread that consumes every channel in real time, and
    // sleeps while nothing plays.
    std::thread pacer;
    // Guards the three pacer fields below. It is separate from `m` so that wake() does not have to
    // wait while the pacer pulls audio.
    std::mutex pacer_m;
    std::condition_variable pacer_cv;
    bool pacer_stop = false;
    bool pacer_running = false;
    // Counts calls of wake(), so the pacer can tell whether a channel started after it last looked
    // at the list.
    std::uint64_t pacer_wakes = 0;
    std::vector<float> scratch = std::vector<float>(max_block * max_channels);

    // Mixes every channel into `out`; true when any of them plays.
    bool mix(float* out, std::size_t frames);
    void pace();
    // A channel may have started: let the output run.
    void wake();
};

// With the channel's lock held: makes what the output thread needs to mix
// `ch` onto a device of `dev_rate` and `dev_channels`. False when the
// formats cannot be converted.
bool prepare_for_device(channel& ch, int dev_rate, int dev_channels) {
    // Needed even when the formats match, since mix_channel() pulls into it on both paths.
    ch.block.assign(max_block * static_cast<std::size_t>(ch.channels), 0.0f);
    // A null to_device is what tells mix_channel() to add the source's frames without conversion.
    if (ch.rate == dev_rate && ch.channels == dev_channels) return true;
    AVChannelLayout in{}, outl{};
    av_channel_layout_default(&in, ch.channels);
    av_channel_layout_default(&outl, dev_channels);
    swr_alloc_set_opts2(&ch.to_device, &outl, AV_SAMPLE_FMT_FLT, dev_rate, &in, AV_SAMPLE_FMT_FLT, ch.rate, 0,
                        nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&outl);
    if (!ch.to_device || swr_init(ch.to_device) < 0) {
        swr_free(&ch.to_device);
        return false;
    }
    // Upper bound of the output frames one full block can give, counting what the resampler may
    // hold back.
    const std::size_t most_out = static_cast<std::size_t>(swr_get_out_samples(ch.to_device, max_block));
    // Room for one callback's worth of unmixed frames, the output of one more block, and 256
    // frames to spare. mix_channel() converts another block only while it has fewer frames than
    // the callback wants, so this is enough as long as a callback asks for at most
    // max_fill_frames.
    ch.converted.assign((detail::pulse_output::max_fill_frames + most_out + 256) * dev_channels, 0.0f);
    // A few blocks of silence first, so the resampler has grown its own
    // buffers (for a block plus what it holds back) before the output
    // thread calls it.
    const std::size_t capacity = ch.converted.size() / static_cast<std::size_t>(dev_channels);
    // Each pass writes over the same place and converted_frames stays 0, so none of this output is
    // mixed.
    for (int i = 0; i < 3; ++i) {
        uint8_t* dst = reinterpret_cast<uint8_t*>(ch.converted.data());
        const uint8_t* src = reinterpret_cast<const uint8_t*>(ch.block.data());
        const int room = std::min(swr_get_out_samples(ch.to_device, max_block), static_cast<int>(capacity));
        swr_convert(ch.to_device, &dst, room, &src, static_cast<int>(max_block));
    }
    return true;
}

// Adds up to `frames` frames of `ch` to `out`, which the caller has filled with silence or other
// channels. The caller holds the device's and the channel's lock. If the channel has less to give,
// the rest of `out` stays as it was.
void mix_channel(channel& ch, float* out, std::size_t frames, int dev_rate, int dev_channels) {
    // `ended` is not tested here: after the source has ended, converted frames and the resampler's
    // tail may still have to be mixed.
    if (!ch.started || ch.paused) return;
    if (!ch.to_device) {
        // Same rate and layout: straight from the source.
        for (std::size_t done = 0; done < frames;) {
            // May return fewer frames than asked, because of the block size or a low queue, so the
            // loop asks again until it gets nothing.
            const std::size_t n = ch.pull(ch.block.data(), std::min(frames - done, max_block));
            if (n == 0) break;
            const float* in = ch.block.data();
            float* dst = out + done * static_cast<std::size_t>(dev_channels);
            for (std::size_t i = 0, count = n * static_cast<std::size_t>(dev_channels); i < count; ++i) dst[i] += in[i];
            done += n;
        }
        return;
    }
    const std::size_t capacity = ch.converted.size() / static_cast<std::size_t>(dev_channels);
    while (ch.converted_frames < frames) {
        const std::size_t missing = frames - ch.converted_frames;
        // Source frames needed for the missing output. At 22050 Hz onto a 44100 Hz device, 1024
        // missing frames need 1024 * 22050 / 44100 + 1 = 513. The extra one makes up for the
        // division rounding down and keeps the request above zero.
        std::size_t want = missing * static_cast<std::size_t>(ch.rate) / static_cast<std::size_t>(dev_rate) + 1;
        want = std::min(want, max_block);
        const std::size_t n = ch.pull(ch.block.data(), want);
        const float* in = ch.block.data();
        int in_frames = static_cast<int>(n);
        // Nothing came: a stall, which leaves the rest of this call silent, or the end. At the end
        // the loop goes on once more with null input, which makes the resampler give out its tail.
        if (n == 0) {
            if (!ch.ended || ch.drained) break;
            ch.drained = true;  // flush what the resampler still holds
            in = nullptr;
            in_frames = 0;
        }
        // Limited both by what the resampler could return and by the free space behind the frames
        // already waiting.
        const int room = std::min(swr_get_out_samples(ch.to_device, in_frames),
                                  static_cast<int>(capacity - ch.converted_frames));
        if (room <= 0) {
            if (n == 0) break;
            continue;
        }
        uint8_t* dst = reinterpret_cast<uint8_t*>(ch.converted.data() + ch.converted_frames * dev_channels);
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
        const int got = swr_convert(ch.to_device, &dst, room, in ? &src : nullptr, in_frames);
        // A negative result is an error and adds no frames.
        if (got > 0) ch.converted_frames += static_cast<std::size_t>(got);
        if (n == 0) break;
    }
    // Conversion works in whole blocks, so there may be more than `frames` waiting; the surplus is
    // kept for the next call.
    const std::size_t m = std::min(frames, ch.converted_frames);
    const std::size_t samples = m * dev_channels;
    for (std::size_t i = 0; i < samples; ++i) out[i] += ch.converted[i];
    // Moves the surplus to the front so the next call finds it at index 0. The ranges can overlap,
    // which a forward std::copy allows when the target lies before the source.
    std::copy(ch.converted.begin() + static_cast<std::ptrdiff_t>(samples),
              ch.converted.begin() + static_cast<std::ptrdiff_t>(ch.converted_frames * dev_channels),
              ch.converted.begin());
    ch.converted_frames -= m;
}

// Runs as the callback that open_device() gives to the sound server's stream.
bool device::mix(float* out, std::size_t frames) {
    const detail::output_path_scope mark;
    // mix_channel() adds to the buffer, so it has to start as silence.
    std::fill(out, out + frames * channels, 0.0f);
    bool any = false;
    // Held for the whole mix. Whoever takes a channel off the list under this lock knows that the
    // output thread is done with it for good.
    std::lock_guard lock(m);
    for (auto& ch : playing) {
        std::lock_guard chl(ch->m);
        mix_channel(*ch, out, frames, rate, channels);
        // Asked after mixing, so a channel that reached its end in this call no longer counts as
        // playing.
        any = any || ch->active();
    }
    return any;
}

// Call it after the channel's state is set, so that the thread it wakes finds the channel active.
void device::wake() {
    if (output) {
        output->wake();
        return;
    }
    {
        std::lock_guard lock(pacer_m);
        pacer_running = true;
        // Raised even when the pacer already runs: it may have just found nothing to play and be
        // about to go to sleep.
        ++pacer_wakes;
    }
    pacer_cv.notify_all();
}

// Pulls from every active channel as many frames as real time has passed and throws them away, so
// that position, stalls, end and recording go on as with a real device.
void device::pace() {
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    for (;;) {
        std::uint64_t wakes;
        {
            std::unique_lock lock(pacer_m);
            if (!pacer_running) {
                // Nothing plays: sleep until something starts.
                pacer_cv.wait(lock, [&] { return pacer_stop || pacer_running; });
                // Restarts the clock, so the time spent asleep is not charged to the channel that
                // just started.
                last = clock::now();
            }
            // The tick of the loop and its only exit: it waits 10 ms, or returns at once when
            // free_device() sets pacer_stop.
            if (pacer_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return pacer_stop; })) return;
            // Read before the channels are looked at. If the number has changed by the end of the
            // pass, something started meanwhile and the pacer must not go to sleep.
            wakes = pacer_wakes;
        }
        const auto now = clock::now();
        // The measured time is used, not the nominal 10 ms, so a late tick is made up for and the
        // pace does not drift.
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        bool any = false;
        {
            const detail::output_path_scope mark;
            std::lock_guard lock(m);
            for (auto& ch : playing) {
                std::lock_guard chl(ch->m);
                // A paused, stopped or ended channel builds up no debt, so on resuming it does not
                // skip ahead.
                if (!ch->active()) {
                    ch->owed = 0;
                    continue;
                }
                // At 44100 Hz a tick of 10.55 ms adds 465.255 frames: 465 are taken now and the
                // 0.255 stays owed, so the fractions are not lost over time.
                ch->owed += dt * ch->rate;
                auto due = static_cast<std::size_t>(ch->owed);
                std::size_t taken = 0;
                while (taken < due) {
                    const std::size_t n = ch->pull(scratch.data(), std::min(max_block, due - taken));
                    if (n == 0) break;
                    taken += n;
                }
                // A stalled channel owes nothing for the time it waited.
                ch->owed = taken < due ? 0 : ch->owed - static_cast<double>(taken);
                // Asked again because the pulls above may have reached the end of the source.
                if (ch->active()) any = true;
            }
        }
        if (!any) {
            std::lock_guard lock(pacer_m);
            if (pacer_wakes == wakes) pacer_running = false;  // else a channel started meanwhile
        }
    }
}

// A source takes one channel at a time: frames popped by one reader would be missing for another.
struct source_entry {
    std::shared_ptr<source> src;
    handle user = no_handle;  // the channel it feeds
};

// All handles of the process and the one open device. Channels, sources, effects and encoders draw
// their numbers from the same counter, so a number names one object of one kind.
struct registry {
    std::mutex device_ops;  // opening and freeing devices

    std::mutex m;
    handle next = 1;
    std::unordered_map<handle, source_entry> sources;
    std::unordered_map<handle, std::shared_ptr<channel>> channels;
    std::unordered_map<handle, handle> effects;   // effect -> channel
    std::unordered_map<handle, handle> encoders;  // encoder -> channel
    // Null while no device is open; there is at most one.
    std::shared_ptr<device> dev;

    handle new_handle() {
        // 2^32 - 1 handles per run; after that every creation fails rather
        // than reuse a number.
        if (next == 0) return no_handle;
        // After the largest value the unsigned counter wraps to 0 and stays there, since the test
        // above comes before the increment.
        return next++;
    }
};

// Never destroyed: output and decoding threads may still run while the
// process exits.
registry& reg() {
    static registry* r = new registry();
    return *r;
}

// The result stays valid after the lock is released, but the channel may be unregistered by then.
// Callers that go on to add to the tables look it up again under the lock.
std::shared_ptr<channel> find_channel(handle h) {
    auto& r = reg();
    std::lock_guard lock(r.m);
    auto it = r.channels.find(h);
    return it == r.channels.end() ? nullptr : it->second;
}

// Things to stop once every lock is let go.
struct teardown {
    // Filled by run(), which takes the encoders out of the channels.
    std::vector<std::unique_ptr<wav_writer>> writers;
    std::vector<std::shared_ptr<source>> sources;
    std::vector<std::shared_ptr<channel>> channels;

    // Call it with neither the registry's, the device's nor a channel's lock held: it takes
    // channel locks itself and stops writers and sources.
    void run() {
        for (auto& ch : channels) {
            std::lock_guard lock(ch->m);
            // Moving the encoder out under the channel's lock ensures that pull() is not in the
            // middle of pushing to it when it is stopped below.
            if (ch->encoder) writers.push_back(std::move(ch->encoder));
            ch->encoder_id = no_handle;
        }
        for (auto& w : writers) w->stop();
        for (auto& s : sources) s->stop();
    }
};

// With the registry lock held: forget channel `h` and take it off its device.
void unregister_channel(registry& r, const std::shared_ptr<channel>& ch, teardown& t) {
    r.channels.erase(ch->id);
    std::erase_if(r.effects, [&](const auto& e) { return e.second == ch->id; });
    std::erase_if(r.encoders, [&](const auto& e) { return e.second == ch->id; });
    auto it = r.sources.find(ch->source_id);
    // The source may be gone already, if its own handle was freed first.
    if (it != r.sources.end()) {
        // A source that came with the channel goes with it; one the caller opened separately is
        // marked unused, so make_playable() can take it again.
        if (ch->frees_source) {
            t.sources.push_back(it->second.src);
            r.sources.erase(it);
        } else {
            it->second.user = no_handle;
        }
    }
    if (r.dev) {
        // Waits for a mix in progress to finish, after which the output thread no longer sees the
        // channel.
        std::lock_guard lock(r.dev->m);
        std::erase(r.dev->playing, ch);
    }
    // Keeps the channel alive past the caller's locks, so it is not destroyed, resampler and all,
    // while they are held.
    t.channels.push_back(ch);
}

}  // namespace

// ---------------------------------------------------------------------------

error_code last_error() noexcept { return tl_error; }

// The views refer to string literals and stay valid for the whole run. There is no default case: a
// number outside the list leaves the switch and gives the last text.
std::string_view describe(error_code code) noexcept {
    switch (code) {
        case error_code::ok: return "no error";
        case error_code::no_memory: return "out of memory";
        case error_code::bad_handle: return "invalid handle";
        case error_code::bad_parameter: return "invalid parameter";
        case error_code::bad_device: return "no such output device";
        case error_code::no_device: return "no output device is open";
        case error_code::device_busy: return "an output device is already open";
        case error_code::device_failed: return "the output device cannot be opened";
        case error_code::connect_failed: return "cannot connect to the server";
        case error_code::timed_out: return "the server did not answer in time";
        case error_code::http_status: return "the server answered with an error";
        case error_code::bad_url: return "not an http or https address";
        case error_code::bad_format: return "unsupported or unreadable stream format";
        case error_code::decode_only: return "a decoding stream cannot be played";
        case error_code::file_failed: return "the file cannot be created";
        case error_code::cancelled: return "the operation was cancelled";
        case error_code::network: return "network error";
        case error_code::disk_failed: return "the recording could not be written";
        case error_code::header_too_long: return "a header line of the reply is too long";
        case error_code::unknown: break;
    }
    return "unknown error";
}

error::error(error_code code, std::string_view description)
    : std::runtime_error(std::to_string(static_cast<int>(code)) + ", " + std::string(description)),
      code_(code),
      description_(description) {}

// Call it straight after the failure, on the same thread, because any further call into this layer
// may replace the code.
error error::from_last() { return error(last_error(), describe(last_error())); }

// --- devices ---------------------------------------------------------------

bool get_device_info(int number, device_info& info) {
    if (number < 0) return fail(error_code::bad_device);
    const std::uint32_t current = current_device();
    // Filled apart from `info`, which therefore stays untouched when the call fails.
    device_info out;
    out.is_open = current == static_cast<std::uint32_t>(number);
    if (number == device_no_sound) {
        out.name = "No sound";
    } else {
        // Asked of the server every time: sinks come and go.
        std::vector<detail::sink_entry> sinks;
        if (!detail::list_sinks(sinks)) return fail(error_code::bad_device);
        if (number == device_default) {
            out.name = "Default";
            out.is_default = true;
        } else {
            // Numbers from 2 on stand for the server's sinks in list order: 2 is the first sink,
            // and with three sinks 5 gives index 3 and is refused. The list is read anew each
            // time, so a number can mean another sink once the list has changed.
            if (static_cast<std::size_t>(number - 2) >= sinks.size()) return fail(error_code::bad_device);
            out.name = valid_utf8(sinks[static_cast<std::size_t>(number - 2)].description);
            out.driver = valid_utf8(sinks[static_cast<std::size_t>(number - 2)].name);
        }
    }
    info = std::move(out);
    return succeed();
}

// Takes the registry lock, which is not recursive, so it must not be called with that lock held.
std::uint32_t current_device() noexcept {
    auto& r = reg();
    std::lock_guard lock(r.m);
    return r.dev ? static_cast<std::uint32_t>(r.dev->number) : no_current_device;
}

bool open_device(int number, int sample_rate) {
    auto& r = reg();
    if (number == device_system_default) number = device_default;
    if (number < 0) return fail(error_code::bad_device);
    if (sample_rate <= 0 || sample_rate > 384000) return fail(error_code::bad_parameter);
    // Held to the end, so no other thread can open or free a device between the busy check and the
    // storing of the new device, although the registry lock is released in between.
    std::lock_guard ops(r.device_ops);
    {
        std::lock_guard lock(r.m);
        if (r.dev) return fail(error_code::device_busy);
    }
    auto d = std::make_shared<device>();
    d->number = number;
    if (number == device_no_sound) {
        // A plain pointer is enough: free_device() joins this thread while it still holds the
        // device.
        d->pacer = std::thread([p = d.get()] {
            pthread_setname_np(pthread_self(), "zelvo-pacer");
            p->pace();
        });
    } else {
        std::string sink;  // "" is the server's default
        if (number > device_default) {
            std::vector<detail::sink_entry> sinks;
            if (!detail::list_sinks(sinks)) return fail(error_code::device_failed);
            if (static_cast<std::size_t>(number - 2) >= sinks.size()) return fail(error_code::bad_device);
            // The server opens a sink by its name; the description that get_device_info() shows is
            // for people.
            sink = sinks[static_cast<std::size_t>(number - 2)].name;
        }
        d->rate = sample_rate;
        d->channels = 2;
        error_code err = error_code::ok;
        // The callback may run before the device is registered; it then finds no channels and
        // gives silence.
        d->output = detail::pulse_output::open(
            sink, d->rate, d->channels, [p = d.get()](float* out, std::size_t frames) { return p->mix(out, frames); },
            err);
        if (!d->output) return fail(err);
    }
    std::lock_guard lock(r.m);
    // Stored last, so other calls see the device only when its output or pacer is in place.
    r.dev = d;
    return succeed();
}

bool free_device() {
    auto& r = reg();
    std::lock_guard ops(r.device_ops);
    std::shared_ptr<device> d;
    teardown t;
    {
        std::lock_guard lock(r.m);
        d = r.dev;
        // Freeing when nothing is open is not an error.
        if (!d) return succeed();
        std::vector<std::shared_ptr<channel>> attached;
        {
            std::lock_guard dl(d->m);
            // A copy, because unregister_channel() takes this same lock and erases from the list
            // being walked.
            attached = d->playing;
        }
        for (auto& ch : attached) unregister_channel(r, ch, t);
        // After this no new channel can attach, and a channel_play() that comes later finds no
        // device to wake.
        r.dev.reset();
    }
    d->output.reset();  // waits for the output thread to let go
    if (d->pacer.joinable()) {
        {
            // Set under the lock so that the pacer cannot miss it between testing its condition
            // and falling asleep.
            std::lock_guard lock(d->pacer_m);
            d->pacer_stop = true;
        }
        d->pacer_cv.notify_all();
        d->pacer.join();
    }
    t.run();
    return succeed();
}

// --- streams and channels ----------------------------------------------------

handle make_playable(handle source_handle, std::uint32_t flags) {
    auto& r = reg();
    std::lock_guard lock(r.m);
    auto it = r.sources.find(source_handle);
    if (it == r.sources.end()) return fail_handle(error_code::bad_handle);
    if (!r.dev) return fail_handle(error_code::no_device);
    // The source already feeds a channel.
    if (it->second.user != no_handle) return fail_handle(error_code::bad_parameter);
    // The number is used up even if the conversion below fails.
    const handle id = r.new_handle();
    if (id == no_handle) return fail_handle(error_code::no_memory);
    auto ch = std::make_shared<channel>();
    ch->id = id;
    ch->source_id = source_handle;
    ch->src = it->second.src;
    ch->frees_source = (flags & playable_frees_source) != 0;
    ch->rate = ch->src->sample_rate();
    ch->channels = ch->src->channels();
    // The "No sound" device takes each channel in its own format, so nothing is prepared for it.
    if (r.dev->output && !prepare_for_device(*ch, r.dev->rate, r.dev->channels))
        return fail_handle(error_code::bad_format);
    // Only now is the source marked as taken, so a failed conversion leaves it free for another
    // try.
    it->second.user = id;
    r.channels.emplace(id, ch);
    {
        // The output thread can see the channel from here on, but pull() gives nothing until
        // channel_play() starts it.
        std::lock_guard dl(r.dev->m);
        r.dev->playing.push_back(ch);
    }
    tl_error = error_code::ok;
    return id;
}

open_cancel::open_cancel() : signal_(std::make_unique<detail::cancel_signal>()) {}
open_cancel::~open_cancel() = default;
void open_cancel::cancel() noexcept { signal_->cancel(); }
bool open_cancel::cancelled() const noexcept { return signal_->cancelled(); }

handle open_url(const std::string& url, std::uint32_t flags, open_cancel* cancel,
                std::shared_ptr<platform::failed_lookups> failed) {
    const bool decode_only = (flags & open_decode_only) != 0;
    if (!detail::is_http_url(url)) return fail_handle(error_code::bad_url);
    // Checked before connecting, to fail without network traffic. make_playable() checks again,
    // since the device can be freed while the connection is being made.
    if (!decode_only && current_device() == no_current_device) return fail_handle(error_code::no_device);
    if (cancel && cancel->cancelled()) return fail_handle(error_code::cancelled);
    error_code err = error_code::ok;
    // Connecting can take long, so no lock is held here.
    std::shared_ptr<source> src = source::open(url, err, cancel ? &cancel->signal() : nullptr, std::move(failed));
    if (!src) return fail_handle(err);
    auto& r = reg();
    handle id;
    {
        std::lock_guard lock(r.m);
        id = r.new_handle();
        if (id != no_handle) r.sources.emplace(id, source_entry{src, no_handle});
    }
    if (id == no_handle) {
        // The source never reached the registry, so no later call could stop it.
        src->stop();
        return fail_handle(error_code::no_memory);
    }
    if (decode_only) {
        tl_error = error_code::ok;
        return id;
    }
    // The caller gets the channel's handle alone, so the source has to be freed along with it.
    const handle ch = make_playable(id, playable_frees_source);
    if (ch == no_handle) {
        // Saved first, because free_stream() sets this thread's error itself.
        const error_code e = last_error();
        free_stream(id);
        return fail_handle(e);
    }
    return ch;
}

bool free_stream(handle h) {
    auto& r = reg();
    teardown t;
    {
        std::lock_guard lock(r.m);
        if (auto it = r.channels.find(h); it != r.channels.end()) {
            // A copy, not a reference: unregister_channel() erases the map entry that `it` points
            // to.
            const auto ch = it->second;
            unregister_channel(r, ch, t);
        } else if (auto st = r.sources.find(h); st != r.sources.end()) {
            // A channel fed by this source plays on to its end: nothing more comes.
            t.sources.push_back(st->second.src);
            r.sources.erase(st);
        } else {
            return fail(error_code::bad_handle);
        }
    }
    t.run();
    return succeed();
}

namespace {
// The channel for `h`, or null with the error set (decode_only for a source).
std::shared_ptr<channel> playable(handle h, error_code for_source = error_code::bad_handle) {
    if (auto ch = find_channel(h)) return ch;
    auto& r = reg();
    std::lock_guard lock(r.m);
    // Lets play and pause say that the handle is a decoding stream, while the other callers report
    // it as invalid.
    tl_error = r.sources.count(h) ? for_source : error_code::bad_handle;
    return nullptr;
}
}  // namespace

bool channel_play(handle h, bool /*restart*/) {
    auto ch = playable(h, error_code::decode_only);
    if (!ch) return false;
    {
        std::lock_guard lock(ch->m);
        // A first start fills the buffer before it sounds; resuming from a pause goes on at once
        // with what is there.
        if (!ch->started) ch->buffering = true;
        // `ended` is left alone, so playing a finished channel succeeds but brings no more sound.
        ch->started = true;
        ch->paused = false;
    }
    std::shared_ptr<device> d;
    {
        // Taken after the channel's lock is released, because the registry lock comes before it in
        // the locking order.
        auto& r = reg();
        std::lock_guard lock(r.m);
        d = r.dev;
    }
    if (d) d->wake();
    return succeed();
}

bool channel_pause(handle h) {
    auto ch = playable(h, error_code::decode_only);
    if (!ch) return false;
    std::lock_guard lock(ch->m);
    // A stalled channel can be paused; one not started or already at its end cannot.
    if (!ch->started || ch->ended) return fail(error_code::bad_parameter);
    ch->paused = true;
    return succeed();
}

channel_state channel_activity(handle h) {
    auto ch = find_channel(h);
    if (!ch) {
        auto& r = reg();
        std::lock_guard lock(r.m);
        // A decoding stream and an unknown handle both come back as stopped; last_error() tells
        // them apart, with ok for the first and bad_handle for the second.
        tl_error = r.sources.count(h) ? error_code::ok : error_code::bad_handle;
        return channel_state::stopped;
    }
    tl_error = error_code::ok;
    std::lock_guard lock(ch->m);
    if (!ch->started || ch->ended) return channel_state::stopped;
    if (ch->paused) return channel_state::paused;
    if (ch->buffering) {
        // Freed source or finished stream: nothing will come any more.
        if (ch->src->fifo().finished() && ch->src->fifo().size() == 0) return channel_state::stopped;
        return channel_state::stalled;
    }
    return channel_state::playing;
}

bool get_channel_info(handle h, channel_info& info) {
    auto& r = reg();
    std::lock_guard lock(r.m);
    std::shared_ptr<source> src;
    if (auto it = r.channels.find(h); it != r.channels.end())
        src = it->second->src;
    else if (auto st = r.sources.find(h); st != r.sources.end())
        src = st->second.src;
    else
        return fail(error_code::bad_handle);
    info.sample_rate = src->sample_rate();
    info.channels = src->channels();
    return succeed();
}

std::int64_t channel_position(handle h) {
    auto ch = playable(h);
    // -1 marks an error, since 0 is a valid position before the first frame.
    if (!ch) return -1;
    tl_error = error_code::ok;
    return ch->position.load();
}

bool get_attribute(handle h, attribute attr, double& value) {
    if (attr != attribute::volume) return fail(error_code::bad_parameter);
    auto ch = playable(h);
    if (!ch) return false;
    std::lock_guard lock(ch->m);
    value = ch->volume;
    return succeed();
}

bool set_attribute(handle h, attribute attr, double value) {
    if (attr != attribute::volume) return fail(error_code::bad_parameter);
    auto ch = playable(h);
    if (!ch) return false;
    std::lock_guard lock(ch->m);
    // Kept as given; pull() turns it into a gain through the current curve.
    ch->volume = value;
    return succeed();
}

void set_volume_curve(volume_curve curve) noexcept {
    // Any value other than logarithmic is stored as linear, so pull() sees one of the two.
    g_curve = curve == volume_curve::logarithmic ? static_cast<int>(volume_curve::logarithmic)
                                                 : static_cast<int>(volume_curve::linear);
    tl_error = error_code::ok;
}

volume_curve get_volume_curve() noexcept { return static_cast<volume_curve>(g_curve.load()); }

void set_network_timeout(std::chrono::milliseconds timeout) noexcept {
    // Zero or a negative time becomes 1 ms.
    g_timeout_ms = std::max<long long>(timeout.count(), 1);
}

std::chrono::milliseconds network_timeout() noexcept { return std::chrono::milliseconds(g_timeout_ms.load()); }

// --- effects -----------------------------------------------------------------

handle add_effect(handle h, effect_type type, int priority) {
    if (type != effect_type::gain && type != effect_type::biquad) return fail_handle(error_code::bad_parameter);
    auto ch = playable(h);
    if (!ch) return no_handle;
    auto& r = reg();
    handle id;
    {
        std::lock_guard lock(r.m);
        // The channel may have been freed since playable() found it. Without this check the table
        // would keep an effect whose channel is gone.
        if (!r.channels.count(h)) return fail_handle(error_code::bad_handle);
        id = r.new_handle();
        if (id == no_handle) return fail_handle(error_code::no_memory);
        r.effects.emplace(id, h);
        std::lock_guard cl(ch->m);
        auto fx = std::make_unique<effect>();
        fx->id = id;
        fx->type = type;
        fx->priority = priority;
        fx->order = ch->next_order++;
        // Higher priority first; equal priorities in the order they came.
        auto pos = std::find_if(ch->effects.begin(), ch->effects.end(),
                                [&](const auto& e) { return e->priority < priority; });
        // With priorities 5, 3, 3 in the list, a new 4 goes between the 5 and the first 3, and a
        // new 3 goes to the end.
        ch->effects.insert(pos, std::move(fx));
    }
    tl_error = error_code::ok;
    return id;
}

namespace {
// Runs `f(channel&, effect&)` with the channel's lock held.
template <typename F>
bool with_effect(handle fx, F&& f) {
    std::shared_ptr<channel> ch;
    {
        auto& r = reg();
        std::lock_guard lock(r.m);
        auto it = r.effects.find(fx);
        if (it == r.effects.end()) return fail(error_code::bad_handle);
        auto c = r.channels.find(it->second);
        if (c == r.channels.end()) return fail(error_code::bad_handle);
        ch = c->second;
    }
    std::lock_guard lock(ch->m);
    for (auto& e : ch->effects)
        if (e->id == fx) return f(*ch, *e);
    // The effect may have been removed after the registry lock was released.
    return fail(error_code::bad_handle);
}

bool valid_channel_index(int index, int channels) {
    return index == all_channels || (index >= 0 && index < channels);
}
}  // namespace

bool set_effect_params(handle fx, const gain_params& p) {
    return with_effect(fx, [&](channel& ch, effect& e) {
        if (e.type != effect_type::gain) return fail(error_code::bad_parameter);
        // An infinite or NaN factor would spoil every sample it touches, so it is refused and the
        // old settings stay.
        if (!std::isfinite(p.factor) || !valid_channel_index(p.channel, ch.channels))
            return fail(error_code::bad_parameter);
        e.gain = p;
        e.has_params = true;
        return succeed();
    });
}

bool set_effect_params(handle fx, const biquad_params& p) {
    return with_effect(fx, [&](channel& ch, effect& e) {
        if (e.type != effect_type::biquad) return fail(error_code::bad_parameter);
        if (!valid_channel_index(p.channel, ch.channels)) return fail(error_code::bad_parameter);
        // The design depends on the source's rate, so the same settings can be valid on one
        // channel and refused on another. Nothing is stored before it succeeds, and a refused call
        // leaves the running filter as it was.
        const auto c = detail::design_biquad(p, ch.rate);
        if (!c) return fail(error_code::bad_parameter);
        e.biquad = p;
        e.filter.set(*c, p.gain_db == 0.0, p.channel, ch.channels);
        e.has_params = true;
        return succeed();
    });
}

bool get_effect_params(handle fx, gain_params& p) {
    return with_effect(fx, [&](channel&, effect& e) {
        if (e.type != effect_type::gain) return fail(error_code::bad_parameter);
        // Before the first successful set_effect_params() this gives the default values, which are
        // not being applied.
        p = e.gain;
        return succeed();
    });
}

bool get_effect_params(handle fx, biquad_params& p) {
    return with_effect(fx, [&](channel&, effect& e) {
        if (e.type != effect_type::biquad) return fail(error_code::bad_parameter);
        p = e.biquad;
        return succeed();
    });
}

bool remove_effect(handle h, handle fx) {
    auto ch = playable(h);
    if (!ch) return false;
    auto& r = reg();
    std::lock_guard lock(r.m);
    auto it = r.effects.find(fx);
    // The effect has to belong to this channel; another channel's effect is reported as an invalid
    // handle and stays in place.
    if (it == r.effects.end() || it->second != h) return fail(error_code::bad_handle);
    r.effects.erase(it);
    std::lock_guard cl(ch->m);
    std::erase_if(ch->effects, [&](const auto& e) { return e->id == fx; });
    return succeed();
}

// --- tags --------------------------------------------------------------------

std::optional<std::vector<std::string>> get_tags(handle h, tag_kind kind) {
    std::shared_ptr<source> src;
    {
        auto& r = reg();
        std::lock_guard lock(r.m);
        if (auto it = r.channels.find(h); it != r.channels.end())
            src = it->second->src;
        else if (auto st = r.sources.find(h); st != r.sources.end())
            src = st->second.src;
    }
    if (!src) {
        tl_error = error_code::bad_handle;
        return std::nullopt;
    }
    if (kind != tag_kind::meta && kind != tag_kind::icy && kind != tag_kind::ogg) {
        tl_error = error_code::bad_parameter;
        return std::nullopt;
    }
    tl_error = error_code::ok;
    // The source is asked without the registry lock; the shared pointer keeps it alive even if its
    // handle is freed meanwhile.
    return src->tags(kind);
}

// --- recording ---------------------------------------------------------------

handle start_wav_encoder(handle h, const std::string& path, encoder_failure on_failure) {
    auto ch = playable(h);
    if (!ch) return no_handle;
    {
        // An early check, so that a second recording on a channel fails before it creates a file.
        std::lock_guard lock(ch->m);
        if (ch->encoder) return fail_handle(error_code::bad_parameter);
    }
    error_code err = error_code::ok;
    auto file = detail::create_wav_file(path, err);
    if (!file) return fail_handle(err);
    // Uses the source's rate and channel count, not the device's, because pull() hands over the
    // audio before conversion. At 44100 Hz the 30 second queue is 1,323,000 frames.
    auto writer = wav_writer::start(std::move(file), ch->rate, ch->channels, recording_queue_seconds,
                                    std::move(on_failure));
    if (!writer) {
        ::unlink(path.c_str());  // made just now, and left without a header
        return fail_handle(error_code::file_failed);
    }
    auto& r = reg();
    {
        std::lock_guard lock(r.m);
        // Both conditions are tested again: the file was made with no lock held, and the channel
        // may have been freed or given an encoder in that time.
        if (r.channels.count(h)) {
            std::lock_guard cl(ch->m);
            if (!ch->encoder) {
                const handle id = r.new_handle();
                if (id != no_handle) {
                    // From the next block on, pull() feeds the recording.
                    ch->encoder = std::move(writer);
                    ch->encoder_id = id;
                    r.encoders.emplace(id, h);
                    tl_error = error_code::ok;
                    return id;
                }
            }
        }
    }
    // The channel went away or got an encoder meanwhile: leave the empty file complete.
    writer->stop();
    // Running out of handle numbers ends here as well, with the same error.
    return fail_handle(error_code::bad_handle);
}

bool stop_encoder(handle enc) {
    std::unique_ptr<wav_writer> writer;
    {
        auto& r = reg();
        std::lock_guard lock(r.m);
        auto it = r.encoders.find(enc);
        if (it == r.encoders.end()) return fail(error_code::bad_handle);
        auto c = r.channels.find(it->second);
        // Forgotten before it is stopped, so a second call for the same handle fails instead of
        // stopping it twice.
        r.encoders.erase(it);
        if (c == r.channels.end()) return fail(error_code::bad_handle);
        std::lock_guard cl(c->second->m);
        if (c->second->encoder_id == enc) {
            // Leaves the channel's pointer null, so pull() stops feeding the writer before it is
            // stopped below.
            writer = std::move(c->second->encoder);
            c->second->encoder_id = no_handle;
        }
    }
    if (!writer) return fail(error_code::bad_handle);
    writer->stop();
    return succeed();
}

// --- the kit's objects ---------------------------------------------------------

output_device::output_device(int device) : requested_(device) {
    if (!open_device(device)) throw error::from_last();
}

void output_device::free() {
    // Frees whichever device is open in the process; the number this object was made with plays no
    // part.
    if (!free_device()) throw error::from_last();
}

url_stream::url_stream(const std::string& url, std::uint32_t flags, open_cancel* cancel,
                       std::shared_ptr<platform::failed_lookups> failed) {
    handle_ = open_url(url, flags, cancel, std::move(failed));
    if (handle_ == no_handle) throw error::from_last();
}

url_stream::~url_stream() { free(); }

// The moved-from object holds no_handle, so its destructor frees nothing.
url_stream::url_stream(url_stream&& other) noexcept : handle_(other.handle_) { other.handle_ = no_handle; }

url_stream& url_stream::operator=(url_stream&& other) noexcept {
    if (this != &other) {
        // Lets go of the stream held so far, which would otherwise have no owner left to free it.
        free();
        handle_ = other.handle_;
        other.handle_ = no_handle;
    }
    return *this;
}

void url_stream::free() noexcept {
    if (handle_ == no_handle) return;
    // Restored below, so that destroying a stream while an error is being handled does not hide
    // that error from last_error().
    const error_code saved = tl_error;
    free_stream(handle_);  // may already be gone with its channel
    tl_error = saved;
    handle_ = no_handle;
}

}  // namespace zelvo::audio
