// The output thread never allocates: every allocation is counted while the
// output thread mixes (a real device) or paces ("No sound") channels with
// effects, a resampler, a recording, volume changes, a pause and the end of
// the stream. The program replaces the allocator with one that counts and
// hands on to the C library's own (not under sanitizers, which bring theirs).
#include "audio/audio.h"
#include "audio/output_path.h"
#include "fixtures.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {
std::atomic<long> g_output_allocations{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZELVO_COUNTS_ALLOCATIONS 1
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

static void note_allocation() {
    if (zelvo::audio::detail::in_output_path) g_output_allocations.fetch_add(1, std::memory_order_relaxed);
}
void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
    note_allocation();
    return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    note_allocation();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note_allocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note_allocation();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;

TEST(output_thread, never_allocates_while_mixing_or_pacing) {
#ifndef ZELVO_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#endif
    struct output_case {
        const char* name;
        int device;
    };
    // 48 kHz mono: a real device at 44.1 kHz stereo resamples it.
    const auto tone = sine(523.25, 0.5, 48000, 48000 * 3);
    for (const output_case c : {output_case{"no sound", device_no_sound}, output_case{"default", device_default}}) {
        SCOPED_TRACE(c.name);
        if (c.device != device_no_sound && !testing::sound_server_available()) continue;
        ASSERT_TRUE(open_device(c.device)) << describe(last_error());
        stream_server server(wav_file(tone, 48000, 1), {.content_type = "audio/wav"});
        const handle source = open_url(server.url(), open_decode_only);
        ASSERT_NE(source, no_handle);
        const handle ch = make_playable(source, playable_frees_source);
        ASSERT_NE(ch, no_handle);
        ASSERT_TRUE(set_effect_params(add_effect(ch, effect_type::gain, 4), gain_params{.factor = 0.7}));
        for (auto kind : {biquad_kind::low_shelf, biquad_kind::peaking, biquad_kind::high_shelf})
            ASSERT_TRUE(set_effect_params(add_effect(ch, effect_type::biquad, 1),
                                          biquad_params{.kind = kind, .frequency = 800, .gain_db = 4, .bandwidth = 1, .slope = 1}));
        temp_dir dir;
        ASSERT_NE(start_wav_encoder(ch, dir.file("take.wav")), no_handle);

        const long before = g_output_allocations.load();
        ASSERT_TRUE(channel_play(ch));
        ASSERT_TRUE(wait_until([&] { return channel_position(ch) > 48000 / 2; }));
        set_attribute(ch, attribute::volume, 0.5);
        set_volume_curve(volume_curve::logarithmic);
        ASSERT_TRUE(channel_pause(ch));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(channel_play(ch));
        EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the end drained, the output idle
        EXPECT_EQ(g_output_allocations.load() - before, 0);
        free_stream(ch);
        free_device();
        set_volume_curve(volume_curve::linear);
    }
}

}  // namespace
}  // namespace zelvo::audio
