#include "audio/id3_filter.h"

#include "audio/hls_playlist.h"
#include "audio/id3_header.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace zelvo::audio::detail {
namespace {

// The header, and the size of an extended header after it.
constexpr std::size_t header_and_extension_size = 14;
constexpr std::uint8_t footer_flag = 0x10;
constexpr std::uint8_t extended_header_flag = 0x40;

// What the HLS demuxer's probe of its segments may take (PROBE_BUF_MAX).
constexpr std::size_t hls_max_probe = 1 << 20;
// Where FFmpeg may stop reading an init section it did not get whole: at
// the end of its buffer, av_fast_malloc's growth of 1 MiB
// (update_init_section) or of an earlier, smaller section.
constexpr std::size_t init_section_min_read = 1 << 20;
constexpr std::size_t init_section_max_read = (1 << 20) + (1 << 20) / 16 + 32;

// What the HLS demuxer reads of a segment into its buffer at a time
// (INITIAL_BUFFER_SIZE, and IO_BUFFER_SIZE, to which aviobuf.c's
// fill_buffer keeps its reads).
constexpr std::uint64_t hls_read_bytes = 32 * 1024;

// The most segments in a row the filter lets reach FFmpeg empty, of the six
// (max_reload) the HLS demuxer opens in a row before it ends the stream.
constexpr std::size_t most_empty_bodies_in_a_row = 2;

// The longest tag the HLS demuxer strips from the start of a segment that
// is no byte range (intercept_id3).
constexpr std::uint64_t unranged_segment_tag_max = 1 << 20;

// The segment's timestamp tag: ID3v2.4 (or 2.3, which reads the same here),
// no flags, 63 bytes of one PRIV frame of 53: its owner and 8 bytes.
constexpr std::size_t timestamp_tag_bytes = 73;
constexpr std::string_view timestamp_owner("com.apple.streaming.transportStreamTimestamp\0", 45);

// Four bytes of seven bits (get_size, and the tag size of ff_id3v2_tag_len).
std::size_t syncsafe(const std::uint8_t* b) {
    return (std::size_t{b[0]} & 0x7f) << 21 | (std::size_t{b[1]} & 0x7f) << 14 | (std::size_t{b[2]} & 0x7f) << 7 |
           (b[3] & 0x7f);
}

// ff_id3v2_tag_len: header, tag and a footer when the flag is set, whatever
// the version. How hls.c intercept_id3 and aacdec.c handle_id3 take a tag.
std::size_t whole_tag_bytes(const std::uint8_t* b) {
    return tag_header_bytes + syncsafe(b + 6) + ((b[5] & footer_flag) ? tag_header_bytes : 0);
}

// How id3v2_read_internal skips a tag (id3v2_parse): header and tag; the
// footer only in a version 4 tag whose extended header, when it has one,
// reads as valid: its size (get_size of `extension`, the four bytes after
// the header, itself included in version 4) at least 4 and within the tag.
// Without those four bytes (the stream ends), no footer.
std::size_t parsed_tag_bytes(const std::uint8_t* b, const std::uint8_t* extension) {
    const std::size_t size = syncsafe(b + 6);
    bool footer = b[3] == 4 && (b[5] & footer_flag);
    if (footer && (b[5] & extended_header_flag)) {
        const std::size_t extended = extension ? syncsafe(extension) : 0;
        footer = extension && extended >= 4 && extended <= size;
    }
    return tag_header_bytes + size + (footer ? tag_header_bytes : 0);
}

bool is_timestamp_tag(const std::uint8_t* b) {
    static constexpr std::uint8_t head[] = {'I', 'D', '3', 0, 0, 0, 0, 0, 0, 63, 'P', 'R', 'I', 'V', 0, 0, 0, 53, 0, 0};
    return (b[3] == 3 || b[3] == 4) && std::memcmp(b, head, 3) == 0 && std::memcmp(b + 4, head + 4, sizeof head - 4) == 0 &&
           std::memcmp(b + sizeof head, timestamp_owner.data(), timestamp_owner.size()) == 0;
}

// hls.c parse_id3 takes the timestamp only when it fits in 33 bits.
bool holds_valid_timestamp(const std::uint8_t* b) {
    const std::uint8_t* data = b + timestamp_tag_bytes - 8;
    return data[0] == 0 && data[1] == 0 && data[2] == 0 && (data[3] & 0xfe) == 0;
}

// A URL's last path segment, without query or fragment.
std::string file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    return std::string(url.substr(url.rfind('/') + 1));
}

