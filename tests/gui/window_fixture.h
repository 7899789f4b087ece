// The main window with what its hot-key and tray tests look at: the log,
// what was spoken and the configuration.
#pragma once

#include "main_window_fixture.h"

#include <string>

namespace zelvo::testing {

class WindowTest : public MainWindowTest {
protected:
    std::string log() const { return read_file(folder_.path() / "data" / "Zelvo.log"); }
    bool logged(const std::string& line) const { return log().find(line + "\n") != std::string::npos; }
    bool spoken(const std::string& text) const {
        for (const auto& s : *spoken_)
            if (s == text) return true;
        return false;
    }
    quorvel::Config& config() { return app_->config(); }
};

}  // namespace zelvo::testing
