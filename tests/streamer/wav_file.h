// Reading the WAV files the engine records, with libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zelvo::testing {

struct wav_file {
    int format = 0;
    int sample_rate = 0;
    int channels = 0;
    long long frames = 0;
    long long file_size = 0;
    std::vector<double> samples;  // interleaved, when read
};

// The file as a WAV reader sees it now (also while it is being written), or
// none when it is no valid sound file.
inline std::optional<wav_file> read_wav(const std::string& path, bool with_samples = false) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return std::nullopt;
    wav_file wav;
    wav.format = info.format;
    wav.sample_rate = info.samplerate;
    wav.channels = info.channels;
    wav.frames = info.frames;
    if (with_samples && info.frames > 0) {
        wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
        wav.frames = sf_readf_double(file, wav.samples.data(), info.frames);
        wav.samples.resize(static_cast<std::size_t>(wav.frames * info.channels));
    }
    sf_close(file);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) wav.file_size = st.st_size;
    return wav;
}

// Root mean square of the samples from `skip_seconds` on.
inline double rms(const wav_file& wav, double skip_seconds = 0.3) {
    const std::size_t skip = static_cast<std::size_t>(skip_seconds * wav.sample_rate) * wav.channels;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < wav.samples.size(); ++i, ++n) sum += wav.samples[i] * wav.samples[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// A finished 16-bit PCM WAV file whose header accounts for the whole file.
inline ::testing::AssertionResult complete_wav(const std::string& path) {
    const auto wav = read_wav(path);
    if (!wav) return ::testing::AssertionFailure() << path << " is no valid WAV file";
    const int type = wav->format & SF_FORMAT_TYPEMASK;
    if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX && type != SF_FORMAT_RF64)
        return ::testing::AssertionFailure() << path << " is not WAV, format " << std::hex << wav->format;
    if ((wav->format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
        return ::testing::AssertionFailure() << path << " is not 16-bit PCM";
    if (wav->frames <= 0) return ::testing::AssertionFailure() << path << " holds no audio";
    const long long data = wav->frames * wav->channels * 2;
    if (wav->file_size < data || wav->file_size - data > 1024)
        return ::testing::AssertionFailure() << path << ": header says " << data << " bytes of audio, file has "
                                             << wav->file_size;
    return ::testing::AssertionSuccess();
}

}  // namespace zelvo::testing
