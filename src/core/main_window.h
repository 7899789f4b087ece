// What the search dialog, the remote control and the Options dialog use of
// the main window. The window itself lives in the GUI library; the core only
// knows this face of it. Every call runs on the GUI thread, except the four
// that read and set `playing_index` and `reconnecting`: the remote control's
// stop sets them from its own thread.
#pragma once

#include <string>

class wxWindow;

namespace zelvo {

class main_window {
public:
    virtual ~main_window() = default;

    // Plays a URL through the external player or the playback engine; errors
    // of the engine's play reach the caller.
    virtual void play_url(const std::string& url) = 0;
    // Refills the station list in station order and selects the first row.
    virtual void populate_list() = 0;
    // Marks `index` as playing, clears reconnection and plays `url`.
    virtual void play_station(int index, const std::string& url) = 0;
    virtual void on_next_station() = 0;
    virtual void on_previous_station() = 0;

    virtual int playing_index() const = 0;
    virtual void set_playing_index(int index) = 0;
    virtual bool reconnecting() const = 0;
    virtual void set_reconnecting(bool value) = 0;

    // The toolkit window (top window, parent of message boxes).
    virtual wxWindow* frame() = 0;

    // Replaces the system-wide show/hide hot key with `new_hotkey` (empty for
    // none) and stores it when that succeeds; false when it was refused. A
    // window without a hot-key kit keeps this answer.
    virtual bool update_global_hotkey(const std::string& new_hotkey) {
        (void)new_hotkey;
        return false;
    }
};

}  // namespace zelvo
