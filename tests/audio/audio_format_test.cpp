// Every container stations send, made by the ffmpeg command at test time,
// plays to its end on "No sound" and records its tone. Those decoded
// elsewhere are not repeated here: MP3, Ogg Vorbis and WAV streams
// (audio_stream_test, audio_playback_test), and MPEG-TS, ADTS and MP3 HLS
// segments (audio_hls_test).
#include "audio/audio.h"
#include "file_server.h"
#include "fixtures.h"
#include "hls_server.h"
#include "id3_tags.h"
#include "sound_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

namespace zelvo::audio {
namespace {

using namespace zelvo::audio_test;
using namespace std::chrono_literals;

constexpr int tone_seconds = 2;
const std::string hls_type = "application/vnd.apple.mpegurl";

std::vector<std::string> tone_input() {
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(tone_seconds)};
}

// A station serving one container or HLS presentation; `url` is what the
// player opens.
struct station {
    std::unique_ptr<stream_server> stream;
    std::unique_ptr<testing::file_server> files;
    std::string url;
};

// A plain stream of the tone, made with the ffmpeg output options `encode`.
std::function<station()> plain(std::vector<std::string> encode, std::string content_type) {
    return [encode, content_type] {
        std::vector<std::string> output{"-ac", "2"};
        output.insert(output.end(), encode.begin(), encode.end());
        station s;
        s.stream = std::make_unique<stream_server>(ffmpeg_encode(tone_input(), output, "bin"),
                                                   stream_options{.content_type = content_type});
        s.url = s.stream->url();
        return s;
    };
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An HLS presentation of fragmented MP4 (CMAF) segments, as the ffmpeg
// command writes one: an initialisation section named by #EXT-X-MAP, then
// one-second .m4s segments.
station fmp4_hls() {
    temp_dir dir;
    const std::filesystem::path folder = dir.path();
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
    const auto input = tone_input();
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-ac", "2", "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1",
                             "-hls_list_size", "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename",
                             "init.mp4", "-hls_segment_filename", (folder / "seg%d.m4s").string(),
                             (folder / "index.m3u8").string()});
    testing::run_command(args);
    std::map<std::string, testing::file_server::file> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files["/fmp4/" + entry.path().filename().string()] = {
            read_bytes(entry.path()), entry.path().extension() == ".m3u8" ? hls_type : "video/mp4"};
    station s;
    s.files = std::make_unique<testing::file_server>(std::move(files));
    s.url = s.files->url("/fmp4/index.m3u8");
    return s;
}

// An HLS presentation of packed ADTS segments, each with its timestamp tag.
station packed_adts_hls() {
    const auto segments = testing::make_hls_segments("aac", tone_seconds);
    std::map<std::string, testing::file_server::file> files;
    std::ostringstream playlist;
    playlist << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    double start = 10;  // seconds; any start will do
    for (std::size_t n = 0; n < segments.bytes.size(); ++n) {
        const std::string name = "seg" + std::to_string(n) + ".aac";
        const std::string tag = testing::timestamp_tag(static_cast<std::uint64_t>(start * 90000));
        files["/packed/" + name] = {tag + segments.bytes[n], "audio/aac"};
        playlist << "#EXTINF:" << segments.seconds[n] << ",\n" << name << "\n";
        start += segments.seconds[n];
    }
    playlist << "#EXT-X-ENDLIST\n";
    files["/packed/index.m3u8"] = {playlist.str(), hls_type};
    station s;
    s.files = std::make_unique<testing::file_server>(std::move(files));
    s.url = s.files->url("/packed/index.m3u8");
    return s;
}

struct container_case {
    const char* name;
    std::function<station()> serve;
};

const container_case containers[] = {
    {"mpeg_audio_layer_2", plain({"-c:a", "mp2", "-b:a", "192k", "-f", "mp2"}, "audio/mpeg")},
    {"adts_aac", plain({"-c:a", "aac", "-b:a", "96k", "-f", "adts"}, "audio/aac")},
    {"adts_aac_after_an_id3_tag",
     plain({"-c:a", "aac", "-b:a", "96k", "-metadata", "title=Tagged", "-write_id3v2", "1", "-f", "adts"},
           "audio/aac")},
    {"flac", plain({"-c:a", "flac", "-f", "flac"}, "audio/flac")},
    {"ogg_opus", plain({"-c:a", "libopus", "-b:a", "96k", "-f", "ogg"}, "audio/ogg")},
    {"mp4_with_its_index_first",
     plain({"-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", "-f", "mp4"}, "audio/mp4")},
    {"fragmented_mp4",
     plain({"-c:a", "aac", "-b:a", "96k", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"},
           "audio/mp4")},
    {"mpeg_ts", plain({"-c:a", "aac", "-b:a", "96k", "-f", "mpegts"}, "video/mp2t")},
    {"matroska", plain({"-c:a", "libvorbis", "-f", "matroska"}, "audio/x-matroska")},
    {"webm", plain({"-c:a", "libopus", "-b:a", "96k", "-f", "webm"}, "audio/webm")},
    {"asf", plain({"-c:a", "wmav2", "-b:a", "128k", "-f", "asf"}, "audio/x-ms-wma")},
    {"ac3", plain({"-c:a", "ac3", "-b:a", "192k", "-f", "ac3"}, "audio/ac3")},
    {"eac3", plain({"-c:a", "eac3", "-b:a", "192k", "-f", "eac3"}, "audio/eac3")},
    {"hls_fragmented_mp4_segments", fmp4_hls},
    {"hls_packed_adts_segments_with_id3_timestamps", packed_adts_hls},
};

void PrintTo(const container_case& c, std::ostream* out) { *out << c.name; }

class formats : public no_sound_streams, public ::testing::WithParamInterface<container_case> {};

TEST_P(formats, station_container_plays_to_its_end) {
    const station s = GetParam().serve();
    const handle ch = open_url(s.url, 0);
    ASSERT_NE(ch, no_handle) << describe(last_error());
    temp_dir dir;
    const std::string wav = dir.file("take.wav");
    const handle encoder = start_wav_encoder(ch, wav);
    ASSERT_NE(encoder, no_handle);
    ASSERT_TRUE(channel_play(ch));
    EXPECT_TRUE(wait_until([&] { return channel_activity(ch) == channel_state::stopped; }, 30s));
    EXPECT_TRUE(free_stream(ch));  // completes the recording with its channel
    const auto recorded = read_wav(wav);
    ASSERT_TRUE(recorded.ok);
    ASSERT_GT(recorded.channels, 0);
    EXPECT_NEAR(static_cast<double>(recorded.samples.size()) / recorded.channels / recorded.rate, tone_seconds, 0.35);
    // The tone (an eighth of full scale), not silence.
    const auto peak = std::max_element(recorded.samples.begin(), recorded.samples.end());
    ASSERT_NE(peak, recorded.samples.end());
    EXPECT_GT(*peak, 2000);
}

INSTANTIATE_TEST_SUITE_P(containers, formats, ::testing::ValuesIn(containers),
                         [](const ::testing::TestParamInfo<container_case>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo::audio
