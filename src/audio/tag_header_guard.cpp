#include "audio/tag_header_guard.h"

#include "audio/id3_header.h"

#include <algorithm>
#include <cstring>

namespace zelvo::audio::detail {

namespace {

// Released bytes kept in front of the held ones: an ADTS sync begins at most
// six bytes before a tag header whose bytes a false frame header holds.
constexpr std::size_t kept_in_front = 6;

}  // namespace

void tag_header_guard::begin_body() {
    // The last bytes FFmpeg got of the body before stay in front: the
    // demuxer reads this body's right after them. What was held of it is
    // gone (FFmpeg read no further).
    const std::size_t kept = std::min(start_, kept_in_front);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_ - kept));
    held_.resize(kept);
    start_ = filled_ = judged_ = kept;
    released_ = split_from_ = split_to_ = 0;
    ended_ = false;
    allow_at_start_ = false;
}

std::uint8_t* tag_header_guard::room(std::size_t n) {
    if (start_ > kept_in_front && start_ >= filled_ / 2) {
        const std::size_t gone = start_ - kept_in_front;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(gone));
        filled_ -= gone;
        judged_ -= gone;
        split_from_ = split_from_ > gone ? split_from_ - gone : 0;
        split_to_ = split_to_ > gone ? split_to_ - gone : 0;
        start_ = kept_in_front;
    }
    // held_ only grows: bytes past filled_ are room, not body.
    if (held_.size() < filled_ + n) held_.resize(filled_ + n);
    return held_.data() + filled_;
}

void tag_header_guard::added(std::size_t n) { filled_ += n; }

void tag_header_guard::judge() {
    for (; judged_ < filled_; ++judged_) {
        std::uint8_t* b = held_.data() + judged_;
        const std::size_t have = filled_ - judged_;
        // An "I" that may begin a header waits, unjudged, for what follows:
        // the body's next bytes, or, at its end, the next body's.
        if (*b == 'I' && have < tag_header_bytes && !ended_ && could_begin_tag_header(b, have)) return;
        ++bytes_judged_;
        if (*b != 'I') continue;
        if (have >= tag_header_bytes) {
            if (is_tag_header(b) && !(allow_at_start_ && body_offset(judged_) == 0)) defuse_tag_header(b);
        } else if (!single_body_ && could_begin_tag_header(b, have)) {
            defuse_partial_tag_header(b, have, syncs_before(judged_));
        }
    }
}

unsigned tag_header_guard::syncs_before(std::size_t index) const {
    unsigned syncs = 0;
    for (std::size_t k = 2; k <= 6 && k <= index; ++k)
        if (held_[index - k] == 0xff && (held_[index - k + 1] & 0xf0) == 0xf0) syncs |= 1u << k;
    return syncs;
}

std::size_t tag_header_guard::end_keeping_syncs_whole(std::size_t end) {
    // A read may end after a 0xff only before a byte that is here and does
    // not complete a sync with it. Read ends found to split one are kept,
    // so that no byte is looked at for it twice however often FFmpeg reads.
    auto splits_a_sync = [this](std::size_t e) {
        return held_[e - 1] == 0xff && (e >= filled_ || (held_[e] & 0xf0) == 0xf0);
    };
    const std::size_t from = end;
    bool met_known = false;
    while (end > start_) {
        if (end > split_from_ && end <= split_to_) {
            met_known = true;
            end = split_from_;
            continue;
        }
        ++bytes_judged_;
        if (!splits_a_sync(end)) break;
        --end;
    }
    // The ends found to split a sync, but the last byte's: the byte after
    // it may still come.
    const std::size_t to = std::min(met_known ? std::max(from, split_to_) : from, filled_ - 1);
    if (to > end) {
        split_from_ = end;
        split_to_ = to;
    }
    return end;
}

std::size_t tag_header_guard::release(std::uint8_t* out, std::size_t request) {
    judge();
    std::size_t n = std::min(judged_ - start_, request);
    std::uint8_t* b = held_.data() + start_;
    if (n == 0) return 0;
    if (keep_syncs_whole_ && !(ended_ && start_ + n == filled_)) {
        // Ends the read before a 0xff that begins a sync with the byte after
        // it, or may (that byte is not here yet). A read no other end can
        // be found for goes as it is, once there are bytes enough for it.
        const std::size_t end = end_keeping_syncs_whole(start_ + n);
        if (end > start_)
            n = end - start_;
        else if (judged_ - start_ < request)
            return 0;
    }
    const std::size_t offset = released_;
    if (stops_.to > stops_.from) {
        if (request <= stops_.buffer_fill) {
            // FFmpeg may take any first part of these bytes and read no
            // further: none of them may begin a header it then completes.
            for (std::size_t i = 0; i < n; ++i)
                if (b[i] == 'I' && offset + i + tag_header_bytes > stops_.from && offset + i < stops_.to)
                    defuse_tag_header_start(b + i);
        } else if (n == request && may_stop_after(offset + n)) {
            // FFmpeg may have all it wants of the body with these: they end
            // before any bytes that could begin a header, which the next
            // read brings instead. (A read this large has room for more.)
            for (std::size_t i = n > tag_header_bytes ? n - tag_header_bytes + 1 : 1; i < n; ++i)
                if (could_begin_tag_header(b + i, n - i)) {
                    n = i;
                    break;
                }
        }
    }
    std::memcpy(out, b, n);
    start_ += n;
    released_ += n;
    return n;
}

}  // namespace zelvo::audio::detail
