/*
 * Stores timed answers in a map; find hides expired ones, and the next keep erases them.
 */
#include "platform/kept_answers.h"

namespace zelvo::platform {

std::optional<std::vector<std::string>> kept_answers::find(const std::string& key, clock::time_point now) const {
    const auto kept = answers_.find(key);
    if (kept == answers_.end() || aged_out(kept->second, now)) return std::nullopt;
    return kept->second.addresses;
}

void kept_answers::keep(const std::string& key, std::vector<std::string> addresses, clock::time_point now) {
    std::erase_if(answers_, [&](const auto& kept) { return aged_out(kept.second, now); });
    // A new answer for a known key replaces the old one and restarts its time.
    answers_.insert_or_assign(key, answer{std::move(addresses), now});
}

}  // namespace zelvo::platform
