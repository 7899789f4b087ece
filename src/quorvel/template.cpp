#include "quorvel/template.h"

namespace quorvel {
namespace {

// The text of a value in messages: a text as it is, anything else as JSON.
std::string value_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

const json& ConfigOption::validate(const json& value) const {
    if (validator && !validator(value))
        throw invalid_value_error("Validation failed for " + name + ": " + value_text(value));
    return value;
}

ConfigTemplate::ConfigTemplate(config_options options) : ConfigTemplate(std::move(options), option_layers{}) {}

ConfigTemplate::ConfigTemplate(config_options options, json data)
    : ConfigTemplate(std::move(options), option_layers{}, std::move(data)) {}

ConfigTemplate::ConfigTemplate(config_options options, option_layers layers)
    : Config(options, deferred_load{}), layers_(std::move(layers.layers)) {
    // Read here, not in Config's constructor, so that the files' values pass
    // through this type's item assignment and its validators.
    load_files();
    convert_nested();
    add_mapping_defaults();
    if (options.save_on_exit) register_exit_save();
}

ConfigTemplate::ConfigTemplate(config_options options, option_layers layers, json data)
    : Config(std::move(options), std::move(data)), layers_(std::move(layers.layers)) {
    add_mapping_defaults();
}

ConfigTemplate::ConfigTemplate(Config* parent, json data) : Config(parent, config_options{}, std::move(data)) {}

// Every option declared on the type itself whose default is a mapping gets a
// nested template under its key, without validation or save. A mapping
// already stored there (from a file or the given data) is what the nested
// template holds, so a loaded value is never dropped for the default.
void ConfigTemplate::add_mapping_defaults() {
    if (layers_.empty()) return;
    std::lock_guard lock(mutex());
    for (const auto& [key, opt] : layers_.front()) {
        if (!opt.default_value.is_object()) continue;
        json data = opt.default_value;
        if (contains(key)) {
            const json stored = read_stored(key);
            if (stored.is_object()) data = stored;
        }
        put_template(key, std::move(data));
    }
}

void ConfigTemplate::put_template(const std::string& key, json data) {
    put_nested(key, std::unique_ptr<Config>(new ConfigTemplate(this, std::move(data))));
}

const ConfigOption* ConfigTemplate::option(const std::string& key) const {
    for (const auto& layer : layers_)
        for (const auto& [k, opt] : layer)
            if (k == key) return &opt;
    return nullptr;
}

bool ConfigTemplate::is_member(const std::string& name) const {
    return option(name) != nullptr || Config::is_member(name);
}

json ConfigTemplate::item(const std::string& key) const {
    std::lock_guard lock(mutex());
    if (!contains(key))
        if (const ConfigOption* opt = option(key)) return opt->default_value;
    return read_stored(key);
}

void ConfigTemplate::set(const std::string& key, const json& value) {
    std::lock_guard lock(mutex());
    if (const ConfigOption* opt = option(key)) {
        opt->validate(value);
        store(key, value);
        return;
    }
    if (value.is_object()) {
        if (auto* nested = dynamic_cast<ConfigTemplate*>(nested_at(key))) {
            for (auto it = value.begin(); it != value.end(); ++it) nested->set(it.key(), it.value());
            return;
        }
    }
    store(key, value);
}

}  // namespace quorvel
