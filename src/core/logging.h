// Named loggers writing to one process-wide log file.
//
// Every record is one line "LEVEL:logger:message", written and flushed as it
// is logged, so nothing is lost when the process ends at once. The threshold
// is INFO: DEBUG records are dropped.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::logging {

enum class level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(level lvl);

// `text` as it goes into a record: valid UTF-8 with every character that
// could end a line or drive a terminal (controls, line separators) escaped.
std::string one_line(std::string_view text);

// Opens `path` for appending (created when missing) and sends every later
// record there. Throws std::system_error when the file cannot be opened.
void configure_file(const std::string& path);

// Stops writing to the log file (tests use it between cases).
void close_file();

class logger {
public:
    explicit logger(std::string name);

    const std::string& name() const { return name_; }

    void log(level lvl, std::string_view message) const;
    void debug(std::string_view message) const { log(level::debug, message); }
    void info(std::string_view message) const { log(level::info, message); }
    void warning(std::string_view message) const { log(level::warning, message); }
    void error(std::string_view message) const { log(level::error, message); }
    void critical(std::string_view message) const { log(level::critical, message); }

private:
    std::string name_;
};

// The one logger of that name; cheap to call.
const logger& get_logger(const std::string& name);

}  // namespace zelvo::logging
