// Work posted to the GUI thread through the toolkit's call-after queue. An
// exception thrown by the posted work is logged and ends only that work.
#pragma once

#include <functional>

namespace zelvo {

// Runs `work` on the GUI thread, later; safe to call from any thread.
void call_after(std::function<void()> work);

}  // namespace zelvo
