#include "id3_oracle.h"

#include "audio/ffmpeg_whitelists.h"
#include "audio/hls_io.h"
#include "audio/hls_playlist.h"
#include "audio/id3_filter.h"
#include "id3_tags.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace zelvo::testing {
namespace {

using audio::detail::id3_filter;

// As source.cpp reads a plain stream: through a buffer of 16 KiB.
constexpr int stream_buffer_bytes = 16 * 1024;
// Enough for any station here; a demuxer that loops on its input ends.
constexpr std::size_t max_packets = 100000;
const std::string playlist_url = "http://station.test/live/index.m3u8";

// A body as the network gives it: in pieces of the arrival sizes, of which
// a read takes what has arrived, up to what it asks for. Its first bytes
// are read ahead (source.cpp and hls_io read as many as "#EXTM3U" has, to
// tell a playlist) and given first. With `whole_syncs`, no read ends between
// the two bytes of an ADTS sync, as the player reads a plain stream: there
// the ADTS demuxer's step back to a sync it found would fail, and where the
// network's pieces happen to end would decide what it reads.
class body_feed {
public:
    body_feed(const std::string& body, const std::vector<std::size_t>& arrivals, bool whole_syncs = false)
        : body_(body), arrivals_(arrivals), whole_syncs_(whole_syncs) {
        while (lead_.size() < audio::detail::playlist_magic.size() && pos_ < body_.size()) {
            std::uint8_t b[16];
            const int n = network_read(b, static_cast<int>(audio::detail::playlist_magic.size() - lead_.size()));
            lead_.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
        }
    }

    static int read(void* opaque, std::uint8_t* out, int size) { return static_cast<body_feed*>(opaque)->read(out, size); }

private:
    int read(std::uint8_t* out, int size) {
        int n;
        if (lead_pos_ < lead_.size()) {
            n = static_cast<int>(std::min(static_cast<std::size_t>(size), lead_.size() - lead_pos_));
            std::memcpy(out, lead_.data() + lead_pos_, static_cast<std::size_t>(n));
            lead_pos_ += static_cast<std::size_t>(n);
        } else {
            n = network_read(out, size);
        }
        // The bytes of a sync that has arrived only in part come with it
        // (a run of 0xff is one sync after another); a read with no room
        // for them gives its last 0xff back to the next.
        while (whole_syncs_ && n > 0 && n < size && out[n - 1] == 0xff && lead_pos_ == lead_.size() &&
               pos_ < body_.size() && (static_cast<unsigned char>(body_[pos_]) & 0xf0) == 0xf0) {
            out[n++] = static_cast<std::uint8_t>(body_[pos_++]);
            if (piece_left_ > 0) --piece_left_;
        }
        while (whole_syncs_ && n > 1 && out[n - 1] == 0xff && (next_byte() & 0xf0) == 0xf0) {
            if (lead_pos_ < lead_.size() || pos_ == lead_.size()) {
                --lead_pos_;
            } else {
                --pos_;
                ++piece_left_;
            }
            --n;
        }
        return n;
    }

    // The byte the next read begins with; 0 at the end.
    std::uint8_t next_byte() const {
        if (lead_pos_ < lead_.size()) return static_cast<std::uint8_t>(lead_[lead_pos_]);
        return pos_ < body_.size() ? static_cast<std::uint8_t>(body_[pos_]) : 0;
    }

    int network_read(std::uint8_t* out, int size) {
        if (pos_ >= body_.size() || size <= 0) return 0;
        if (piece_left_ == 0) {
            piece_left_ = std::max<std::size_t>(arrivals_.empty() ? body_.size() : arrivals_[next_ % arrivals_.size()], 1);
            ++next_;
        }
        const std::size_t n = std::min({static_cast<std::size_t>(size), piece_left_, body_.size() - pos_});
        std::memcpy(out, body_.data() + pos_, n);
        pos_ += n;
        piece_left_ -= n;
        return static_cast<int>(n);
    }

