// The main window with what its list, key and playback tests need: the
// station rows, the stored streams and key presses by wx key code.
#pragma once

#include "main_window_fixture.h"

#include <wx/listbox.h>
#include <wx/textctrl.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::testing {

class MainGuiTest : public MainWindowTest {
protected:
    // As the base, and then lets the shown window's first events through.
    void start(quorvel::json stored = quorvel::json::object()) {
        MainWindowTest::start(std::move(stored));
        settle();
    }

    static quorvel::json stations(std::initializer_list<std::pair<const char*, const char*>> list) {
        quorvel::json out = quorvel::json::array();
        for (const auto& [name, url] : list) out.push_back({{"name", name}, {"url", url}});
        return out;
    }

    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (unsigned i = 0; i < window_->list()->GetCount(); ++i)
            out.push_back(window_->list()->GetString(i).utf8_string());
        return out;
    }

    quorvel::json stored_streams() const { return app_->config().get("streams", quorvel::json::array()); }
    quorvel::json saved_file() const { return quorvel::json::parse(read_file("data/Zelvo.json")); }

    // Presses a key (with modifiers) on the real keyboard and lets the window react.
    void press(int key, int modifiers = wxMOD_NONE) {
        keyboard_.press(key, modifiers);
        settle();
    }
};

}  // namespace zelvo::testing
