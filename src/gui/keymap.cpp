/*
 * Turns the lines of the key-map file into hot keys for window commands. `read` picks the file,
 * loads it whole, repairs its text, splits it and hands each binding to a callback;
 * `apply_binding` resolves the command name in a command_table and registers or unregisters the
 * key with the kit. Reading and applying know nothing of each other, so the caller joins them in
 * the callback.
 */
#include "gui/keymap.h"

#include "core/text.h"
#include "platform/hotkey_kit.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace zelvo {

void command_table::add(std::string name, handler run) {
    for (auto& e : entries_) {
        if (e.name == name) {
            // Replaced in place, so the entry keeps its position. Adding a new name may reallocate
            // the vector and invalidate pointers obtained from `find`.
            e.run = std::move(run);
            return;
        }
    }
    entries_.push_back({std::move(name), std::move(run)});
}

const command_table::entry* command_table::find(std::string_view name) const {
    const std::string base(name);
    // The spelling is the outer loop, so its order decides, not the table's: "stop" is tried
    // through the whole table before "on_stop".
    for (const std::string& candidate : {base, "on_" + base, "on" + base, "On" + base}) {
        for (const auto& e : entries_) {
            if (e.name == candidate) return &e;
        }
    }
    return nullptr;
}

namespace keymap {

namespace {

bool file_exists(const std::string& path) {
    std::error_code ignored;
    // The error_code overload does not throw on a file-system error; such a path counts as absent.
    return std::filesystem::exists(path, ignored);
}

// The whole file as bytes; throws std::system_error with the system's text.
std::string read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the key map " + path);
    std::string data;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before any data came; it is simply repeated.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "Cannot read the key map " + path);
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            // CR LF is consumed as one break, so "a\r\nb" gives "a" and "b" with no empty line
            // between them.
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string trim_spaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::optional<binding> split_binding(std::string_view line) {
    const std::size_t first = line.find("::");
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(first + 2);
    const std::size_t second = rest.find("::");
    // Without a second "::", `second` is npos and substr takes the whole rest. "f5::stop::x" gives
    // key "f5" and command "stop".
    return binding{std::string(line.substr(0, first)), std::string(rest.substr(0, second))};
}

// The result says only whether there was a file to try: false comes solely from a bind pass with
// no file, while a logged failure still returns true.
bool read(const std::string& data_folder, pass which, const logging::logger& log,
          const std::function<void(const binding&)>& apply) {
    const std::string data_file = data_folder + "/" + std::string(file_name);
    std::string path;
    if (file_exists(data_file)) {
        if (which == pass::bind) log.info("Custom keymap found.");
        path = data_file;
    } else {
        path = std::string(file_name);
        if (which == pass::bind && !file_exists(path)) return false;
    }

    std::vector<std::string> lines;
    try {
        lines = split_lines(text::to_valid_utf8(read_whole_file(path)));
    } catch (const std::system_error& e) {
        log.error(e.what());
        return true;
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string line = trim_spaces(lines[n]);
        // A blank line binds nothing; it does not end the file, so one stray
        // empty line cannot silently drop every binding after it.
        if (line.empty()) continue;
        const auto b = split_binding(line);
        if (!b) {
            // n counts from 0 and includes blank lines, so n + 1 matches the line number in an
            // editor.
            log.error("Key map " + path + ", line " + std::to_string(n + 1) + ": no \"::\" in \"" + line + "\"");
            return true;
        }
        apply(*b);
    }
    return true;
}

std::optional<bool> apply_binding(platform::hotkey_kit& kit, const command_table& commands, const std::string& key,
                                  const std::string& command, bool reg, const logging::logger& log) {
    const command_table::entry* target = commands.find(command);
    if (!target) return std::nullopt;
    try {
        if (reg) {
            // The table's own name is passed, not the file's spelling: "stop" registers as
            // "on_stop", and unregistering later uses that same name.
            kit.register_key(key, target->name, target->run);
        } else {
            kit.unregister_key(key, target->name);
        }
    } catch (const platform::hotkey_error& e) {
        log.error(e.what());
        return false;
    }
    return true;
}

}  // namespace keymap
}  // namespace zelvo
