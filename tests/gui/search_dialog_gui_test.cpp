// The search dialog on the test display over a real application (temporary
// working folder, engine on "No sound"), with a loopback server standing in
// for the directories through the directory settings.
#include "../core/temp_folder.h"
#include "core/application.h"
#include "core/logging.h"
#include "gui/main_gui.h"
#include "gui/search_dialog.h"
#include "loopback_server.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "gui_helpers.h"
#include "main_window_fixture.h"  // focus and keys on the X display
#include "library_suppressions.h"  // once per test program

namespace zelvo {
namespace {

using json = quorvel::json;
using namespace std::chrono_literals;
using testing::http_connection;
using testing::http_request;
using testing::loopback_server;

using testing::pump_until;
using testing::settle;

// The handler runs inside ProcessEvent, so whatever it does at once, such as setting the status
// text, can be checked as soon as this returns. A null button fails the test but leaves only this
// helper; the calling test goes on.
void click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// GetLabelText drops the mnemonic marks and turns a doubled ampersand into one: a control holding
// "Rock && Roll" reads "Rock & Roll" here. Comparisons through this helper are therefore with the
// text as the user sees it.
std::string label(wxControl* w) { return w->GetLabelText().utf8_string(); }

// A gate that holds chosen requests until it is opened.
class gate {
public:
    void open() { open_ = true; }
    void close() { open_ = false; }
    // Polls every 5 ms and also gives up when the connection is stopping, so a gate that was never
    // opened cannot hold up the end of the server.
    void wait(http_connection& conn) const {
        while (!open_ && !conn.stopping()) std::this_thread::sleep_for(5ms);
    }

private:
    // Starts closed, so a request that comes before the first open() is held. Atomic because the
    // test opens the gate while a request is polling it.
    std::atomic<bool> open_{false};
};

// Each test calls start() first, which writes the settings and builds the application on them,
// then sets the server's replies with serve() or serve_map(), and opens a dialog. Searches and URL
// resolutions come back while events are pumped, so outcomes are awaited with status_becomes() or
// pump_until() and not read straight after the action.
class SearchDialogTest : public ::testing::Test {
protected:
    using route = std::function<std::string(const http_request&, http_connection&)>;

    // The route is copied under the lock and called without it. A route may wait at a gate for a
    // long time; were the lock held meanwhile, serve() and other requests would block behind it.
    SearchDialogTest()
        : server_([this](const http_request& req, http_connection& conn) {
              // Stays empty when serve() has not been called yet, and the request is then answered
              // with 404.
              route r;
              {
                  std::lock_guard lock(mutex_);
                  r = route_;
              }
              conn.write(r ? r(req, conn) : loopback_server::reply(404, "no route"));
          }) {}

    // Starts the application with the directories on the loopback server,
    // with the real main window when `with_window`.
    void start(bool with_window) {
        std::filesystem::create_directories("data");
        // The directory addresses point at path prefixes of the one server, so a route can tell
        // from the target which directory was asked. "Stored" is there from the beginning for the
        // tests of duplicate names.
        json stored = {
            {"device", 0},
            {"directory_radio_browser", server_.url("/rb")},
            {"directory_tunein", server_.url("/tunein")},
            {"directory_iheart", server_.url("/ih")},
            {"directory_m3u_api", server_.url("/api/trees/main")},
            {"directory_m3u_raw", server_.url("/raw")},
            {"streams", json::array({{{"name", "Stored"}, {"url", "http://stored/stream"}}})},
        };
        // The stream is a temporary, closed at the end of this statement. The file is thus
        // complete before the application is built below.
        std::ofstream("data/Zelvo.json") << stored.dump(1);
        application_parts parts;
        // Without a window the factory stays unset, and a play goes to the engine with no main
        // window involved.
        if (with_window) {
            parts.make_window = [this](application& app, const std::string& title) {
                window_ = new MainGui(app, title);
                return window_;
            };
        }
        app_ = std::make_unique<application>(std::move(parts));
    }

    // The order matters: the dialog was built on the application and must go before it, and so
    // must the window.
    void TearDown() override {
        dialog_.reset();
        if (window_) {
            // Stopped first, so that no tick of the timer comes in while settle() runs the
            // remaining events.
            window_->meta_timer().Stop();
            // Destroy() on a top-level window only schedules its deletion, which is why it is
            // followed by settle() while the application is still there.
            window_->Destroy();
        }
        settle();
        app_.reset();
        // The search code holds its configuration outside this fixture; it is cleared so that
        // nothing of this test's application reaches the next one.
        radio_search::set_config(nullptr);
        // Done here because the working folder is removed later, when the fixture's members are
        // destroyed.
        logging::close_file();
    }