    const std::string& body_;
    const std::vector<std::size_t>& arrivals_;
    const bool whole_syncs_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
    std::size_t piece_left_ = 0;
    std::string lead_;
    std::size_t lead_pos_ = 0;
};

// What FFmpeg's tag reader begins (id3v2_parse logs each tag it reads).
std::vector<id3_tag_read>* tags_read = nullptr;

void record_tag_reads(void*, int, const char* format, va_list args) {
    if (!tags_read) return;
    if (const auto tag = tag_read_logged(format, args)) tags_read->push_back(*tag);
}

// A tag's length as the HLS demuxer takes it (ff_id3v2_tag_len): header,
// tag, and a footer where the flag says so, whatever the version.
std::size_t segment_tag_length(const std::string& bytes, std::size_t at) {
    return 10 + stated_size(bytes, at) + ((static_cast<unsigned char>(bytes[at + 5]) & 0x10) ? 10 : 0);
}

// Whether `body` is nothing but tags, one after another, each as long as
// its header says (the last may run past the end).
bool only_tags(const std::string& body) {
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    std::size_t at = 0;
    while (at < body.size()) {
        if (at + 10 > body.size() || !is_id3_header(b + at)) return false;
        at += segment_tag_length(body, at);
    }
    return true;
}

bool is_timestamp_tag(const std::string& bytes, std::size_t at) {
    static const std::string head = std::string("ID3\x04\0\0\0\0\0\x3fPRIV\0\0\0\x35\0\0", 20) +
                                    std::string("com.apple.streaming.transportStreamTimestamp\0", 45);
    if (bytes.size() < at + 73) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (i != 3 && bytes[at + i] != head[i]) return false;
    return bytes[at + 3] == 3 || bytes[at + 3] == 4;
}

// One run of FFmpeg over the station's bodies, through the filter or as
// the station sent them.
class run {
public:
    run(const id3_station& station, bool filtered) : station_(station), bodies_(station.bodies), filtered_(filtered) {}

    std::vector<std::string> outputs;  // what FFmpeg got of each body
    std::vector<std::size_t> opened_segments;  // which segment each body was
    std::vector<std::string> dictionary_texts;
    std::size_t packets = 0;
    std::size_t samples = 0;
    std::vector<std::string> audio_packets;  // of the first stream, those that decoded to samples
    std::string demuxer;
    bool opened = false;

    void go() {
        if (station_.hls) {
            filter_.emplace(id3_filter::for_hls(playlist(), audio::detail::hls_body_buffer_bytes));
        } else {
            filter_.emplace(id3_filter::for_stream());
            outputs.emplace_back();
            feeds_.push_back(std::make_unique<body_feed>(bodies_.at(0), station_.arrivals, !filtered_));
        }
        AVFormatContext* format = avformat_alloc_context();
        auto* buffer = static_cast<unsigned char*>(av_malloc(stream_buffer_bytes));
        AVIOContext* io = avio_alloc_context(buffer, stream_buffer_bytes, 0, this, &run::read_stream, nullptr, nullptr);
        io->seekable = 0;
        audio::detail::apply_whitelists(format, station_.hls);
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->opaque = this;
        format->io_open = &run::open_body;
        format->io_close2 = &run::close_body;
        format->probesize = audio::detail::probe_bytes;
        format->format_probesize = audio::detail::probe_bytes;
        format->max_analyze_duration = AV_TIME_BASE / 2;
        AVDictionary* options = nullptr;
        if (station_.hls) audio::detail::set_hls_demuxer_options(&options);
        const int rc = avformat_open_input(&format, station_.hls ? playlist_url.c_str() : nullptr,
                                           station_.hls ? av_find_input_format("hls") : nullptr, &options);
        av_dict_free(&options);
        if (rc >= 0) {
            opened = true;
            read_packets(format);
            avformat_close_input(&format);
        }
        av_freep(&io->buffer);
        avio_context_free(&io);
        // What FFmpeg left open, as hls_io frees it.
        for (AVIOContext* body : open_bodies_) free_body(body);
    }

private:
    std::string playlist() const {
        std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
        for (std::size_t i = 0; i < bodies_.size(); ++i)
            list += "#EXTINF:1,\nsegment" + std::to_string(i) + "." + station_.segment_extension + "\n";
        return list + "#EXT-X-ENDLIST\n";
    }

