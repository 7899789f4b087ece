/*
 * Keeps settings as a list of entries, where an entry holds either a plain JSON value or a nested
 * store, and loads and saves them as JSON files. A root store clears leftover temporaries, reads
 * the site, user and optional custom file in that order so that later files override earlier ones,
 * turns inner mappings into stores, and may register for a save at exit. Nested stores lead to
 * their root through parent_; the root's mutex guards the whole tree, and its save writes the tree
 * to the last file of the list. A save goes through a synced temporary file, a ".bak" of the
 * previous content and a rename, so a failure on the way leaves the old target in place.
 */
#include "quorvel/config.h"

#include "core/logging.h"
#include "core/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

const zelvo::logging::logger& log() { return zelvo::logging::get_logger("quorvel.config"); }

// Files nested deeper than this are refused when read; the store's own
// files are a few levels deep.
constexpr int max_file_depth = 256;

// Names that a member-style read resolves to the store itself: its
// operations and the generic mapping operations.
constexpr const char* own_member_names[] = {
    "get", "save", "close", "config_files", "keys", "items", "values",
    "pop", "popitem", "clear", "update", "setdefault",
};

// Guards both folder slots below. Being a local static, it is built on first use and so is ready
// even for calls made during static initialisation.
std::mutex& homes_mutex() {
    static std::mutex m;
    return m;
}
// Empty until site_config_home() first reads it and fills in "/etc"; setting it to nullopt brings
// that default back.
std::optional<std::string>& site_home_slot() {
    static std::optional<std::string> s;
    return s;
}
// Empty means that the environment decides, and it is then asked again on each call.
std::optional<std::string>& user_home_slot() {
    static std::optional<std::string> s;
    return s;
}

// Stores whose save runs at normal process exit. Never destroyed, so the
// exit handler can use it whatever the order of static destruction.
struct exit_registry {
    std::mutex mutex;
    // Not owned. A registered store takes itself out in close() or in its destructor, so the
    // pointers here do not outlive their stores.
    std::vector<Config*> stores;
    bool handler_installed = false;
};
exit_registry& exit_stores() {
    static auto* r = new exit_registry;
    return *r;
}

// A copy of `value` in which every text (keys included) is valid UTF-8.
json sanitized(const json& value) {
    switch (value.type()) {
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            if (zelvo::text::is_valid_utf8(s)) return value;
            return zelvo::text::to_valid_utf8(s);
        }
        case json::value_t::array: {
            json out = json::array();
            for (const auto& v : value) out.push_back(sanitized(v));
            return out;
        }
        case json::value_t::object: {
            json out = json::object();
            // Two keys that differ only in their invalid bytes can become the same key once
            // repaired; the one visited later then replaces the other.
            for (auto it = value.begin(); it != value.end(); ++it)
                out[zelvo::text::to_valid_utf8(it.key())] = sanitized(it.value());
            return out;
        }
        default:
            return value;
    }
}

