// The debug trace filter: a source-file filter and a function filter, empty
// at start, set by the RTSP server's console command. Some trace lines of the
// media libraries are written only when the filter selects them. Any thread.
#ifndef STREAMSVR_DEBUGFILTER_H
#define STREAMSVR_DEBUGFILTER_H

namespace Korvex {
namespace StreamSvr {

enum { DEBUG_FILTER_MAX = 64 };

// Copies both filters (at most 63 characters each); null empties a filter.
void debugFilterSet(const char* file, const char* function);

// Copies the current filters into the buffers (DEBUG_FILTER_MAX bytes each,
// either may be null).
void debugFilterGet(char* file, char* function);

// Whether a trace line of that source file and function (its full name) is
// selected: one of the filters holds text, the file's name contains the file
// filter (an empty one is part of every name) and the function filter is
// empty or equals the function.
bool debugFilterSelects(const char* sourceFile, const char* function);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
