// Spoken announcements through the user's screen reader or a system voice.
// Every announcement may carry a speech event; the setting "speech_<event>"
// (missing counts as on) decides whether it is spoken.
#pragma once

#include "quorvel/config.h"

#include <string>
#include <utility>
#include <vector>

namespace zelvo::speech {

// Speech events in order, each with the label of its check box.
extern const std::vector<std::pair<std::string, std::string>> EVENTS;

// Keeps `config`, starts the speech layer and picks the best backend; logs
// the outcome and never throws. Without a backend, `speak` stays silent.
void init(quorvel::Config* config);

// Speaks `text` unless speech is off or the event's switch is false; never throws.
void speak(const std::string& text, const std::string& event = "");

}  // namespace zelvo::speech