// Refuses JSON text nested deeper than max_file_depth (the file's own object
// is the first level). One pass over the text, brackets inside strings not
// counted, so the check costs the same for every element of a long list.
// Text that is not JSON may be miscounted; the parser refuses it anyway, and
// never builds deeper than the well-formed part that was counted exactly.
void check_nesting(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string. A backslash
            // at the very end moves i past the size, and the loop stops.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted before the comparison: the 256th open bracket still passes and the 257th
            // throws.
            if (++depth > max_file_depth)
                throw std::runtime_error("nesting deeper than " + std::to_string(max_file_depth) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// The save writes "<target>.tmp-XXXXXX" (mkostemp's six letters and digits)
// and renames it; a process killed in between leaves it behind.
bool is_leftover_temporary(const std::string& name, const std::string& target_name) {
    const std::string prefix = target_name + ".tmp-";
    // For "config.json" the prefix "config.json.tmp-" has 16 characters, so only names of exactly
    // 22 can match. The length test also ensures that the loop below looks at six characters.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Takes the error number as an argument so that a caller can save errno before a cleanup call such
// as unlink() overwrites it.
[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Writes all of `data` to `fd`, retrying short writes.
void write_all(int fd, const std::string& data, const std::string& path) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // Interrupted before a byte was written: p and left are unchanged, so the same piece
            // is tried again.
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write " + path);
        }
        // With 10 bytes to write of which the call took 4, p moves on by 4 and the next round
        // offers the remaining 6.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Reads the whole file; an error (errno) when it cannot be opened or read.
int read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Cleared only after the open succeeded: when the file cannot be opened, `out` keeps what it
    // held. After a read error it holds the part read so far.
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close() may set errno itself.
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// A new file beside `target` (same folder), created exclusively with
// owner-only permissions; its path goes to `path`.
int create_temporary(const std::string& target, std::string& path) {
    // mkostemp replaces the six X's in this buffer, so the string must be writable and holds the
    // real name afterwards. Using the target's folder keeps the later rename within one directory.
    std::string name = target + ".tmp-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) throw_errno(errno, "cannot create a temporary file beside " + target);
    path = std::move(name);
    return fd;
}

// Writes `content` to a fresh temporary file beside `target`, syncs it and
// returns its path. The temporary file is removed when anything fails.
std::string write_temporary(const std::string& target, const std::string& content) {
    std::string tmp;
    const int fd = create_temporary(target, tmp);
    try {
        write_all(fd, content, tmp);
        // Synced before the caller renames it; otherwise a power loss could leave the target's
        // name on content that never reached the disk.
        if (::fsync(fd) != 0) throw_errno(errno, "cannot sync " + tmp);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Some file systems report a failed write only at close, so this result counts too. It stands
    // outside the try block because the handler there would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, "cannot write " + tmp);
    }
    return tmp;
}

// The rename swaps the name in one step, so a reader finds either the old content or the new,
// never a partial file. On failure `tmp` is removed here, and the caller has nothing left to clean
// up.
void rename_into_place(const std::string& tmp, const std::string& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, "cannot replace " + target);
    }
}

// Makes the rename itself last through a crash, since the name lives in the folder and not in the
// file. Errors are ignored: by then the new content is already in place.
void sync_folder(const fs::path& folder) {
    const std::string f = folder.empty() ? std::string(".") : folder.string();
    const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Null, false, zero, empty text and empty lists or mappings count as false. Text is judged by its
// length alone, so "0" and "false" are true.
bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<long long>() != 0;
        case json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        default: return true;
    }
}

}  // namespace

// ---------------------------------------------------------------- errors

key_error::key_error(const std::string& key) : std::out_of_range("'" + key + "'"), key_(key) {}

// Thrown by attr() in place of key_error when a setting is missing.
attribute_error::attribute_error(const std::string& name)
    : std::runtime_error("'Config' object has no attribute '" + name + "'") {}

// Thrown by attr() for names that is_member() reserves, whether or not a setting of that name
// exists.
member_error::member_error(const std::string& name)
    : std::logic_error("'" + name + "' is a member of the store, not a setting") {}

// ---------------------------------------------------------------- folders

std::string Config::site_config_home() {
    std::lock_guard lock(homes_mutex());
    if (!site_home_slot()) site_home_slot() = "/etc";
    return *site_home_slot();
}

// Affects later calls of config_files(), including those of existing stores: their paths are
// worked out anew for each load and save.
void Config::set_site_config_home(std::optional<std::string> folder) {
    std::lock_guard lock(homes_mutex());
    site_home_slot() = std::move(folder);
}

// XDG_CONFIG_HOME decides when it is set; then comes a HOME that is not empty, then the user's
// entry in the password database. HOME "/home/u" gives "/home/u/.config".
std::string Config::user_config_home_from_environment() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return xdg;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        // pw_dir points into buf, so the text is copied into `home` before buf goes out of scope.
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty()) return "~/.config";  // nothing to expand "~" with
    return (fs::path(home) / ".config").string();
}

std::string Config::user_config_home() {
    {
        // The lock covers only the slot and is released before the environment is read.
        std::lock_guard lock(homes_mutex());
        if (user_home_slot()) return *user_home_slot();
    }
    return user_config_home_from_environment();
}

void Config::set_user_config_home(std::optional<std::string> folder) {
    std::lock_guard lock(homes_mutex());
    user_home_slot() = std::move(folder);
}

