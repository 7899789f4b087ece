// The pure parts of the layer: the ICY splitter, number and URL checks, the
// filter designs against the cookbook's response and the volume curve.
#include "audio/dsp.h"
#include "audio/icy.h"
#include "audio/net.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace zelvo::audio::detail {
namespace {

using zelvo::audio_test::icy_block;

TEST(icy_splitter, bytes_split_at_every_boundary_give_the_same_result) {
    const std::size_t metaint = 7;
    const std::string audio = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";  // 36 bytes: 5 full blocks + 1
    std::string stream;
    // The third title needs its explicit length of 9: a plain literal would end at the first NUL
    // and lose the junk behind it.
    std::vector<std::string> titles = {"StreamTitle='one';", "", std::string("two\0\0junk", 9), "", "three"};
    for (std::size_t i = 0, b = 0; i < audio.size(); i += metaint, ++b) {
        stream += audio.substr(i, metaint);
        // i runs 0, 7, ... 35. The piece at 35 is a single byte, and since 35 + 7 is past 36 no
        // block follows it, which also keeps titles[b] within its five entries.
        if (i + metaint <= audio.size()) stream += icy_block(titles[b]);
    }
    // Five titles go in and three come out: the two empty ones add no entry, and the third ends at
    // its first NUL.
    const std::vector<std::string> expected_blocks = {"StreamTitle='one';", "two", "three"};

    // Every way of cutting the stream in two, and byte by byte.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // A splitter carries its position from one feed to the next, so each cut needs a fresh
        // one. Both feeds append to the same got and blocks; a cut at 0 or at the stream's end
        // makes one of them empty.
        icy_splitter s(metaint);
        std::string got;
        std::vector<std::string> blocks;
        s.feed(std::string_view(stream).substr(0, cut), got, blocks);
        s.feed(std::string_view(stream).substr(cut), got, blocks);
        ASSERT_EQ(got, audio) << "cut at " << cut;
        ASSERT_EQ(blocks, expected_blocks) << "cut at " << cut;
    }
    icy_splitter s(metaint);
    std::string got;
    std::vector<std::string> blocks;
    for (char c : stream) s.feed(std::string_view(&c, 1), got, blocks);
    EXPECT_EQ(got, audio);
    EXPECT_EQ(blocks, expected_blocks);
}

TEST(icy_splitter, block_of_nuls_is_an_empty_title_and_no_metaint_passes_everything) {
    icy_splitter s(2);
    std::string audio;
    std::vector<std::string> blocks;
    // Two audio bytes, a length byte of 1 (one unit of 16 bytes), 16 NULs, then audio again.
    // Unlike the empty titles in the test above, this block does add an entry, an empty one.
    s.feed(std::string("ab\x01", 3) + std::string(16, '\0') + "cd", audio, blocks);
    EXPECT_EQ(audio, "abcd");
    EXPECT_EQ(blocks, std::vector<std::string>{""});

    icy_splitter plain(0);
    audio.clear();
    // With an interval of 0 there are no length bytes, so the 5 must come out as audio and not
    // announce 80 bytes of title.
    plain.feed(std::string("\x05\0x", 3), audio, blocks);
    EXPECT_EQ(audio, std::string("\x05\0x", 3));
}

TEST(net_checks, sizes_parse_without_overflow_and_only_web_urls_pass) {
    // The limit passed below is 16777216, so the last entry is one too large. "0" is a valid size,
    // distinct from no value.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> sizes = {
        {"8192", 8192}, {" 16000 ", 16000}, {"0", 0}, {"", std::nullopt}, {"-1", std::nullopt},
        {"12a", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"16777217", std::nullopt}};
    for (const auto& [text, want] : sizes) EXPECT_EQ(parse_size(text, 16 * 1024 * 1024), want) << text;

    for (const char* ok : {"http://x", "HTTPS://host/a", "Http://h:8000/;"}) EXPECT_TRUE(is_http_url(ok)) << ok;
    // A leading space is refused here, although parse_size accepts spaces around a number.
    for (const char* bad : {"file:///etc/passwd", "ftp://h/", "httpx://h", "http:/h", "//h/x", "", " http://h"})
        EXPECT_FALSE(is_http_url(bad)) << bad;
}

// |H(e^jw)| in dB of the cookbook filter, evaluated independently of the
// running filter.
double response_db(const biquad_coefficients& c, double freq, double rate) {
    // z holds e^-jw, the delay of one sample, so its powers multiply the coefficients directly.
    // The leading 1.0 in the denominator means the coefficients are already divided by a0.
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * freq / rate);
    const auto h = (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
    return 20 * std::log10(std::abs(h));
}

// Runs a sine through the filter and measures the gain in steady state.
double measured_db(const biquad_coefficients& c, double freq, int rate) {
    biquad_filter f;
    f.set(c, false, all_channels, 1);
    const std::size_t n = static_cast<std::size_t>(rate);  // one second
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * freq * i / rate));
    // process works in place, so x is kept as the input to compare with.
    std::vector<float> y = x;
    f.process(y.data(), n, 1);
    double ex = 0, ey = 0;
    // Skips the first half second, where the filter's start-up transient would distort the gain.
    for (std::size_t i = n / 2; i < n; ++i) {
        ex += x[i] * x[i];
        ey += y[i] * y[i];
    }
    // ex and ey are sums of squares over the same samples, hence 10 and not 20 times the
    // logarithm.
    return 10 * std::log10(ey / ex);
}

