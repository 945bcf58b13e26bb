// Private-frame readers: the length reader, the assist-kind reader and the
// full reader, which must agree on where the body lies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/kxframe.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = CSvrLog::instance()->setConsoleOutput(false) >= 0;
    (void)quiet;
    if (size > (1u << 20)) return 0;
    // An exact copy, so that any read past the input is caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    const int length = static_cast<int>(size);

    int body = -1;
    const int header = kxframe_header_length(p, length, &body);
    if (header < 0 || body < 0 || (header > 0 && header + body + KXFRAME_TRAILER_SIZE != length)) abort();
    kxframe_assist_type(p, length);

    KxFrameInfo info;
    if (p != nullptr && kxframe_parse(p, length, &info) == KXFRAME_OK) {
        if (info.headerLength != header || info.bodyLength != body) abort();
    }
    return 0;
}
