/*
 * Speaks text through the first speech engine that can be opened. A Context holds an ordered list
 * of openers, by default Speech Dispatcher before eSpeak NG, and acquire_best tries them in turn.
 * An opener reports an unusable engine by throwing error; the caller owns the backend that a
 * successful one returns.
 */
#include "platform/prism.h"

#include <espeak-ng/speak_lib.h>
#include <libspeechd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace prism {
namespace {

class speech_dispatcher_backend final : public backend {
public:
    // Takes over the connection, which must be open; the destructor closes it.
    explicit speech_dispatcher_backend(SPDConnection* connection) : connection_(connection) {}
    ~speech_dispatcher_backend() override { spd_close(connection_); }

    std::string name() const override { return "Speech Dispatcher"; }

    void speak(const std::string& text) override {
        std::lock_guard lock(mutex_);
        // SPD_MESSAGE queues behind what the screen reader says instead of
        // cutting it off.
        if (spd_say(connection_, SPD_MESSAGE, text.c_str()) < 0)
            throw error("Speech Dispatcher refused the text");
    }

private:
    SPDConnection* connection_;
    std::mutex mutex_;
};

class espeak_ng_backend final : public backend {
public:
    std::string name() const override { return "eSpeak NG"; }

    void speak(const std::string& text) override {
        std::lock_guard lock(mutex_);
        // The size includes the terminating zero: "hi" is passed as 3 bytes.
        const espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                                 espeakCHARS_UTF8, nullptr, nullptr);
        if (result != EE_OK) throw error("eSpeak NG refused the text (error " + std::to_string(result) + ")");
    }

private:
    std::mutex mutex_;
};

}  // namespace

Context::Context() : Context({&open_speech_dispatcher, &open_espeak_ng}) {}

Context::Context(std::vector<opener> candidates) : candidates_(std::move(candidates)) {}

std::unique_ptr<backend> open_speech_dispatcher() {
    char* failure = nullptr;
    SPDConnectionAddress* address = spd_get_default_address(&failure);
    if (!address) {
        // The text is copied before its C buffer is freed, as the exception needs it afterwards.
        std::string why = failure ? failure : "no address";
        std::free(failure);
        throw error("Speech Dispatcher: " + why);
    }
    SPDConnection* connection =
        spd_open2("zelvotune", "main", nullptr, SPD_MODE_THREADED, address, /*autospawn=*/1, &failure);
    // Only needed for opening, so it is freed before the result is checked, which covers both
    // outcomes.
    SPDConnectionAddress__free(address);
    if (!connection) {
        std::string why = failure ? failure : "cannot connect";
        std::free(failure);
        throw error("Speech Dispatcher: " + why);
    }
    std::free(failure);
    return std::make_unique<speech_dispatcher_backend>(connection);
}

std::unique_ptr<backend> open_espeak_ng() {
    // espeak-ng keeps process-wide state: initialise it once.
    static std::once_flag once;
    // Both start as failures and are set at most once, so a failed start is remembered: later
    // calls throw the same error without trying again.
    static int rate = -1;
    static espeak_ERROR voice = EE_INTERNAL_ERROR;
    std::call_once(once, [] {
        rate = espeak_Initialize(AUDIO_OUTPUT_PLAYBACK, 0, nullptr, 0);
        if (rate > 0) voice = espeak_SetVoiceByName("en");
    });
    if (rate <= 0) throw error("eSpeak NG: cannot initialise audio output");
    if (voice != EE_OK) throw error("eSpeak NG: no voice data");
    return std::make_unique<espeak_ng_backend>();
}

std::unique_ptr<backend> Context::acquire_best() {
    std::string reasons;
    // The first success returns at once. Only error moves on to the next candidate; other
    // exceptions reach the caller. Two failures "A" and "B" are reported as "(A; B)", and an empty
    // list leaves the brackets empty.
    for (const auto& open : candidates_) {
        try {
            return open();
        } catch (const error& e) {
            if (!reasons.empty()) reasons += "; ";
            reasons += e.what();
        }
    }
    throw error("no speech backend can be used (" + reasons + ")");
}

}  // namespace prism
