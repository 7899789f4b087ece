/*
 * Guards a set of lookup keys and a closed flag with one mutex.
 */
#include "platform/failed_lookups.h"

#include "platform/host_lookup.h"

namespace zelvo::platform {

bool failed_lookups::failed(const std::string& host, int port) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(lookup_key(host, port));
}

void failed_lookups::add(const std::string& host, int port) {
    std::lock_guard lock(mutex_);
    if (!closed_) keys_.insert(lookup_key(host, port));
}

void failed_lookups::close() {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the clearing, so no later add() refills the set.
    closed_ = true;
    keys_.clear();
}

}  // namespace zelvo::platform
