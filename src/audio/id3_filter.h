// ID3v2 tags in what a station sends cost FFmpeg time that grows with the
// square of their frames (each frame is a dictionary entry, and a dictionary
// is searched entry by entry), outside any interrupt check, and some of its
// readers keep every key they have seen. The player reads none of them
// (titles come from ICY and Ogg comments), so our byte path keeps every tag
// from FFmpeg's tag reader. It does so in two lines. The last,
// tag_header_guard, holds wherever FFmpeg's readers stand: no tag header
// reaches FFmpeg at all, but a packed-audio segment's timestamp tag. The
// first keeps the audio clean: it drops the tags in the places where a
// demuxer we open is known to read them on a stream that cannot seek
// (libavformat as Debian 12's FFmpeg 5.1 has it), each found and measured
// as that demuxer reads it, so that no changed header of theirs reaches the
// demuxer as audio:
//
//  - the start of the stream a demuxer reads (avformat_open_input ->
//    ff_id3v2_read_dict): any number of tags, each as long as
//    id3v2_read_internal skips it. Dropped.
//  - the start of a packed-audio HLS segment (hls.c intercept_id3: the first
//    segment, and every later one while the first gave a timestamp, until an
//    init section loads): the tags in the segment's first bytes, each as
//    long as ff_id3v2_tag_len says. Dropped, but for the first that has the
//    exact shape of the segment's timestamp tag (73 bytes): the HLS demuxer
//    takes the stream's timing from it, and one fixed key. Once a playlist
//    may name init sections (#EXT-X-MAP), which only the demuxer knows when
//    it loads, every tag there is dropped.
//  - every read of the ADTS demuxer (aacdec.c adts_aac_read_packet ->
//    handle_id3, which copies every key into a dictionary it never empties):
//    after a frame, after a tag, and where its search for the next frame
//    (adts_aac_resync) ends: at the sync it found, or after it where its
//    step back fails (in HLS, where FFmpeg's buffer was refilled between
//    its two bytes; a plain stream's reads never end there). Dropped where
//    FFmpeg chooses that demuxer: once it has, or, in its first probe,
//    where it does so with those tags dropped, judged on the bytes read
//    ahead, and its probe ends where it does on the station's bytes. Where
//    it would choose another with them dropped (or end its probe
//    elsewhere) but chooses ADTS with them kept, or where a segment's end
//    cuts that reading short and ADTS scores in it, they are kept with
//    every 0xff in them made 0xfe (neutralised), and the ten bytes at a
//    tag's stated end that the demuxer reading it would take whole, so
//    that the demuxer's search through them finds no false frame. Else the bytes may be audio of
//    another demuxer, which reads no tag there, and only the guard's change
//    of their header keeps them from FFmpeg.
//  - a WAV file's ID3 chunk (wavdec.c) and an ASF file's ID3 attribute (asf.c
//    get_id3_tag): tags inside sizes their container skips by. Their header
//    is changed, so FFmpeg's reader takes them for no tag and the container
//    skips them whole. These places are bounded from above: after
//    every chunk header "ID3 " or "id3 ", and after every name "ID3" in
//    UTF-16 in either attribute layout asf.c reads.
//
// The other containers we open read no tags after the first place (MP3,
// MPEG-TS, Ogg, FLAC, MP4, Matroska, AC-3 and E-AC-3). FFmpeg's choice is
// its own probe of the same bytes (av_probe_input_format2 at the sizes
// av_probe_input_buffer2 probes at, and where its read ends early); the WAV
// and ASF places are looked for until it rules those demuxers out.
//
// The places are found in the bytes given to FFmpeg, so FFmpeg looks where
// the filter looked, also after a drop. For HLS those are the segments and
// init sections in the order the demuxer joins them (keys and playlists are
// no part of that stream); a tag that a body's end cuts goes on in the
// next body, and a header it cuts is left to the guard. A dropped tag costs
// no memory however long it says it is: its bytes are read and let go (but
// while the filter reads ahead for FFmpeg's probe, up to twice as much as
// FFmpeg probes). Where a segment's end comes before that reading decides,
// and FFmpeg's probe reads on into the next segment (the HLS demuxer
// strips no tags at segments' starts), the rest of the segment from the
// tag on goes to FFmpeg at the next segment's start: the joined stream is
// the same, and the next segment's bytes decide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tag_header_guard.h"

