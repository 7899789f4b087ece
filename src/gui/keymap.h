// The key-map file and the window commands it names.
//
// The key map is an optional text file "keymap.keymap", taken from the data
// folder when it is there and otherwise from the working folder. Each line
// binds a key string to a window command: "control+alt+p::stop". Blank lines
// are skipped. Command names are looked up in a fixed table that the window
// fills with its handlers, not by reflection.
#pragma once

#include "core/logging.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::platform {
class hotkey_kit;
}

namespace zelvo {

// The window commands that take no argument, by their own names.
class command_table {
public:
    using handler = std::function<void()>;
    struct entry {
        std::string name;
        handler run;
    };

    // Adds a command; a second command of the same name replaces the first.
    void add(std::string name, handler run);

    // The command that `name` reaches: the first of `name`, "on_" + name,
    // "on" + name and "On" + name that the table holds (matched with their
    // case); null when none.
    const entry* find(std::string_view name) const;

    const std::vector<entry>& entries() const { return entries_; }

private:
    std::vector<entry> entries_;
};

namespace keymap {

inline constexpr std::string_view file_name = "keymap.keymap";

struct binding {
    std::string key;      // the key string, before the first "::"
    std::string command;  // the text up to a second "::" or the end
};

// Splits text into lines at LF, CR LF and a lone CR. A final line break
// ends the last line rather than starting an empty one.
std::vector<std::string> split_lines(std::string_view text);

// Removes space characters (not tabs) from both ends.
std::string trim_spaces(std::string_view text);

// The binding of one line (outer spaces already removed); none when the line
// holds no "::". Spaces next to "::" stay part of the key or the command.
std::optional<binding> split_binding(std::string_view line);

enum class pass { bind, unbind };

// Reads the key-map file and hands each binding to `apply`, in file order.
//
// bind: the data-folder file is used when it exists, after the INFO record
// "Custom keymap found."; otherwise the working-folder file; false (and no
// record) when neither exists. unbind: the data-folder file when it exists,
// otherwise the working-folder file, whose absence is a read failure.
//
// A read failure or a non-blank line without "::" is logged at ERROR level
// and ends the reading; the lines before it have been applied. Text that is
// not valid UTF-8 is read with U+FFFD in place of the bad bytes.
bool read(const std::string& data_folder, pass which, const logging::logger& log,
          const std::function<void(const binding&)>& apply);

// One binding through the hot-key kit: looks `command` up in `commands`,
// then registers (`reg` true) or unregisters `key` for it. None when the
// name reaches no command (nothing logged); false when the kit refused, its
// text logged at ERROR level; true when the kit did it. The command runs with
// the kit's presses, on the GUI thread.
std::optional<bool> apply_binding(platform::hotkey_kit& kit, const command_table& commands, const std::string& key,
                                  const std::string& command, bool reg, const logging::logger& log);

}  // namespace keymap
}  // namespace zelvo
