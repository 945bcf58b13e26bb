#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../svr_quiet_log.h"
#include "streamsvr_mediasession/rtcp_parser.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

// The input copied to a buffer of its exact size, so that any read past the
// end is caught.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<uint8_t> exact(data, data + size);
    for (bool strict : {true, false}) {
        bool bye = false;
        const int count = CRtcpParser::parseData(exact.data(), static_cast<int>(exact.size()), bye, strict);
        // Every counted packet holds at least a 4-byte header.
        if (count < 0 || static_cast<size_t>(count) * 4 > size) std::abort();
        if (bye && count == 0) std::abort();
    }
    return 0;
}
