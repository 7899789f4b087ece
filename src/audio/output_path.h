// Marks the stretch of the output thread that mixes or paces channels: code
// there must never allocate, wait for a lock held long, or block. Tests
// watch the mark.
#pragma once

namespace zelvo::audio::detail {

extern thread_local bool in_output_path;

// Sets the mark for as long as it lives.
struct output_path_scope {
    output_path_scope() { in_output_path = true; }
    ~output_path_scope() { in_output_path = false; }
    output_path_scope(const output_path_scope&) = delete;
    output_path_scope& operator=(const output_path_scope&) = delete;
};

}  // namespace zelvo::audio::detail
