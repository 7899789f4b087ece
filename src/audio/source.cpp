#include "audio/source.h"

#include "audio/ffmpeg_whitelists.h"
#include "audio/hls_io.h"
#include "audio/hls_playlist.h"
#include "platform/failed_lookups.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zelvo::audio::detail {
namespace {

constexpr int avio_buffer_size = 16 * 1024;
constexpr double fifo_seconds = 2.0;
constexpr int max_channels = 8;
constexpr int max_rate = 384000;
// Packets read while looking for the first decodable frame.
constexpr int max_probe_packets = 1000;
// A playing stream ends when no new audio has come for this many network
// time-outs (30 s by default), whatever the server sends meanwhile: time
// for a playlist reload and a segment, each taking up to a time-out, and
// for a live playlist's wait between them.
constexpr int audio_wait_in_timeouts = 3;

void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A demuxer that refers to other resources asks its format context's
// io_open for them: refuse every such request. Contexts that a demuxer makes
// inside its own (an ffconcat script's entries) open with FFmpeg's default
// opener instead, which the whitelists stop (ffmpeg_whitelists.h).
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

int interrupt_check(void* opaque) { return static_cast<const source*>(opaque)->interrupted() ? 1 : 0; }


// FFmpeg renames a few Vorbis comment keys to its own generic names; give
// them back their Vorbis names.
std::string vorbis_key(const char* key) {
    static const std::pair<const char*, const char*> renamed[] = {
        {"album_artist", "ALBUMARTIST"}, {"track", "TRACKNUMBER"}, {"disc", "DISCNUMBER"}, {"comment", "DESCRIPTION"}};
    for (const auto& [generic, vorbis] : renamed)
        if (std::strcmp(key, generic) == 0) return vorbis;
    std::string out(key);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> dict_entries(const AVDictionary* dict) {
    std::vector<std::string> out;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        out.push_back(vorbis_key(e->key) + "=" + (e->value ? e->value : ""));
    return out;
}

}  // namespace

struct source::ffmpeg {
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream_index = -1;
    bool is_ogg = false;
    // Input format that `swr` was made for.
    int in_format = -1;
    int in_rate = 0;
    AVChannelLayout in_layout{};
    std::vector<float> out;
    // The first frame, decoded while opening, waits here for the thread.
    bool pending_frame = false;

    ~ffmpeg() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        av_channel_layout_uninit(&in_layout);
    }

