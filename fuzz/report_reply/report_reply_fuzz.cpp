#include <cstddef>
#include <cstdint>
#include <string>

#include "report/report_client.h"
#include "sdklog/sdk_log.h"

using Korvex::QZCommon::CLibcurlEx;
using Korvex::QZCommon::CReporter;

// The bytes as a raw reply; its body as the envelope; the envelope's data
// looked up by a few keys.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log_set_level(0, "");
        log_set_level(0, "ReporterComponent");
        return true;
    }();
    (void)quiet;
    const std::string raw(reinterpret_cast<const char*>(data), size);
    Korvex::QZCommon::ResponseInfo info;
    CLibcurlEx::parseResponse(raw, &info);
    Korvex::QZCommon::ResponseBody body;
    if (CReporter::parseResponseBody(info.body, &body)) {
        std::string value;
        CReporter::getJsonValue(body.data, "online", &value);
        CReporter::getJsonValue(body.data, "D1", &value);
    }
    CReporter::parseResponseBody(raw, &body);
    return 0;
}
