#ifndef WEBUTIL_CURL_UTIL_H
#define WEBUTIL_CURL_UTIL_H

#include <cstddef>
#include <string>

namespace Korvex {
namespace QZCommon {

// libcurl's process-wide start, done once whoever asks first; never undone
// before exit, since other clients of the process may still be running. Any
// thread. false when libcurl could not start.
bool curlGlobalInitOnce();

// A libcurl write hook that appends each block to the text given as the
// transfer's write data; a missing block or text ends the transfer
// (answers 0). Returns size * count otherwise.
size_t writeToString(void* data, size_t size, size_t count, void* text);

}  // namespace QZCommon
}  // namespace Korvex

#endif