namespace zelvo::audio::detail {

// How far FFmpeg reads to find a stream's format and its streams (a format
// context's format_probesize and probesize): what our contexts get, and what
// the HLS demuxer gives its segments' context.
inline constexpr int probe_bytes = 64 * 1024;

class id3_filter {
public:
    // What the filter reads from: up to `size` bytes into `out`; the count, 0
    // at the end of the body, negative on failure.
    struct source {
        void* opaque;
        int (*read)(void* opaque, std::uint8_t* out, int size);
    };

    // A plain stream: one body, for one demuxer that FFmpeg chooses by
    // probing it without a file name.
    static id3_filter for_stream();
    // The segments of an HLS media playlist, `playlist` the one it opened
    // with: FFmpeg's HLS demuxer joins them (and their init sections) into
    // one stream for a demuxer that it chooses by probing them under the
    // first segment's name. FFmpeg reads each body through a buffer of
    // `avio_buffer` bytes.
    static id3_filter for_hls(std::string_view playlist, std::size_t avio_buffer);

    // HLS: a body that is a playlist was read.
    void playlist_read(std::string_view body);
    // HLS: FFmpeg begins to read a segment or an init section from `url`;
    // of `range_bytes` when it is a byte range (0: a whole file).
    void begin_body(std::uint64_t range_bytes = 0, std::string_view url = {});

    // The next bytes of the stream that FFmpeg reads, from `from`: as many
    // as come without waiting once some are there, up to `size`. The count,
    // 0 at the end of the body, negative (from `from`) on failure.
    int read(std::uint8_t* out, int size, const source& from);

private:
    // Where FFmpeg's ADTS demuxer reads: the start of a frame, a tag or
    // anything else it takes for neither, where it goes on with a search for
    // the next frame.
    class adts_reads {
    public:
        explicit adts_reads(std::size_t search_limit);
        // The next byte begins a read.
        bool at_read() const { return phase_ == phase::read; }
        // The bytes of a frame's payload still to come; no read among them.
        std::size_t payload_left() const { return phase_ == phase::payload ? left_ : 0; }
        void skip_payload(std::size_t n);
        // FFmpeg's read of the stream ends here (AVERROR_EOF) and goes on
        // with the next bytes: a frame or a header being read is cut short,
        // and a read begins at the next byte; a search reads a zero.
        void cut();
        // `read_begins`: FFmpeg's read of the stream that this byte begins
        // refilled its buffer from the start.
        void step(std::uint8_t byte, bool read_begins = false);

    private:
        enum class phase { search, read, header, other, payload };
        std::size_t search_limit_;
        phase phase_ = phase::search;
        std::size_t searched_ = 0;
        std::uint16_t last_two_ = 0;
        std::array<std::uint8_t, 7> header_{};
        std::size_t have_ = 0;
        std::size_t left_ = 0;
    };

    // FFmpeg's choice of demuxer for a stream whose first bytes go in here.
    class demuxer_choice {
    public:
        // `max_probe`: the most FFmpeg probes; `name`: what it probes under
        // (none for a plain stream; the HLS demuxer gives its first segment's).
        demuxer_choice(std::size_t max_probe, std::string name);
        // Until FFmpeg's choice is known, it may be any demuxer.
        bool may_be(std::string_view name) const;
        // FFmpeg has chosen this one.
        bool is(std::string_view name) const { return chosen_ && *chosen_ == name; }
        // The last probe was of a read that ended early, and the ADTS
        // demuxer scored in it: with more bytes, FFmpeg may choose it.
        bool adts_scored_when_cut() const { return adts_scored_when_cut_; }
        // Bytes to come before FFmpeg probes again; 0 once nothing more is probed.
        std::size_t until_probe() const;
        std::size_t max_probe() const { return max_probe_; }
        void add(const std::uint8_t* bytes, std::size_t n);
        // FFmpeg's read of the stream ends here, before the size it asked for.
        void read_ended();
        // A read of FFmpeg's probe ends here short, and the next goes on
        // (avio_feof): it probes these bytes, and reads on to its next size.
        void read_cut_short();
        // FFmpeg has chosen, or probes no more.
        bool decided() const { return done_; }
        // How many bytes FFmpeg probed last.
        std::size_t last_probe_size() const { return last_probe_size_; }