std::string Config::default_name() {
    // Worked out once, on the first call, and kept for the rest of the process.
    static const std::string name = [] {
        std::string cmdline;
        if (read_file("/proc/self/cmdline", cmdline) == 0) {
            // The arguments are separated by NUL bytes: "/usr/bin/player", NUL, "--quiet" gives
            // "/usr/bin/player" here and "player" below. An empty command line falls through to
            // "config".
            const std::string first = cmdline.substr(0, cmdline.find('\0'));
            const std::string base = fs::path(first).filename().string();
            if (!base.empty()) return base;
        }
        return std::string("config");
    }();
    return name;
}

// ---------------------------------------------------------------- construction

Config::Config(config_options options) : Config(options, deferred_load{}) {
    // Loading waits until the delegated constructor has set the members, because the file paths
    // are built from name_ and custom_path_.
    finish_root(options.save_on_exit);
}

// A store made from given data reads no files and is not registered for the exit save; an explicit
// save() still writes to the last path of config_files(). Mappings inside `data` stay plain JSON.
Config::Config(config_options options, json data) : Config(options, deferred_load{}) {
    if (!data.is_object()) throw std::invalid_argument("the data of a store must be a JSON object");
    adopt_entries(data);
}

// Sets the members and leaves the loading to the caller; the tag argument selects this
// constructor.
Config::Config(config_options options, deferred_load)
    : name_(options.name ? *options.name : default_name()),
      autosave_(options.autosave),
      custom_path_(std::move(options.custom_path)) {
    log();  // the logger exists before any exit handler of ours is registered
}

// Makes a store inside `parent`, with the name, autosave setting and folder of `like`. It loads
// nothing itself, and its save() passes up to the root.
Config::Config(Config* parent, const Config& like, json data)
    : name_(like.name_), autosave_(like.autosave_), custom_path_(like.custom_path_), parent_(parent) {
    adopt_entries(data);
}

// As above, but with options of its own; saving still goes through `parent`.
Config::Config(Config* parent, config_options options, json data)
    : name_(options.name ? *options.name : default_name()),
      autosave_(options.autosave),
      custom_path_(std::move(options.custom_path)),
      parent_(parent) {
    adopt_entries(data);
}

// Withdraws before saving, so that the exit handler can no longer pick up a store that is being
// destroyed. Exceptions are caught because one that leaves a destructor ends the program.
Config::~Config() {
    if (!exit_save_registered_) return;
    // The exit-time save belongs to the end of the store's life: a store that
    // ends before the process does saves now, once.
    withdraw_exit_save();
    try {
        save();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel: exit-time save failed: %s\n", e.what());
    }
}

// Fills the entries directly and not through store(), so nothing is autosaved and mappings are
// kept as plain values.
void Config::adopt_entries(const json& data) {
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string key = zelvo::text::to_valid_utf8(it.key());
        if (entry* e = find(key)) {
            // Readers prefer the nested store over the value, so an old one must go or it would
            // hide the new value.
            e->nested.reset();
            e->value = sanitized(it.value());
        } else {
            entries_.push_back(entry{key, sanitized(it.value()), nullptr});
        }
    }
}

// The order matters: inner mappings are converted once all files have been merged, and
// registration comes last so that a constructor that throws earlier leaves no dangling pointer in
// the exit list.
void Config::finish_root(bool save_on_exit) {
    remove_leftover_temporaries();
    load_files();
    convert_nested();
    if (save_on_exit) register_exit_save();
}

// Passes this store both as the parent and as the model for the name, autosave setting and folder.
std::unique_ptr<Config> Config::make_nested(const json& mapping) {
    return std::unique_ptr<Config>(new Config(this, *this, mapping));
}

// Loading wraps only top-level mappings; this wraps those further down. For {"a":{"b":{"c":1}}},
// "a" is a store already, the inner loop makes "b" one, and the recursion ends at the plain "c".
// The depth is bounded because check_nesting() limits what files can hold.
void Config::convert_nested() {
    for (auto& e : entries_) {
        if (e.nested) {
            // Below the top level every mapping becomes a store as well.
            for (auto& inner : e.nested->entries_) {
                if (!inner.nested && inner.value.is_object()) {
                    inner.nested = e.nested->make_nested(inner.value);
                    inner.value = nullptr;
                }
            }
            e.nested->convert_nested();
        }
    }
}

