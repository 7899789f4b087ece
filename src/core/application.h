// The application object: builds every part of the player in a fixed order,
// owns them for the whole run and offers the station-list services.
#pragma once

#include "core/main_window.h"
#include "core/remote_control.h"
#include "quorvel/config.h"
#include "streamer/streamer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class wxWindow;

namespace zelvo {

class application;

// Builders for the parts that live above the core (the GUI and the remote
// control); the entry supplies them, tests may leave them empty.
struct application_parts {
    std::function<std::unique_ptr<remote_control>(application&, int port)> make_remote_server;
    std::function<main_window*(application&, const std::string& title)> make_window;
    // Called for the window once it is built (the entry shows it).
    std::function<void(main_window&)> show_window;
};

class application {
public:
    explicit application(application_parts parts = {});
    ~application();

    application(const application&) = delete;
    application& operator=(const application&) = delete;

    const std::string shortname = "Zelvo";
    const std::string name = "Zelvotune";
    const std::string version = "0.53";
    const std::string author = "Zelvotune developers";

    // The data folder ("data" under the working folder).
    const std::string& path() const { return path_; }
    quorvel::Config& config() { return *config_; }
    class streamer& streamer() { return *streamer_; }
    // Null while start-up runs and when no server was built.
    remote_control* remote_server() { return remote_server_.get(); }
    // Null until the main window has been built. Any thread may ask (the
    // remote control's server runs before the window is built).
    main_window* window() { return window_.load(); }

    // Appends a station entry to `streams` and saves the configuration file.
    void add_stream(const std::string& name, const std::string& url);
    // The first station entry with exactly that name, or none.
    std::optional<quorvel::json> get_stream(const std::string& name);
    // Index in `streams` of the first entry with exactly that name, or -1.
    int find_stream(const std::string& name);
    // Modal Yes/No question: 1 for Yes, 2 otherwise.
    int question(const std::string& title, const std::string& text, wxWindow* parent = nullptr);
    // Stops the server and the engine, frees the device and ends the process with status 0.
    [[noreturn]] void stop();

private:
    std::string path_;
    std::unique_ptr<quorvel::Config> config_;
    std::unique_ptr<class streamer> streamer_;
    std::unique_ptr<remote_control> remote_server_;
    std::atomic<main_window*> window_{nullptr};  // owned by the toolkit
};

}  // namespace zelvo
