/*
 * Stamps posted work with a shared epoch and drops it if the epoch has moved by the time it runs.
 */
#include "remote/window_queue.h"

#include "core/gui_thread.h"

#include <wx/app.h>

#include <utility>

namespace zelvo::remote {

void window_queue::post(std::function<void()> work) {
    if (!wxTheApp) {
        work();
        return;
    }
    // Captures the shared counter, not `this`, so a waiting call may outlive the queue.
    call_after([epoch = epoch_, posted_under = epoch_->load(), work = std::move(work)] {
        if (epoch->load() == posted_under) work();
    });
}

void window_queue::void_pending() { epoch_->fetch_add(1); }

}  // namespace zelvo::remote
