/*
 * Runs the HLS client's text parsing and request building without setting a transfer; only
 * parameters that setParam accepts reach the builders. No result is checked, so a finding is a
 * crash or a sanitizer report.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "hls/hls_log.h"
#include "hls/hls_work.h"

namespace {
void quiet(unsigned int, const char*) {}
}  // namespace

// The bytes as the store's index answer and as the parameters' JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QZHLS::hls_set_log_callback(quiet);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string token, path, failure;
    QZHLS::CHLSWork::parseStoreAnswer(text, &token, &path, &failure);
    QZHLS::CHLSWork work;
    QZHLS::HLSParam param;
    param.protocolType = 4;
    // The text is declared before the client and outlives it, so this pointer stays valid
    // throughout.
    param.extInfo = text.c_str();
    if (work.setParam(param)) {
        std::string url;
        work.generateUrl("a.ts", &url);
        work.efiIndexBody();
        work.efiSliceBody(text);
    }
    return 0;
}