// ---------------------------------------------------------------- files

std::vector<std::string> Config::config_files() const {
    // Lowest priority first; the last path is the one that gets saved. With the name "player" and
    // the custom folder "/data" the list ends in "/data/player.json"; without a custom folder the
    // user's file is the target.
    std::vector<std::string> files;
    files.push_back((fs::path(site_config_home()) / name_ / "config.json").string());
    files.push_back((fs::path(user_config_home()) / name_ / "config.json").string());
    if (!custom_path_.empty()) files.push_back((fs::path(custom_path_) / (name_ + ".json")).string());
    return files;
}

void Config::load_files() {
    std::lock_guard lock(mutex());
    // Holds back autosave: set() below would otherwise write a half-merged store over the target
    // that is still to be read.
    loading_ = true;
    const auto files = config_files();
    for (std::size_t i = 0; i < files.size(); ++i) load_file(files[i], i + 1 == files.size());
    loading_ = false;
}

// A key replaces the whole value of an earlier file, with no merging of mappings: site
// {"audio":{"rate":1,"gain":2}} and user {"audio":{"rate":3}} leave "audio" with "rate" alone.
// Failures are logged and not passed on, so the values of earlier files stay in use.
void Config::load_file(const std::string& path, bool is_target) {
    std::string content;
    bool have_content = false;
    bool kept = false;  // a copy of the unreadable target exists
    try {
        if (const int err = read_file(path, content); err != 0) {
            // A missing file is normal: it is no error and there is nothing to keep a copy of.
            if (err == ENOENT) {
                log().debug("No configuration file found at " + path);
                return;
            }
            throw std::system_error(err, std::generic_category(), path);
        }
        have_content = true;
        // Hand edits may hold bytes that are not UTF-8: they read as U+FFFD.
        // The next save would write the replacements and the one after it
        // the ".bak", so the original bytes are kept aside first.
        if (!zelvo::text::is_valid_utf8(content)) {
            log().error("Text that is not UTF-8 in " + path + " is read with U+FFFD in its place");
            if (is_target) {
                keep_unreadable_copy(path, &content);
                kept = true;
            }
        }
        const std::string text = zelvo::text::to_valid_utf8(content);
        // Limits the depth before the value reaches functions that call themselves once per level,
        // such as sanitized() and to_json().
        check_nesting(text);
        const json data = json::parse(text);
        if (!data.is_object()) throw std::runtime_error("the file holds no JSON object");
        // Reached only when the whole text has parsed, so a file with a syntax error contributes
        // none of its keys.
        for (auto it = data.begin(); it != data.end(); ++it) set(it.key(), it.value());
    } catch (const std::exception& e) {
        log().error("Error loading configuration from " + path + ": " + e.what());
        if (is_target && !kept) keep_unreadable_copy(path, have_content ? &content : nullptr);
    }
}

void Config::remove_leftover_temporaries() const {
    const fs::path target = config_files().back();
    const std::string target_name = target.filename().string();
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    // The error-code forms do not throw: a folder that is missing or unreadable sets ec, and the
    // loop ends.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        // is_regular_file() follows symbolic links, so links need a test of their own to be left
        // alone.
        if (!is_leftover_temporary(name, target_name) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec))
            continue;
        if (::unlink(it->path().c_str()) == 0) log().debug("Removed the leftover temporary file " + it->path().string());
    }
}

