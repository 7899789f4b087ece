#include "audio/hls_io.h"

#include "audio/ffmpeg_whitelists.h"
#include "audio/hls_playlist.h"
#include "audio/net.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/aes.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace zelvo::audio::detail {
namespace {

constexpr int aes_block = 16;
// The buffer FFmpeg reads a body through (hls_body_buffer_bytes) holds as
// much as a key (16 bytes), so a key (avio_read of 16 bytes in hls.c
// open_input) is asked for with exactly that first request. A segment or an
// init section mostly asks for more (read_data's reads, and update_init_section's, are larger
// than the buffer and go past it), but may ask for that too (a small read
// of the demuxer's own buffer), so only a body that can be a key goes to
// FFmpeg unfiltered: one asked for so while a playlist names a key, and no
// AES-128 segment. A byte range that small is refused: it holds no audio.
constexpr int io_buffer_size = static_cast<int>(hls_body_buffer_bytes);

// How FFmpeg's HLS demuxer names an AES-128 segment: the segment's URL
// behind this, with the key and IV as options.
bool strip_crypto(std::string& url) {
    if (url.starts_with("crypto+") || url.starts_with("crypto:")) {
        url.erase(0, 7);
        return true;
    }
    return false;
}

std::optional<std::array<std::uint8_t, aes_block>> hex_block(const AVDictionary* options, const char* name) {
    const AVDictionaryEntry* e = av_dict_get(options, name, nullptr, 0);
    if (!e || !e->value || std::strlen(e->value) != 2 * aes_block) return std::nullopt;
    std::array<std::uint8_t, aes_block> out{};
    for (int i = 0; i < 2 * aes_block; ++i) {
        const char c = e->value[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        out[static_cast<std::size_t>(i / 2)] = static_cast<std::uint8_t>(out[static_cast<std::size_t>(i / 2)] * 16 + v);
    }
    return out;
}

std::uint64_t option_number(const AVDictionary* options, const char* name) {
    const AVDictionaryEntry* e = av_dict_get(options, name, nullptr, 0);
    if (!e || !e->value) return 0;
    return parse_size(e->value, SIZE_MAX).value_or(0);
}

int av_error(error_code code) {
    switch (code) {
        case error_code::cancelled: return AVERROR_EXIT;
        case error_code::http_status: return AVERROR_HTTP_NOT_FOUND;
        case error_code::timed_out: return AVERROR(ETIMEDOUT);
        default: return AVERROR(EIO);
    }
}

}  // namespace

// One request of the demuxer: the download, and the decryption of an
// AES-128 segment (CBC with PKCS#7 padding, so the last block is only
// decrypted once the body is known to end there).
struct hls_io::download {
    std::unique_ptr<net_reader> net;
    std::uint64_t skip = 0;  // bytes before the asked range, from a server that sent them all
    std::optional<std::uint64_t> range_left;  // of the asked range, where FFmpeg stops reading
    std::string lead;        // body bytes read by open(), read again first
    std::size_t lead_pos = 0;
    AVAES* aes = nullptr;
    std::uint8_t iv[aes_block] = {};
    std::string cipher;  // encrypted bytes not decrypted yet
    std::string plain;   // decrypted bytes not read yet, from plain_pos
    std::size_t plain_pos = 0;
    bool ended = false;
    id3_filter* id3 = nullptr;
    bool keys_named = false;  // a playlist names a key
    bool reload = false;      // the media playlist, read whole into the lead
    hls_body_reads reads;

    ~download() { av_free(aes); }

    // Body bytes: the lead, then the download's.
    int raw_read(std::uint8_t* out, int size) {
        if (lead_pos < lead.size()) {
            const std::size_t n = std::min(static_cast<std::size_t>(size), lead.size() - lead_pos);
            std::memcpy(out, lead.data() + lead_pos, n);
            lead_pos += n;
            return static_cast<int>(n);
        }
        return body_read(out, size);
    }

