// Output to the sound server through PulseAudio's client library (served by
// PipeWire too): the list of its output devices (sinks) and one playback
// stream of interleaved float samples.
//
// The stream asks for samples from the client library's thread. While the
// fill function reports that nothing plays, the stream is corked once what
// was written has played out: the server then asks for nothing, no thread
// of ours wakes, and the sink may suspend. wake() uncorks it at once.
#pragma once

#include "audio/audio.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace zelvo::audio::detail {

struct sink_entry {
    std::string name;         // the server's name for it
    std::string description;  // what people see
};

// The server's sinks in its own order; false when it cannot be reached.
bool list_sinks(std::vector<sink_entry>& sinks);

class pulse_output {
public:
    // Fills `frames` frames at `out` (never more than max_fill_frames) and
    // says whether anything plays. Runs on the client library's thread.
    using fill_function = std::function<bool(float* out, std::size_t frames)>;
    static constexpr std::size_t max_fill_frames = 4096;

    // Connects and opens a stream on `sink` ("" for the server's default),
    // corked until the first wake(). Null, with `err` set, on failure.
    static std::unique_ptr<pulse_output> open(const std::string& sink, int rate, int channels, fill_function fill,
                                              error_code& err);
    ~pulse_output();

    // Something may play now: uncork the stream (a no-op while it runs).
    void wake();

    pulse_output(const pulse_output&) = delete;
    pulse_output& operator=(const pulse_output&) = delete;

private:
    pulse_output() = default;
    static void on_write(pa_stream* stream, std::size_t bytes, void* self);
    void write(std::size_t bytes);

    fill_function fill_;
    int channels_ = 2;
    std::size_t idle_limit_ = 0;  // frames of silence written before corking
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // With the library's lock held:
    bool running_ = false;
    std::size_t idle_frames_ = 0;
};

}  // namespace zelvo::audio::detail
