// Helpers of the playback engine that need no audio device: the title rule,
// equaliser arithmetic and the recording file names.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::engine {

// ---- stream titles --------------------------------------------------------

// The display title cut out of a raw tag text, or none (see streamer::parse_meta).
std::optional<std::string> parse_title(std::string_view meta);

// Removes Unicode white space from both ends of a UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// ---- equaliser ------------------------------------------------------------

constexpr long long min_gain = -15;
constexpr long long max_gain = 15;

constexpr long long clamp_gain(long long gain) {
    return gain < min_gain ? min_gain : (gain > max_gain ? max_gain : gain);
}

// The preamp's linear factor for three band gains in dB: 1.5 dB less level
// for every dB of the largest boost; cuts never raise the level.
double preamp_factor(double bass, double mids, double treble);

// ---- recording files -------------------------------------------------------

// Keeps letters and numbers of any script, spaces, "-" and "_"; every other
// character becomes "_"; spaces at both ends are removed. Bytes that are not
// UTF-8 count as U+FFFD (and so become "_").
std::string clean_station_name(std::string_view name);

// Local time as "%Y%m%d_%H%M%S".
std::string recording_stamp(std::time_t when);

// `folder` joined with `name` by "/", unless the folder already ends with one.
std::string join_path(const std::string& folder, const std::string& name);

// The file name of attempt `attempt` (1, 2, ...) at naming a recording:
// "<base>.wav" first, then "<base>_2.wav", "<base>_3.wav" and so on, for
// when a file of that name exists already.
std::string recording_file_name(const std::string& base, int attempt);

// The user's home folder joined with "Music" and "Zelvo Recordings".
std::string default_recordings_folder();

}  // namespace zelvo::engine