std::size_t little_endian16(std::uint8_t low, std::uint8_t high) { return low | std::size_t{high} << 8; }

// A tag's bytes that the ADTS demuxer, taking its header for none, searches
// for a frame (adts_aac_resync, as far as the probe size): with every 0xff
// made 0xfe, no sync is among them, and none begins or ends in them.
std::size_t neutralised_bytes(const std::uint8_t* header) { return std::min<std::size_t>(whole_tag_bytes(header), probe_bytes); }
std::uint8_t neutralised(std::uint8_t byte) { return byte == 0xff ? 0xfe : byte; }

// After a tag it read (handle_id3), the ADTS demuxer reads the ten bytes at
// the tag's stated end whole when they begin no frame, and searches only
// after them. Where the tag was neutralised instead, the search runs on
// through them: they are neutralised too, so that it finds no sync among
// them that FFmpeg reading the tag would have passed over.
constexpr std::size_t unsearched_after_tag = tag_header_bytes;
bool begins_sync(const std::uint8_t* b) { return b[0] == 0xff && (b[1] & 0xf0) == 0xf0; }

}  // namespace

id3_filter::adts_reads::adts_reads(std::size_t search_limit) : search_limit_(search_limit) {}

void id3_filter::adts_reads::skip_payload(std::size_t n) {
    left_ -= n;
    if (left_ == 0) phase_ = phase::read;
}

void id3_filter::adts_reads::cut() {
    if (phase_ == phase::search) {
        // avio_r8 gives 0 at the end; avio_feof then reads on.
        last_two_ = static_cast<std::uint16_t>(last_two_ << 8);
        return;
    }
    left_ = 0;
    phase_ = phase::read;
}

void id3_filter::adts_reads::step(std::uint8_t byte, bool read_begins) {
    switch (phase_) {
        case phase::search:
            // adts_aac_resync: a byte, then more while fewer than the probe
            // size have been read, until two of them begin with 12 set bits:
            // the next read begins at the first of them. Without one, the
            // next read begins where the search stopped. Its step back to
            // the first fails where FFmpeg's buffer was refilled between
            // them: the next read begins after the second.
            last_two_ = static_cast<std::uint16_t>(last_two_ << 8 | byte);
            ++searched_;
            if (searched_ >= 2 && (last_two_ >> 4) == 0xfff && read_begins) {
                phase_ = phase::read;
            } else if (searched_ >= 2 && (last_two_ >> 4) == 0xfff) {
                header_[0] = static_cast<std::uint8_t>(last_two_ >> 8);
                header_[1] = byte;
                have_ = 2;
                phase_ = phase::header;
            } else if (searched_ == search_limit_) {
                phase_ = phase::read;
            }
            return;
        case phase::read:
            header_[0] = byte;
            have_ = 1;
            phase_ = phase::header;
            return;
        case phase::header:
            header_[have_++] = byte;
            if (have_ == 2 && (header_[0] << 8 | header_[1]) >> 4 != 0xfff) {
                // No frame: ten bytes are read (a tag's header, when they are
                // one), and the search begins after them.
                phase_ = phase::other;
            } else if (have_ == header_.size()) {
                // A frame of the length its header gives; one shorter than
                // the header fails its read, and the next begins after it.
                const std::size_t length = (header_[3] & 0x03) << 11 | header_[4] << 3 | header_[5] >> 5;
                left_ = length > header_.size() ? length - header_.size() : 0;
                phase_ = left_ > 0 ? phase::payload : phase::read;
            }
            return;
        case phase::other:
            if (++have_ == tag_header_bytes) {
                phase_ = phase::search;
                searched_ = 0;
            }
            return;
        case phase::payload:
            skip_payload(1);
            return;
    }
}

namespace {

// What av_probe_input_format3 scores the named demuxer at: its probe, and
// at least 1 where the name's extension is one of its own.
int format_score(const AVProbeData& data, const char* name) {
    const AVInputFormat* format = av_find_input_format(name);
    if (!format || !format->read_probe) return 0;
    int score = format->read_probe(&data);
    if (format->extensions && av_match_ext(data.filename, format->extensions)) score = std::max(score, 1);
    return score;
}

}  // namespace