    // Takes effect for requests that arrive from now on; one already being answered keeps the copy
    // of the route it started with.
    void serve(route r) {
        std::lock_guard lock(mutex_);
        route_ = std::move(r);
    }

    // Serves fixed bodies by target.
    void serve_map(std::map<std::string, std::string> replies) {
        // The map is captured by value because the route outlives this call. Targets are compared
        // whole, query string included, so a search with a wrong limit or a wrongly encoded name
        // gets 404 and the test fails on its status.
        serve([replies](const http_request& req, http_connection&) {
            const auto it = replies.find(req.target);
            return it == replies.end() ? loopback_server::reply(404, "missing") : it->second;
        });
    }

    // Playlist bodies are served through this too, so they go out with the JSON content type as
    // well.
    static std::string ok(const std::string& body) { return loopback_server::reply(200, body, "application/json"); }

    // A second call builds the new dialog before it destroys the old one, and references to the
    // old one are invalid afterwards. Tests that need a modal dialog call ShowModal() themselves.
    SearchDialog& open_dialog() {
        dialog_ = std::make_unique<SearchDialog>(*app_);
        return *dialog_;
    }

    // Types a query and starts the search with Enter.
    void search_for(SearchDialog& dialog, const std::string& query, int source = 0) {
        // The index picks the directory: as the tests' routes show, 0 asks under /rb, 1 under
        // /tunein and 2 under /ih.
        dialog.source_choice->SetSelection(source);
        dialog.search_field->SetValue(wxString::FromUTF8(query));
        // The event goes straight to the field's handlers, with no key press. It needs no focus,
        // and it works while the Search button is disabled, which the overlapping searches rely
        // on.
        wxCommandEvent enter(wxEVT_TEXT_ENTER, dialog.search_field->GetId());
        enter.SetEventObject(dialog.search_field);
        dialog.search_field->GetEventHandler()->ProcessEvent(enter);
    }