    // Body bytes after the skipped ones, up to the range's end: the count, 0
    // at the end, or an FFmpeg error.
    int body_read(std::uint8_t* out, int size) {
        if (range_left) size = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), *range_left));
        if (size == 0) return 0;
        for (;;) {
            const long n = net->read(out, static_cast<std::size_t>(size));
            if (n < 0) return av_error(net->failure() == error_code::ok ? error_code::cancelled : net->failure());
            const auto dropped = std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(n));
            skip -= dropped;
            if (n == 0 || dropped < static_cast<std::uint64_t>(n)) {
                const long kept = n - static_cast<long>(dropped);
                if (dropped > 0) std::memmove(out, out + dropped, static_cast<std::size_t>(kept));
                if (range_left) *range_left -= static_cast<std::uint64_t>(kept);
                return static_cast<int>(kept);
            }
        }
    }

    int decrypting_read(std::uint8_t* out, int size) {
        while (plain_pos == plain.size()) {
            if (ended) return AVERROR_EOF;
            plain.clear();
            plain_pos = 0;
            std::uint8_t chunk[16 * 1024];
            const int n = raw_read(chunk, sizeof chunk);
            if (n < 0) return n;
            if (n == 0) {
                ended = true;
                if (cipher.empty()) return AVERROR_EOF;
                if (cipher.size() % aes_block != 0) return AVERROR_INVALIDDATA;
                decrypt(cipher.size() / aes_block);
                const auto pad = static_cast<unsigned char>(plain.back());
                if (pad < 1 || pad > aes_block || pad > plain.size()) return AVERROR_INVALIDDATA;
                plain.resize(plain.size() - pad);
                continue;
            }
            cipher.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
            std::size_t blocks = cipher.size() / aes_block;
            if (cipher.size() % aes_block == 0 && blocks > 0) --blocks;  // may be the last one
            decrypt(blocks);
        }
        const std::size_t n = std::min(static_cast<std::size_t>(size), plain.size() - plain_pos);
        std::memcpy(out, plain.data() + plain_pos, n);
        plain_pos += n;
        return static_cast<int>(n);
    }

    // Moves the first `blocks` blocks of `cipher`, decrypted, to `plain`.
    void decrypt(std::size_t blocks) {
        if (blocks == 0) return;
        const std::size_t bytes = blocks * aes_block;
        const std::size_t at = plain.size();
        plain.resize(at + bytes);
        av_aes_crypt(aes, reinterpret_cast<std::uint8_t*>(plain.data() + at),
                     reinterpret_cast<const std::uint8_t*>(cipher.data()), static_cast<int>(blocks), iv, 1);
        cipher.erase(0, bytes);
    }

    // The body as FFmpeg reads it, plain: the count, 0 at the end, or an FFmpeg error.
    static int plain_read(void* opaque, std::uint8_t* out, int size) {
        auto* d = static_cast<download*>(opaque);
        if (!d->aes) return d->raw_read(out, size);
        const int n = d->decrypting_read(out, size);
        return n == AVERROR_EOF ? 0 : n;
    }

    // A reload is no part of the stream the segments join: FFmpeg's
    // playlist reader gets it as the server sent it, through its buffer
    // (every read asks for the buffer's size). A read of any other size is
    // the demuxer reading the body as a segment (a playlist that names its
    // own URL), which is no audio: refused.
    int reload_read(std::uint8_t* out, int size) {
        if (size != io_buffer_size) return AVERROR_INVALIDDATA;
        if (lead_pos == lead.size()) return AVERROR_EOF;
        return raw_read(out, size);
    }

    static int read(void* opaque, std::uint8_t* out, int size) {
        auto* d = static_cast<download*>(opaque);
        if (d->reload) return d->reload_read(out, size);
        return d->reads.read(*d->id3, d->keys_named && !d->aes, out, size, {d, &plain_read});
    }
};

int hls_body_reads::read(id3_filter& id3, bool may_be_key, std::uint8_t* out, int size, const id3_filter::source& from) {
    if (first_) {
        first_ = false;
        media_ = !may_be_key || size != io_buffer_size;
        if (media_) id3.begin_body(range_bytes_, url_);
    }
    const int n = media_ ? id3.read(out, size, from) : from.read(from.opaque, out, size);
    return n == 0 ? AVERROR_EOF : n;
}

bool set_hls_demuxer_options(AVDictionary** options) {
    return av_dict_set(options, "http_persistent", "0", 0) >= 0 && av_dict_set(options, "http_multiple", "0", 0) >= 0 &&
           av_dict_set(options, "extension_picky", "0", 0) >= 0 && av_dict_set(options, "max_reload", "6", 0) >= 0 &&
           restrict_segment_formats(options);
}

hls_io::hls_io(std::shared_ptr<transfer_control> control, std::chrono::milliseconds timeout, std::string playlist_url,
               std::string_view playlist)
    : control_(std::move(control)),
      timeout_(timeout),
      playlist_url_(std::move(playlist_url)),
      pacer_(playlist),
      kept_init_sections_(init_sections_footprint(playlist, playlist_url_)),
      id3_(id3_filter::for_hls(playlist, io_buffer_size)),
      keys_named_(names_a_key(playlist)) {}

hls_io::~hls_io() {
    std::set<AVIOContext*> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(open_);
    }
    for (AVIOContext* pb : left) {
        delete static_cast<download*>(pb->opaque);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
}

void hls_io::attach(AVFormatContext* format) {
    format->opaque = this;
    format->io_open = &hls_io::open;
    format->io_close2 = &hls_io::close;
}

int hls_io::open(AVFormatContext* format, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    if (!format || !format->opaque || !pb || !url || (flags & AVIO_FLAG_WRITE)) return AVERROR(EPERM);
    return static_cast<hls_io*>(format->opaque)->open(pb, url, options ? *options : nullptr);
}

