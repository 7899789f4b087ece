// The main window's Options command: opens the Options dialog and, after OK,
// applies what it holds to the settings, the playback engine, the show/hide
// hot key and the remote-control server.
#pragma once

#include "core/application.h"
#include "core/main_window.h"
#include "quorvel/config.h"

#include <string>
#include <vector>

namespace zelvo {

class OptionsDialog;

// Shows a new Options dialog modally and applies it when it ends with OK;
// Cancel, Escape and the close box apply nothing. The dialog is destroyed in
// every case. An error of a step (an output device that cannot be opened, a
// settings file that cannot be written) ends the command at that step and
// reaches the caller; what was applied before it stays.
void run_options_dialog(application& app, main_window& window);

// Applies the values of a dialog that ended with OK, in this order: device,
// autoplay, reconnect, volume curve, recordings folder, speech switches, hot
// key, external player, then the remote-control switch and port (the server
// is restarted only when one of them changed).
void apply_options(application& app, main_window& window, const OptionsDialog& dialog);

// The `name` of a station entry, or "" when it has none.
std::string station_entry_name(const quorvel::json& entry);

// After the station list has been refilled in the order `rows` (row i shows
// station i): moves the window's playing row to the row of the station that
// really plays, found by its URL, so that next and previous step from it.
// Nothing changes when nothing plays or no row has that URL.
void follow_playing_station(application& app, main_window& window, const std::vector<quorvel::json>& rows);

}  // namespace zelvo
