/*
 * Speaks announcements through one process-wide state made of a mutex, the current backend and the
 * settings object. The init functions fill that state and `speak` uses it, holding the same lock
 * for the settings check and the backend call. A failure to get a backend or to speak is logged
 * and goes no further.
 */
#include "core/speech.h"

#include "core/logging.h"
#include "core/speech_backend.h"
#include "platform/prism.h"

#include <memory>
#include <mutex>

namespace zelvo::speech {

const std::vector<std::pair<std::string, std::string>> EVENTS = {
    {"play", "Announce station on play"},
    {"stop", "Announce stop"},
    {"station_change", "Announce station on previous/next"},
    {"volume", "Announce volume changes"},
    {"recording", "Announce recording start/stop"},
    {"window_toggle", "Announce window show"},
};

namespace {

const logging::logger& logger() { return logging::get_logger("speech"); }

struct speech_state {
    std::mutex mutex;
    std::unique_ptr<prism::backend> backend;
    // Not owned: the object must outlive every later `speak`, which reads the event switches
    // through it.
    quorvel::Config* config = nullptr;
};

speech_state& state() {
    static speech_state s;
    return s;
}

}  // namespace

void init_with_backend(quorvel::Config* config, std::unique_ptr<prism::backend> backend) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.config = config;
    s.backend = std::move(backend);
}

void init(quorvel::Config* config) { init_from(config, prism::Context{}); }

void init_from(quorvel::Config* config, prism::Context context) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.config = config;
        // Dropped before the search, so a failed search leaves no backend and `speak` returns
        // early.
        s.backend.reset();
    }
    try {
        auto backend = context.acquire_best();
        logger().info("Speech initialized: " + backend->name());
        // The search above runs unlocked; only the hand-over needs the mutex.
        std::lock_guard lock(s.mutex);
        s.backend = std::move(backend);
    } catch (const std::exception& e) {
        logger().warning(std::string("Speech not available: ") + e.what());
    }
}

void speak(const std::string& text, const std::string& event) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.backend) return;
    try {
        // Inside the try, so an exception from the settings lookup is logged as well.
        if (!event.empty() && s.config && !s.config->get_bool("speech_" + event, true)) return;
        s.backend->speak(text);
    } catch (const std::exception& e) {
        logger().error(std::string("Speech error: ") + e.what());
    }
}

}  // namespace zelvo::speech
