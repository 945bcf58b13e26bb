// Linked into the demo's programs that run under ThreadSanitizer. Qt is not
// instrumented: its own synchronisation (futex-based mutexes, atomics inside
// its libraries) is invisible to the sanitizer, so what happens inside Qt is
// left out; races between our own frames are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6Widgets.so.6\n";
}
