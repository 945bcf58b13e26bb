// Input: one control byte (bits 0-1: no key or a 16/24/32-byte key; bits
// 2-7: piece size in units of 7 bytes, 0 = one block), then the stream. Each
// piece is its own exact-size block, which must be unchanged after the parse;
// every byte a delivered record points at is read, and its named values are
// built. The whole input is also given to the single-frame parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../sp_feed.h"
#include "../sp_frame_check.h"
#include "component/property_map.h"
#include "streamparser/frame_properties.h"
#include "streamparser/kxav_stream.h"

using namespace Korvex::StreamParser;

namespace {

void checkRecord(const SPFrameInfo& f)
{
    CFrameCheck::Touch(f.frame, f.frame != nullptr ? f.frameLength : 0);
    CFrameCheck::Touch(f.body, f.body != nullptr ? f.bodyLength : 0);
    if (f.frame != nullptr && f.body != nullptr && (f.body < f.frame || f.body + f.bodyLength > f.frame + f.frameLength)) {
        abort();
    }
    CFrameCheck::Touch(f.signatureData, f.signatureData != nullptr ? f.signatureDataLength : 0);
    CFrameCheck::Touch(f.aux1, f.aux1 != nullptr ? f.aux1Length : 0);
    CFrameCheck::Touch(f.aux2, f.aux2 != nullptr ? f.aux2Length : 0);
    Korvex::PropertyMap map;
    SPFrameInfo copy = f;
    FrameInfoToProperties(&copy, nullptr, nullptr, map);
}

class CChecker : public IFrameCallBack {
public:
    int OnFrame(SPFrameInfo* info) override
    {
        checkRecord(*info);
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const int keyChoice = data[0] & 3;
    const size_t piece = (data[0] >> 2) == 0 ? size : static_cast<size_t>(data[0] >> 2) * 7;
    CKXAVStream parser;
    if (keyChoice != 0 && parser.SetKey(1, kKey, 8 + 8 * keyChoice) != 0) {
        abort();
    }
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CChecker checker;
    FeedPieces(parser, input, &checker, data, size, piece, [&](const std::vector<uint8_t>& block, size_t at) {
        // The caller's bytes are never written.
        if (std::memcmp(block.data(), data + at, block.size()) != 0) {
            abort();
        }
    });
    std::vector<uint8_t> whole(data + 1, data + size);
    SPFrameInfo info{};
    info.frame = whole.data();
    info.frameLength = static_cast<int32_t>(whole.size());
    int context = 0;
    if (parser.ParseFrameInfo(&context, &info) == 0) {
        checkRecord(info);
        if (parser.DecryptFrame(&info)) {
            checkRecord(info);
        }
        if (std::memcmp(whole.data(), data + 1, size - 1) != 0) {
            abort();
        }
    }
    return 0;
}
