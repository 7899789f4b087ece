#include "audio/tag_header_guard.h"

#include "audio/id3_header.h"

#include <algorithm>
#include <cstring>

namespace zelvo::audio::detail {

void tag_header_guard::begin_body() {
    // What was held of the body before is gone (FFmpeg read no further);
    // a header its end cut is in cut_.
    held_.clear();
    start_ = filled_ = judged_ = 0;
    released_ = split_from_ = split_to_ = 0;
    ended_ = false;
    allowed_at_start_ = 0;
    cut_kept_ = false;
    tail_count_ = 0;
}

std::uint8_t* tag_header_guard::room(std::size_t n) {
    if (start_ > 0 && start_ >= filled_ / 2) {
        const std::size_t gone = start_;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(gone));
        filled_ -= gone;
        judged_ -= gone;
        split_from_ = split_from_ > gone ? split_from_ - gone : 0;
        split_to_ = split_to_ > gone ? split_to_ - gone : 0;
        start_ = 0;
    }
    // held_ only grows: bytes past filled_ are room, not body.
    if (held_.size() < filled_ + n) held_.resize(filled_ + n);
    return held_.data() + filled_;
}

void tag_header_guard::added(std::size_t n) { filled_ += n; }

bool tag_header_guard::complete_cut_headers() {
    if (cut_.empty() || cut_kept_) return true;
    // The bytes the demuxer joins to the cut ones: after the timestamp tag
    // it takes out.
    const std::size_t from = start_ + allowed_at_start_;
    const std::size_t wanted = tag_header_bytes - 1;
    if (filled_ < from + wanted && !ended_) return false;
    const std::size_t here = filled_ > from ? std::min(filled_ - from, wanted) : 0;
    for (std::size_t j = 0; j < cut_.size(); ++j) {
        const std::size_t have = cut_.size() - j;
        const std::size_t n = std::min(have + here, tag_header_bytes);
        // Its size byte among this body's bytes: changed where the bytes
        // here make a header, or may with the next body's.
        if (cut_[j] != 'I' || n <= defused_byte) continue;
        std::uint8_t header[tag_header_bytes];
        std::memcpy(header, cut_.data() + j, have);
        std::memcpy(header + have, held_.data() + from, n - have);
        if (could_begin_tag_header(header, n)) defuse_size_byte(held_[from + defused_byte - have]);
    }
    // A body too short to tell leaves them to the next (keep_cut_header).
    if (here == wanted) cut_.clear();
    return true;
}

void tag_header_guard::keep_cut_header() {
    if (single_body_ || cut_kept_) return;
    cut_kept_ = true;
    std::vector<std::uint8_t> joined = cut_;
    for (std::size_t i = tail_count_ > tail_.size() ? tail_count_ - tail_.size() : 0; i < tail_count_; ++i)
        joined.push_back(tail_[i % tail_.size()]);
    cut_.clear();
    // A header whose size byte is still to come: at most that many bytes.
    for (std::size_t j = joined.size() > defused_byte ? joined.size() - defused_byte : 0; j < joined.size(); ++j)
        if (joined[j] == 'I' && could_begin_tag_header(joined.data() + j, joined.size() - j)) {
            cut_.assign(joined.begin() + static_cast<std::ptrdiff_t>(j), joined.end());
            break;
        }
}

void tag_header_guard::judge() {
    if (!complete_cut_headers()) return;
    for (; judged_ < filled_; ++judged_) {
        std::uint8_t* b = held_.data() + judged_;
        const std::size_t have = filled_ - judged_;
        // An "I" that may begin a header waits, unjudged, for what follows:
        // the body's next bytes, or, at its end, the next body's.
        if (*b == 'I' && have < tag_header_bytes && !ended_ && could_begin_tag_header(b, have)) return;
        ++bytes_judged_;
        if (body_offset(judged_) >= allowed_at_start_) tail_[tail_count_++ % tail_.size()] = *b;
        if (*b != 'I') continue;
        if (have >= tag_header_bytes) {
            if (is_tag_header(b) && !(allowed_at_start_ > 0 && body_offset(judged_) == 0)) defuse_tag_header(b);
        } else if (!single_body_ && have > defused_byte && could_begin_tag_header(b, have)) {
            // Its size byte is here: changed now. (A shorter one is left
            // to the next body's bytes: keep_cut_header.)
            defuse_tag_header(b);
        }
    }
    if (ended_) keep_cut_header();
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
