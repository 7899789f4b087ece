// Sanitizer suppressions for GUI test programs; include it in exactly one
// source file of a program.
//
// Under LeakSanitizer: GTK's accessibility bridge (D-Bus, glib), fontconfig,
// the speech-dispatcher client and libpulse keep allocations made
// once per process until it ends; they are not ours to free (with the fast
// unwinder some show only as glib or vasprintf allocations). Under
// ThreadSanitizer the same uninstrumented libraries hand data between their own
// threads (libpulse through shared-memory rings) in ways the sanitizer cannot see.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libatk-bridge-2.0.so\nleak:libglib-2.0.so\n"
           "leak:libspeechd.so\nleak:libpulse.so\nleak:__vasprintf_internal\n";
}
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libfontconfig.so\nrace:libspeechd.so\n"
           "race:libpulsecommon\nrace:libpulse.so\ndeadlock:libglib-2.0.so\ndeadlock:libgobject-2.0.so\n";
}
