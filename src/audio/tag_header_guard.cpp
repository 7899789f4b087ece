#include "audio/tag_header_guard.h"

#include "audio/id3_header.h"

#include <algorithm>
#include <cstring>

namespace zelvo::audio::detail {

void tag_header_guard::begin_body() {
    held_.clear();
    start_ = filled_ = judged_ = released_ = 0;
    ended_ = false;
    allow_at_start_ = false;
}

std::uint8_t* tag_header_guard::room(std::size_t n) {
    if (start_ > 0 && start_ >= filled_ / 2) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
        filled_ -= start_;
        judged_ -= start_;
        start_ = 0;
    }
    held_.resize(filled_ + n);
    return held_.data() + filled_;
}

void tag_header_guard::added(std::size_t n) {
    filled_ += n;
    held_.resize(filled_);
}

void tag_header_guard::judge() {
    for (; judged_ < filled_; ++judged_) {
        std::uint8_t* b = held_.data() + judged_;
        if (*b != 'I') continue;
        const std::size_t have = filled_ - judged_;
        if (have >= tag_header_bytes) {
            if (is_tag_header(b) && !(allow_at_start_ && body_offset(judged_) == 0)) defuse_tag_header(b);
            continue;
        }
        if (!could_begin_tag_header(b, have)) continue;
        // What follows may complete it: the body's next bytes, or, at its
        // end, the next body's.
        if (!ended_) return;
        defuse_tag_header(b);
    }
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
        auto splits_a_sync = [&](std::size_t end) {
            if (b[end - 1] != 0xff) return false;
            return start_ + end >= judged_ || (b[end] & 0xf0) == 0xf0;
        };
        std::size_t end = n;
        while (end > 0 && splits_a_sync(end)) --end;
        if (end > 0)
            n = end;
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
                    defuse_tag_header(b + i);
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
