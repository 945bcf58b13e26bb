// The debug trace filter the RTSP server's console sets: a source-file text
// and a function name of at most 63 characters each, empty at start. A trace
// line is written only when a filter is set, the file's name contains the
// file text and the function text is empty or equals the function's name.
#pragma once

namespace Korvex {
namespace StreamSvr {

enum { kDebugFilterLength = 64 };

// Null empties a text; longer texts are cut. Any thread.
void setDebugTraceFilter(const char* file, const char* function);
bool debugTraceSelects(const char* file, const char* function);

}  // namespace StreamSvr
}  // namespace Korvex
