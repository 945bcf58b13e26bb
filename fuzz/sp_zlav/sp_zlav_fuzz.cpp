// The ZLAV frame parser, fed in pieces, and its single-frame parse of the
// whole input. See ../sp_old_fuzz.h for the input.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../sp_old_fuzz.h"
#include "streamparser/kxav_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzOldStream(data, size, [](int) { return std::make_unique<CZLAVStream>(); });
    if (size < 2 || size > (1u << 20)) {
        return 0;
    }
    std::vector<uint8_t> whole(data + 1, data + size);
    CZLAVStream parser;
    SPFrameInfo info{};
    info.frame = whole.data();
    info.frameLength = static_cast<int32_t>(whole.size());
    int context = 0;
    if (parser.ParseFrameInfo(&context, &info) == 0) {
        CFrameCheck::Touch(info.body, info.bodyLength);
        if (info.body < info.frame || info.body + info.bodyLength > info.frame + info.frameLength) {
            abort();
        }
    }
    return 0;
}
