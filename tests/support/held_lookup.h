// A stand-in for the system's name lookup, for tests of what slow or silent
// name servers do to the player, as on a network whose name server has
// stopped answering some names and answers others late: every lookup of
// held_host, or of a name under it, is held; names under answered_host
// answer with the loopback address, after answer_delay; every other name
// goes to the system's own getaddrinfo. Each call of every name is counted.
//
// It is a shared library of its own. Linked into a test program it takes the
// place of getaddrinfo for the whole process, libcurl's lookups included;
// preloaded into the real executable (held_lookup_preload()), it holds that
// program's lookups until the program ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelvo::testing {

// The host name whose lookups are held, as are those of every name under
// it. It lies in the reserved "invalid" domain: without the stand-in its
// lookups fail rather than reach anybody.
inline constexpr const char* held_host = "held-lookup.invalid";
// Names under answered_host answer with 127.0.0.1 (and only that).
inline constexpr const char* answered_host = "answered-lookup.invalid";

// `label` under held_host or answered_host: a name of its own for each case,
// so that no case meets another's lookup.
std::string held_name(std::string_view label);
std::string answered_name(std::string_view label);
// `path` of an http server on port 8000 of held_name(label).
std::string held_url(std::string_view label, std::string_view path);
// `loopback_url` ("http://127.0.0.1:<port>/...") with answered_name(label)
// as its host.
std::string on_answered_name(const std::string& loopback_url, std::string_view label);

// Names a file that every held lookup appends a line to: how a test sees the
// lookups of another process.
inline constexpr const char* held_lookup_log_variable = "ZELVO_HELD_LOOKUP_LOG";

// Lookups of held names begun in this process so far.
int held_lookups_begun();
// Lookups of held names that are held now.
int held_lookups_now();
// Ends every held lookup with EAI_AGAIN, as a resolver that has given up
// does, and lets later ones fail so at once, until hold_lookups().
void release_held_lookups();
// Holds lookups of held names again (as it does from the start).
void hold_lookups();

// How long names under answered_host take to answer from now on (at once
// until this is called).
void set_answer_delay(std::chrono::milliseconds delay);
// Calls of getaddrinfo for `name` (case ignored) begun in this process so far.
int lookups_of(std::string_view name);

// The LD_PRELOAD value that puts the stand-in into a program started from
// this one: the sanitizer runtime this process runs with, if any (it has to
// come first), then the stand-in.
std::string held_lookup_preload();

}  // namespace zelvo::testing