    void read_packets(AVFormatContext* format) {
        demuxer = format->iformat ? format->iformat->name : "";
        // The audio: what the first stream's packets decode to.
        AVCodecContext* decoder = nullptr;
        if (format->nb_streams > 0)
            if (const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id)) {
                decoder = avcodec_alloc_context3(codec);
                if (avcodec_parameters_to_context(decoder, format->streams[0]->codecpar) < 0 ||
                    avcodec_open2(decoder, codec, nullptr) < 0)
                    avcodec_free_context(&decoder);
            }
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        while (packets < max_packets && av_read_frame(format, packet) >= 0) {
            ++packets;
            std::size_t size = 0;
            if (const std::uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_METADATA_UPDATE, &size))
                dictionary_texts.emplace_back(reinterpret_cast<const char*>(side), size);
            if (packet->stream_index == 0) {
                std::size_t decoded = 0;
                if (decoder && avcodec_send_packet(decoder, packet) >= 0)
                    while (avcodec_receive_frame(decoder, frame) >= 0) decoded += static_cast<std::size_t>(frame->nb_samples);
                samples += decoded;
                if (decoded > 0) audio_packets.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
            }
            av_packet_unref(packet);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        auto keep = [this](const AVDictionary* dict) {
            const AVDictionaryEntry* e = nullptr;
            while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
                dictionary_texts.push_back(std::string(e->key) + "=" + (e->value ? e->value : ""));
        };
        keep(format->metadata);
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            keep(format->streams[i]->metadata);
            if (station_.hls && i == 0) demuxer += std::string(":") + avcodec_get_name(format->streams[i]->codecpar->codec_id);
        }
    }

    // The plain stream, or the playlist the HLS demuxer begins with.
    static int read_stream(void* opaque, std::uint8_t* out, int size) {
        auto* self = static_cast<run*>(opaque);
        int n;
        if (self->station_.hls) {
            n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size), self->playlist_left()));
            std::memcpy(out, self->playlist_text().data() + self->playlist_pos_, static_cast<std::size_t>(n));
            self->playlist_pos_ += static_cast<std::size_t>(n);
        } else if (self->filtered_) {
            n = self->filter_->read(out, size, {self->feeds_[0].get(), &body_feed::read});
        } else {
            n = body_feed::read(self->feeds_[0].get(), out, size);
        }
        if (n > 0 && !self->station_.hls) self->outputs[0].append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
        return n > 0 ? n : n == 0 ? AVERROR_EOF : AVERROR_EXIT;
    }

    const std::string& playlist_text() {
        if (playlist_text_.empty()) playlist_text_ = playlist();
        return playlist_text_;
    }
    std::size_t playlist_left() { return playlist_text().size() - playlist_pos_; }

    // A segment the HLS demuxer asks for, read as hls_io has it read.
    struct opened_body {
        run* self;
        std::size_t index;
        body_feed feed;
        audio::detail::hls_body_reads reads;
    };

    static int read_body(void* opaque, std::uint8_t* out, int size) {
        auto* b = static_cast<opened_body*>(opaque);
        int n;
        if (b->self->filtered_) {
            n = b->reads.read(*b->self->filter_, false, out, size, {&b->feed, &body_feed::read});
        } else {
            n = body_feed::read(&b->feed, out, size);
            if (n == 0) n = AVERROR_EOF;
        }
        if (n > 0) b->self->outputs[b->index].append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
        return n;
    }

    static int open_body(AVFormatContext* format, AVIOContext** pb, const char* url, int, AVDictionary**) {
        auto* self = static_cast<run*>(format->opaque);
        const std::string name(url);
        const std::string prefix = "http://station.test/live/segment";
        if (!name.starts_with(prefix)) return AVERROR(EPERM);
        const std::size_t index = std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
        if (index >= self->bodies_.size()) return AVERROR(ENOENT);
        self->outputs.emplace_back();
        auto* body = new opened_body{self, self->outputs.size() - 1, body_feed(self->bodies_[index], self->station_.arrivals), {}};
        self->opened_segments.push_back(index);
        body->reads.named(name);
        auto* buffer = static_cast<unsigned char*>(av_malloc(audio::detail::hls_body_buffer_bytes));
        *pb = avio_alloc_context(buffer, static_cast<int>(audio::detail::hls_body_buffer_bytes), 0, body, &run::read_body,
                                 nullptr, nullptr);
        (*pb)->seekable = 0;
        self->open_bodies_.insert(*pb);
        return 0;
    }

    static int close_body(AVFormatContext* format, AVIOContext* pb) {
        auto* self = static_cast<run*>(format->opaque);
        if (pb && self->open_bodies_.erase(pb)) free_body(pb);
        return 0;
    }

    static void free_body(AVIOContext* pb) {
        delete static_cast<opened_body*>(pb->opaque);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }

    const id3_station& station_;
    const std::vector<std::string>& bodies_;
    const bool filtered_;
    std::optional<id3_filter> filter_;
    std::vector<std::unique_ptr<body_feed>> feeds_;
    std::string playlist_text_;
    std::size_t playlist_pos_ = 0;
    std::set<AVIOContext*> open_bodies_;
};

}  // namespace

