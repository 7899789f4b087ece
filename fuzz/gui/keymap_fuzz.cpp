// libFuzzer target for the key-map file reader: any file bytes, read in both
// passes, must give bindings made of pieces of one line each, and every
// binding must go through the command lookup and the key-string check of the
// hot-key kit without reading out of bounds or throwing anything but the
// kit's own refusal (which the reader logs).
#include "core/logging.h"
#include "core/text.h"
#include "gui/keymap.h"
#include "platform/hotkey_kit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// A kit without a desktop: it checks key strings as the real one does and
// refuses a combination registered twice.
class checking_kit final : public zelvo::platform::hotkey_kit {
public:
    void register_key(const std::string& key, const std::string& operation, action) override {
        zelvo::platform::parse_hotkey(key);
        if (!keys_.insert(key).second) throw zelvo::platform::hotkey_error("already registered: " + key);
    }
    void unregister_key(const std::string& key, const std::string& operation) override {
        zelvo::platform::parse_hotkey(key);
        if (keys_.erase(key) == 0) throw zelvo::platform::hotkey_error("not registered: " + key);
    }
    bool is_registered(const std::string& key) const override { return keys_.count(key) != 0; }

private:
    std::set<std::string> keys_;
};

const std::string& folder() {
    static const std::string path = [] {
        char pattern[] = "/tmp/zelvo-keymap-fuzz.XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        // The reader's ERROR records go through the whole log path.
        zelvo::logging::configure_file("/dev/null");
        return std::string(pattern);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = zelvo::text::to_valid_utf8(bytes);
    const std::string file = folder() + "/" + std::string(zelvo::keymap::file_name);
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    } else {
        std::abort();
    }

    zelvo::command_table commands;
    for (const char* name : {"on_stop", "on_next_station", "onPlay", "OnRecord", "toggle_window"})
        commands.add(name, [] {});
    checking_kit kit;
    const auto& log = zelvo::logging::get_logger("gui.interface");

    for (const auto which : {zelvo::keymap::pass::bind, zelvo::keymap::pass::unbind}) {
        const bool reg = which == zelvo::keymap::pass::bind;
        std::size_t bindings = 0;
        const bool found = zelvo::keymap::read(folder(), which, log, [&](const zelvo::keymap::binding& b) {
            ++bindings;
            require(b.key.find("::") == std::string::npos && b.command.find("::") == std::string::npos);
            require(b.key.find_first_of("\r\n") == std::string::npos);
            require(b.command.find_first_of("\r\n") == std::string::npos);
            require(text.find(b.key + "::" + b.command) != std::string::npos);
            (void)zelvo::keymap::apply_binding(kit, commands, b.key, b.command, reg, log);
        });
        require(found);
        require(bindings <= zelvo::keymap::split_lines(text).size());
    }
    return 0;
}