id3_filter::demuxer_choice::demuxer_choice(std::size_t max_probe, std::string name)
    : max_probe_(max_probe), name_(std::move(name)), next_probe_(2048) {}

bool id3_filter::demuxer_choice::may_be(std::string_view name) const { return !chosen_ || *chosen_ == name; }

std::size_t id3_filter::demuxer_choice::until_probe() const { return done_ ? 0 : next_probe_ - bytes_.size(); }

void id3_filter::demuxer_choice::add(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && !done_) {
        const std::size_t take = std::min(n, until_probe());
        bytes_.insert(bytes_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
        if (until_probe() == 0) probe();
    }
}

void id3_filter::demuxer_choice::read_ended() {
    if (!done_) probe(true);
}

void id3_filter::demuxer_choice::read_cut_short() {
    if (!done_) probe();
}

// av_probe_input_buffer2: at 2 KiB, then at every doubling, FFmpeg takes
// the demuxer that alone scores highest once that score is above
// AVPROBE_SCORE_RETRY (above 0 at its last size, or where its read of the
// stream ends early, after which it probes no more), under the same name
// (whose extension raises the scores of the demuxers it names).
void id3_filter::demuxer_choice::probe(bool ended_early) {
    const bool last = ended_early || next_probe_ >= max_probe_;
    const std::size_t size = bytes_.size();
    bytes_.resize(size + AVPROBE_PADDING_SIZE, 0);
    AVProbeData data{};
    data.filename = name_.c_str();
    data.buf = bytes_.data();
    data.buf_size = static_cast<int>(size);
    int score = last ? 0 : AVPROBE_SCORE_RETRY;
    const AVInputFormat* format = av_probe_input_format2(&data, 1, &score);
    if (ended_early) adts_scored_when_cut_ = format_score(data, "aac") > 0;
    bytes_.resize(size);
    last_probe_size_ = size;
    if (format || last) {
        if (format) chosen_ = format->name;
        done_ = true;
    }
    if (done_) {
        bytes_.clear();
        bytes_.shrink_to_fit();
    } else {
        next_probe_ = std::min(next_probe_ * 2, max_probe_);
    }
}

id3_filter::id3_filter(bool hls, std::size_t max_probe, std::string probed_name, tag_header_guard::early_stops stops)
    : hls_(hls), guard_(stops), adts_(probe_bytes), choice_(max_probe, std::move(probed_name)) {}

id3_filter id3_filter::for_stream() {
    id3_filter filter(false, probe_bytes, "", {});
    filter.guard_.keep_syncs_whole();
    filter.guard_.single_body();
    return filter;
}

id3_filter id3_filter::for_hls(std::string_view playlist, std::size_t avio_buffer) {
    id3_filter filter(true, hls_max_probe, std::string(first_segment_uri(playlist)),
                      {init_section_min_read, init_section_max_read, avio_buffer});
    filter.playlist_read(playlist);
    return filter;
}

void id3_filter::playlist_read(std::string_view body) {
    // Init sections (#EXT-X-MAP) make the start of a segment another place:
    // one the HLS demuxer reads tags at only until the first init section
    // loads (update_init_section), which only its requests tell. From the
    // first playlist that may name one on (any line that has the tag),
    // every tag at the start of a segment is dropped, the timestamp tag too.
    if (body.find("#EXT-X-MAP:") != std::string_view::npos) map_seen_ = true;
    ended_playlist_last_ = file_name(last_segment_uri_of_ended(body));
}

