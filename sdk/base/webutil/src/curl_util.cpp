/*
 * Starts libcurl behind a once flag and collects reply bytes in a string; CHttpTransfer calls the
 * first before making its handle and the second after its own length check.
 */
#include "webutil/curl_util.h"

#include <curl/curl.h>

#include <mutex>

namespace Korvex {
namespace QZCommon {

bool curlGlobalInitOnce()
{
    static std::once_flag once;
    static bool ok = false;
    // A failed start is kept as well: later calls answer false without trying again.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ok;
}

size_t writeToString(void* data, size_t size, size_t count, void* text)
{
    if (data == nullptr || text == nullptr) {
        return 0;
    }
    const size_t length = size * count;
    static_cast<std::string*>(text)->append(static_cast<const char*>(data), length);
    return length;
}

}  // namespace QZCommon
}  // namespace Korvex