    ::testing::AssertionResult status_becomes(SearchDialog& dialog, const std::string& text) {
        // Returns at once if the status already reads `text`. Where an earlier step may have left
        // the same text, the test has to change it or wait for another text in between, or it
        // would accept the old outcome.
        if (pump_until([&] { return label(dialog.status) == text; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "status reads \"" << label(dialog.status) << "\"";
    }

    // Reads the application's configuration in memory; what was written to the file has to be
    // checked separately.
    json streams() { return app_->config().get("streams"); }

    std::vector<std::string> rows(SearchDialog& dialog) {
        std::vector<std::string> out;
        for (unsigned i = 0; i < dialog.results_list->GetCount(); ++i)
            out.push_back(dialog.results_list->GetString(i).utf8_string());
        return out;
    }

    // Members are destroyed in reverse order, so the folder, being first, outlasts all the others
    // that may use files in it.
    testing::temp_working_folder folder_;
    std::mutex mutex_;
    // Guarded by mutex_: the test replaces it while the server may be reading it.
    route route_;
    // Declared after mutex_ and route_, which its handler uses, so that it is destroyed before
    // them.
    loopback_server server_;
    std::unique_ptr<application> app_;
    // Null when started without a window. Not an owning pointer: the window is ended with
    // Destroy() in TearDown().
    MainGui* window_ = nullptr;
    std::unique_ptr<SearchDialog> dialog_;
};

TEST_F(SearchDialogTest, BuildsItsControls) {
    start(false);
    SearchDialog& dialog = open_dialog();
    EXPECT_EQ(dialog.GetTitle(), "Search Radio Stations");
    EXPECT_EQ(dialog.GetSize(), wxSize(500, 400));
    EXPECT_EQ(dialog.GetParent(), nullptr);
    // An assertion that ends the test, since reading entry 3 below needs four entries.
    ASSERT_EQ(dialog.source_choice->GetCount(), 4u);
    EXPECT_EQ(dialog.source_choice->GetString(3), "M3U Playlists");
    EXPECT_EQ(dialog.source_choice->GetSelection(), 0);
    EXPECT_EQ(dialog.search_btn->GetLabel(), "&Search");
    EXPECT_EQ(dialog.play_btn->GetLabel(), "&Play");
    EXPECT_EQ(dialog.add_btn->GetLabel(), "&Add to stations");
    EXPECT_EQ(dialog.close_btn->GetLabel(), "&Close");
    // With this id the button ends the modal loop through wxDialog's own handling, and ShowModal()
    // returns wxID_CANCEL, which other tests check.
    EXPECT_EQ(dialog.close_btn->GetId(), wxID_CANCEL);
    // Without this style the field sends no wxEVT_TEXT_ENTER, and Enter would not search.
    EXPECT_TRUE(dialog.search_field->HasFlag(wxTE_PROCESS_ENTER));
    EXPECT_EQ(label(dialog.status), "");
    EXPECT_EQ(dialog.results_list->GetCount(), 0u);
    // Tab order: every control is a child of the panel, each label right
    // before the control it names. Controls by their field, labels by text.
    const std::vector<std::pair<wxWindow*, std::string>> fields = {
        {dialog.source_choice, "<source>"}, {dialog.search_field, "<query>"}, {dialog.search_btn, "<search>"},
        {dialog.results_list, "<results>"}, {dialog.status, "<status>"},     {dialog.play_btn, "<play>"},
        {dialog.add_btn, "<add>"},          {dialog.close_btn, "<close>"},
    };
    std::vector<std::string> order;
    // The children come in the order of creation, which is the tab order unless it is changed. A
    // child that is neither a known field nor a label is listed as "<unknown>", so an added
    // control shows up in the comparison instead of being passed over.
    for (wxWindow* child : dialog.panel->GetChildren()) {
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == child; });
        if (field != fields.end()) order.push_back(field->second);
        else if (auto* text = dynamic_cast<wxStaticText*>(child)) order.push_back(text->GetLabel().utf8_string());
        else order.push_back("<unknown>");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Source:", "<source>", "Search:", "<query>", "<search>", "Results:",
                                               "<results>", "<status>", "<play>", "<add>", "<close>"}));
    // The panel is the dialog's one child, so no control sits outside the order just compared.
    EXPECT_EQ(dialog.GetChildren().size(), 1u);
}

// The dialog opens with the keyboard in the query field: what the user
// types at once is the query.
TEST_F(SearchDialogTest, QueryFieldHasTheFocusWhenTheDialogOpens) {
    start(false);
    SearchDialog& dialog = open_dialog();
    testing::x_keyboard keyboard;
    wxWindow* focused = nullptr;
    // Queued before ShowModal(), which blocks, so that it runs inside the modal loop. The locals
    // it captures by reference stay valid because ShowModal() returns only once the dialog is
    // closed, here by the click at the end.
    wxTheApp->CallAfter([&] {
        // The focus is noted before any key is typed, so it is where the dialog itself put it. If
        // the window cannot be activated, `focused` stays null and the check after the loop fails.
        if (testing::activate_window(&dialog)) focused = wxWindow::FindFocus();
        for (const int key : {'j', 'a', 'z', 'z'}) keyboard.press(key);
        pump_until([&] { return dialog.search_field->GetValue() == "jazz"; }, 10s);
        click(dialog.close_btn);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(focused, dialog.search_field);
    EXPECT_EQ(dialog.search_field->GetValue(), "jazz");
}

// Return and the keypad's Enter act alike: in the query field they search,
// on a result they play it.
TEST_F(SearchDialogTest, ReturnAndKeypadEnterSearchAndPlay) {
    start(false);
    serve_map({{"/rb/json/stations/search?name=jazz&limit=50&hidebroken=true",
                ok(R"([{"name":"Jazz One","url":"http://127.0.0.1:9/one"},{"name":"Jazz Two","url":"http://127.0.0.1:9/two"}])")}});
    for (const int key : {WXK_RETURN, WXK_NUMPAD_ENTER}) {
        SCOPED_TRACE(key == WXK_RETURN ? "Return" : "keypad Enter");
        // Each key gets a new dialog, with an empty query field and no results from the round
        // before.
        SearchDialog& dialog = open_dialog();
        testing::x_keyboard keyboard;
        wxTheApp->CallAfter([&] {
            EXPECT_TRUE(testing::focus_window(&dialog, dialog.search_field));
            for (const int c : {'j', 'a', 'z', 'z'}) keyboard.press(c);
            keyboard.press(key);
            EXPECT_TRUE(status_becomes(dialog, "Found 2 stations"));
            EXPECT_TRUE(testing::focus_window(&dialog, dialog.results_list));
            keyboard.press(WXK_DOWN);
            // The first result is selected when a search ends, so Down moves to row 1. Playing the
            // second URL then proves that the key acts on the chosen row and not simply on the
            // first.
            EXPECT_TRUE(pump_until([&] { return dialog.results_list->GetSelection() == 1; }, 10s));
            keyboard.press(key);
            EXPECT_TRUE(status_becomes(dialog, "Playing..."));
            EXPECT_EQ(app_->streamer().current_url(), "http://127.0.0.1:9/two");
            click(dialog.close_btn);
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
        // Forgets the URL of this round; otherwise the check in the next round could pass on the
        // old one.
        app_->streamer().stop();
    }
}

// A search started from the keyboard leaves the keyboard in the dialog. Search
// is disabled while a search runs, which takes the focus from the button when
// it was pressed with Space; the button gets it back once it is enabled, so
// the next key reaches it: Space searches again, Tab goes on to the results.
// Return in the query field leaves the focus in the field all along.
TEST_F(SearchDialogTest, KeyboardStaysInTheDialogThroughASearch) {
    start(false);
    gate hold;
    // Atomic because it is raised while a request is served and read by the test.
    std::atomic<int> searches{0};
    serve([&](const http_request& req, http_connection& conn) {
        // Counted before the wait at the gate, so a raised count means that a search has reached
        // the server and is still unanswered.
        ++searches;
        hold.wait(conn);
        if (req.target == "/rb/json/stations/search?name=jazz&limit=50&hidebroken=true")
            return ok(R"([{"name":"Jazz One","url":"http://s/1"},{"name":"Jazz Two","url":"http://s/2"}])");
        return ok("[]");
    });
    SearchDialog& dialog = open_dialog();
    testing::x_keyboard keyboard;
    const auto focus_becomes = [&](wxWindow* control) {
        return pump_until([&] { return wxWindow::FindFocus() == control; }, 10s);
    };
    // Starts a search and lets it finish: the focus on `control` while it runs
    // is what the keys act on.
    const auto search_with = [&](int key, wxWindow* control) {
        const int before = searches;
        // Closed before the key is pressed, so the reply cannot come before the checks of the
        // running state below. The gate was left open by the search before.
        hold.close();
        keyboard.press(key);
        // Waits for the request itself. The status cannot serve for this, as from the second
        // search on it still reads "Found 2 stations" from the last one.
        EXPECT_TRUE(pump_until([&] { return searches == before + 1; }, 10s));
        EXPECT_EQ(label(dialog.status), "Searching...");
        EXPECT_FALSE(dialog.search_btn->IsEnabled());
        hold.open();
        EXPECT_TRUE(status_becomes(dialog, "Found 2 stations"));
        EXPECT_TRUE(dialog.search_btn->IsEnabled());
        EXPECT_TRUE(focus_becomes(control)) << "the focus is on " << wxWindow::FindFocus();
    };
    wxTheApp->CallAfter([&] {
        EXPECT_TRUE(testing::focus_window(&dialog, dialog.search_field));
        for (const int c : {'j', 'a', 'z', 'z'}) keyboard.press(c);
        EXPECT_TRUE(pump_until([&] { return dialog.search_field->GetValue() == "jazz"; }, 10s));

        {
            SCOPED_TRACE("Return in the query field");
            search_with(WXK_RETURN, dialog.search_field);
        }
        {
            SCOPED_TRACE("Space on the Search button");
            keyboard.press(WXK_TAB);
            EXPECT_TRUE(focus_becomes(dialog.search_btn));
            search_with(WXK_SPACE, dialog.search_btn);
        }
        {
            SCOPED_TRACE("the next keys");
            // No Tab and no setting of the focus comes before this Space: it searches only if the
            // button really got the keyboard back.
            search_with(WXK_SPACE, dialog.search_btn);
            keyboard.press(WXK_TAB);
            EXPECT_TRUE(focus_becomes(dialog.results_list)) << "the focus is on " << wxWindow::FindFocus();
        }
        // One search for Return and one for each of the two Spaces: no key started a search twice.
        EXPECT_EQ(searches, 3);
        click(dialog.close_btn);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

TEST_F(SearchDialogTest, SearchShowsResults) {
    start(false);
    gate hold;
    serve([&hold](const http_request& req, http_connection& conn) {
        hold.wait(conn);
        if (req.target == "/rb/json/stations/search?name=jazz&limit=50&hidebroken=true")
            return ok(R"([{"name":"Jazz One","url":"http://s/1","country":"France","bitrate":128}])");
        return ok("[]");
    });
    SearchDialog& dialog = open_dialog();

    search_for(dialog, "   ");  // blanks only: nothing happens
    settle();
    EXPECT_EQ(label(dialog.status), "");
    // Blanks are dropped before the directory is asked, so the server has seen no request at all.
    EXPECT_EQ(server_.request_count(), 0);

    // The gate is still closed, so the dialog stays in its searching state until hold.open() and
    // the checks in between cannot race with the reply.
    search_for(dialog, "  jazz  ");
    EXPECT_EQ(label(dialog.status), "Searching...");
    EXPECT_FALSE(dialog.search_btn->IsEnabled());
    EXPECT_TRUE(dialog.play_btn->IsEnabled());
    click(dialog.play_btn);  // nothing to play while the list is empty
    EXPECT_EQ(label(dialog.status), "Searching...");
    hold.open();
    ASSERT_TRUE(status_becomes(dialog, "Found 1 stations"));
    EXPECT_TRUE(dialog.search_btn->IsEnabled());
    // A row is put together from the fields of the reply: the name, the country in round brackets
    // and the bitrate in square ones.
    EXPECT_EQ(rows(dialog), std::vector<std::string>{"Jazz One (France) [128kb]"});
    EXPECT_EQ(dialog.results_list->GetSelection(), 0);
    EXPECT_EQ(dialog.search_field->GetValue(), "  jazz  ");  // the field keeps the blanks

    // The gate stays open and the route answers other queries with an empty array. The row of the
    // search before has to disappear, from the list and from `results` alike.
    search_for(dialog, "nothing");
    ASSERT_TRUE(status_becomes(dialog, "No stations found"));
    EXPECT_TRUE(dialog.search_btn->IsEnabled());
    EXPECT_EQ(dialog.results_list->GetCount(), 0u);
    EXPECT_EQ(dialog.results.size(), 0u);
}

// The query loses every kind of white space at its ends, not only ASCII
// blanks; a query of white space alone starts no search.
TEST_F(SearchDialogTest, QueryIsStrippedOfUnicodeWhiteSpace) {
    start(false);
    std::mutex targets_mutex;
    std::vector<std::string> targets;
    serve([&](const http_request& req, http_connection&) {
        std::lock_guard lock(targets_mutex);
        targets.push_back(req.target);
        return ok("[]");
    });
    // Returns a copy made under the lock, as the server may be adding a target meanwhile.
    const auto searched = [&] {
        std::lock_guard lock(targets_mutex);
        return targets;
    };
    struct query_case {
        const char* what;
        std::string typed;
        bool searches;  // for "jazz" alone
    };
    const std::vector<query_case> cases = {
        {"blanks", "  jazz  ", true},
        {"tab, line feed, carriage return", "\t\njazz\r\n\t", true},
        {"vertical tab, form feed, separators", "\v\f\x1c\x1fjazz", true},
        {"no-break spaces", "\u00a0jazz\u202f", true},
        {"ideographic space", "\u3000jazz\u3000", true},
        {"line and paragraph separators", "\u2028jazz\u2029", true},
        {"en, em, thin and hair spaces", "\u2002\u2003jazz\u2009\u200a", true},
        {"next line, ogham and math spaces", "\u0085\u1680jazz\u205f", true},
        {"white space alone", "\u00a0\u3000\u2028\t ", false},
        {"separators alone", "\u2029\u0085", false},
    };
    SearchDialog& dialog = open_dialog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = searched().size();
        // The case before may have left "No stations found", which status_becomes() would accept
        // at once. The marker makes the wait a real one, and in the cases without a search it
        // shows that the status was not touched.
        dialog.status->SetLabelText("idle");
        search_for(dialog, c.typed);
        if (c.searches) {
            ASSERT_TRUE(status_becomes(dialog, "No stations found"));
            ASSERT_EQ(searched().size(), before + 1);
            EXPECT_EQ(searched().back(), "/rb/json/stations/search?name=jazz&limit=50&hidebroken=true");
        } else {
            // There is no event to wait for when nothing should happen, so the pending ones are
            // run before the checks.
            settle();
            EXPECT_EQ(label(dialog.status), "idle");
            EXPECT_EQ(searched().size(), before);
        }
        // The field keeps the text as typed.
        EXPECT_EQ(dialog.search_field->GetValue().utf8_string(), c.typed);
    }
}

TEST_F(SearchDialogTest, FailedSearchEndsAsNoStations) {
    start(false);
    // Three kinds of failure: valid JSON that is an object where an array is expected, an HTTP
    // error, and a body that is not JSON. All must end the search in the same way and enable the
    // button again.
    for (const std::string& reply : {ok(R"({"an":"object"})"), loopback_server::reply(503, "busy"), ok("<html>")}) {
        serve([reply](const http_request&, http_connection&) { return reply; });
        // A new dialog for each reply, so the awaited status cannot be left over from the one
        // before.
        SearchDialog& dialog = open_dialog();
        search_for(dialog, "x");
        EXPECT_TRUE(status_becomes(dialog, "No stations found")) << reply;
        EXPECT_TRUE(dialog.search_btn->IsEnabled());
    }
}

TEST_F(SearchDialogTest, OverlappingSearchesShowTheOneThatFinishesLast) {
    start(false);
    gate first;
    // Only the first query waits at the gate, so the second, started later, is answered first.
    serve([&first](const http_request& req, http_connection& conn) {
        if (req.target.find("name=first") != std::string::npos) {
            first.wait(conn);
            return ok(R"([{"name":"A","url":"http://a/1"},{"name":"B","url":"http://a/2"}])");
        }
        return ok(R"([{"name":"C","url":"http://c/1"}])");
    });
    SearchDialog& dialog = open_dialog();
    search_for(dialog, "first");
    search_for(dialog, "second");  // Enter still searches while Search is disabled
    ASSERT_TRUE(status_becomes(dialog, "Found 1 stations"));
    // The second search enables the button when it ends, though the first is still running.
    EXPECT_TRUE(dialog.search_btn->IsEnabled());
    first.open();
    // The late reply replaces the rows of the newer search: the one row "C" gives way to "A" and
    // "B".
    ASSERT_TRUE(status_becomes(dialog, "Found 2 stations"));
    EXPECT_EQ(rows(dialog), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SearchDialogTest, PlayResolvesThroughTheEngineWithoutAWindow) {
    start(false);
    const std::string pls = server_.url("/list.pls");
    const std::string stream = server_.url("/stream.mp3");
    // Playing takes two steps: the search gives the address of a playlist, and its File1 entry
    // names the stream. The engine must end up with the second address, not the first.
    serve_map({
        {"/rb/json/stations/search?name=pls&limit=50&hidebroken=true",
         ok(R"([{"name":"Listed","url":")" + pls + R"("},{"name":"Other","url":"http://o/1"}])")},
        {"/list.pls", ok("[playlist]\nFile1=" + stream + "\n")},
    });
    SearchDialog& dialog = open_dialog();
    search_for(dialog, "pls");
    ASSERT_TRUE(status_becomes(dialog, "Found 2 stations"));
    // Play from inside the open dialog: the dialog stays open.
    bool open_after_play = false;
    wxTheApp->CallAfter([&] {
        click(dialog.play_btn);
        // The click returns before the playlist has been fetched, so the intermediate status can
        // still be seen.
        EXPECT_EQ(label(dialog.status), "Resolving stream URL...");
        EXPECT_TRUE(status_becomes(dialog, "Playing..."));
        // The engine was asked to play the resolved stream; the loopback
        // stream answers 404, so it cannot open, and the status stays.
        EXPECT_EQ(app_->streamer().current_url(), stream);
        settle();
        // Read here, inside the modal loop, because after ShowModal() has returned the dialog is
        // no longer modal in any case.
        open_after_play = dialog.IsModal() && dialog.IsShown();
        click(dialog.close_btn);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(open_after_play);
    EXPECT_EQ(label(dialog.status), "Playing...");
    EXPECT_EQ(dialog.results_list->GetSelection(), 0);
}

TEST_F(SearchDialogTest, DoubleClickPlaysThroughTheMainWindow) {
    start(true);
    ASSERT_NE(app_->window(), nullptr);
    serve_map({{"/tunein/Search.ashx?query=talk",
                loopback_server::reply(200,
                                       R"(<outline type="audio" text="Talk" URL="http://talk.example/live?a=1&amp;b=2"/>)"
                                       R"(<outline type="audio" text="Second" URL="http://second.example/live"/>)",
                                       "text/xml")}});
    SearchDialog& dialog = open_dialog();
    search_for(dialog, "talk", 1);
    ASSERT_TRUE(status_becomes(dialog, "Found 2 stations"));
    // SetSelection() sends no event, so the double click is made by hand below. Row 1 is used
    // because row 0 is selected by itself after a search and would not show which row was played.
    dialog.results_list->SetSelection(1);
    wxCommandEvent dclick(wxEVT_LISTBOX_DCLICK, dialog.results_list->GetId());
    dclick.SetEventObject(dialog.results_list);
    dclick.SetInt(1);
    dialog.results_list->GetEventHandler()->ProcessEvent(dclick);
    ASSERT_TRUE(status_becomes(dialog, "Playing..."));
    EXPECT_EQ(app_->streamer().current_url(), "http://second.example/live");
}

TEST_F(SearchDialogTest, AddStoresOnceByExactName) {
    start(false);
    serve_map({
        {"/rb/json/stations/search?name=add&limit=50&hidebroken=true",
         ok(R"([{"name":"New One","url":")" + server_.url("/n.m3u") +
            R"("},{"name":"Stored","url":"http://elsewhere/x"},{"name":"stored","url":"http://stored/stream"},)"
            R"({"name":"Rock & Roll","url":"http://rr/1"}])")},
        {"/n.m3u", ok("#EXTM3U\nhttp://resolved.example/new\n")},
    });
    SearchDialog& dialog = open_dialog();
    search_for(dialog, "add");
    ASSERT_TRUE(status_becomes(dialog, "Found 4 stations"));

    // Row 0 is selected by the search. Its URL is a playlist, so it is resolved first and the
    // station is stored with the address found inside, as the expected list shows.
    click(dialog.add_btn);
    ASSERT_TRUE(status_becomes(dialog, "Added 'New One' to stations"));
    click(dialog.add_btn);
    ASSERT_TRUE(status_becomes(dialog, "Station 'New One' already exists"));

    dialog.results_list->SetSelection(1);  // same name as a stored station, another URL
    click(dialog.add_btn);
    ASSERT_TRUE(status_becomes(dialog, "Station 'Stored' already exists"));

    dialog.results_list->SetSelection(2);  // differs in case only; same URL as a stored one
    click(dialog.add_btn);
    ASSERT_TRUE(status_becomes(dialog, "Added 'stored' to stations"));

    dialog.results_list->SetSelection(3);  // shown as typed, "&" included
    click(dialog.add_btn);
    ASSERT_TRUE(status_becomes(dialog, "Added 'Rock & Roll' to stations"));
    // GetLabel() gives the raw text, where the ampersand must be doubled: wxWidgets takes a single
    // one as a mnemonic mark and would not show it.
    EXPECT_EQ(dialog.status->GetLabel(), "Added 'Rock && Roll' to stations");

    // New stations are appended after the stored one in the order they were added; the two refused
    // ones leave no trace.
    const json expected = json::array({{{"name", "Stored"}, {"url", "http://stored/stream"}},
                                       {{"name", "New One"}, {"url", "http://resolved.example/new"}},
                                       {{"name", "stored"}, {"url", "http://stored/stream"}},
                                       {{"name", "Rock & Roll"}, {"url", "http://rr/1"}}});
    EXPECT_EQ(streams(), expected);
    // The addition reached the file.
    EXPECT_EQ(json::parse(testing::read_file("data/Zelvo.json"))["streams"], expected);
}

TEST_F(SearchDialogTest, IHeartResultsAreLookedUp) {
    start(false);
    // The search reply has no stream address, only an id, which is looked up with a second
    // request. Call letters are added to the name, giving "Kiss (WKSS)", while "Silent" has none
    // and keeps its bare name. Its lookup finds no streams, so it cannot be resolved.
    serve_map({
        {"/ih/api/v2/content/liveStations?countryCode=US&limit=20&q=kiss",
         ok(R"({"hits":[{"name":"Kiss","callLetters":"WKSS","id":5},{"name":"Silent","id":6}]})")},
        {"/ih/api/v2/content/liveStations/5", ok(R"({"hits":[{"streams":{"hls_stream":"http://kiss/hls"}}]})")},
        {"/ih/api/v2/content/liveStations/6", ok(R"({"hits":[{"streams":{}}]})")},
    });
    SearchDialog& dialog = open_dialog();
    search_for(dialog, "kiss", 2);
    ASSERT_TRUE(status_becomes(dialog, "Found 2 stations"));
    click(dialog.add_btn);
    ASSERT_TRUE(status_becomes(dialog, "Added 'Kiss (WKSS)' to stations"));
    EXPECT_EQ(app_->get_stream("Kiss (WKSS)").value()["url"], "http://kiss/hls");

    dialog.results_list->SetSelection(1);
    click(dialog.play_btn);
    ASSERT_TRUE(status_becomes(dialog, "Could not resolve stream URL"));
    click(dialog.add_btn);
    // The failed Play has left the very text awaited next. Seeing "Resolving stream URL..." first
    // makes sure that the following failure is the one of Add.
    ASSERT_TRUE(status_becomes(dialog, "Resolving stream URL..."));
    ASSERT_TRUE(status_becomes(dialog, "Could not resolve stream URL"));
    EXPECT_FALSE(app_->get_stream("Silent"));
    EXPECT_FALSE(app_->streamer().current_url());
}

TEST_F(SearchDialogTest, LateHandBacksAfterClosing) {
    start(false);
    // Two gates, so that the search and the resolutions can be let go separately: the one after
    // closing, the others after the dialog is destroyed.
    gate resolution, second_search;
    std::atomic<bool> second_served{false};
    // The result's URL is a playlist on this server, so its resolution waits at the gate.
    const std::string list = server_.url("/late.m3u");
    serve([&, list](const http_request& req, http_connection& conn) {
        if (req.target.find("name=again") != std::string::npos) {
            second_search.wait(conn);
            second_served = true;
            return ok(R"([{"name":"Again","url":"http://a/1"}])");
        }
        if (req.target.rfind("/rb/", 0) == 0) return ok(R"([{"name":"Late","url":")" + list + R"("}])");
        // What is left is the request for the playlist, which Play and Add both need; both stay
        // unresolved until this gate opens.
        resolution.wait(conn);
        return ok("#EXTM3U\nhttp://late.example/stream\n");
    });

    SearchDialog& dialog = open_dialog();
    search_for(dialog, "late");
    ASSERT_TRUE(status_becomes(dialog, "Found 1 stations"));

    // Inside the modal loop: Play, Add and a new search, then Close.
    wxTheApp->CallAfter([this, &dialog] {
        click(dialog.play_btn);
        click(dialog.add_btn);
        search_for(dialog, "again");
        click(dialog.close_btn);
    });
    dialog.ShowModal();
    // The new search came after Play and Add, so its status is the last one set.
    EXPECT_EQ(label(dialog.status), "Searching...");

    // The search hands back while the dialog is closed: dropped.
    second_search.open();
    // The flag is set just before the reply goes out, so settle() is still needed to let the reply
    // arrive and be handled, or dropped.
    ASSERT_TRUE(pump_until([&] { return second_served.load(); }));
    settle();
    EXPECT_EQ(dialog.results_list->GetCount(), 0u);
    EXPECT_EQ(label(dialog.status), "Searching...");

    // The dialog is destroyed before the resolutions finish; the Add still
    // stores its station, the Play starts nothing.
    dialog_.reset();
    // From here on `dialog` refers to a destroyed object; the checks below go through the
    // application alone.
    resolution.open();
    ASSERT_TRUE(pump_until([&] { return app_->get_stream("Late").has_value(); }));
    EXPECT_EQ(app_->get_stream("Late").value()["url"], "http://late.example/stream");
    // The stored station shows that the Add has finished; settling gives the Play the same chance
    // to act before the engine is checked.
    settle();
    EXPECT_FALSE(app_->streamer().current_url());
}

TEST_F(SearchDialogTest, EscapeClosesTheDialog) {
    start(false);
    SearchDialog& dialog = open_dialog();
    wxTheApp->CallAfter([&dialog] {
        // A char hook event starts at the control with the focus and travels up to the dialog,
        // which handles Escape there. Sending it from the query field shows that the field does
        // not keep it.
        wxKeyEvent escape(wxEVT_CHAR_HOOK);
        escape.m_keyCode = WXK_ESCAPE;
        escape.SetEventObject(dialog.search_field);
        dialog.search_field->GetEventHandler()->ProcessEvent(escape);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

}  // namespace
}  // namespace zelvo
