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

// Appends `message` as one line's worth of text: valid UTF-8 stays as it is,
// but every character that could end or hide a line (C0 and C1 controls,
// DEL, the Unicode line and paragraph separators) becomes a visible escape,
// so a text from outside (a URL, a server's error reply) cannot forge records.
void append_one_line(std::string& line, std::string_view message) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string text = text::to_valid_utf8(message);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            switch (b) {
                case '\n': line += "\\n"; break;
                case '\r': line += "\\r"; break;
                case '\t': line += "\\t"; break;
                default:
                    line += "\\x";
                    line += hex[b >> 4];
                    line += hex[b & 0xF];
            }
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F (the text is valid UTF-8, so a continuation byte follows).
            const auto c = static_cast<unsigned char>(text[i + 1]);
            line += "\\u00";
            line += hex[c >> 4];
            line += hex[c & 0xF];
            ++i;
        } else if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            line += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            line += text[i];
        }
    }
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_one_line(out, text);
    return out;
}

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
    append_one_line(line, message);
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
