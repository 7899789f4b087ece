// Helpers shared by the GUI tests: pumping the toolkit, the log, recorded
// speech and answered modal dialogs.
#pragma once

#include "platform/prism.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <glib.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::testing {

// Runs the toolkit until `done` holds; false when `limit` passes first. GTK's
// own sources are iterated directly: outside a modal dialog no wx event loop
// is active, so wxApp::Pending() would never see the X server's events. The
// limit is generous: it only keeps a broken test from hanging.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        bool any = false;
        while (g_main_context_iteration(nullptr, FALSE)) any = true;
        wxTheApp->ProcessIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Lets every event already queued (and the X server's replies) through.
inline void settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

// Counts the lines of the log (data/Zelvo.log) that equal `line`.
inline int log_lines(const std::string& line) {
    std::ifstream in("data/Zelvo.log");
    std::string l;
    int n = 0;
    while (std::getline(in, l))
        if (l == line) ++n;
    return n;
}

// Records what is announced.
class recording_speech : public prism::backend {
public:
    explicit recording_speech(std::shared_ptr<std::vector<std::string>> spoken) : spoken_(std::move(spoken)) {}
    std::string name() const override { return "recorder"; }
    void speak(const std::string& text) override { spoken_->push_back(text); }

private:
    std::shared_ptr<std::vector<std::string>> spoken_;
};

// Answers modal dialogs in turn and records every one that was shown (or
// would have been): its title and, for message boxes, text and style. An
// answer returns the id that ShowModal gives back; wxID_NONE lets the dialog
// really show.
class modal_answers : public wxModalDialogHook {
public:
    struct seen_dialog {
        std::string title;
        std::string message;
        long style = 0;
    };
    using answer = std::function<int(wxDialog*)>;

    modal_answers() { Register(); }
    ~modal_answers() override { Unregister(); }

    void push(answer a) { answers_.push_back(std::move(a)); }
    void push_id(int id) {
        push([id](wxDialog*) { return id; });
    }
    const std::vector<seen_dialog>& seen() const { return seen_; }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& s : seen_) out.push_back(s.title);
        return out;
    }
    std::vector<seen_dialog> message_boxes() const {
        std::vector<seen_dialog> out;
        for (const auto& s : seen_)
            if (!s.message.empty()) out.push_back(s);
        return out;
    }
    bool all_used() const { return answers_.empty(); }
    void reset() {
        answers_.clear();
        seen_.clear();
    }

protected:
    int Enter(wxDialog* dialog) override {
        seen_dialog s;
        s.title = dialog->GetTitle().utf8_string();
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            s.message = box->GetMessage().utf8_string();
            s.style = box->GetMessageDialogStyle();
        }
        seen_.push_back(s);
        if (answers_.empty()) {
            ADD_FAILURE() << "unexpected dialog: " << s.title << " / " << s.message;
            return wxID_CANCEL;
        }
        answer a = std::move(answers_.front());
        answers_.pop_front();
        return a(dialog);
    }
    void Exit(wxDialog*) override {}

private:
    std::deque<answer> answers_;
    std::vector<seen_dialog> seen_;
};

}  // namespace zelvo::testing