void id3_filter::begin_body(std::uint64_t range_bytes, std::string_view url) {
    largest_segment_tag_ = range_bytes > 0 ? range_bytes : unranged_segment_tag_max;
    // The HLS demuxer reads on past a segment's end unless the playlist
    // ends with it. (A byte range of the last segment's file, or a URL
    // FFmpeg spells otherwise, is taken for the last.)
    body_may_end_stream_ = !ended_playlist_last_.empty() && (url.empty() || file_name(url) == ended_playlist_last_);
    if (bodies_begun_ > 0) empty_bodies_in_a_row_ = delivered_ == 0 ? empty_bodies_in_a_row_ + 1 : 0;
    ++bodies_begun_;
    if (holding_) {
        held_.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), in_.end());
        holding_ = false;
    }
    // A segment that was nothing but tags the HLS demuxer strips ends its
    // read with AVERROR_EOF (intercept_id3); avio_read gives what it has,
    // and avio_feof reads on into the next segment. (An empty one is
    // skipped: read_data goes on with the next.) FFmpeg probes what its
    // read brought, and reads on to its next size; once it has read all it
    // probes, the demuxer's read is cut short there (a probe's bytes are
    // read again from its buffer, the end not among them).
    // Where the next segment is such a one too, avio_feof's read brings
    // nothing either: avio_read gives AVERROR_EOF, and FFmpeg's probe of
    // what it has is its last.
    if (body_intercepted_ && body_ended_ && body_brought_bytes_ && body_stream_bytes_ == 0) {
        if (probed_to_)
            adts_.cut();
        else if (cut_at_ == pos_)
            choice_.read_ended();
        else
            choice_.read_cut_short();
        cut_at_ = pos_;
    }
    if (!probed_to_ && choice_.until_probe() == 0) probed_to_ = pos_;
    body_start_ = pos_;
    next_read_ = pos_ + hls_read_bytes;
    body_stream_bytes_ = 0;
    body_brought_bytes_ = false;
    // What was read ahead of a body is gone with it.
    ahead_.reset();
    if (!choice_.is("aac")) adts_guess_ = guess::unknown;
    // A tag being neutralised goes on in this body, as a dropped one does:
    // FFmpeg's ADTS demuxer reads it whole across the join.
    in_.clear();
    in_pos_ = 0;
    body_ended_ = false;
    delivered_ = 0;
    failed_ = 0;
    guard_.begin_body();
    segment_drop_ = 0;
    timestamp_left_ = 0;
    passed_timestamp_ = false;
    valid_timestamp_ = false;
    if (map_seen_)
        segment_start_ = segment_start::stripped;
    else
        segment_start_ = timestamps_ == timestamps::no ? segment_start::none : segment_start::intercepted;
    body_intercepted_ = segment_start_ == segment_start::intercepted;
    if (segment_start_ == segment_start::none) give_back_held();
}

bool id3_filter::may_hold() const {
    // Only where the body's end is no end of the stream, and where the HLS
    // demuxer strips no tags at segments' starts (the first segment had no
    // timestamp): a segment of nothing but such tags ends FFmpeg's read,
    // and held bytes would move across that end. Init sections would join
    // the stream between the two. This body must give FFmpeg something of
    // the stream before the held bytes, or nothing at all: an empty
    // segment, which the HLS demuxer skips, counts towards its reloads
    // (max_reload ends the stream, counted over the segments it opens in a
    // row without giving anything), so no more than two in a row, the
    // station's own among them.
    return hls_ && !map_seen_ && timestamps_ == timestamps::no && !body_may_end_stream_ && held_.empty() &&
           (body_stream_bytes_ > 0 || (delivered_ == 0 && empty_bodies_in_a_row_ < most_empty_bodies_in_a_row));
}

void id3_filter::give_back_held() {
    if (held_.empty()) return;
    in_.insert(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_), held_.begin(), held_.end());
    held_.clear();
}

id3_filter::fill id3_filter::fill_to(std::size_t n, bool wait, const source& from) {
    while (available() < n && !body_ended_) {
        if (!wait) return fill::would_wait;
        if (in_pos_ > 0 && in_pos_ >= in_.size() / 2) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
            in_pos_ = 0;
        }
        // Read into a buffer of its own, so that a read of a few bytes costs
        // no more than those bytes.
        constexpr std::size_t chunk = 16 * 1024;
        chunk_.resize(chunk);
        const int got = from.read(from.opaque, chunk_.data(), static_cast<int>(chunk));
        if (got > 0) in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + got);
        if (got < 0) {
            error_ = got;
            return fill::failed;
        }
        if (got == 0) body_ended_ = true;
        if (got > 0) body_brought_bytes_ = true;
    }
    return fill::ok;
}

id3_filter::fill id3_filter::drop(std::size_t& left, bool wait, const source& from) {
    while (left > 0) {
        if (available() == 0) {
            if (body_ended_) return fill::ok;
            if (const fill f = fill_to(1, wait, from); f != fill::ok) return f;
            continue;
        }
        const std::size_t n = std::min(left, available());
        in_pos_ += n;
        left -= n;
    }
    return fill::ok;
}