std::optional<id3_tag_read> tag_read_logged(const char* format, va_list args) {
    if (std::strncmp(format, "id3v2 ver:", 10) != 0) return std::nullopt;
    va_list copy;
    va_copy(copy, args);
    id3_tag_read tag{};
    tag.version = va_arg(copy, int);
    tag.flags = va_arg(copy, int);
    tag.size = va_arg(copy, int);
    va_end(copy);
    return tag;
}

bool is_id3_header(const unsigned char* b) {
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xff && b[4] != 0xff && b[6] < 0x80 && b[7] < 0x80 &&
           b[8] < 0x80 && b[9] < 0x80;
}

std::vector<std::string> adts_frames(const std::string& stream) {
    std::vector<std::string> frames;
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
    for (std::size_t at = 0; at + 7 <= stream.size();) {
        const std::size_t length = (b[at + 3] & 0x03) << 11 | b[at + 4] << 3 | b[at + 5] >> 5;
        if ((b[at] << 8 | b[at + 1]) >> 4 != 0xfff || length < 7 || at + length > stream.size()) break;
        frames.push_back(stream.substr(at, length));
        at += length;
    }
    return frames;
}

namespace {

std::string little_endian(std::uint64_t n, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

std::size_t even_length(const std::string& tags) { return tags.size() + tags.size() % 2; }

}  // namespace

std::string asf_id3_placeholder(const std::string& tags) { return std::string(even_length(tags) / 2, 'x'); }

std::string asf_with_id3_attribute(std::string asf, const std::string& tags, std::size_t name_length) {
    // The ffmpeg command writes the name "ID3" and the text with their ends
    // in UTF-16, the text's length its letters' and two.
    const std::size_t length = even_length(tags) + 2;
    const std::string written =
        std::string("\x08\x00" "I\x00" "D\x00" "3\x00" "\x00\x00" "\x00\x00", 12) + little_endian(length, 2);
    const auto at = asf.find(written);
    if (at == std::string::npos || name_length < 5 || name_length > 8) return {};
    std::string value = tags;
    value.resize(length, '\0');
    const std::string name = std::string("I\x00" "D\x00" "3\x00" "\x00\x00", 8).substr(0, name_length + name_length % 2);
    const std::string attribute = little_endian(name_length, 2) + name + little_endian(1, 2) + little_endian(length, 2) + value;
    const std::size_t old_size = 14 + length;
    asf.replace(at, old_size, attribute);
    // The header object and the extended content description hold it.
    for (const std::string guid : {std::string("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16),
                                   std::string("\x40\xa4\xd0\xd2\x07\xe3\xd2\x11\x97\xf0\x00\xa0\xc9\x5e\xa8\x50", 16)}) {
        const auto object = asf.find(guid);
        if (object == std::string::npos || object > at) continue;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(asf[object + 16 + static_cast<std::size_t>(i)]);
        asf.replace(object + 16, 8, little_endian(size + attribute.size() - old_size, 8));
    }
    return asf;
}

std::string wav_with_id3_chunk(const std::string& tags, const std::string& pcm, bool upper_case) {
    std::string chunk = (upper_case ? "ID3 " : "id3 ") + little_endian(tags.size(), 4) + tags;
    if (chunk.size() % 2) chunk += '\0';
    const std::string format = "fmt " + little_endian(16, 4) + little_endian(1, 2) + little_endian(1, 2) +
                               little_endian(44100, 4) + little_endian(88200, 4) + little_endian(2, 2) + little_endian(16, 2);
    const std::string data = "data" + little_endian(pcm.size(), 4) + pcm;
    return "RIFF" + little_endian(4 + format.size() + chunk.size() + data.size(), 4) + "WAVE" + format + chunk + data;
}

std::vector<std::string> mp3_frames(const std::string& stream) {
    // MPEG-1 Layer III at 44.1 kHz (as fixtures are made): 144 * bitrate /
    // rate bytes, and the padding byte.
    static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<std::string> frames;
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        if (b[at] != 0xff || (b[at + 1] & 0xfe) != 0xfa || (b[at + 2] & 0x0c) != 0) break;
        const std::size_t length = 144000 * kbps[b[at + 2] >> 4] / 44100 + ((b[at + 2] >> 1) & 1);
        if (length < 4 || at + length > stream.size()) break;
        frames.push_back(stream.substr(at, length));
        at += length;
    }
    return frames;
}

namespace {

// hls.c parse_id3 takes a timestamp that fits in 33 bits.
bool valid_timestamp_tag(const std::string& bytes, std::size_t at) {
    if (!is_timestamp_tag(bytes, at)) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + at + 73 - 8);
    return data[0] == 0 && data[1] == 0 && data[2] == 0 && (data[3] & 0xfe) == 0;
}

// The stream a packed-audio playlist's demuxer reads (hls.c intercept_id3):
// the HLS demuxer strips the tags at the start of the first segment that
// brings bytes, one after another while they fit in 1 MiB (the rest of the
// segment where one states more), and so at every later segment's start
// where those tags gave a valid timestamp.
std::string demuxed_segments(const id3_station& station) {
    std::string stream;
    int timestamped = -1;  // not known until a segment brings bytes
    for (const auto& body : station.bodies) {
        if (body.empty()) continue;
        std::size_t at = 0;
        bool timestamp = false;
        while (timestamped != 0 && at + 10 <= body.size() &&
               is_id3_header(reinterpret_cast<const unsigned char*>(body.data() + at)) &&
               segment_tag_length(body, at) <= (1u << 20)) {
            timestamp = timestamp || valid_timestamp_tag(body, at);
            at = std::min(body.size(), at + segment_tag_length(body, at));
        }
        if (timestamped == -1) timestamped = timestamp ? 1 : 0;
        stream += body.substr(at);
    }
    return stream;
}

// The tags FFmpeg skips at the start of the stream its demuxer reads
// (id3v2_read_internal: one after another, each of its stated length, a
// version 4 tag's footer too) run past the station's end.
bool starts_with_tags_past_end(const id3_station& station) {
    std::string stream;
    if (station.hls)
        stream = demuxed_segments(station);
    else
        for (const auto& body : station.bodies) stream += body;
    const auto* b = reinterpret_cast<const unsigned char*>(stream.data());
    std::size_t at = 0;
    while (at + 10 <= stream.size() && is_id3_header(b + at)) {
        at += 10 + stated_size(stream, at) + (b[at + 3] == 4 && (b[at + 5] & 0x10) ? 10 : 0);
    }
    return at > stream.size();
}

}  // namespace

