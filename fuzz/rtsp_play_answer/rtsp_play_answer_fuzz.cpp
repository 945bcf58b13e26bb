#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rtspplayer/rtsp_client.h"

// The first byte picks the asked start (0 to 25.5 s in tenths); the rest is
// the text as the RTSP client passes it (NUL-terminated, so a NUL ends it).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const double asked = data[0] / 10.0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    RTSPClient::startSkipMs(text.c_str(), asked);
    bool request = false;
    RTSPClient::playCSeqOf(text.c_str(), &request);
    return 0;
}
