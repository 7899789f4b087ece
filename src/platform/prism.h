// Our speech layer: a context that finds the best speech backend on the
// machine (speech-dispatcher, which Linux screen readers speak through, then
// espeak-ng) and backends that speak a text without interrupting speech in
// progress.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace prism {

class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class backend {
public:
    virtual ~backend() = default;
    virtual std::string name() const = 0;
    // Queues `text` for speaking; throws prism::error when it cannot.
    virtual void speak(const std::string& text) = 0;
};

class Context {
public:
    using opener = std::function<std::unique_ptr<backend>()>;

    // Candidates best first: speech-dispatcher, then espeak-ng.
    Context();
    explicit Context(std::vector<opener> candidates);
    // The best backend that can be used, ready to speak; throws prism::error
    // naming why each candidate failed when none can be used.
    std::unique_ptr<backend> acquire_best();

private:
    std::vector<opener> candidates_;
};

// The single backends, for callers that want one in particular.
std::unique_ptr<backend> open_speech_dispatcher();  // throws prism::error
std::unique_ptr<backend> open_espeak_ng();          // throws prism::error

}  // namespace prism
