// How the focus moving from control to control reaches screen readers.
#pragma once

namespace zelvo {

// Makes each focus change reach screen readers once, before anything else of
// the newly focused control. Call it once the toolkit has started; later
// calls do nothing.
//
// GTK 3 reports a control's gained focus twice: at once, and again from its
// focus tracker once the program is idle. A text field selects its text as
// it takes the focus, between the two; a screen reader then takes the
// selection for the news, drops the first report as repeated by the second
// and ignores the second as old, so the field's label and role are never
// heard.
void report_each_focus_once();

}  // namespace zelvo
