#include "core/application.h"

#include "core/logging.h"
#include "core/speech.h"
#include "radio_search/playlist.h"

#include <wx/msgdlg.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace zelvo {
namespace {

const logging::logger& logger() { return logging::get_logger("application"); }

std::string data_folder(const std::string& shortname) {
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/" + shortname;
#else
    (void)shortname;
    return "data";
#endif
}

// The stored remote-control port as the server gets it. A stored value that is
// no whole number of the int range (one beyond it would wrap round: 4294975376
// became 8080) reaches the server as -1, whose start then fails as for any
// port that is out of range, instead of starting on some other port.
int stored_remote_port(const quorvel::Config& config) {
    if (!config.contains("remote_port")) return 8080;
    const long long port = config.get_int("remote_port", -1);
    return port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
}

}  // namespace

application::application(application_parts parts) {
    path_ = data_folder(shortname);
    if (!std::filesystem::exists(path_)) std::filesystem::create_directories(path_);
    logging::configure_file(path_ + "/" + shortname + ".log");

    config_ = std::make_unique<quorvel::Config>(
        quorvel::config_options{.name = shortname, .autosave = true, .custom_path = path_});
    radio_search::set_config(config_.get());

    const quorvel::json streams = config_->get("streams", quorvel::json::array());
    if (streams == quorvel::json::array()) config_->set("streams", quorvel::json::array());

    speech::init(config_.get());

    try {
        streamer_ = std::make_unique<class streamer>(*config_);
    } catch (const std::exception& e) {
        // A device removed since the last run must not keep the player from
        // starting: play on "No sound" and leave the stored choice alone, so the
        // device is used again once it is back.
        logger().error(std::string("Could not open the output device, playing without sound: ") + e.what());
        streamer_ = std::make_unique<class streamer>(*config_, 0);
    }

    if (parts.make_remote_server) {
        remote_server_ = parts.make_remote_server(*this, stored_remote_port(*config_));
        if (remote_server_ && config_->get_bool("remote_enabled", false)) remote_server_->start();
    }

    if (parts.make_window) {
        window_ = parts.make_window(*this, name + " V" + version);
        if (main_window* made = window_.load(); made && parts.show_window) parts.show_window(*made);
    }
}

application::~application() = default;

// The list is used in place under the store's lock: the remote control reads
// and changes the store from its own thread meanwhile.

void application::add_stream(const std::string& name, const std::string& url) {
    config_->with_ref("streams", [&](quorvel::json& streams) {
        streams.push_back(quorvel::json{{"name", name}, {"url", url}});
    });
    // The process ends at once on exit, so an unsaved in-place change would be lost.
    config_->save();
}

namespace {

int index_of_stream(const quorvel::json& streams, const std::string& name) {
    if (!streams.is_array()) return -1;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& entry = streams[i];
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
            entry["name"].get_ref<const std::string&>() == name)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int application::find_stream(const std::string& name) {
    return config_->with_ref("streams", [&](const quorvel::json& streams) { return index_of_stream(streams, name); });
}

std::optional<quorvel::json> application::get_stream(const std::string& name) {
    return config_->with_ref("streams", [&](const quorvel::json& streams) -> std::optional<quorvel::json> {
        const int index = index_of_stream(streams, name);
        if (index < 0) return std::nullopt;
        return streams[static_cast<std::size_t>(index)];
    });
}

int application::question(const std::string& title, const std::string& text, wxWindow* parent) {
    wxMessageDialog box(parent, wxString::FromUTF8(text), wxString::FromUTF8(title), wxYES_NO | wxICON_QUESTION);
    return box.ShowModal() == wxID_YES ? 1 : 2;
}

void application::stop() {
    if (remote_server_) remote_server_->stop();
    try {
        streamer_->stop();
        streamer_->free_output();
    } catch (...) {
    }
    // Every log line has been flushed when it was written; end at once, past
    // the exit-time handlers. Only the standard streams are flushed: flushing
    // every stream would wait on the speech connection's stream, which its
    // reader thread keeps locked.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace zelvo