TEST(biquads, designs_meet_the_cookbook_at_their_key_frequencies) {
    struct row {
        biquad_params p;
        double freq;
        double want_db;
    };
    // Peaking rows give their width as the fourth value, or as Q in the fifth with the fourth at
    // 0; shelves use the sixth. At its corner a shelf has half its gain in dB: 6 gives 3, -9 gives
    // -4.5.
    const std::vector<row> rows = {
        {{biquad_kind::peaking, 1000, 6, 1.0}, 1000, 6.0},
        {{biquad_kind::peaking, 1000, -12, 1.0}, 1000, -12.0},
        {{biquad_kind::peaking, 1000, 6, 1.0}, 100, 0.0},
        {{biquad_kind::low_shelf, 200, 6, 0, 0, 1.0}, 20, 6.0},
        {{biquad_kind::low_shelf, 200, 6, 0, 0, 1.0}, 200, 3.0},  // half the gain at the corner
        {{biquad_kind::low_shelf, 200, 6, 0, 0, 1.0}, 10000, 0.0},
        {{biquad_kind::high_shelf, 4000, -9, 0, 0, 1.0}, 18000, -9.0},
        {{biquad_kind::high_shelf, 4000, -9, 0, 0, 1.0}, 4000, -4.5},
        {{biquad_kind::peaking, 1000, 6, 0, 2.0}, 1000, 6.0},  // width as Q
    };
    for (const int rate : {44100, 48000}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(r.p.kind) << " f0 " << r.p.frequency
                                            << " at " << r.freq << " Hz, rate " << rate);
            const auto c = design_biquad(r.p, rate);
            ASSERT_TRUE(c.has_value());
            // The first check tests the design against the wanted gain, the second the running
            // filter against the formula, so a failure shows which of the two is off.
            EXPECT_NEAR(response_db(*c, r.freq, rate), r.want_db, 0.15);
            EXPECT_NEAR(measured_db(*c, r.freq, rate), response_db(*c, r.freq, rate), 0.05);
        }
    }
}

// At a rate of 22050 Nyquist is 11025, so the frequencies lie exactly on it, at the rate itself
// and far beyond. They must still yield a usable filter, whereas zero, negative or NaN
// frequencies, an infinite gain and a missing width or slope yield none.
TEST(biquads, frequencies_at_or_past_nyquist_stay_stable_and_bad_ones_are_refused) {
    for (const double f : {11025.0, 22050.0, 30000.0, 1e9}) {
        for (auto kind : {biquad_kind::peaking, biquad_kind::low_shelf, biquad_kind::high_shelf}) {
            const auto c = design_biquad({kind, f, 15, 1.0, 0, 1.0}, 22050);
            ASSERT_TRUE(c.has_value()) << f;
            // Stable: an impulse dies away.
            biquad_filter filt;
            filt.set(*c, false, all_channels, 1);
            std::vector<float> x(22050, 0.0f);
            x[0] = 1;
            filt.process(x.data(), x.size(), 1);
            // One second after the impulse the output must be below 1e-6. A NaN fails this
            // comparison too.
            EXPECT_LT(std::abs(x.back()), 1e-6) << f;
        }
    }
    const std::vector<biquad_params> refused = {
        {biquad_kind::peaking, 0, 6, 1}, {biquad_kind::peaking, -5, 6, 1}, {biquad_kind::peaking, NAN, 6, 1},
        {biquad_kind::peaking, 1000, INFINITY, 1}, {biquad_kind::peaking, 1000, 6, 0, 0},
        {biquad_kind::low_shelf, 200, 6, 0, 0, 0}};
    for (const auto& p : refused) EXPECT_FALSE(design_biquad(p, 44100).has_value());
}

TEST(volume, curve_gains_never_exceed_full_scale) {
    const double nan = std::nan("");
    struct row {
        volume_curve curve;
        double v, gain;
    };
    // The logarithmic rows fit 10^(5(v - 1)): 0.8 gives 10^-1 and 0.6 gives 10^-2. Just above 0
    // that approaches 1e-5, but 0 itself must be fully silent. NaN also gives silence, and
    // infinity full scale.
    const std::vector<row> rows = {
        {volume_curve::linear, 0.5, 0.5},          {volume_curve::linear, 1.5, 1.0},
        {volume_curve::linear, -0.5, 0.0},         {volume_curve::linear, nan, 0.0},
        {volume_curve::logarithmic, 1.0, 1.0},     {volume_curve::logarithmic, 0.8, 0.1},
        {volume_curve::logarithmic, 0.6, 0.01},    {volume_curve::logarithmic, 0.0, 0.0},
        {volume_curve::logarithmic, 1e-9, 1e-5},   {volume_curve::logarithmic, 2.0, 1.0},
        {volume_curve::logarithmic, -1.0, 0.0},    {volume_curve::logarithmic, INFINITY, 1.0},
    };
    // The tolerance scales with the gain, so 1e-5 is checked as strictly as 1.0; the small
    // constant leaves room for rounding where the gain is 0.
    for (const auto& r : rows) EXPECT_NEAR(curve_gain(r.curve, r.v), r.gain, r.gain * 1e-6 + 1e-12) << r.v;
}

TEST(samples, float_to_16_bit_rounds_and_clips) {
    // Dividing by 32768, a power of two, is exact in a float for 16-bit values, so each must come
    // back unchanged.
    for (int v : {-32768, -1, 0, 1, 12345, 32767}) EXPECT_EQ(to_int16(static_cast<float>(v) / 32768.0f), v);
    // 1.0 scales to 32768, one more than 16 bits hold, so it clips to 32767.
    EXPECT_EQ(to_int16(1.0f), 32767);
    EXPECT_EQ(to_int16(7.5f), 32767);
    EXPECT_EQ(to_int16(-3.0f), -32768);
    // Converting NaN to an integer is undefined in C++, so it needs a defined result of its own.
    EXPECT_EQ(to_int16(NAN), 0);
}

}  // namespace
}  // namespace zelvo::audio::detail
