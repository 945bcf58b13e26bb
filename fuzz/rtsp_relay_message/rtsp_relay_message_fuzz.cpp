// The relay's refusal read from an RTSP message text (the JSON body after
// "x-pcs-mts"), and the parsed-host tunnel test of a stream address.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "rtspplayer/rtsp_client.h"
#include "sdklog/sdk_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The "Code:" lines of unknown codes are not what the target checks.
    log_set_level(0, "RTSPClient");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    // The stream client hands over NUL-terminated texts.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int code = RTSPClient::relayRefusal(text.c_str());
    if (code != 0 && code != 101 && code != 102) std::abort();
    RTSPClient::isLocalTunnel(text);
    return 0;
}