// The save target could not be loaded: the next save would replace it (and
// the one after that its ".bak"), so its content is kept under a name of its
// own first.
void Config::keep_unreadable_copy(const std::string& path, const std::string* content) const {
    std::string data;
    // No content was handed over because the first read failed; the file is read once more, and if
    // that fails too the loss is only logged.
    if (!content) {
        if (const int err = read_file(path, data); err != 0) {
            log().error("Could not keep a copy of the unreadable configuration file " + path + ": " +
                        std::strerror(err));
            return;
        }
        content = &data;
    }
    char stamp[32] = "unknown";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = path + ".broken-" + stamp;
    // Tries the plain name first, then the endings "-2" to "-100", for several copies made within
    // the same second.
    for (int n = 1; n <= 100; ++n) {
        const std::string copy = n == 1 ? base : base + "-" + std::to_string(n);
        // O_EXCL refuses an existing name, so an earlier copy is not overwritten. Mode 0600 keeps
        // the settings readable by their owner only.
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            // Another name would not help against other errors; errno is left for the message
            // after the loop.
            break;
        }
        try {
            write_all(fd, *content, copy);
            ::fsync(fd);
            ::close(fd);
        } catch (const std::exception& e) {
            ::close(fd);
            ::unlink(copy.c_str());
            log().error("Could not keep a copy of the unreadable configuration file " + path + ": " + e.what());
            return;
        }
        log().error("Kept a copy of the unreadable configuration file as " + copy);
        return;
    }
    log().error("Could not keep a copy of the unreadable configuration file " + path + ": " + std::strerror(errno));
}

// A nested store hands the call up until the root is reached, so the file holds the whole tree
// whichever store was asked. `mode` becomes the permissions of the target.
void Config::save(unsigned mode) {
    if (parent_) {
        parent_->save(mode);
        return;
    }
    std::lock_guard lock(mutex());
    write_target(mode);
}

