// A stand-in for the system's name lookup, for tests of what a lookup that
// never ends does to the player, as on a network whose name server has
// stopped answering: every lookup of `held_host` is held, every other name
// goes to the system's own getaddrinfo.
//
// It is a shared library of its own. Linked into a test program it takes the
// place of getaddrinfo for the whole process, libcurl's lookups included;
// preloaded into the real executable (held_lookup_preload()), it holds that
// program's lookups until the program ends.
#pragma once

#include <string>

namespace zelvo::testing {

// The host name whose lookups are held. It lies in the reserved "invalid"
// domain: without the stand-in its lookups fail rather than reach anybody.
inline constexpr const char* held_host = "held-lookup.invalid";

// Names a file that every held lookup appends a line to: how a test sees the
// lookups of another process.
inline constexpr const char* held_lookup_log_variable = "ZELVO_HELD_LOOKUP_LOG";

// Lookups of held_host begun in this process so far.
int held_lookups_begun();
// Lookups of held_host that are held now.
int held_lookups_now();
// Ends every held lookup with EAI_AGAIN, as a resolver that has given up
// does, and lets later ones fail so at once, until hold_lookups().
void release_held_lookups();
// Holds lookups of held_host again (as it does from the start).
void hold_lookups();

// The LD_PRELOAD value that puts the stand-in into a program started from
// this one: the sanitizer runtime this process runs with, if any (it has to
// come first), then the stand-in.
std::string held_lookup_preload();

}  // namespace zelvo::testing
