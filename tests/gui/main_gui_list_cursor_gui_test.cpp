// The station list's keyboard cursor as a screen reader follows it over
// AT-SPI: a probe in a process of its own keeps the focus from the focus
// events, as a screen reader does, while real key presses drive the window.
// After every key and refill that selects a row, the focused cell is the
// selected cell, it is alive, and Return plays that station.
#include "accessibility_bus_start.h"  // once per test program
#include "atspi_probe_session.h"
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

#include "stream_source.h"
#include "streamer/streamer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>


namespace zelvo::testing {
namespace {

using quorvel::json;

// What the probe says of the focus and of the "Streams" list.
struct focus_view {
    std::string focus_role;
    std::string focus_name;
    std::string focus_life;  // "live", "dead" or "none"
    std::string focused_cells;
    std::string selected_cells;
};

std::ostream& operator<<(std::ostream& out, const focus_view& v) {
    return out << "focus " << v.focus_role << " \"" << v.focus_name << "\" (" << v.focus_life << "), focused cells \""
               << v.focused_cells << "\", selected cells \"" << v.selected_cells << "\"";
}

// The probe, started once the window has the focus; it answers a question
// on its input with one line on its output. Its questions to this program
// are answered by this process's own event loop, which runs while we wait.
class focus_probe {
public:
    explicit focus_probe(std::filesystem::path out) : out_(std::move(out)) {
        // A probe that ended must fail the test, not end it on a write.
        std::signal(SIGPIPE, SIG_IGN);
        probe_ = start_probe(ZELVO_ATSPI_PROBE, {"--list-focus", std::to_string(::getpid()), "Streams"}, out_, &input_);
    }

    ~focus_probe() {
        if (input_ >= 0) ::close(input_);  // the probe ends when its input does
        if (probe_ > 0) {
            int status = 0;
            if (!pump_until([&] { return ::waitpid(probe_, &status, WNOHANG) == probe_; }, std::chrono::seconds(20))) {
                ::kill(probe_, SIGKILL);
                ::waitpid(probe_, &status, 0);
            }
        }
    }

    focus_probe(const focus_probe&) = delete;
    focus_probe& operator=(const focus_probe&) = delete;

    // True once the probe follows the focus.
    bool ready() {
        return probe_ > 0 && pump_until([&] { return !lines().empty() && lines().front() == "ready"; });
    }

    focus_view look() {
        const std::size_t before = lines().size();
        if (::write(input_, "?\n", 2) != 2) {
            ADD_FAILURE() << "the probe is gone";
            return {};
        }
        if (!pump_until([&] { return lines().size() > before; })) {
            ADD_FAILURE() << "the probe did not answer";
            return {};
        }
        std::vector<std::string> fields;
        std::istringstream line(lines()[before]);
        for (std::string field; std::getline(line, field, '|');) fields.push_back(field);
        fields.resize(5);
        return {fields[0], fields[1], fields[2], fields[3], fields[4]};
    }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream text(read_file(out_));
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }

    std::filesystem::path out_;
    pid_t probe_ = -1;
    int input_ = -1;
};

class ListCursorTest : public MainGuiTest {
protected:
    // Starts the window, gives it the input focus and starts the probe. The
    // window puts its focus on the list itself: moving it there again from
    // here would let the toolkit place the cursor, as the window does not.
    void start_watched(json stored) {
        ASSERT_EQ(bus_error, "");
        start(std::move(stored));
        ASSERT_TRUE(activate_window(window_));
        ASSERT_EQ(wxWindow::FindFocus(), window_->list());
        probe_.emplace(folder_.path() / "focus.txt");
        ASSERT_TRUE(probe_->ready()) << read_file(folder_.path() / "focus.txt");
    }

    // The screen reader's focus is the cell of `station`, alive, the only
    // focused cell and the only selected one.
    void expect_focus_on(const std::string& station) {
        const focus_view seen = probe_->look();
        EXPECT_EQ(seen.focus_life, "live") << seen;
        EXPECT_EQ(seen.focus_role, "table cell") << seen;
        EXPECT_EQ(seen.focus_name, station) << seen;
        EXPECT_EQ(seen.focused_cells, station) << seen;
        EXPECT_EQ(seen.selected_cells, station) << seen;
    }

