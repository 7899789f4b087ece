/*
 * Queues work on the running wxWidgets application, wrapped so that no exception from it reaches
 * the event loop.
 */
#include "core/gui_thread.h"

#include "core/logging.h"

#include <wx/app.h>

namespace zelvo {

void call_after(std::function<void()> work) {
    wxAppConsole* app = wxAppConsole::GetInstance();
    // Without an application object there is no queue, and the work is dropped.
    if (!app) return;
    app->CallAfter([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            logging::get_logger("application").error(std::string("Error in posted work: ") + e.what());
        } catch (...) {
            logging::get_logger("application").error("Error in posted work");
        }
    });
}

}  // namespace zelvo
