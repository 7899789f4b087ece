// The last stage of the byte path to FFmpeg: whatever FFmpeg's readers do
// with the bytes, and wherever their reads stand, no ID3v2 tag header
// reaches FFmpeg, so none of its tag readers can begin to parse one. Of
// every ten bytes in a row that FFmpeg gets that would match as one
// (ff_id3v2_match), one bit is changed (defuse_tag_header): a false match
// inside audio costs one changed byte. The one header let through is the
// timestamp tag at the start of a packed-audio HLS segment, which the HLS
// demuxer takes itself (id3_filter decides that).
//
// A header may span what FFmpeg gets in two reads, or, in HLS, the end of
// one body (a segment or an init section) and the start of the next that
// the demuxer joins to it. So bytes that could begin a header are held back
// until the bytes after them tell. At the end of a body they go as they
// are: where the next body's bytes complete a header with them, the size
// byte among those is changed (a body's last eight or nine bytes that
// could begin one have that byte here, and it is changed at once). FFmpeg
// may also stop reading a body before its end, where it joins the next
// body to what it read (hls.c update_init_section reads an init section
// into a buffer of 1 MiB to 1 MiB + 64 KiB): there, the end of every read
// is held to the same rule, and a read that fills FFmpeg's own small
// buffer, of which it may use any part, gets no byte that could begin a
// header.
#pragma once

#include "audio/id3_header.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvo::audio::detail {

class tag_header_guard {
public:
    // Where FFmpeg may stop reading a body before its end.
    struct early_stops {
        std::size_t from = 0;  // the first body offset it may stop at (none when to <= from)
        std::size_t to = 0;    // the last
        // Requests up to this size fill FFmpeg's buffer: it may take any
        // part of the bytes returned and let the rest go.
        std::size_t buffer_fill = 0;
    };

    // Each read fills FFmpeg's buffer afresh from its start (a plain stream:
    // fill_buffer in aviobuf.c, whose buffer is smaller than it reads at
    // most): no read then ends between the two bytes of an ADTS sync (0xff
    // and a byte of four high bits set) but at the body's end, so that the
    // demuxer's step back to a sync it found (adts_aac_resync) never leaves
    // the buffer and fails, and its reads stand where id3_filter's reading
    // of them puts them.
    void keep_syncs_whole() { keep_syncs_whole_ = true; }

    // The body is the whole stream: no bytes come after its end to
    // complete a header that it cuts.
    void single_body() { single_body_ = true; }

    tag_header_guard() = default;
    explicit tag_header_guard(early_stops stops) : stops_(stops) {}

    // A new body begins: what was held of the last one is gone with it
    // (FFmpeg read no further).
    void begin_body();
    // The header at the body's start may pass: the timestamp tag, of
    // `length` bytes, which the HLS demuxer takes out of the stream.
    void allow_header_at_start(std::size_t length) { allowed_at_start_ = length; }

    // Room for `n` more bytes of the body, then the count put there.
    std::uint8_t* room(std::size_t n);
    void added(std::size_t n);
    // No more bytes of this body will come.
    void body_ended() { ended_ = true; }
    bool ended_and_empty() const { return ended_ && filled_ == start_; }

    // Moves to `out` the bytes that may go to FFmpeg now, for a read that
    // asked for `request` bytes; the count (0 when none may go yet).
    std::size_t release(std::uint8_t* out, std::size_t request);

    // For tests: how often a byte has been looked at, for a header or for
    // where a read may end. Each is judged once, whatever the bytes are and
    // whatever pieces they come in.
    std::size_t bytes_judged() const { return bytes_judged_; }

private:
    void judge();
    // Where the bytes of this body complete a header that the last body's
    // end cut, changes its size byte among them. False while the body has
    // not brought the bytes that tell.
    bool complete_cut_headers();
    // At the body's end: the bytes from the first that may begin a header
    // whose size byte is still to come.
    void keep_cut_header();
    // The last place at or before `end` (above start_) where a read may end
    // without splitting an ADTS sync; start_ when there is none.
    std::size_t end_keeping_syncs_whole(std::size_t end);
    std::size_t body_offset(std::size_t index) const { return released_ + (index - start_); }
    bool may_stop_after(std::size_t offset) const { return offset >= stops_.from && offset <= stops_.to; }

    early_stops stops_;
    // From start_: the body's bytes not released yet.
    std::vector<std::uint8_t> held_;
    std::size_t start_ = 0;
    std::size_t filled_ = 0;     // held_ up to here holds body bytes; room() gives what follows
    std::size_t judged_ = 0;     // held_ up to here is judged
    std::size_t released_ = 0;   // bytes of the body released
    // Read ends known to split a sync: those after split_from_, up to
    // split_to_ (none when they are equal).
    std::size_t split_from_ = 0;
    std::size_t split_to_ = 0;
    std::size_t bytes_judged_ = 0;
    bool ended_ = false;
    std::size_t allowed_at_start_ = 0;  // bytes of a header let through at the body's start
    // The bytes of the stream, as the demuxer joins them, from the first
    // that may begin a header the body's end cut (seven at most).
    std::vector<std::uint8_t> cut_;
    bool cut_kept_ = false;  // cut_ holds this body's end
    // The body's last bytes judged, past a header let through at its start:
    // a ring of as many as a header cut before its size byte can have, of
    // tail_count_ in all.
    std::array<std::uint8_t, defused_byte> tail_{};
    std::size_t tail_count_ = 0;
    bool keep_syncs_whole_ = false;
    bool single_body_ = false;
};

}  // namespace zelvo::audio::detail
