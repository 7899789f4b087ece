// A real application in a temporary working folder (engine on "No sound",
// speech recorded), a real main window on the test display, questions
// answered by a modal-dialog hook, key presses through XTest.
#pragma once

#include "../core/temp_folder.h"
#include "core/application.h"
#include "core/logging.h"
#include "core/speech.h"
#include "core/speech_backend.h"
#include "gui/main_gui.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <gtk/gtk.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "x_keyboard.h"

namespace zelvo::testing {

class spoken_texts : public prism::backend {
public:
    explicit spoken_texts(std::shared_ptr<std::vector<std::string>> spoken) : spoken_(std::move(spoken)) {}
    std::string name() const override { return "recorder"; }
    void speak(const std::string& text) override { spoken_->push_back(text); }

private:
    std::shared_ptr<std::vector<std::string>> spoken_;
};

// Answers each modal dialog with the next queued id and notes its title.
class question_answers : public wxModalDialogHook {
public:
    question_answers() { Register(); }
    ~question_answers() override { Unregister(); }
    void push(int id) { answers_.push_back(id); }
    const std::vector<std::string>& titles() const { return titles_; }

protected:
    int Enter(wxDialog* dialog) override {
        titles_.push_back(dialog->GetTitle().utf8_string());
        if (answers_.empty()) {
            ADD_FAILURE() << "unexpected dialog " << titles_.back();
            return wxID_CANCEL;
        }
        const int id = answers_.front();
        answers_.pop_front();
        return id;
    }
    void Exit(wxDialog*) override {}

private:
    std::deque<int> answers_;
    std::vector<std::string> titles_;
};

class WindowTest : public ::testing::Test {
protected:
    // Starts the application with `stored` as its configuration file (on
    // the "No sound" device) and builds and shows the main window.
    void start(quorvel::json stored = quorvel::json::object()) {
        std::filesystem::create_directories("data");
        stored["device"] = 0;
        std::ofstream("data/Zelvo.json") << stored.dump(1);
        app_ = std::make_unique<application>();
        speech::init_with_backend(&app_->config(), std::make_unique<spoken_texts>(spoken_));
        window_ = new MainGui(*app_, app_->name + " V" + app_->version);
        window_->Show();
        // Mapped on the X server for real: a hide that overtakes the map
        // would be undone by the late map notification.
        ASSERT_TRUE(pump_until([&] {
            GdkWindow* gdk = gtk_widget_get_window(window_->GetHandle());
            return gdk && gdk_window_is_viewable(gdk);
        }));
        gdk_display_sync(gdk_display_get_default());
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void TearDown() override {
        if (window_) {
            window_->meta_timer().Stop();
            MainGui* gone = window_;
            window_->Destroy();
            // Deleted for real (with its kit and tray icon) before the
            // application goes, so nothing of it reaches the next test.
            pump_until([gone] {
                wxTheApp->ProcessIdle();
                return !wxPendingDelete.Member(gone);
            });
        }
        speech::init_with_backend(nullptr, nullptr);
        app_.reset();
        logging::close_file();
    }

    std::string log() const { return read_file(folder_.path() / "data" / "Zelvo.log"); }
    bool logged(const std::string& line) const { return log().find(line + "\n") != std::string::npos; }
    bool spoken(const std::string& text) const {
        for (const auto& s : *spoken_)
            if (s == text) return true;
        return false;
    }
    quorvel::Config& config() { return app_->config(); }

    temp_working_folder folder_;
    std::shared_ptr<std::vector<std::string>> spoken_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<application> app_;
    MainGui* window_ = nullptr;
    question_answers answers_;
    x_keyboard keyboard_;
};

}  // namespace zelvo::testing
