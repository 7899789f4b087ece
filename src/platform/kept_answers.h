// Answers of host-name lookups, each kept for a while after it came, so that
// requests to one host do not ask the resolver every time. Failures are
// never offered: only addresses are kept. Not thread-safe: its owner
// guards it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::platform {

class kept_answers {
public:
    using clock = std::chrono::steady_clock;

    explicit kept_answers(clock::duration keep_for) : keep_for_(keep_for) {}

    // The addresses kept for `key`, when they came less than the keeping
    // time before `now`.
    std::optional<std::vector<std::string>> find(const std::string& key, clock::time_point now) const;
    // Keeps `addresses` (at least one) for `key`, as answered at `now`, and
    // lets go of every answer that has aged out by then.
    void keep(const std::string& key, std::vector<std::string> addresses, clock::time_point now);

private:
    struct answer {
        std::vector<std::string> addresses;
        clock::time_point at;
    };

    bool aged_out(const answer& kept, clock::time_point now) const { return now - kept.at >= keep_for_; }

    clock::duration keep_for_;
    std::map<std::string, answer> answers_;
};

}  // namespace zelvo::platform
