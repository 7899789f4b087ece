// The dialogs as a screen reader finds them over AT-SPI, on the test display,
// with a private accessibility bus that this program starts before the
// toolkit and a probe in a process of its own, as a screen reader is: their
// role, which text labels which control, and what each Tab reports.
#include "accessibility_bus_start.h"  // once per test program
#include "atspi_probe_session.h"
#include "gui/add_dialog.h"
#include "gui/options_dialog.h"
#include "gui/search_dialog.h"
#include "main_gui_fixture.h"
#include "library_suppressions.h"  // once per test program

#include <wx/notebook.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace zelvo::testing {
namespace {

class DialogsAccessibilityTest : public MainGuiTest {
protected:
    // The three dialogs, shown side by side over the main window, with the
    // focus reported as the program has it from its start.
    void open_dialogs() {
        ASSERT_EQ(bus_error, "");
        start({{"streams", stations({{"Alpha", "http://x/a"}})}});
        add_ = std::make_unique<addDialog>(*app_);
        options_ = std::make_unique<OptionsDialog>(*app_);
        search_ = std::make_unique<SearchDialog>(*app_);
        for (wxDialog* d : dialogs()) d->Show();
        const auto shown = dialogs();
        ASSERT_TRUE(pump_until([&] { return std::all_of(shown.begin(), shown.end(), viewable); }));
        settle();
    }

    void TearDown() override {
        search_.reset();
        options_.reset();
        add_.reset();
        settle();
        MainGuiTest::TearDown();
    }

    std::vector<wxDialog*> dialogs() const { return {add_.get(), options_.get(), search_.get()}; }

    std::vector<labelled_object> objects() {
        return label_links(ZELVO_ATSPI_PROBE, folder_.path() / "labels.txt");
    }
    std::string seen() const { return probe_output(folder_.path() / "labels.txt"); }

