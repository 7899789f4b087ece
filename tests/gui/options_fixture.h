// A real application for the Options dialog's tests: a temporary working
// folder with a stored configuration, the engine on "No sound", the real
// remote-control server and the real main window on the test display,
// recorded speech, and modal dialogs answered by a hook.
#pragma once

#include "../core/temp_folder.h"
#include "core/application.h"
#include "core/logging.h"
#include "core/speech.h"
#include "core/speech_backend.h"
#include "gui/apply_options.h"
#include "gui/main_gui.h"
#include "gui/options_dialog.h"
#include "gui_helpers.h"
#include "loopback_client.h"
#include "main_window_fixture.h"
#include "remote/remote_server.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::options_test {

using json = quorvel::json;
using namespace std::chrono_literals;

using zelvo::testing::pump_until;
using zelvo::testing::settle;

using zelvo::testing::modal_answers;
using zelvo::testing::recording_speech;

// Changes a control as the user would, with the event the toolkit sends.
inline void toggle(wxCheckBox* box, bool value) {
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(event);
}

inline void slide(wxSlider* slider, int value) {
    slider->SetValue(value);
    wxCommandEvent event(wxEVT_SLIDER, slider->GetId());
    event.SetEventObject(slider);
    event.SetInt(value);
    slider->GetEventHandler()->ProcessEvent(event);
}

inline void spin(wxSpinCtrl* control, int value) {
    control->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL, control->GetId());
    event.SetEventObject(control);
    event.SetPosition(value);
    control->GetEventHandler()->ProcessEvent(event);
}

// Presses a dialog's button as a click does: the button's command event,
// passed up to the dialog's standard handling.
inline void click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

using zelvo::testing::free_port;

// The status line of a GET of `target` on 127.0.0.1:port, or "" when nothing
// answers. The request runs on another thread while this (the GUI) thread
// serves whatever the server posts to it.
inline std::string status_line_of(int port, const std::string& target = "/status") {
    auto reply = std::async(std::launch::async, [port, target] {
        testing::raw_connection connection(port);
        std::string out;
        if (connection.connected() && connection.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
            out = connection.read_all();
        return out.substr(0, out.find("\r\n"));
    });
    EXPECT_TRUE(pump_until([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get();
}

using zelvo::testing::log_lines;

class OptionsTest : public ::testing::Test {
protected:
    // Starts the application over `stored` (with "device": 0, "No sound",
    // added), with its remote-control server and its main window.
    void start(json stored = json::object()) {
        testing::store_config(std::move(stored));
        application_parts parts;
        parts.make_remote_server = [](application& app, int port) {
            return std::make_unique<RemoteServer>(app, port);
        };
        parts.make_window = [this](application& app, const std::string& title) {
            window_ = new MainGui(app, title);
            return window_;
        };
        parts.show_window = [](main_window& window) { window.frame()->Show(); };
        app_ = std::make_unique<application>(std::move(parts));
        speech::init_with_backend(&app_->config(), std::make_unique<recording_speech>(spoken_));
        settle();
    }

    void TearDown() override {
        for (auto* dialog : dialogs_) dialog->Destroy();
        dialogs_.clear();
        testing::close_main_window(window_);
        settle();
        testing::stop_application(app_);
    }

    // A new dialog over the running application; destroyed at the end of the test.
    OptionsDialog& open() {
        auto* dialog = new OptionsDialog(*app_);
        dialogs_.push_back(dialog);
        return *dialog;
    }

    // Lets the next Options dialog really show, runs `act` on it inside its
    // modal loop and then `finish` (which ends the loop, as OK or Cancel do).
    void script(std::function<void(OptionsDialog&)> act, std::function<void(OptionsDialog&)> finish) {
        answers_.push([act = std::move(act), finish = std::move(finish)](wxDialog* shown) {
            auto* dialog = dynamic_cast<OptionsDialog*>(shown);
            EXPECT_NE(dialog, nullptr) << "expected the Options dialog";
            if (!dialog) return static_cast<int>(wxID_CANCEL);
            wxTheApp->CallAfter([dialog, act, finish] {
                act(*dialog);
                finish(*dialog);
                // Whatever the script did, the modal loop must end.
                if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
            });
            return static_cast<int>(wxID_NONE);
        });
    }
    static void press_ok(OptionsDialog& dialog) { click(dialog.FindWindow(wxID_OK)); }
    static void press_cancel(OptionsDialog& dialog) { click(dialog.FindWindow(wxID_CANCEL)); }

    // Runs the main window's Options command with a scripted dialog.
    void options(std::function<void(OptionsDialog&)> act,
                 std::function<void(OptionsDialog&)> finish = press_ok) {
        script(std::move(act), std::move(finish));
        run_options_dialog(*app_, *window_);
        settle();
    }

    quorvel::Config& config() { return app_->config(); }
    json saved_file() const { return json::parse(testing::read_file("data/Zelvo.json")); }

    testing::temp_working_folder folder_;
    modal_answers answers_;
    std::shared_ptr<std::vector<std::string>> spoken_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<application> app_;
    MainGui* window_ = nullptr;
    std::vector<OptionsDialog*> dialogs_;
};

}  // namespace zelvo::options_test