    std::optional<focus_probe> probe_;
};

std::string url_of(const std::string& station) { return "http://127.0.0.1:9/" + station; }  // nothing listens

TEST_F(ListCursorTest, FocusedCellIsTheSelectedCellAfterEveryKey) {
    start_watched({{"streams", stations({{"Dune", "http://127.0.0.1:9/Dune"},
                                          {"Birch", "http://127.0.0.1:9/Birch"},
                                          {"Amber", "http://127.0.0.1:9/Amber"},
                                          {"Cedar", "http://127.0.0.1:9/Cedar"}})}});
    {
        SCOPED_TRACE("at start");
        expect_focus_on("Amber");
    }

    struct step {
        const char* what;
        int key;
        int modifiers;
        int answer;           // the modal dialog's answer, when the key opens one
        const char* station;  // selected and focused after the key
    };
    const step steps[] = {
        {"Return", WXK_RETURN, wxMOD_NONE, 0, "Amber"},
        {"Ctrl+Right", WXK_RIGHT, wxMOD_CONTROL, 0, "Birch"},
        {"Ctrl+Right again", WXK_RIGHT, wxMOD_CONTROL, 0, "Cedar"},
        {"Ctrl+Left", WXK_LEFT, wxMOD_CONTROL, 0, "Birch"},
        // The user's own arrow key goes on from the row the program selected.
        {"Down", WXK_DOWN, wxMOD_NONE, 0, "Cedar"},
        {"Return on the arrowed row", WXK_RETURN, wxMOD_NONE, 0, "Cedar"},
        {"Alt+Up", WXK_UP, wxMOD_ALT, 0, "Cedar"},
        {"Alt+Down", WXK_DOWN, wxMOD_ALT, 0, "Cedar"},
        {"Ctrl+F, the search dialog closed: a refill", 'F', wxMOD_CONTROL, wxID_CANCEL, "Amber"},
        {"Ctrl+Right after the refill, from the playing row", WXK_RIGHT, wxMOD_CONTROL, 0, "Dune"},
        {"Delete, answered yes: a refill", WXK_DELETE, wxMOD_NONE, wxID_YES, "Amber"},
        {"Return after the refill", WXK_RETURN, wxMOD_NONE, 0, "Amber"},
    };
    // The list reports a selection change only when the user makes it: a
    // row the window selects itself runs no handler of the list's own.
    std::vector<std::string> commands;
    window_->set_command_filter([&](const std::string& name) {
        commands.push_back(name);
        return true;
    });
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.answer) dialogs_.push_id(s.answer);
        commands.clear();
        press(s.key, s.modifiers);
        ASSERT_TRUE(dialogs_.all_used());
        const bool users_own = s.key == WXK_DOWN && s.modifiers == wxMOD_NONE;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "on_list_change"), users_own ? 1 : 0);
        ASSERT_NE(window_->list()->GetSelection(), wxNOT_FOUND);
        ASSERT_EQ(window_->list()->GetStringSelection().utf8_string(), s.station);
        expect_focus_on(s.station);
        if (s.key == WXK_RETURN) {
            EXPECT_EQ(app_->streamer().current_url(), url_of(s.station));
        }
    }
    EXPECT_EQ(rows(), (std::vector<std::string>{"Amber", "Birch", "Cedar"}));
}

TEST_F(ListCursorTest, AutoplayedRowIsTheFocusedCellAtStart) {
    stream_source source;
    source.add_stream("/birch.mp3", make_tone_mp3(440, 4));
    const std::string birch = source.url("/birch.mp3");
    json streams = stations({{"Amber", "http://127.0.0.1:9/Amber"}, {"Cedar", "http://127.0.0.1:9/Cedar"}});
    streams.push_back({{"name", "Birch"}, {"url", birch}});
    start_watched({{"streams", streams}, {"autoplay", true}, {"last_stream", birch}});
    ASSERT_EQ(window_->playing_index(), 1);
    expect_focus_on("Birch");
    press(WXK_RETURN);
    expect_focus_on("Birch");
    EXPECT_EQ(app_->streamer().current_url(), birch);
    app_->streamer().stop();  // before the station's server goes
}

}  // namespace
}  // namespace zelvo::testing