id3_verdict judge_id3_filter(const id3_station& station) {
    id3_verdict verdict;
    std::vector<id3_tag_read> read_tags;
    tags_read = &read_tags;
    av_log_set_callback(&record_tag_reads);
    run filtered(station, true);
    filtered.go();
    tags_read = nullptr;
    // What FFmpeg makes of the bytes the station sent, its own tag readers
    // at work: the audio the filtered bytes must give too.
    run untouched(station, false);
    untouched.go();
    av_log_set_callback(&av_log_default_callback);

    verdict.samples = filtered.samples;
    verdict.frames = filtered.audio_packets.size();
    verdict.demuxer = filtered.demuxer;
    verdict.untouched_demuxer = untouched.demuxer;
    verdict.given = filtered.outputs;

    // What FFmpeg got, the bodies joined as the demuxer joins them.
    std::string joined;
    for (const auto& o : filtered.outputs) joined += o;
    // Tag headers in the stream the segments' demuxer reads: the HLS
    // demuxer takes a segment's timestamp tag out (the tag reader check
    // below counts it).
    std::size_t timestamps = 0;
    std::string demuxed;
    for (const auto& o : filtered.outputs) {
        const bool timestamp = station.hls && is_timestamp_tag(o, 0);
        if (timestamp) ++timestamps;
        demuxed += timestamp ? o.substr(73) : o;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(demuxed.data());
    for (std::size_t at = 0; at + 10 <= demuxed.size(); ++at)
        if (is_id3_header(bytes + at))
            verdict.problems.push_back("a tag header at byte " + std::to_string(at) + " of what FFmpeg's demuxer read");
    std::size_t timestamp_reads = 0;
    for (const auto& t : read_tags) {
        if (station.hls && (t.version == 3 || t.version == 4) && t.flags == 0 && t.size == 63 &&
            ++timestamp_reads <= timestamps)
            continue;
        verdict.problems.push_back("FFmpeg's tag reader read a tag: ID3v2." + std::to_string(t.version) + " of " +
                                   std::to_string(t.size) + " bytes");
    }
    for (const auto& text : filtered.dictionary_texts)
        if (!station.marker.empty() && text.find(station.marker) != std::string::npos)
            verdict.problems.push_back("the marker reached a dictionary: " + text.substr(0, 80));
    // A segment of nothing but dropped tags reaches FFmpeg empty, and its
    // HLS demuxer goes on from an empty segment otherwise than from one of
    // tags: it counts it towards its reloads (max_reload ends the stream),
    // and it takes no decision on the segments' timestamps from it. The
    // audio after one is not compared.
    // (A segment whose bytes the filter gives FFmpeg at the next one's start
    // instead, which holds more than tags, reaches it empty too: the joined
    // stream is the same, and its audio is compared.)
    bool emptied = false;
    for (std::size_t o = 0; station.hls && o < filtered.outputs.size(); ++o) {
        const std::string& body = station.bodies[filtered.opened_segments[o]];
        emptied = emptied || (filtered.outputs[o].empty() && !body.empty() && only_tags(body));
    }
    // Audio the filter took away: a frame FFmpeg decodes from the untouched
    // bytes, under the same demuxer, that it does not decode from the
    // filtered bytes though they hold it. (Frames FFmpeg makes of a tag's
    // bytes, which the filter changed or dropped, are not in them.) Frames
    // of the same bytes are counted: of those the untouched run decodes
    // more often, only as many as the filtered bytes hold undecoded are lost.
    // A station whose first tags, as FFmpeg skips them at the start of the
    // stream, state more than the station holds is no reference: FFmpeg
    // reads to the end, and then decodes what its last read left in its
    // buffer, which where the station's pieces ended decides.
    if (filtered.opened && untouched.opened && filtered.demuxer == untouched.demuxer && !emptied &&
        !starts_with_tags_past_end(station)) {
        std::string sent;
        for (const auto& o : untouched.outputs) sent += o;
        std::map<std::string, std::pair<std::size_t, std::size_t>> decoded;  // untouched, filtered
        for (const auto& frame : untouched.audio_packets) ++decoded[frame].first;
        for (const auto& frame : filtered.audio_packets) ++decoded[frame].second;
        auto occurrences = [](const std::string& in, const std::string& frame) {
            std::size_t n = 0;
            for (auto at = in.find(frame); at != std::string::npos; at = in.find(frame, at + 1)) ++n;
            return n;
        };
        std::size_t lost = 0, bytes = 0;
        for (const auto& [frame, runs] : decoded) {
            if (runs.first <= runs.second) continue;
            // Of the frame's copies in the station, those the filtered bytes
            // no longer hold (the filter changed a byte of a tag header in
            // them, or dropped them with a tag) may be the ones the untouched
            // run decoded; the copies neither run decodes stay undecoded.
            const std::size_t held = occurrences(joined, frame);
            const std::size_t sent_copies = std::max(occurrences(sent, frame), runs.first);
            const std::size_t undecoded_held = held > runs.second ? held - runs.second : 0;
            const std::size_t undecoded_sent = sent_copies - runs.first;
            const std::size_t missing = std::min(runs.first - runs.second,
                                                 undecoded_held > undecoded_sent ? undecoded_held - undecoded_sent : 0);
            lost += missing;
            bytes += missing * frame.size();
        }
        if (lost > 0)
            verdict.problems.push_back(filtered.demuxer + ": " + std::to_string(lost) + " frames (" + std::to_string(bytes) +
                                       " bytes) that FFmpeg decodes from the untouched bytes were not decoded, though "
                                       "FFmpeg got them");
    }
    return verdict;
}

}  // namespace zelvo::testing