    std::unique_ptr<addDialog> add_;
    std::unique_ptr<OptionsDialog> options_;
    std::unique_ptr<SearchDialog> search_;
};

// A screen reader reads a dialog differently from a window: each dialog is
// exposed as one, and the main window stays a frame.
TEST_F(DialogsAccessibilityTest, DialogsAreExposedAsDialogs) {
    open_dialogs();
    const auto all = objects();
    struct window_case {
        std::string title;
        std::string role;
    };
    for (const auto& c : {window_case{"Ravvik", "dialog"}, window_case{"Options", "dialog"},
                          window_case{"Search Radio Stations", "dialog"}, window_case{"Zelvotune V0.53", "frame"}}) {
        std::vector<std::string> roles;
        for (const auto& o : all)
            if (o.depth == 1 && o.name == c.title) roles.push_back(o.role);
        EXPECT_EQ(roles, std::vector<std::string>{c.role}) << c.title << " in\n" << seen();
    }
}

// "<role>:<name>" of a control, without the name of a combo box: that is its
// value, whatever it is now.
std::string without_value(const std::string& control) {
    const std::string combo = "combo box:";
    return control.rfind(combo, 0) == 0 ? combo : control;
}

// Every label names the one control it stands for, from both ends of the
// link (the control's labelled-by, the label's label-for); headings, status
// lines and values shown beside a control label nothing, and a check box or
// button is named by its own text alone.
TEST_F(DialogsAccessibilityTest, EachLabelIsLinkedToTheControlItNamesAlone) {
    open_dialogs();
    const auto all = objects();
    using link = std::pair<std::string, std::string>;  // "<role>:<name>" of the label and of the control
    struct dialog_case {
        std::string title;
        std::vector<link> links;  // label text, "<role>:<name>" of the control
    };
    const std::vector<dialog_case> cases = {
        {"Ravvik", {{"Name of Stream", "text:"}, {"URL of Stream", "text:"}}},
        {"Options",
         {{"Audio device:", "combo box:"},
          {"Save to:", "text:"},
          {"Show/Hide hotkey:", "text:"},
          {"Bass:", "slider:"},
          {"Mids:", "slider:"},
          {"Treble:", "slider:"},
          {"Bass cutoff:", "spin button:"},
          {"Mids center:", "spin button:"},
          {"Treble cutoff:", "spin button:"},
          {"Port:", "spin button:"},
          {"Player path:", "text:"}}},
        {"Search Radio Stations", {{"Source:", "combo box:"}, {"Search:", "text:"}, {"Results:", "table:"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<link> labelled_by;
        std::vector<link> label_for;
        for (const auto& o : objects_inside(all, c.title)) {
            if (!o.labelled_by.empty()) labelled_by.push_back({o.labelled_by, without_value(o.role + ":" + o.name)});
            if (!o.label_for.empty()) label_for.push_back({o.role + ":" + o.name, without_value(o.label_for)});
        }
        std::vector<link> expected;
        for (const auto& [label, control] : c.links) expected.push_back({"label:" + label, control});
        std::sort(expected.begin(), expected.end());
        std::sort(labelled_by.begin(), labelled_by.end());
        std::sort(label_for.begin(), label_for.end());
        EXPECT_EQ(labelled_by, expected) << "the controls' labelled-by in\n" << seen();
        EXPECT_EQ(label_for, expected) << "the labels' label-for in\n" << seen();
    }
}

// What a screen reader announces on entering a control: its role and its
// name or label. A toolkit combo box takes the focus on a button inside it,
// which a screen reader announces as the combo box.
std::string announced_name(const focus_event& e) {
    if (!e.source.name.empty()) return e.source.name;
    if (!e.source.labelled_by.empty()) return e.source.labelled_by;
    if (e.parent.role == "combo box") return e.parent.labelled_by.empty() ? e.parent.name : e.parent.labelled_by;
    return "";
}

std::string listed(const std::vector<focus_event>& events) {
    std::ostringstream out;
    for (const auto& e : events)
        out << "  " << e.kind << "|" << e.source.role << "|" << e.source.name << "|" << e.source.labelled_by
            << " in " << e.parent.role << "|" << e.parent.name << "\n";
    return out.str();
}

GtkWidget* gtk_focus(wxWindow* tlw) { return gtk_window_get_focus(GTK_WINDOW(tlw->GetHandle())); }

// Presses Tab in `dialog` until the focus is back where it started, and
// checks what each press reported: the focus gained once, by an object with
// a role and a name or label, before anything of its text (a screen reader
// takes a text's caret or selection, coming first, for the focus and then
// drops the focus event as old news).
void tab_around(wxDialog& dialog, focus_follower& follower, x_keyboard& keyboard) {
    GtkWidget* const start = gtk_focus(&dialog);
    ASSERT_NE(start, nullptr);
    follower.take();
    for (int tab = 1;; ++tab) {
        ASSERT_LE(tab, 30) << "the focus never came back";
        GtkWidget* const before = gtk_focus(&dialog);
        keyboard.press(WXK_TAB);
        ASSERT_TRUE(pump_until([&] { return gtk_focus(&dialog) != before; }, std::chrono::seconds(10)));
        const auto events = follower.take_focus_change();
        SCOPED_TRACE("Tab " + std::to_string(tab) + ":\n" + listed(events));
        std::vector<std::size_t> gained;
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].kind == "gained") gained.push_back(i);
        ASSERT_EQ(gained.size(), 1u);
        const focus_event& focus = events[gained.front()];
        EXPECT_NE(focus.source.role, "");
        EXPECT_NE(announced_name(focus), "");
        for (std::size_t i = 0; i < gained.front(); ++i) {
            const bool same_text = events[i].kind == "text" && events[i].source.role == focus.source.role &&
                                   events[i].source.labelled_by == focus.source.labelled_by;
            EXPECT_FALSE(same_text) << "the field's text moved before its focus was reported";
        }
        if (gtk_focus(&dialog) == start) break;
    }
    // No report comes late, after the last Tab.
    const auto late = follower.take();
    EXPECT_TRUE(std::none_of(late.begin(), late.end(), [](const focus_event& e) { return e.kind == "gained"; }))
        << listed(late);
}

// Each Tab through every dialog (and every page of Options) reports one
// focus change, onto a control that a screen reader can announce.
TEST_F(DialogsAccessibilityTest, EachTabReportsTheFocusOnceWithARoleAndAName) {
    open_dialogs();
    focus_follower follower(ZELVO_ATSPI_PROBE, folder_.path() / "focus.txt");
    ASSERT_TRUE(follower.ready()) << probe_output(folder_.path() / "focus.txt");
    {
        SCOPED_TRACE("Ravvik");
        ASSERT_TRUE(focus_window(add_.get(), add_->name()));
        tab_around(*add_, follower, keyboard_);
    }
    {
        SCOPED_TRACE("Search Radio Stations");
        ASSERT_TRUE(focus_window(search_.get(), search_->search_field));
        tab_around(*search_, follower, keyboard_);
    }
    for (std::size_t page = 0; page < options_->notebook->GetPageCount(); ++page) {
        SCOPED_TRACE("Options, page " + options_->notebook->GetPageText(page).utf8_string());
        options_->notebook->SetSelection(page);
        ASSERT_TRUE(focus_window(options_.get(), options_->notebook));
        tab_around(*options_, follower, keyboard_);
    }
}

// A window that takes the input focus reports that it became active, which
// a screen reader waits for before it reads the window, and the focus of
// the control it gives the keyboard to, once.
TEST_F(DialogsAccessibilityTest, AWindowTakingTheFocusReportsItselfActiveAndItsControlFocused) {
    open_dialogs();
    focus_follower follower(ZELVO_ATSPI_PROBE, folder_.path() / "focus.txt");
    ASSERT_TRUE(follower.ready()) << probe_output(folder_.path() / "focus.txt");
    struct window_case {
        wxWindow* window;
        std::string title;
    };
    for (const auto& c : {window_case{add_.get(), "Ravvik"}, window_case{options_.get(), "Options"},
                          window_case{search_.get(), "Search Radio Stations"},
                          window_case{window_, "Zelvotune V0.53"}}) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(activate_window(c.window));
        const auto events = follower.take_focus_change();
        SCOPED_TRACE(listed(events));
        const auto count = [&](const std::string& kind, const std::string& name) {
            return std::count_if(events.begin(), events.end(), [&](const focus_event& e) {
                return e.kind == kind && (name.empty() || e.source.name == name);
            });
        };
        EXPECT_EQ(count("activated", c.title), 1);
        EXPECT_EQ(count("gained", ""), 1);
    }
}

}  // namespace
}  // namespace zelvo::testing
