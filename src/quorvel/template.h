// Template stores: a store type that declares its settings in advance.
//
// Each declared setting, a `ConfigOption`, gives the default that an item
// read returns while the store holds no value for it, and may give a
// validator that every value assigned to it (or read for it from a file)
// must pass. A concrete template declares its options in a static member
// function and derives through `declares`:
//
//     struct player_settings : quorvel::declares<player_settings> {
//         using declares::declares;
//         static quorvel::option_list declared_options() {
//             return {{"volume", {.default_value = 1.0, .name = "Volume",
//                                 .validator = [](const quorvel::json& v) { return v.is_number(); }}}};
//         }
//     };
//
// A type derived from another template type writes
// `declares<self, base_template>`: it finds the base's options too, but only
// its own options with a mapping default get a nested template at
// construction.
#pragma once

#include "quorvel/config.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// A value refused by an option's validator.
class invalid_value_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct ConfigOption {
    json default_value;
    std::string name;
    std::optional<std::string> description = std::nullopt;
    std::function<bool(const json&)> validator = nullptr;

    // `value` itself when it is valid; invalid_value_error
    // ("Validation failed for <name>: <value>") otherwise.
    const json& validate(const json& value) const;
};

// Options in declaration order, each under its key in the store.
using option_list = std::vector<std::pair<std::string, ConfigOption>>;

// The options of a template type and of its base template types, the type's
// own first.
struct option_layers {
    std::vector<option_list> layers;
};

class ConfigTemplate : public Config {
public:
    // Exactly the arguments of a `Config`.
    explicit ConfigTemplate(config_options options = {});
    ConfigTemplate(config_options options, json data);

    // A missing key with an option reads as the option's default.
    json item(const std::string& key) const override;
    // Option keys are validated first; a mapping assigned to a key without an
    // option that holds a template store is merged into that store.
    void set(const std::string& key, const json& value) override;
    // Option keys belong to the type, so a member-style read of one is no
    // setting read (use `option`).
    bool is_member(const std::string& name) const override;

    // The option declared under `key` (by this type or a base template type),
    // or null.
    const ConfigOption* option(const std::string& key) const;

protected:
    ConfigTemplate(config_options options, option_layers layers);
    ConfigTemplate(config_options options, option_layers layers, json data);
    // Puts a nested template over `data` under `key`, without validation or
    // save: it declares no options and has the store defaults otherwise.
    void put_template(const std::string& key, json data);

private:
    ConfigTemplate(Config* parent, json data);
    void add_mapping_defaults();

    std::vector<option_list> layers_;
};

// Base of a concrete template type `Self`, which provides
// `static option_list declared_options()`.
template <class Self, class Base = ConfigTemplate>
class declares : public Base {
public:
    explicit declares(config_options options = {})
        : Base(std::move(options), option_layers{{Self::declared_options()}}) {}
    declares(config_options options, json data)
        : Base(std::move(options), option_layers{{Self::declared_options()}}, std::move(data)) {}

protected:
    // Used by a template type derived from Self: its options come first.
    declares(config_options options, option_layers more)
        : Base(std::move(options), with_own(std::move(more))) {}
    declares(config_options options, option_layers more, json data)
        : Base(std::move(options), with_own(std::move(more)), std::move(data)) {}

private:
    static option_layers with_own(option_layers more) {
        more.layers.push_back(Self::declared_options());
        return more;
    }
};

}  // namespace quorvel