    private:
        void probe(bool ended_early = false);
        std::size_t max_probe_;
        std::string name_;
        std::size_t next_probe_;
        std::vector<std::uint8_t> bytes_;
        bool done_ = false;
        bool adts_scored_when_cut_ = false;
        std::size_t last_probe_size_ = 0;
        std::optional<std::string> chosen_;
    };

    id3_filter(bool hls, std::size_t max_probe, std::string probed_name, tag_header_guard::early_stops stops);

    // The bytes of the body as they go to the guard: tags dropped at the
    // places FFmpeg reads them. The count, 0 at the end, negative on failure.
    int pass_places(std::uint8_t* out, int size, const source& from);

    enum class segment_start { none, intercepted, stripped };
    enum class timestamps { unknown, yes, no };
    // `hold`: the body's bytes from here on go to FFmpeg in the next body.
    enum class fill { ok, would_wait, failed, hold };

    std::size_t available() const { return in_.size() - in_pos_; }
    const std::uint8_t* next() const { return in_.data() + in_pos_; }
    // At least `n` unread bytes of the body, or all it has left; waits for
    // them only when `wait`.
    fill fill_to(std::size_t n, bool wait, const source& from);
    // Lets `left` bytes of the body go (fewer when it ends first).
    fill drop(std::size_t& left, bool wait, const source& from);

    void judge_segment_start();
    void end_segment_start();
    // Before FFmpeg has chosen its demuxer, a tag where the ADTS demuxer
    // would read it: whether FFmpeg chooses that demuxer once such tags are
    // dropped, judged on the body's next bytes read ahead of FFmpeg.
    fill guess_choice(bool wait, const source& from);
    // FFmpeg's choice on the body's bytes from here on as the station sent
    // them (as far as they are read ahead).
    demuxer_choice choice_on_bytes_as_sent() const;
    // At the stream's end, with all its bytes read ahead: whether FFmpeg
    // chooses ADTS with every tag from here on left to the guard.
    bool chooses_adts_with_tags_left() const;
    struct reading_ahead;
    // Whether FFmpeg, probing the body's bytes as the station sent them from
    // here on, ends its probe where it does on what `filtered` read: at the
    // same size, or, both, at the body's end.
    bool probe_ends_as_sent(const reading_ahead& filtered) const;
    // At the body's end, with the tags at the ADTS demuxer's reads dropped
    // (`dropped`, FFmpeg's choice on those bytes so far): whether FFmpeg,
    // probing there because a segment of stripped tags after it cuts its
    // read short, decides on the station's bytes as it does on those;
    // always where no such segment can come.
    bool cut_probe_ends_as_sent(demuxer_choice dropped) const;
    void judge_stream_place();
    // The bytes before the next place of the joined stream, at most `n`, as
    // they go to FFmpeg: the readers' positions move on with them.
    std::size_t pass(std::uint8_t* out, std::size_t n);
    void step(std::uint8_t byte);
    struct stream_place {
        bool drop = false;    // the start of the stream, or a read of the ADTS demuxer
        bool defuse = false;  // a WAV chunk or an ASF attribute
        bool adts = false;
    };
    stream_place place_here() const;
    std::uint8_t recent(std::size_t back) const { return recent_[(pos_ - back) % recent_.size()]; }

    bool hls_;
    int error_ = 0;