    // Converts `frame` to interleaved float at rate/channels; false when the
    // frame cannot be converted.
    bool convert(int rate, int channels, std::size_t& frames) {
        frames = 0;
        AVChannelLayout layout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : channels);
        else
            av_channel_layout_copy(&layout, &frame->ch_layout);
        if (!swr || frame->format != in_format || frame->sample_rate != in_rate ||
            av_channel_layout_compare(&layout, &in_layout) != 0) {
            swr_free(&swr);
            AVChannelLayout out_layout{};
            av_channel_layout_default(&out_layout, channels);
            const int rc = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                               static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&out_layout);
            if (rc < 0 || swr_init(swr) < 0) {
                swr_free(&swr);
                av_channel_layout_uninit(&layout);
                return false;
            }
            in_format = frame->format;
            in_rate = frame->sample_rate;
            av_channel_layout_uninit(&in_layout);
            av_channel_layout_copy(&in_layout, &layout);
        }
        av_channel_layout_uninit(&layout);
        const int room = swr_get_out_samples(swr, frame->nb_samples);
        if (room <= 0) return true;
        out.resize(static_cast<std::size_t>(room) * channels);
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
        const int got = swr_convert(swr, &dst, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (got < 0) return false;
        frames = static_cast<std::size_t>(got);
        return true;
    }

    // Whatever the resampler still holds at the end of the stream.
    std::size_t drain(int channels) {
        if (!swr) return 0;
        const int room = swr_get_out_samples(swr, 0);
        if (room <= 0) return 0;
        out.resize(static_cast<std::size_t>(room) * channels);
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
        const int got = swr_convert(swr, &dst, room, nullptr, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
};

std::shared_ptr<source> source::open(const std::string& url, error_code& err, cancel_signal* cancel,
                                     std::shared_ptr<platform::failed_lookups> failed) {
    std::shared_ptr<source> s(new source());
    auto control = s->control_;
    control->set_deadline(transfer_control::clock::now() + network_timeout());
    control->failed_lookups = std::move(failed);
    {
        std::optional<cancel_subscription> forward;
        if (cancel) forward.emplace(*cancel, [control] { control->stop.cancel(); });
        err = s->start(url);
    }
    // The open is over: the stream's later requests look every name up afresh.
    if (control->failed_lookups) control->failed_lookups->close();
    if (err != error_code::ok) {
        s->stop();
        return nullptr;
    }
    // Opened: from now on the decoder's wait for new audio is bounded instead
    // (start() set that deadline before the decoder began).
    s->opening_ = false;
    return s;
}

int source::read_packet(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<source*>(opaque);
    const int n = self->id3_ ? self->id3_->read(buf, size, {self, &read_body}) : read_body(self, buf, size);
    if (n > 0) return n;
    if (n == 0) return AVERROR_EOF;
    return AVERROR_EXIT;
}

int source::read_body(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<source*>(opaque);
    if (self->lead_pos_ < self->lead_.size()) {
        const std::size_t n = std::min(static_cast<std::size_t>(size), self->lead_.size() - self->lead_pos_);
        std::memcpy(buf, self->lead_.data() + self->lead_pos_, n);
        self->lead_pos_ += n;
        return static_cast<int>(n);
    }
    return static_cast<int>(std::max(self->net_->read(buf, static_cast<std::size_t>(size)), -1L));
}

error_code source::connect(const std::string& url) {
    transfer_options options;
    options.timeout = network_timeout();
    options.control = control_;
    net_ = std::make_unique<net_reader>(url, options, [this](std::string block) {
        std::lock_guard lock(tags_mutex_);
        meta_ = std::move(block);
    });
    if (const error_code e = net_->wait_headers(); e != error_code::ok) return open_failure(e);
    lead_.clear();
    lead_pos_ = 0;
    return error_code::ok;
}

error_code source::read_lead(std::size_t size, std::size_t cap) {
    unsigned char chunk[16 * 1024];
    while (lead_.size() < size) {
        const long n = net_->read(chunk, std::min(sizeof chunk, size - lead_.size()));
        if (n < 0) return open_failure(error_code::network);
        if (n == 0) return error_code::ok;
        lead_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        if (lead_.size() > cap) return error_code::bad_format;
    }
    return error_code::ok;
}

error_code source::read_hls_playlist(std::string& playlist_url) {
    if (const error_code e = read_lead(SIZE_MAX, max_playlist_bytes); e != error_code::ok) return e;
    if (!is_hls_playlist(lead_)) return error_code::bad_format;  // a plain M3U is resolved before it gets here
    playlist_url = net_->effective_url();
    if (is_master_playlist(lead_)) {
        // A master playlist: its chosen variant is the media playlist to
        // play. A variant that is a master again is refused below, so
        // masters that name themselves or each other are fetched once.
        const std::string variant = choose_variant(lead_, playlist_url);
        if (variant.empty()) return error_code::bad_format;
        if (const error_code e = connect(variant); e != error_code::ok) return e;
        if (const error_code e = read_lead(SIZE_MAX, max_playlist_bytes); e != error_code::ok) return e;
        playlist_url = net_->effective_url();
    }
    return is_playable_media_playlist(lead_, playlist_url) ? error_code::ok : error_code::bad_format;
}

error_code source::open_failure(error_code fallback) const {
    if (control_->stop.cancelled()) return error_code::cancelled;
    if (opening_.load() && control_->past_deadline()) return error_code::timed_out;
    if (net_) {
        const error_code e = net_->failure();
        if (e != error_code::ok) return e;
    }
    return fallback;
}

bool source::interrupted() const { return control_->stop.cancelled() || control_->past_deadline(); }

void source::expect_audio() {
    control_->set_deadline(transfer_control::clock::now() + audio_wait_in_timeouts * network_timeout());
}

bool source::push_audio(const float* samples, std::size_t frames) {
    if (hls_) hls_->audio_came(static_cast<double>(frames) / rate_);
    // Waiting for room is no wait for audio (a paused channel, a source
    // that no channel plays yet).
    control_->clear_deadline();
    const bool pushed = fifo_->push(samples, frames);
    expect_audio();
    return pushed;
}

source::~source() { stop(); }

error_code source::start(const std::string& url) {
    if (!is_http_url(url)) return error_code::bad_url;
    quiet_ffmpeg();
    if (const error_code e = connect(url); e != error_code::ok) return e;
    {
        auto lines = net_->icy_lines();
        std::lock_guard lock(tags_mutex_);
        icy_ = std::move(lines);
    }
    // An HLS playlist is read here, whole; FFmpeg's HLS demuxer then reads it
    // from memory and asks for its segments (and reloads) through hls_io.
    if (const error_code e = read_lead(playlist_magic.size(), playlist_magic.size()); e != error_code::ok) return e;
    std::string playlist_url;
    const bool hls = lead_ == playlist_magic;
    if (hls) {
        if (const error_code e = read_hls_playlist(playlist_url); e != error_code::ok) return e;
        hls_ = std::make_unique<hls_io>(control_, network_timeout(), playlist_url, lead_);
    } else {
        id3_.emplace(id3_filter::for_stream());
    }

    // A failed open caused by the network reports the network's error.
    auto failed = [this](error_code fallback) { return open_failure(fallback); };

    av_ = std::make_unique<ffmpeg>();
    auto& av = *av_;
    auto* buffer = static_cast<unsigned char*>(av_malloc(avio_buffer_size));
    if (!buffer) return error_code::no_memory;
    av.io = avio_alloc_context(buffer, avio_buffer_size, 0, this, &read_packet, nullptr, nullptr);
    if (!av.io) {
        av_free(buffer);
        return error_code::no_memory;
    }
    av.io->seekable = 0;
    av.format = avformat_alloc_context();
    if (!av.format || !apply_whitelists(av.format, hls_ != nullptr)) return error_code::no_memory;
    av.format->pb = av.io;
    av.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (hls_)
        hls_->attach(av.format);
    else
        av.format->io_open = &refuse_io_open;
    av.format->interrupt_callback = {&interrupt_check, this};
    av.format->probesize = probe_bytes;
    av.format->format_probesize = probe_bytes;
    av.format->max_analyze_duration = AV_TIME_BASE / 2;
    AVDictionary* demuxer_options = nullptr;
    if (hls_ && !set_hls_demuxer_options(&demuxer_options)) {
        av_dict_free(&demuxer_options);
        return error_code::no_memory;
    }
    const int opened = avformat_open_input(&av.format, hls_ ? playlist_url.c_str() : nullptr,
                                           hls_ ? av_find_input_format("hls") : nullptr, &demuxer_options);
    av_dict_free(&demuxer_options);
    if (opened < 0) {
        av.format = nullptr;  // freed by FFmpeg
        return failed(error_code::bad_format);
    }
    if (hls_) {
        // The playlist was read from memory; reloads come through hls_io.
        lead_.clear();
        lead_.shrink_to_fit();
        lead_pos_ = 0;
    }
    av.is_ogg = av.format->iformat && std::strcmp(av.format->iformat->name, "ogg") == 0;

    int index = av_find_best_stream(av.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0 || av.format->streams[index]->codecpar->sample_rate <= 0 ||
        av.format->streams[index]->codecpar->ch_layout.nb_channels <= 0) {
        if (avformat_find_stream_info(av.format, nullptr) < 0) return failed(error_code::bad_format);
        index = av_find_best_stream(av.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
    if (index < 0) return failed(error_code::bad_format);
    av.stream_index = index;
    AVStream* st = av.format->streams[index];
    for (unsigned i = 0; i < av.format->nb_streams; ++i)
        if (static_cast<int>(i) != index) av.format->streams[i]->discard = AVDISCARD_ALL;

    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return error_code::bad_format;
    av.codec = avcodec_alloc_context3(codec);
    if (!av.codec) return error_code::no_memory;
    if (avcodec_parameters_to_context(av.codec, st->codecpar) < 0 || avcodec_open2(av.codec, codec, nullptr) < 0)
        return error_code::bad_format;
    av.packet = av_packet_alloc();
    av.frame = av_frame_alloc();
    if (!av.packet || !av.frame) return error_code::no_memory;

    // Decode up to the first frame: it fixes the channel's rate and layout
    // and proves that the data really is audio we can play.
    for (int packets = 0; !av.pending_frame; ++packets) {
        if (packets >= max_probe_packets) return failed(error_code::bad_format);
        if (interrupted()) return failed(error_code::bad_format);
        const int rc = av_read_frame(av.format, av.packet);
        if (rc < 0) return failed(error_code::bad_format);
        if (av.packet->stream_index == index) avcodec_send_packet(av.codec, av.packet);
        av_packet_unref(av.packet);
        if (avcodec_receive_frame(av.codec, av.frame) == 0) {
            if (av.frame->sample_rate <= 0 || av.frame->sample_rate > max_rate || av.frame->nb_samples <= 0 ||
                av.frame->ch_layout.nb_channels <= 0) {
                av_frame_unref(av.frame);
                continue;
            }
            av.pending_frame = true;
        }
    }
    rate_ = av.frame->sample_rate;
    channels_ = av.frame->ch_layout.nb_channels > max_channels ? 2 : av.frame->ch_layout.nb_channels;
    fifo_ = std::make_unique<pcm_fifo>(channels_, static_cast<std::size_t>(fifo_seconds * rate_));
    refresh_ogg_tags();
    expect_audio();
    thread_ = std::thread([this] { decode_loop(); });
    return error_code::ok;
}

void source::refresh_ogg_tags() {
    if (!av_->is_ogg) return;
    const AVStream* st = av_->format->streams[av_->stream_index];
    std::vector<std::string> entries = dict_entries(st->metadata);
    if (entries.empty()) entries = dict_entries(av_->format->metadata);
    std::lock_guard lock(tags_mutex_);
    if (entries.empty())
        ogg_.reset();
    else
        ogg_ = std::move(entries);
}

void source::decode_loop() {
    auto& av = *av_;
    auto deliver = [&]() -> bool {
        std::size_t frames = 0;
        const bool ok = av.convert(rate_, channels_, frames);
        av_frame_unref(av.frame);
        if (!ok) return true;  // skip a frame we cannot convert
        return frames == 0 || push_audio(av.out.data(), frames);
    };
    auto receive_all = [&]() -> bool {
        while (avcodec_receive_frame(av.codec, av.frame) == 0)
            if (!deliver()) return false;
        return true;
    };

    bool open = true;
    if (av.pending_frame) {
        av.pending_frame = false;
        open = deliver() && receive_all();
    }
    AVStream* st = av.format->streams[av.stream_index];
    while (open && !stopping_.load()) {
        const int rc = av_read_frame(av.format, av.packet);
        if (rc == AVERROR(EAGAIN)) continue;
        if (rc < 0) break;
        if (av.packet->stream_index != av.stream_index) {
            av_packet_unref(av.packet);
            continue;
        }
        if (av.is_ogg) {
            size_t size = 0;
            const uint8_t* side = av_packet_get_side_data(av.packet, AV_PKT_DATA_METADATA_UPDATE, &size);
            if (side || (st->event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED)) {
                st->event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
                AVDictionary* dict = nullptr;
                if (side && av_packet_unpack_dictionary(side, size, &dict) == 0 && av_dict_count(dict) > 0) {
                    auto entries = dict_entries(dict);
                    std::lock_guard lock(tags_mutex_);
                    ogg_ = std::move(entries);
                } else {
                    refresh_ogg_tags();
                }
                av_dict_free(&dict);
            }
        }
        // Broken packets are skipped: a stream that loses a few bytes plays on.
        avcodec_send_packet(av.codec, av.packet);
        av_packet_unref(av.packet);
        open = receive_all();
    }
    if (open && !stopping_.load()) {
        avcodec_send_packet(av.codec, nullptr);
        open = receive_all();
        if (open) {
            const std::size_t frames = av.drain(channels_);
            if (frames > 0) push_audio(av.out.data(), frames);
        }
    }
    fifo_->set_finished();
}

std::optional<std::vector<std::string>> source::tags(tag_kind kind) const {
    std::lock_guard lock(tags_mutex_);
    switch (kind) {
        case tag_kind::meta:
            if (meta_) return std::vector<std::string>{*meta_};
            return std::nullopt;
        case tag_kind::icy: return icy_;
        case tag_kind::ogg: return ogg_;
    }
    return std::nullopt;
}

void source::stop() {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    if (fifo_) fifo_->close();
    control_->stop.cancel();
    if (thread_.joinable()) thread_.join();
    av_.reset();
    hls_.reset();  // after the demuxer that used it
    net_.reset();
}

}  // namespace zelvo::audio::detail