void id3_filter::judge_segment_start() {
    const std::uint8_t* b = next();
    if (available() < tag_header_bytes || !is_tag_header(b)) {
        end_segment_start();
        return;
    }
    const std::size_t size = whole_tag_bytes(b);
    // intercept_id3 takes no tag longer than the segment's byte range, or
    // 1 MiB ("Too large HLS ID3 tag"): that one goes on to the segments'
    // demuxer, and the guard changes its header.
    if (size > largest_segment_tag_) {
        end_segment_start();
        return;
    }
    if (segment_start_ == segment_start::intercepted && !passed_timestamp_ && size == timestamp_tag_bytes &&
        available() >= timestamp_tag_bytes && is_timestamp_tag(b)) {
        passed_timestamp_ = true;
        next_read_ -= timestamp_tag_bytes;  // of the segment's first read
        valid_timestamp_ = holds_valid_timestamp(b);
        if (delivered_ == 0) guard_.allow_header_at_start(timestamp_tag_bytes);
        timestamp_left_ = timestamp_tag_bytes;
        return;
    }
    segment_drop_ = size;
}

void id3_filter::end_segment_start() {
    // intercept_id3 runs when the segment's first read brings bytes, and
    // decides from the first segment whether the stream has timestamps.
    if (segment_start_ == segment_start::intercepted && timestamps_ == timestamps::unknown &&
        (delivered_ > 0 || available() > 0))
        timestamps_ = valid_timestamp_ ? timestamps::yes : timestamps::no;
    segment_start_ = segment_start::none;
    give_back_held();
}

id3_filter::stream_place id3_filter::place_here() const {
    stream_place place;
    if (judged_) return place;
    // Tags are dropped where FFmpeg's ADTS demuxer reads them once FFmpeg
    // has chosen it, or, before, where it chooses it with them dropped
    // (guess_choice). Else they may be audio of another demuxer, and only
    // the guard's change of their header keeps them from FFmpeg.
    const bool tag_read = adts_.at_read() || (neutralised_end_ && pos_ == *neutralised_end_);
    place.adts = choice_.may_be("aac") && tag_read && (choice_.is("aac") || adts_guess_ != guess::other);
    place.drop = pos_ == 0 || place.adts;
    // wav_read_header reads a chunk's ID3 tags right after its header: the
    // name "ID3 " or "id3 " and the size.
    if (choice_.may_be("wav") && pos_ >= 8 &&
        ((recent(8) == 'I' && recent(7) == 'D') || (recent(8) == 'i' && recent(7) == 'd')) && recent(6) == '3' &&
        recent(5) == ' ')
        place.defuse = true;
    if (choice_.may_be("asf") && !asf_values_.empty() && asf_values_.top() == pos_) place.defuse = true;
    return place;
}

