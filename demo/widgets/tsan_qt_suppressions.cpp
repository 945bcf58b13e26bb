// Linked into the demo's programs that run under ThreadSanitizer. Qt is not
// instrumented: its own synchronisation (futex-based mutexes, atomics inside
// its libraries) is invisible to the sanitizer, which then sees races where
// Qt orders the accesses (a queued signal after a thread's last write). So
// every report with a Qt frame in either stack is left out: only races
// between threads that meet outside Qt are reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6Widgets.so.6\n";
}
