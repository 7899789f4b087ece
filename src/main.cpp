// The program's entry: the toolkit's application object builds the one
// `application`, makes its main window the top window and runs the event loop.
#include "core/application.h"
#include "core/logging.h"
#include "gui/main_gui.h"
#include "remote/remote_server.h"

#include <wx/app.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

class zelvo_app : public wxApp {
public:
    bool OnInit() override {
        // The program reads no arguments, so wxApp's command-line parsing is skipped.
        try {
            app_ = std::make_unique<zelvo::application>(parts());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Zelvotune could not start: %s\n", e.what());
            std::exit(1);
        }
        SetTopWindow(app_->window()->frame());
        return true;
    }

    bool OnExceptionInMainLoop() override {
        // An exception that escapes an event handler ends only that handler.
        try {
            throw;
        } catch (const std::exception& e) {
            zelvo::logging::get_logger("application").error(std::string("Unhandled error in event handler: ") + e.what());
        } catch (...) {
            zelvo::logging::get_logger("application").error("Unhandled error in event handler");
        }
        return true;
    }

private:
    static zelvo::application_parts parts() {
        zelvo::application_parts p;
        p.make_remote_server = [](zelvo::application& app, int port) -> std::unique_ptr<zelvo::remote_control> {
            return std::make_unique<zelvo::RemoteServer>(app, port);
        };
        p.make_window = [](zelvo::application& app, const std::string& title) -> zelvo::main_window* {
            return new zelvo::MainGui(app, title);
        };
        p.show_window = [](zelvo::main_window& window) { window.frame()->Show(); };
        return p;
    }

    std::unique_ptr<zelvo::application> app_;
};

}  // namespace

wxIMPLEMENT_APP(zelvo_app);
