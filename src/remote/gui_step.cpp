#include "remote/gui_step.h"

#include <wx/app.h>

#include <string>

namespace zelvo::remote {

void gui_step::run_erased(const std::function<void()>& work) {
    if (!wxTheApp) {
        if (cancelled()) throw request_dropped();
        work();
        return;
    }
    auto state = std::make_shared<job>();
    auto self = shared_from_this();
    // `work` lives on the waiting request thread's stack: the body runs it only
    // when it starts before the cancel, and a started body is always waited
    // for, so the reference never dangles.
    const std::function<void()>* work_ptr = &work;
    wxTheApp->CallAfter([self, state, work_ptr] {
        {
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_) return;
            state->started = true;
        }
        bool failed = false;
        std::string error;
        try {
            (*work_ptr)();
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        } catch (...) {
            failed = true;
            error = "unknown error";
        }
        {
            std::lock_guard lock(self->mutex_);
            state->failed = failed;
            state->error = std::move(error);
            state->done = true;
        }
        self->changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state->done || (cancelled_ && !state->started); });
    if (!state->done) throw request_dropped();
    if (state->failed) throw std::runtime_error(state->error);
}

void gui_step::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool gui_step::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace zelvo::remote