    // The body being read: bytes read from it and not yet judged or passed.
    std::vector<std::uint8_t> in_;
    std::size_t in_pos_ = 0;
    std::vector<std::uint8_t> chunk_;  // what one read of the body brings
    bool body_ended_ = false;
    std::size_t delivered_ = 0;    // bytes of the body passed to the guard
    int failed_ = 0;               // how the body ended, once the guard has let all of it go
    tag_header_guard guard_;

    // HLS: the start of the segment.
    bool map_seen_ = false;
    // The name of the last segment of a playlist that ends (none while it
    // may grow), and whether the body being read may be that one: its end
    // may be the stream's.
    std::string ended_playlist_last_;
    bool body_may_end_stream_ = true;
    // The bytes from a tag whose fate the body's end left open: FFmpeg gets
    // them at the start of the next body, so that what its probe reads next
    // decides it.
    bool holding_ = false;
    std::size_t bodies_begun_ = 0;
    std::size_t empty_bodies_in_a_row_ = 0;  // before this one, that gave FFmpeg nothing
    std::vector<std::uint8_t> held_;
    bool may_hold() const;
    void give_back_held();
    timestamps timestamps_ = timestamps::unknown;
    segment_start segment_start_ = segment_start::none;
    std::uint64_t largest_segment_tag_ = 0;  // the demuxer strips no longer tag
    bool body_intercepted_ = false;      // the body began where the HLS demuxer strips tags
    bool body_brought_bytes_ = false;
    std::size_t body_stream_bytes_ = 0;  // of its bytes, those that reach the segments' demuxer
    bool passed_timestamp_ = false;
    bool valid_timestamp_ = false;
    std::size_t segment_drop_ = 0;
    std::size_t timestamp_left_ = 0;

    // The joined stream that the segments' (or the stream's) demuxer reads.
    std::uint64_t pos_ = 0;
    bool judged_ = false;  // the place at pos_ has been judged
    std::size_t stream_drop_ = 0;
    std::array<std::uint8_t, 16> recent_{};
    adts_reads adts_;
    demuxer_choice choice_;
    // What guess_choice() found, until FFmpeg chooses: that FFmpeg chooses
    // ADTS with the tags at its reads dropped, or with their syncs changed
    // (neutralised) where dropping them would make it choose another
    // demuxer, or neither; or nothing yet. With how far it has read ahead,
    // to go on from there.
    enum class guess { unknown, drop, neutralise, other };
    guess adts_guess_ = guess::unknown;
    struct reading_ahead {
        adts_reads adts;
        demuxer_choice choice;
        bool dropping = true;    // else neutralising
        std::size_t at = 0;      // from next()
        std::size_t changing = 0;  // bytes still to neutralise
        std::size_t tag_end = 0;   // of the last tag neutralised
        bool drop_chose_adts = false;  // neutralising, after FFmpeg chose ADTS with the tags dropped
        bool to_body_end = false;      // FFmpeg's probe of it ended at the body's end
        bool cut_probe_as_sent = true;  // at that end (cut_probe_ends_as_sent); dropping only
    };
    std::optional<reading_ahead> ahead_;
    // Bytes of a tag at the ADTS demuxer's read still to pass with their
    // 0xff changed to 0xfe: no sync in them for its search to find. A tag
    // right after it, which FFmpeg would read next from the station's
    // bytes, is neutralised too.
    std::size_t neutralising_ = 0;
    std::optional<std::uint64_t> neutralised_end_;
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> asf_values_;

    // HLS: where FFmpeg's reads of the joined stream begin, once its probe
    // has read all it reads (before, what it read is one buffer): at every
    // body's start, and every 32 KiB of a body (the HLS demuxer fills its
    // buffer from the start each time, but after a read of no more than a
    // tag header's length), the first read of a segment less the timestamp
    // tag it strips.
    bool ffmpeg_read_begins_here();
    std::optional<std::uint64_t> probed_to_;
    std::optional<std::uint64_t> cut_at_;  // where the last such segment ended FFmpeg's read
    std::uint64_t body_start_ = 0;
    std::uint64_t next_read_ = 0;
    std::uint64_t buffer_filled_from_ = 0;  // where FFmpeg last filled its buffer from the start
};

}  // namespace zelvo::audio::detail