void Config::write_target(unsigned mode) {
    const std::string target = config_files().back();
    const fs::path folder = fs::path(target).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw std::system_error(ec, "cannot create " + folder.string());
    }
    // The new content is complete on disk before the old file is touched, so a full disk or a
    // failed write costs nothing that was saved earlier.
    const std::string tmp = write_temporary(target, dump(to_json()));
    try {
        std::string previous;
        const int err = read_file(target, previous);
        // The previous content is copied to the ".bak" and not moved there, so the target's name
        // exists throughout. On a first save there is no file (ENOENT) and no backup is made.
        if (err == 0) {
            // The ".bak" is written the same way, so it is owner-only too.
            const std::string bak_tmp = write_temporary(target, previous);
            rename_into_place(bak_tmp, target + ".bak");
        } else if (err != ENOENT) {
            throw_errno(err, "cannot read " + target);
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // Outside the try block, because rename_into_place() removes the temporary file itself when it
    // fails.
    rename_into_place(tmp, target);
    sync_folder(folder);
    // The temporary file was created with mode 0600 and brings that along in the rename, so the
    // requested mode is set last. If this throws, the new content is in place already.
    if (::chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno(errno, "cannot set the mode of " + target);
    log().info("Configuration saved to " + target);
}

bool Config::close() {
    std::lock_guard lock(mutex());
    if (closed_) return false;
    // Set before the save: if save() throws, a second close() returns false, but the exit-time
    // save stays registered and makes another attempt.
    closed_ = true;
    save();
    withdraw_exit_save();
    return true;
}

// ---------------------------------------------------------------- exit-time save

void Config::register_exit_save() {
    auto& reg = exit_stores();
    std::lock_guard lock(reg.mutex);
    // One handler serves all stores of the process, so it is installed with the first registration
    // only.
    if (!reg.handler_installed) {
        std::atexit(&Config::run_exit_saves);
        reg.handler_installed = true;
    }
    reg.stores.push_back(this);
    exit_save_registered_ = true;
}

void Config::withdraw_exit_save() {
    auto& reg = exit_stores();
    std::lock_guard lock(reg.mutex);
    // Makes a second withdrawal harmless, for instance by the destructor after close().
    if (!exit_save_registered_) return;
    std::erase(reg.stores, this);
    exit_save_registered_ = false;
}

void Config::run_exit_saves() {
    auto& reg = exit_stores();
    std::vector<Config*> stores;
    {
        std::lock_guard lock(reg.mutex);
        // The list is taken out under the lock and saved after its release. close() locks the
        // store first and the registry second, so saving with the registry locked would take the
        // two in the opposite order and could deadlock. Clearing the flags keeps later destructors
        // from saving again.
        stores.swap(reg.stores);
        for (Config* c : stores) c->exit_save_registered_ = false;
    }
    for (Config* c : stores) {
        try {
            c->save();
        } catch (const std::exception& e) {
            // A failing save does not stop the exit.
            std::fprintf(stderr, "quorvel: exit-time save failed: %s\n", e.what());
        }
    }
}

// ---------------------------------------------------------------- structure

Config& Config::root() {
    Config* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

const Config& Config::root() const {
    const Config* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

// One mutex for the whole tree, found through the root. It must be recursive because locked
// methods call one another, as attr() calls item() and store() calls save().
std::recursive_mutex& Config::mutex() const { return root().mutex_; }

// A linear search that keeps entries in the order they were added. A key with invalid UTF-8 is
// looked up again in repaired form, the form in which keys are stored. The result points into
// entries_, so adding or removing entries can invalidate it.
Config::entry* Config::find(const std::string& key) {
    for (auto& e : entries_)
        if (e.key == key) return &e;
    if (!zelvo::text::is_valid_utf8(key)) return find(zelvo::text::to_valid_utf8(key));
    return nullptr;
}

const Config::entry* Config::find(const std::string& key) const {
    return const_cast<Config*>(this)->find(key);
}

// Null both for a missing key and for a plain value. The caller holds the lock.
Config* Config::nested_at(const std::string& key) const {
    const entry* e = find(key);
    return e ? e->nested.get() : nullptr;
}

// The autosave setting is the store's own, but the loading flag is read from the root.
bool Config::autosave_now() const { return autosave_ && !root().loading_; }

// ---------------------------------------------------------------- mapping operations

json Config::read_stored(const std::string& key) const {
    std::lock_guard lock(mutex());
    const entry* e = find(key);
    if (!e) throw key_error(key);
    return e->nested ? e->nested->to_json() : e->value;
}

json Config::item(const std::string& key) const { return read_stored(key); }

// The new value is built before the entry is touched: a failed conversion leaves the old one
// intact, and `value` may even refer to the entry being replaced, as a reference from ref() does.
// If the autosave throws, the change remains in memory.
void Config::store(const std::string& key, const json& value) {
    std::lock_guard lock(mutex());
    std::unique_ptr<Config> nested;
    json plain;
    if (value.is_object())
        nested = make_nested(value);  // one level deep: inner mappings stay plain
    else
        plain = sanitized(value);
    if (entry* e = find(key)) {
        // Both fields are assigned, so whichever kind the entry held before is cleared.
        e->nested = std::move(nested);
        e->value = std::move(plain);
    } else {
        entries_.push_back(entry{zelvo::text::to_valid_utf8(key), std::move(plain), std::move(nested)});
    }
    if (autosave_now()) save();
}

void Config::set(const std::string& key, const json& value) { store(key, value); }

// Takes over `nested`, which must not be null, and hangs it under this store; from then on it uses
// this tree's mutex and saves. No autosave follows, so the change waits for the next save.
void Config::put_nested(const std::string& key, std::unique_ptr<Config> nested) {
    std::lock_guard lock(mutex());
    nested->parent_ = this;
    if (entry* e = find(key)) {
        e->nested = std::move(nested);
        e->value = nullptr;
    } else {
        entries_.push_back(entry{zelvo::text::to_valid_utf8(key), nullptr, std::move(nested)});
    }
}

void Config::remove(const std::string& key) {
    std::lock_guard lock(mutex());
    entry* e = find(key);
    if (!e) throw key_error(key);
    // The distance from the start of the array gives the index: the third entry is begin() + 2.
    // Erasing destroys a nested store, and with it what child() returned for this key.
    entries_.erase(entries_.begin() + (e - entries_.data()));
    if (autosave_now()) save();
}

json Config::get(const std::string& key, const json& fallback) const {
    std::lock_guard lock(mutex());
    const entry* e = find(key);
    // Only a missing key gives the fallback; a stored null is returned as null.
    if (!e) return fallback;
    return e->nested ? e->nested->to_json() : e->value;
}

// Names with a leading underscore are reserved too: "_x" and "keys" are members, "volume" and the
// empty name are not.
bool Config::is_member(const std::string& name) const {
    if (!name.empty() && name[0] == '_') return true;
    for (const char* m : own_member_names)
        if (name == m) return true;
    return false;
}

json Config::attr(const std::string& key) const {
    std::lock_guard lock(mutex());
    // Tested before the lookup, so a setting called "keys" can be read with item() but not with
    // attr().
    if (is_member(key)) throw member_error(key);
    try {
        return item(key);
    } catch (const key_error&) {
        throw attribute_error(key);
    }
}

bool Config::contains(const std::string& key) const {
    std::lock_guard lock(mutex());
    return find(key) != nullptr;
}

bool Config::get_bool(const std::string& key, bool fallback) const {
    std::lock_guard lock(mutex());
    const entry* e = find(key);
    if (!e) return fallback;
    // A nested store is true when it has entries. A stored null gives false, not the fallback.
    return e->nested ? !e->nested->entries_.empty() : truthy(e->value);
}

long long Config::get_int(const std::string& key, long long fallback) const {
    std::lock_guard lock(mutex());
    const entry* e = find(key);
    if (!e || e->nested) return fallback;
    const json& v = e->value;
    // The JSON library's is_number_integer() is true for unsigned numbers as well, so those are
    // excluded here and get their own range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        // 9223372036854775807 is the largest value that fits; one more gives the fallback instead
        // of wrapping to a negative number.
        return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? static_cast<long long>(u)
                                                                                           : fallback;
    }
    if (v.is_number_float()) {
        // A whole number written as a real (a hand edit such as 3.0).
        const double d = v.get<double>();
        // The range is tested first because converting a real that does not fit is undefined. 3.0
        // gives 3; 3.5 changes in the round trip and gives the fallback, and NaN fails the
        // comparisons.
        if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<long long>(d)))
            return static_cast<long long>(d);
    }
    return fallback;
}

double Config::get_double(const std::string& key, double fallback) const {
    std::lock_guard lock(mutex());
    const entry* e = find(key);
    // Whole numbers are accepted and converted, so 3 gives 3.0; the text "3" gives the fallback.
    if (!e || e->nested || !e->value.is_number()) return fallback;
    return e->value.get<double>();
}

std::string Config::get_string(const std::string& key, const std::string& fallback) const {
    std::lock_guard lock(mutex());
    const entry* e = find(key);
    // Nothing is converted to text: a stored 5 gives the fallback.
    if (!e || e->nested || !e->value.is_string()) return fallback;
    return e->value.get<std::string>();
}

// The reference stays valid while other entries are added, since the store is held by pointer;
// replacing or removing this key ends it.
Config& Config::child(const std::string& key) {
    std::lock_guard lock(mutex());
    entry* e = find(key);
    if (!e || !e->nested) throw key_error(key);
    return *e->nested;
}

bool Config::holds_store(const std::string& key) const {
    std::lock_guard lock(mutex());
    return nested_at(key) != nullptr;
}

// The reference points into the entry list and is used after the lock is released: adding or
// removing entries can invalidate it. Changes made through it skip autosave and the UTF-8 repair,
// and a mapping written there stays plain JSON.
json& Config::ref(const std::string& key) {
    std::lock_guard lock(mutex());
    entry* e = find(key);
    if (!e) throw key_error(key);
    if (e->nested) throw std::logic_error("'" + key + "' holds a nested store; use child()");
    return e->value;
}

// In the order in which keys were first added; overwriting a key keeps its place.
std::vector<std::string> Config::keys() const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
}

std::size_t Config::size() const {
    std::lock_guard lock(mutex());
    return entries_.size();
}

std::string Config::text() const {
    // One line, with characters beyond ASCII left as they are; invalid UTF-8 is replaced where the
    // default handler would throw.
    return to_json().dump(-1, ' ', false, json::error_handler_t::replace);
}

json Config::to_json() const {
    std::lock_guard lock(mutex());
    json out = json::object();
    // Rebuilds nested stores recursively, so the result is a copy that later changes to the store
    // do not reach.
    for (const auto& e : entries_) out[e.key] = e.nested ? e.nested->to_json() : e.value;
    return out;
}

std::string Config::dump(const json& value) {
    return value.dump(1, ' ', true, json::error_handler_t::replace);
}

}  // namespace quorvel
