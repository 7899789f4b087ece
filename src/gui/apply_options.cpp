/*
 * Carries the values of the Options dialog into the settings and the running parts of the program,
 * touching the engine, the hot key and the server only where a value differs from the one in
 * force. A second job, used after the station list is refilled, finds the row of the playing
 * station again by its URL. Both work through the application and window passed in and keep no
 * state of their own.
 */
#include "gui/apply_options.h"

#include "gui/options_dialog.h"

#include <wx/msgdlg.h>

#include <optional>

namespace zelvo {
namespace {

using quorvel::json;

// Destroys the dialog however the command ends.
struct dialog_destroyer {
    OptionsDialog* dialog;
    // Destroy rather than delete is how wxWidgets disposes of a heap-allocated dialog; being a
    // destructor, it also runs when applying throws.
    ~dialog_destroyer() { dialog->Destroy(); }
};

std::string station_entry_url(const json& entry) {
    if (!entry.is_object()) return "";
    const auto it = entry.find("url");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string station_entry_name(const json& entry) {
    if (!entry.is_object()) return "";
    const auto it = entry.find("name");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

void run_options_dialog(application& app, main_window& window) {
    auto* dialog = new OptionsDialog(app);
    dialog_destroyer destroyer{dialog};
    if (dialog->ShowModal() != wxID_OK) return;
    apply_options(app, window, *dialog);
}

void apply_options(application& app, main_window& window, const OptionsDialog& dialog) {
    auto& config = app.config();
    auto& engine = app.streamer();

    // Empty means that the dialog holds no device choice, and the engine then keeps its device. An
    // equal index is skipped as well.
    const std::optional<int> device = dialog.get_device();
    if (device && device != engine.get_device()) engine.set_device(*device);

    config.set("autoplay", dialog.get_autoplay());
    config.set("autoreconnect", dialog.get_autoreconnect());

    const bool curve_vol = dialog.get_curve_vol();
    if (curve_vol != config.get_bool("curve_vol", true)) {
        config.set("curve_vol", curve_vol);
        engine.set_curve_vol(curve_vol);
    }

    const bool remote_enabled = dialog.get_remote_enabled();
    const int remote_port = dialog.get_remote_port();
    // The old values must be read before the new ones are stored below, or the comparison at the
    // end would find no difference.
    const bool old_remote_enabled = config.get_bool("remote_enabled", false);
    const long long old_remote_port = config.get_int("remote_port", 8080);

    config.set("recording_path", dialog.get_recording_path());

    for (const auto& [event, enabled] : dialog.get_speech_settings()) config.set("speech_" + event, enabled);

    const std::string hotkey = dialog.get_global_hotkey();
    // A refused combination is reported to the user, and the remaining options are still applied.
    if (hotkey != config.get_string("global_hotkey", "")) {
        if (!window.update_global_hotkey(hotkey))
            wxMessageBox("Failed to register hotkey. Please try a different combination.", "Hotkey Error",
                         wxOK | wxICON_ERROR);
    }

    config.set("use_custom_player", dialog.get_use_custom_player());
    config.set("custom_player_path", dialog.get_custom_player_path());
    config.set("custom_player_no_terminate", dialog.get_custom_player_no_terminate());

    config.set("remote_enabled", remote_enabled);
    config.set("remote_port", remote_port);

    // Port 8080 changed to 9000 with the switch on gives stop, set_port(9000), start. Switching
    // off only stops the server. A port changed while the switch stays off is just stored; the
    // server receives it when it is next enabled here.
    if (remote_enabled != old_remote_enabled || remote_port != old_remote_port) {
        if (remote_control* server = app.remote_server()) {
            server->stop();
            if (remote_enabled) {
                server->set_port(remote_port);
                server->start();
            }
        }
    }
}

void follow_playing_station(application& app, main_window& window, const std::vector<json>& rows) {
    const int playing = window.playing_index();
    if (playing < 0) return;

    std::optional<std::string> url = app.streamer().current_url();
    // The external player runs outside the engine, so its URL comes from "last_stream", which the
    // window stores after a successful launch.
    if (!url && app.config().get_bool("use_custom_player", false)) {
        const std::string last = app.config().get_string("last_stream", "");
        if (!last.empty()) url = last;
    }
    if (!url) return;

    const auto count = static_cast<int>(rows.size());
    // The present row is tested before the search, so with the same URL in rows 1 and 4 and row 4
    // playing, the index stays at 4 instead of jumping to 1.
    if (playing < count && station_entry_url(rows[static_cast<std::size_t>(playing)]) == *url) return;
    for (int row = 0; row < count; ++row) {
        if (station_entry_url(rows[static_cast<std::size_t>(row)]) == *url) {
            window.set_playing_index(row);
            return;
        }
    }
}

}  // namespace zelvo
