// Merging extra headers into built messages, and recording the headers of
// received messages.
#pragma once

#include <string>

#include "streamapp_rtsp/rtsp_info.h"

namespace Korvex {
namespace StreamApp {

// Merges the list into message, entry by entry, in the entry's mode. An
// entry whose name or value holds CR or LF is refused (skipped, logged).
// Returns 0, or -1 when the result would exceed maxLength characters (the
// message is then left as it was).
int buildMessage(const ExtraHeaderList& list, std::string& message, const void* object, size_t maxLength);

// Adds the header lines of a received message (not its start line) to the
// list; at most five values are kept per name, the fifth slot taking every
// newer one.
void recordHeaders(const char* text, ExtraHeaderList& list);

}  // namespace StreamApp
}  // namespace Korvex
