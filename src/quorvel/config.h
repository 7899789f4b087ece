// The settings store: an ordered mapping of keys to JSON values, backed by one
// JSON file and saved after every assignment when autosave is on.
//
// A root store reads up to three files at construction (site, user, and the
// custom folder), later files overriding earlier ones key by key. Reading
// writes nothing; a save target that exists but cannot be read, or holds
// bytes that are not UTF-8 (read as U+FFFD), is first copied beside itself
// ("<file>.broken-<time>"), so no save destroys it.
// A mapping stored under a key becomes a nested store that saves through its
// root. Saves go through an exclusive owner-only temporary file that is
// synced and renamed into place, after an owner-only ".bak" of the previous
// file; a failed save removes its temporary file and throws, and the
// temporary files of saves killed half-way are removed when the next root
// store is built.
// All operations lock the root, so the GUI thread and the remote-control
// thread may use one store; `ref` hands out a reference that is only safe on
// the thread that owns the list (the GUI thread).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

using json = nlohmann::ordered_json;

// Item read or deletion of a missing key.
class key_error : public std::out_of_range {
public:
    explicit key_error(const std::string& key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// Member-style read of a missing key: "'Config' object has no attribute 'x'".
class attribute_error : public std::runtime_error {
public:
    explicit attribute_error(const std::string& name);
};

// Member-style read of a name that belongs to the store itself (one of its
// operations such as `get` or `save`, a field beginning with "_", or a
// template's option) rather than to a setting: the store's own members win
// over keys of the same name, so such a read never gives a stored value.
class member_error : public std::logic_error {
public:
    explicit member_error(const std::string& name);
};

struct config_options {
    std::optional<std::string> name;  // default: the program's file name
    bool save_on_exit = true;
    bool autosave = false;
    std::string custom_path;          // folder of the third file; also the save target
};

class Config {
public:
    explicit Config(config_options options = {});
    // A store over data given as is: no files are read, no exit-time save.
    Config(config_options options, json data);
    virtual ~Config();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Item read: the value (a nested store as a JSON object); key_error when missing.
    virtual json item(const std::string& key) const;
    // Item assignment: a JSON object becomes a nested store; saves when autosave.
    virtual void set(const std::string& key, const json& value);
    // Item deletion; key_error (and no save) when missing.
    void remove(const std::string& key);
    // The value when present (also a stored null), else `fallback`; never stores.
    json get(const std::string& key, const json& fallback = nullptr) const;
    // Member-style read: the item, or attribute_error when missing;
    // member_error for a name of the store's own members (see is_member).
    json attr(const std::string& key) const;
    // True for names that a member-style read resolves to the store itself.
    virtual bool is_member(const std::string& name) const;
    bool contains(const std::string& key) const;

    // Typed reads with a default; a stored value of another type gives the default.
    bool get_bool(const std::string& key, bool fallback) const;       // JSON truthiness
    long long get_int(const std::string& key, long long fallback) const;
    double get_double(const std::string& key, double fallback) const;
    std::string get_string(const std::string& key, const std::string& fallback) const;

    // The nested store under `key`; key_error when the key holds no store.
    Config& child(const std::string& key);
    bool holds_store(const std::string& key) const;

    // The stored value itself, for in-place changes that are no assignment
    // (appending to `streams`); reaches the file with the next save.
    // key_error when missing. Use only on the GUI thread.
    json& ref(const std::string& key);
    // Runs `use` on the stored value itself, under the store's lock, and
    // gives its result: an in-place change or a read that no other thread's
    // use of the store can overlap. key_error when missing.
    template <class F>
    decltype(auto) with_ref(const std::string& key, F&& use) {
        std::lock_guard lock(mutex());
        return use(ref(key));
    }

    std::vector<std::string> keys() const;
    std::size_t size() const;
    // One-line text of the entries, nested stores rendered the same way.
    std::string text() const;
    // The whole data as one JSON object (nested stores included).
    json to_json() const;

    // Site, user and (when set) custom-folder file, in reading order; the last is the save target.
    std::vector<std::string> config_files() const;
    // Writes the root's data to the save target (temporary file, ".bak", rename, chmod).
    void save(unsigned mode = 0600);
    // Saves once and withdraws the exit-time save; false when already closed.
    bool close();

    bool autosave() const { return autosave_; }
    Config* parent() const { return parent_; }
    const std::string& name() const { return name_; }

    // The layout the file is written in (indentation 1, ASCII escapes).
    static std::string dump(const json& value);

    // Folder of the site file ("/etc"); tests point it elsewhere.
    static std::string site_config_home();
    static void set_site_config_home(std::optional<std::string> folder);
    // Folder of the user file: $XDG_CONFIG_HOME when set (even empty), else
    // ~/.config; a folder set here takes its place (tests), an empty optional
    // returns to the environment.
    static std::string user_config_home();
    static void set_user_config_home(std::optional<std::string> folder);
    // The rule above, applied to the environment as it is now.
    static std::string user_config_home_from_environment();
    // The file name of the running program (the default store name).
    static std::string default_name();

protected:
    struct deferred_load {};
    // A root store whose files are not read yet: a derived type reads them
    // with finish_root() once its own parts exist.
    Config(config_options options, deferred_load);
    // Reads and merges the files, converts mappings to nested stores and
    // registers the exit-time save.
    void finish_root(bool save_on_exit);
    // Nested store made for a mapping; carries the settings of `like`.
    Config(Config* parent, const Config& like, json data);
    // Nested store with its own settings (a template's nested template).
    Config(Config* parent, config_options options, json data);
    Config& root();
    const Config& root() const;
    std::recursive_mutex& mutex() const;

    void store(const std::string& key, const json& value);  // the plain Config assignment
    json read_stored(const std::string& key) const;         // the plain Config item read
    // Puts a ready-made nested store under `key` without validation or save.
    void put_nested(const std::string& key, std::unique_ptr<Config> nested);
    Config* nested_at(const std::string& key) const;
    void load_files();
    void convert_nested();
    void register_exit_save();

private:
    struct entry {
        std::string key;
        json value;                      // unused when `nested` is set
        std::unique_ptr<Config> nested;  // a mapping stored under the key
    };

    entry* find(const std::string& key);
    const entry* find(const std::string& key) const;
    std::unique_ptr<Config> make_nested(const json& mapping);
    void adopt_entries(const json& data);
    bool autosave_now() const;
    void write_target(unsigned mode);
    void load_file(const std::string& path, bool is_target);
    void keep_unreadable_copy(const std::string& path, const std::string* content) const;
    // Deletes temporary files that saves killed half-way left beside the save target.
    void remove_leftover_temporaries() const;
    void withdraw_exit_save();
    static void run_exit_saves();

    std::string name_;
    bool autosave_ = false;
    std::string custom_path_;
    Config* parent_ = nullptr;
    bool closed_ = false;
    bool loading_ = false;
    bool exit_save_registered_ = false;
    std::vector<entry> entries_;
    mutable std::recursive_mutex mutex_;  // used only on the root
};

}  // namespace quorvel
