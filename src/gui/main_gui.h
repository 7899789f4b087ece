// The main window: the station list, its menus and accelerators, playback and
// volume commands, station add, remove, reorder and M3U import, the
// one-second now-playing timer that also reconnects dropped streams, the tray
// icon and the optional external player.
//
// Every method runs on the GUI thread. The remote control posts its calls
// here; the two fields it also writes from its own thread (`playing_index`,
// `reconnecting`) are atomic.
#pragma once

#include "core/application.h"
#include "core/logging.h"
#include "core/main_window.h"
#include "platform/hotkey_kit.h"
#include "platform/process_launcher.h"
#include "quorvel/config.h"

#include <wx/frame.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class wxBoxSizer;
class wxListBox;
class wxMenu;
class wxMenuBar;
class wxPanel;
class wxStaticText;
class wxTaskBarIcon;
class wxTextCtrl;

namespace zelvo {

class MainGui : public wxFrame, public main_window {
public:
    MainGui(application& app, const std::string& title);
    ~MainGui() override;

    // main_window
    void play_url(const std::string& url) override;
    void populate_list() override;
    void play_station(int index, const std::string& url) override;
    void on_next_station() override;
    void on_previous_station() override;
    int playing_index() const override { return playing_index_.load(); }
    void set_playing_index(int index) override { playing_index_.store(index); }
    bool reconnecting() const override { return reconnecting_.load(); }
    void set_reconnecting(bool value) override { reconnecting_.store(value); }
    wxWindow* frame() override { return this; }

    // Window commands (also the names the key map uses).
    void toggle_window();
    void on_tray_menu();
    void on_tray_play();
    void on_close();
    void on_list_change();
    void on_meta_timer();
    void on_options();
    void on_record();
    void on_switch_device();
    void _set_device(int index);
    void on_add_stream();
    void on_search_stations();
    void on_import_m3u();
    void on_remove_stream();
    void stop_external_player();
    void on_interact();
    void on_stop();
    void on_volume_up();
    void on_volume_down();

    // Key map and system-wide show/hide hot key, through the hot-key kit
    // (`handler`, null where the desktop has none).
    bool register_keys();  // false when there is no key-map file
    void unregister_keys();
    // None when `name` reaches no command, else whether the kit did it.
    std::optional<bool> register_key(const std::string& key, const std::string& name, bool reg = true);
    void register_global_hotkey();
    bool update_global_hotkey(const std::string& new_hotkey);
    platform::hotkey_kit* handler() const { return handler_.get(); }

    // The tray menu as `on_tray_menu` pops it up; the caller owns it.
    wxMenu* build_tray_menu();
    // A click on the tray icon: toggles the window, once per double click.
    void on_tray_activate();

    // Steps 4 to 6 of the import, for a file already chosen.
    void import_m3u_file(const std::string& path);

    // A command of the window by name, with the function that runs it.
    struct command {
        std::string name;
        std::function<void()> run;
    };
    // Every command that takes no argument, by its own name.
    const std::vector<command>& commands() const { return commands_; }
    // Runs the command `name` as the menu does; false when there is none.
    bool run_command(const std::string& name);

    // Read access for tests and the other windows.
    wxListBox* list() const { return list_; }
    wxTextCtrl* info_field() const { return info_field_; }
    wxTaskBarIcon* tray_icon() const { return tray_icon_; }
    wxTimer& meta_timer() { return meta_timer_; }
    const std::optional<quorvel::json>& obj() const { return obj_; }
    double last_play_time() const { return last_play_time_; }
    // The folder a recording goes to: `recording_path` as stored, else the
    // default recordings folder.
    std::string recordings_folder();
    const std::optional<platform::child_process>& external_process() const { return external_process_; }
    const std::optional<std::string>& current_hotkey() const { return current_hotkey_; }

    // Seconds of a monotonic clock; tests put their own clock here.
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
    double now() const { return clock_(); }
    // Called with a command's name before a menu command or accelerator runs
    // it; the command runs only when it returns true. Tests watch key routing
    // with it.
    void set_command_filter(std::function<bool(const std::string&)> filter) { command_filter_ = std::move(filter); }

private:
    struct accelerator {
        int flags;
        int key_code;
        int id;
    };

    void build_menus();
    void add_item(wxMenu* menu, int id, const std::string& label, const std::string& help, const std::string& command);
    void on_char_hook(wxKeyEvent& event);
    void on_list_activate(wxCommandEvent& event);
    // Runs the menu command whose accelerator is this key; false when none is.
    bool run_accelerator(int flags, int key_code);
    void on_list_key(wxKeyEvent& event);
    void on_close_request(wxCloseEvent& event);
    void autoplay();
    // Refills the list in station order and selects `row`, or row 0 when the
    // list has no such row.
    void refill_list(int row);
    void setup_hotkeys();
    void create_tray_icon();
    void dispatch(const std::string& name);
    // Shown and not minimised.
    bool window_shown() const;
    // Whether a hidden window can be brought back by the user: through the
    // tray icon in a tray host, the show/hide hot key or a key-map key for
    // the toggle.
    bool can_be_shown_again() const;
    void step_station(bool forward);
    void step_volume(bool up);
    quorvel::Config& config();
    class streamer& engine();

    const logging::logger& logger_;
    application& app_;
    std::atomic<int> playing_index_{-1};
    std::atomic<bool> reconnecting_{false};
    double last_play_time_ = 0;
    std::optional<platform::child_process> external_process_;
    std::optional<std::string> current_hotkey_;
    std::unique_ptr<platform::hotkey_kit> handler_;
    std::optional<double> last_tray_toggle_;
    // Key-map keys registered for `toggle_window`.
    std::set<std::string> toggle_keys_;

    wxPanel* panel_ = nullptr;
    wxBoxSizer* main_box_ = nullptr;
    wxMenuBar* menuBar_ = nullptr;
    wxStaticText* list_label_ = nullptr;
    wxListBox* list_ = nullptr;
    wxTextCtrl* info_field_ = nullptr;
    wxTimer meta_timer_;
    wxTaskBarIcon* tray_icon_ = nullptr;
    std::optional<quorvel::json> obj_;

    std::vector<command> commands_;
    std::vector<accelerator> accelerators_;
    std::function<double()> clock_;
    std::function<bool(const std::string&)> command_filter_;
};

}  // namespace zelvo