// FFmpeg probes the first bytes it gets (2 KiB, then more while no demuxer
// stands out), so a tag there, dropped, gives its place in the probe to
// what follows it. This reads the body on as FFmpeg would get it with every
// tag at the ADTS demuxer's reads dropped, until FFmpeg's choice on those
// bytes is made: where it is ADTS, FFmpeg reads those tags itself from the
// bytes the station sent, so dropping them takes nothing, and the demuxer
// searches no tag's bytes for frames. Where it is not, it reads on again
// with those tags kept but neutralised: if FFmpeg then chooses ADTS (as it
// does from the station's bytes), its search through them finds no false
// frame. The answer holds for every tag until FFmpeg chooses. A tag too
// long to read ahead over leaves the tags to the guard, unless the body
// ends inside it: dropped, it ends what FFmpeg probes. In HLS a segment's
// end may come before the choice (the next segment's bytes are not here
// yet). Where FFmpeg reads on there, the bytes from the tag on go to it at
// the start of the next segment instead, and the guess is made on that
// segment's bytes too. Where it may not (the playlist's last segment, or
// segments whose tags the HLS demuxer strips, where a segment of only such
// tags ends FFmpeg's read), the probe of what was read ahead, taken as its
// last, is the guess; and where ADTS scores in it without being chosen,
// the tags are neutralised (FFmpeg probing on may still choose ADTS), at
// the stream's end only where FFmpeg, with the tags left as they are,
// would choose ADTS.
id3_filter::fill id3_filter::guess_choice(bool wait, const source& from) {
    const std::size_t most_ahead = 2 * choice_.max_probe();
    if (!ahead_) ahead_.emplace(reading_ahead{adts_, choice_});
    auto settle = [this](guess g) {
        adts_guess_ = g;
        ahead_.reset();
        return fill::ok;
    };
    for (;;) {
        reading_ahead& r = *ahead_;
        while (r.choice.until_probe() > 0) {
            if (r.at + tag_header_bytes > available() && !body_ended_)
                if (const fill f = fill_to(r.at + tag_header_bytes, wait, from); f != fill::ok) return f;
            if (r.at >= available()) {
                // In HLS the probe reads on into the next segment: the bytes
                // from the tag on wait for that segment's, and the guess is
                // made again on all of them.
                if (may_hold()) {
                    holding_ = true;
                    return fill::hold;
                }
                if (r.dropping) r.cut_probe_as_sent = cut_probe_ends_as_sent(r.choice);
                r.choice.read_ended();
                r.to_body_end = true;
                break;
            }
            const std::uint8_t* b = next() + r.at;
            const bool tag_read = r.adts.at_read() || (!r.dropping && r.at > 0 && r.at == r.tag_end);
            if (r.changing == 0 && tag_read && r.at + tag_header_bytes <= available() && is_tag_header(b)) {
                if (r.dropping) {
                    r.at += whole_tag_bytes(b);
                    // A tag may state more than the body holds: dropped,
                    // it ends the stream, and FFmpeg probes what came before.
                    if (r.at > most_ahead && !body_ended_)
                        if (const fill f = fill_to(most_ahead + 1, wait, from); f != fill::ok) return f;
                    if (r.at > most_ahead && available() > most_ahead) return settle(guess::other);
                    continue;
                }
                r.changing = neutralised_bytes(b);
                r.tag_end = r.at + whole_tag_bytes(b);
            } else if (!r.dropping && r.changing == 0 && r.at > 0 && r.at == r.tag_end && r.at + 1 < available() &&
                       !begins_sync(b)) {
                r.changing = unsearched_after_tag;
            }
            std::uint8_t byte = *b;
            if (r.changing > 0) {
                byte = neutralised(byte);
                --r.changing;
            }
            r.adts.step(byte);
            r.choice.add(&byte, 1);
            ++r.at;
        }
        if (r.choice.is("aac") && !r.dropping) return settle(guess::neutralise);
        // Dropped, the tags may make FFmpeg's probe end sooner than on the
        // bytes the station sent, and a segment of stripped tags after that
        // then cuts its demuxer's reads where the station's bytes would not:
        // where so, neutralising them keeps the probe's end, if FFmpeg still
        // chooses ADTS.
        if (r.choice.is("aac") && probe_ends_as_sent(r)) return settle(guess::drop);
        if (!r.dropping && r.drop_chose_adts) return settle(guess::drop);
        // A segment's end cut the probe short: FFmpeg probes on into the
        // next segment, and where the ADTS demuxer scored so far, may yet
        // choose it. Neutralised tags cost that demuxer nothing.
        // At the end of the stream that probe is FFmpeg's last: the tags are
        // neutralised only where FFmpeg, with them left as they are, would
        // choose ADTS and search them for frames.
        if (!r.dropping && hls_ && r.choice.adts_scored_when_cut() && (!body_may_end_stream_ || chooses_adts_with_tags_left()))
            return settle(guess::neutralise);
        if (!r.dropping) return settle(guess::other);
        // Where a segment of stripped tags after this body would make
        // FFmpeg choose at the body's end with the tags dropped, but read
        // on from the station's bytes, that segment would cut the ADTS
        // demuxer's reads only with them dropped: not even as a fallback.
        const bool drop_chose_adts = r.choice.is("aac") && r.cut_probe_as_sent;
        ahead_.emplace(reading_ahead{adts_, choice_, false});
        ahead_->drop_chose_adts = drop_chose_adts;
    }
}

id3_filter::demuxer_choice id3_filter::choice_on_bytes_as_sent() const {
    demuxer_choice sent = choice_;
    sent.add(next(), available());
    return sent;
}

bool id3_filter::probe_ends_as_sent(const reading_ahead& filtered) const {
    const demuxer_choice sent = choice_on_bytes_as_sent();
    if (!sent.decided()) return filtered.to_body_end && filtered.cut_probe_as_sent;
    return !filtered.to_body_end && sent.last_probe_size() == filtered.choice.last_probe_size();
}

