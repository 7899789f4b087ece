#include "core/logging.h"

#include "core/text.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace zelvo::logging {
namespace {

constexpr level threshold = level::info;

std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

std::FILE*& log_file() {
    static std::FILE* f = nullptr;
    return f;
}

}  // namespace

std::string_view level_name(level lvl) {
    switch (lvl) {
        case level::debug: return "DEBUG";
        case level::info: return "INFO";
        case level::warning: return "WARNING";
        case level::error: return "ERROR";
        case level::critical: return "CRITICAL";
    }
    return "NOTSET";
}

void configure_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
    std::lock_guard lock(file_mutex());
    if (log_file()) std::fclose(log_file());
    log_file() = f;
}

void close_file() {
    std::lock_guard lock(file_mutex());
    if (log_file()) std::fclose(log_file());
    log_file() = nullptr;
}

logger::logger(std::string name) : name_(std::move(name)) {}

void logger::log(level lvl, std::string_view message) const {
    if (lvl < threshold) return;
    std::string line;
    line.reserve(message.size() + name_.size() + 12);
    line += level_name(lvl);
    line += ':';
    line += name_;
    line += ':';
    line += text::to_valid_utf8(message);
    line += '\n';
    std::lock_guard lock(file_mutex());
    if (!log_file()) return;
    std::fwrite(line.data(), 1, line.size(), log_file());
    std::fflush(log_file());
}

const logger& get_logger(const std::string& name) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<logger>> loggers;
    std::lock_guard lock(m);
    auto& slot = loggers[name];
    if (!slot) slot = std::make_unique<logger>(name);
    return *slot;
}

}  // namespace zelvo::logging