int hls_io::close(AVFormatContext* format, AVIOContext* pb) {
    if (!format || !format->opaque) return 0;
    return static_cast<hls_io*>(format->opaque)->close(pb);
}

int hls_io::open(AVIOContext** pb, const std::string& requested, AVDictionary* options) {
    std::string url = requested;
    const bool encrypted = strip_crypto(url);
    if (!is_http_url(url)) return AVERROR(EPERM);
    // The demuxer asks again and again, parsing between requests, and
    // checks the interrupt callback only now and then: past the stream's
    // deadline (the open's, or the wait for new audio) nothing more starts.
    if (control_->stop.cancelled() || control_->past_deadline()) return AVERROR_EXIT;
    if (refused_) return AVERROR_INVALIDDATA;
    // A reload of the media playlist, and every other request, waits for
    // its turn before it is asked for.
    const bool reload = url == playlist_url_;
    if (const error_code e = reload ? pacer_.wait_turn(*control_) : segment_pacer_.wait_turn(*control_);
        e != error_code::ok)
        return av_error(e);

    auto d = std::make_unique<download>();
    d->id3 = &id3_;
    d->keys_named = keys_named_;
    if (encrypted) {
        const auto key = hex_block(options, "key");
        const auto iv = hex_block(options, "iv");
        if (!key || !iv) return AVERROR(EINVAL);
        d->aes = av_aes_alloc();
        if (!d->aes || av_aes_init(d->aes, key->data(), 128, 1) < 0) return AVERROR(ENOMEM);
        std::memcpy(d->iv, iv->data(), aes_block);
    }

    transfer_options transfer;
    transfer.timeout = timeout_;
    transfer.control = control_;
    transfer.max_body = max_segment_bytes;
    // A byte range of a larger file (#EXT-X-BYTERANGE).
    const std::uint64_t first = option_number(options, "offset");
    const std::uint64_t end = option_number(options, "end_offset");
    if (end > first) {
        if (end - first <= static_cast<std::uint64_t>(io_buffer_size)) return AVERROR_INVALIDDATA;
        transfer.range_first = first;
        transfer.range_end = end;
        d->range_left = end - first;
        d->reads.ranged(end - first);
    }
    d->reads.named(url);
    d->net = std::make_unique<net_reader>(url, transfer);
    const error_code answered = d->net->wait_headers();
    if (reload)
        pacer_.charge_redirects(d->net->redirects());
    else
        segment_pacer_.charge_redirects(d->net->redirects());
    if (answered != error_code::ok) return av_error(answered);
    if (transfer.range_end > 0 && d->net->status() != 206) {
        if (first > max_segment_bytes) return AVERROR_INVALIDDATA;
        d->skip = first;
    }
    if (!encrypted)
        if (const int e = read_playlist_if_any(*d, url); e < 0) return e;

    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer) return AVERROR(ENOMEM);
    AVIOContext* io = avio_alloc_context(buffer, io_buffer_size, 0, d.get(), &download::read, nullptr, nullptr);
    if (!io) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    io->seekable = 0;
    {
        std::lock_guard lock(mutex_);
        open_.insert(io);
    }
    d.release();
    *pb = io;
    return 0;
}

int hls_io::read_playlist_if_any(download& d, const std::string& url) {
    std::uint8_t chunk[16 * 1024];
    while (d.lead.size() < playlist_magic.size()) {
        const int n = d.body_read(chunk, static_cast<int>(playlist_magic.size() - d.lead.size()));
        if (n <= 0) return n;
        d.lead.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    if (d.lead != playlist_magic) return 0;
    for (;;) {
        const int n = d.body_read(chunk, sizeof chunk);
        if (n < 0) return n;
        if (n == 0) break;
        d.lead.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
        if (d.lead.size() > max_playlist_bytes) break;
    }
    // The demuxer keeps the init sections of every load until the stream
    // closes: one that would take it past their bound ends the stream as a
    // drop does, and a reconnection starts afresh.
    const std::size_t init_sections = init_sections_footprint(d.lead, url);
    if (!is_playable_media_playlist(d.lead, url) || init_sections > max_kept_init_sections - kept_init_sections_) {
        refused_ = true;
        return AVERROR_INVALIDDATA;
    }
    kept_init_sections_ += init_sections;
    pacer_.loaded(d.lead);
    id3_.playlist_read(d.lead);
    keys_named_ = keys_named_ || names_a_key(d.lead);
    // A playlist from another URL is a segment that is one: the demuxer
    // joins it to the others, so it stays in their stream; it is paced
    // once it is known.
    if (url == playlist_url_)
        d.reload = true;
    else if (const error_code e = pacer_.wait_turn(*control_); e != error_code::ok)
        return av_error(e);
    return 0;
}

int hls_io::close(AVIOContext* pb) {
    {
        std::lock_guard lock(mutex_);
        if (!open_.erase(pb)) return 0;  // not one of ours
    }
    delete static_cast<download*>(pb->opaque);
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return 0;
}

}  // namespace zelvo::audio::detail