bool id3_filter::cut_probe_ends_as_sent(demuxer_choice dropped) const {
    // The next segment may be nothing but tags the HLS demuxer strips: it
    // ends FFmpeg's read at this body's end, and FFmpeg probes there and,
    // undecided, reads on.
    if (!hls_ || map_seen_ || timestamps_ != timestamps::yes) return true;
    demuxer_choice sent = choice_on_bytes_as_sent();
    sent.read_cut_short();
    dropped.read_cut_short();
    return sent.decided() == dropped.decided();
}

bool id3_filter::chooses_adts_with_tags_left() const {
    demuxer_choice left = choice_on_bytes_as_sent();
    left.read_ended();
    return left.is("aac");
}

void id3_filter::judge_stream_place() {
    const stream_place place = place_here();
    std::uint8_t* b = in_.data() + in_pos_;
    // A header that the body's end cuts is left to the guard: the next
    // body's bytes may make it none, and then it was no tag to drop.
    if (available() >= tag_header_bytes && is_tag_header(b)) {
        if (place.adts && !choice_.is("aac") && adts_guess_ == guess::neutralise) {
            neutralising_ = neutralised_bytes(b);
            neutralised_end_ = pos_ + whole_tag_bytes(b);
            judged_ = true;
            return;
        }
        if (place.drop) {
            stream_drop_ = place.adts ? whole_tag_bytes(b)
                                      : parsed_tag_bytes(b, available() >= header_and_extension_size ? b + tag_header_bytes : nullptr);
            return;
        }
        if (place.defuse) defuse_tag_header(b);
    } else if (neutralised_end_ && pos_ == *neutralised_end_ && available() >= 2 && !begins_sync(b)) {
        neutralising_ = unsearched_after_tag;
    }
    judged_ = true;
}

bool id3_filter::ffmpeg_read_begins_here() {
    if (!hls_ || !probed_to_ || pos_ < *probed_to_) return false;
    while (next_read_ < pos_) next_read_ += hls_read_bytes;
    if (pos_ != next_read_ && pos_ != body_start_) return false;
    // The segments' demuxer checks for a tag at the stream's start with
    // room kept to step back over its header (ffio_ensure_seekback), which
    // leaves FFmpeg's buffer that much larger than a read: a read after
    // one that filled no more than that goes on behind it in the buffer.
    if (pos_ - buffer_filled_from_ <= tag_header_bytes) return false;
    buffer_filled_from_ = pos_;
    return true;
}

void id3_filter::step(std::uint8_t byte) {
    adts_.step(byte, ffmpeg_read_begins_here());
    recent_[pos_ % recent_.size()] = byte;
    ++pos_;
    judged_ = false;
    choice_.add(&byte, 1);
    if (!probed_to_ && choice_.until_probe() == 0) probed_to_ = pos_;
    // asf.c reads an attribute's value right after its name in the extended
    // content description (name length, name, type, value length) and in
    // the metadata objects (language, stream, name length, type, value
    // length, name); an ASF_BYTE_ARRAY named "ID3" is read for tags.
    static constexpr std::uint8_t name[] = {'I', 0, 'D', 0, '3', 0};
    if (pos_ < 14) return;
    for (std::size_t i = 0; i < sizeof name; ++i)
        if (recent(sizeof name - i) != name[i]) return;
    const std::uint64_t at = pos_ - sizeof name;
    const std::size_t described = little_endian16(recent(8), recent(7));
    const std::size_t metadata = little_endian16(recent(14), recent(13));
    // An odd name length is read one longer (asf_read_ext_content_desc:
    // "broken lavf versions wrote len-1").
    const std::size_t described_even = described + described % 2;
    if (described_even >= sizeof name) asf_values_.push(at + described_even + 4);
    if (metadata >= sizeof name) asf_values_.push(at + metadata);
}

