// The main window's key map and its system-wide show/hide hot key.
#include "gui/keymap.h"
#include "gui/main_gui.h"

namespace zelvo {

namespace {

// The commands that a key-map line may name, each run as the menu runs it
// (its errors logged, the rest of the program unharmed).
command_table key_commands(const std::vector<MainGui::command>& commands,
                           const std::function<void(const std::string&)>& dispatch) {
    command_table table;
    for (const auto& c : commands) table.add(c.name, [dispatch, name = c.name] { dispatch(name); });
    return table;
}

}  // namespace

void MainGui::setup_hotkeys() {
    // The key map's own operations are commands too.
    commands_.push_back({"register_keys", [this] { register_keys(); }});
    commands_.push_back({"unregister_keys", [this] { unregister_keys(); }});
    commands_.push_back({"register_global_hotkey", [this] { register_global_hotkey(); }});

    // Wherever the desktop offers a hot-key kit (an X server), not only on
    // one named system.
    handler_ = platform::hotkey_kit::create();
    if (!handler_) return;
    register_keys();
    register_global_hotkey();
}

bool MainGui::register_keys() {
    return keymap::read(app_.path(), keymap::pass::bind, logger_,
                        [this](const keymap::binding& b) { register_key(b.key, b.command, true); });
}

void MainGui::unregister_keys() {
    keymap::read(app_.path(), keymap::pass::unbind, logger_,
                 [this](const keymap::binding& b) { register_key(b.key, b.command, false); });
}

std::optional<bool> MainGui::register_key(const std::string& key, const std::string& name, bool reg) {
    const command_table table = key_commands(commands_, [this](const std::string& n) { dispatch(n); });
    if (!handler_) {
        // Without a kit nothing can be bound; a name that reaches nothing
        // still gives none.
        if (!table.find(name)) return std::nullopt;
        return false;
    }
    const auto done = keymap::apply_binding(*handler_, table, key, name, reg, logger_);
    // Keys for the toggle can bring a hidden window back.
    if (done && *done && table.find(name)->name == "toggle_window") {
        if (reg) toggle_keys_.insert(key);
        else toggle_keys_.erase(key);
    }
    return done;
}

void MainGui::register_global_hotkey() {
    const std::string hotkey = config().get_string("global_hotkey", "");
    if (hotkey.empty() || !handler_) return;
    try {
        handler_->register_key(hotkey, "toggle_window", [this] { dispatch("toggle_window"); });
        current_hotkey_ = hotkey;
    } catch (const platform::hotkey_error& e) {
        logger_.error(std::string("Failed to register global hotkey: ") + e.what());
    }
}

bool MainGui::update_global_hotkey(const std::string& new_hotkey) {
    if (!handler_) return false;
    if (current_hotkey_ && !current_hotkey_->empty()) {
        try {
            handler_->unregister_key(*current_hotkey_, "toggle_window");
        } catch (const platform::hotkey_error& e) {
            logger_.error(std::string("Failed to unregister old hotkey: ") + e.what());
        }
    }
    current_hotkey_.reset();

    const auto toggle = [this] { dispatch("toggle_window"); };
    if (new_hotkey.empty()) {
        config().set("global_hotkey", "");
        return true;
    }
    try {
        handler_->register_key(new_hotkey, "toggle_window", toggle);
        current_hotkey_ = new_hotkey;
        config().set("global_hotkey", new_hotkey);
        return true;
    } catch (const platform::hotkey_error& e) {
        logger_.error("Failed to register hotkey '" + new_hotkey + "': " + e.what());
    }
    // The stored hot key is still the last one accepted: bring it back.
    const std::string previous = config().get_string("global_hotkey", "");
    if (!previous.empty()) {
        try {
            handler_->register_key(previous, "toggle_window", toggle);
            current_hotkey_ = previous;
        } catch (const platform::hotkey_error&) {
        }
    }
    return false;
}

}  // namespace zelvo