std::size_t id3_filter::pass(std::uint8_t* out, std::size_t n) {
    std::size_t passed = 0;
    const std::uint8_t* b = next();
    while (passed < n) {
        while (!asf_values_.empty() && asf_values_.top() < pos_) asf_values_.pop();
        const stream_place place = place_here();
        if (place.drop || place.defuse) break;
        // A frame's payload goes by whole once only its reads matter.
        const bool frames_only =
            choice_.until_probe() == 0 && !choice_.may_be("wav") && !choice_.may_be("asf") && neutralising_ == 0;
        if (frames_only && (adts_.payload_left() > 0 || !choice_.may_be("aac"))) {
            const std::size_t run = choice_.may_be("aac") ? std::min(n - passed, adts_.payload_left()) : n - passed;
            std::memcpy(out + passed, b + passed, run);
            for (std::size_t i = run > recent_.size() ? run - recent_.size() : 0; i < run; ++i)
                recent_[(pos_ + i) % recent_.size()] = b[passed + i];
            if (choice_.may_be("aac")) adts_.skip_payload(run);
            pos_ += run;
            judged_ = false;
            passed += run;
            continue;
        }
        if (neutralising_ > 0) {
            in_[in_pos_ + passed] = neutralised(b[passed]);
            --neutralising_;
        }
        out[passed] = b[passed];
        step(b[passed]);
        ++passed;
    }
    in_pos_ += passed;
    body_stream_bytes_ += passed;
    delivered_ += passed;
    return passed;
}

int id3_filter::read(std::uint8_t* out, int size, const source& from) {
    if (size <= 0) return 0;
    const auto request = static_cast<std::size_t>(size);
    for (;;) {
        if (const std::size_t n = guard_.release(out, request); n > 0) return static_cast<int>(n);
        if (guard_.ended_and_empty()) return failed_;
        // Nothing may go yet: the next bytes, waiting for them.
        const std::size_t wanted = std::min<std::size_t>(request, INT_MAX - tag_header_bytes) + tag_header_bytes;
        const int got = pass_places(guard_.room(wanted), static_cast<int>(wanted), from);
        guard_.added(static_cast<std::size_t>(std::max(got, 0)));
        if (got <= 0) {
            failed_ = std::min(got, 0);
            guard_.body_ended();
        }
    }
}

int id3_filter::pass_places(std::uint8_t* out, int size, const source& from) {
    std::size_t produced = 0;
    const auto wanted = static_cast<std::size_t>(std::max(size, 0));
    auto stop = [&](fill f) {
        if (f == fill::failed && produced == 0) return error_;
        return static_cast<int>(produced);
    };
    while (produced < wanted && !holding_) {
        const bool wait = produced == 0;
        if (segment_drop_ > 0) {
            if (const fill f = drop(segment_drop_, wait, from); f != fill::ok) return stop(f);
            if (segment_drop_ > 0) segment_drop_ = 0;  // the body ended first
            continue;
        }
        if (timestamp_left_ > 0) {
            const std::size_t n = std::min(timestamp_left_, wanted - produced);
            std::memcpy(out + produced, next(), n);
            in_pos_ += n;
            delivered_ += n;
            produced += n;
            timestamp_left_ -= n;
            continue;
        }
        if (segment_start_ != segment_start::none) {
            // A tag header, and all of a tag of the timestamp tag's length.
            if (const fill f = fill_to(tag_header_bytes, wait, from); f != fill::ok) return stop(f);
            if (available() >= tag_header_bytes && is_tag_header(next()) && whole_tag_bytes(next()) == timestamp_tag_bytes)
                if (const fill f = fill_to(timestamp_tag_bytes, wait, from); f != fill::ok) return stop(f);
            judge_segment_start();
            continue;
        }
        if (stream_drop_ > 0) {
            if (const fill f = drop(stream_drop_, wait, from); f != fill::ok) return stop(f);
            if (stream_drop_ > 0) break;  // the rest of the tag is in the next body
            continue;
        }
        const stream_place place = place_here();
        if (place.drop || place.defuse) {
            if (const fill f = fill_to(header_and_extension_size, wait, from); f != fill::ok) return stop(f);
            if (available() == 0) break;
            if (place.adts && !choice_.is("aac") && adts_guess_ == guess::unknown && available() >= tag_header_bytes &&
                is_tag_header(next()))
                if (const fill f = guess_choice(wait, from); f != fill::ok) return stop(f);
            judge_stream_place();
            continue;
        }
        if (available() == 0) {
            if (body_ended_) break;
            if (const fill f = fill_to(1, wait, from); f != fill::ok) return stop(f);
            continue;
        }
        produced += pass(out + produced, std::min(wanted - produced, available()));
    }
    return static_cast<int>(produced);
}

}  // namespace zelvo::audio::detail
