// Input: one control byte (piece size in units of 11 bytes, 0 = one block),
// then the stream. Each piece is its own exact-size block; every byte a
// delivered record points at is read, frame positions never go back, and
// the kept tail never outgrows the input. The whole input also goes to the
// single-frame parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_feed.h"
#include "../sp_frame_check.h"
#include "component/property_map.h"
#include "streamparser/frame_properties.h"
#include "streamparser/zev_private_stream.h"

using namespace Korvex::StreamParser;

namespace {

class CChecker : public IFrameCallBack {
public:
    explicit CChecker(CLogicData* data) : m_data(data) {}
    int OnFrame(SPFrameInfo* info) override
    {
        CFrameCheck::Touch(info->frame, info->frameLength);
        CFrameCheck::Touch(info->body, info->bodyLength);
        int64_t body = 0, frame = 0;
        m_data->GetFrameOffset(&body, &frame);
        if (frame < m_last || body < frame) {
            abort();
        }
        m_last = frame;
        Korvex::PropertyMap map;
        FrameInfoToProperties(info, nullptr, nullptr, map);
        return 0;
    }

private:
    CLogicData* m_data;
    int64_t m_last = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : static_cast<size_t>(data[0]) * 11;
    CZevPrivateStream parser;
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CChecker checker(&input);
    FeedPieces(parser, input, &checker, data, size, piece, [&](const std::vector<uint8_t>&, size_t) {
        if (input.GetSize() > static_cast<int32_t>(size)) {
            abort();
        }
    });
    std::vector<uint8_t> whole(data + 1, data + size);
    SPFrameInfo info{};
    info.frame = whole.data();
    info.frameLength = static_cast<int32_t>(whole.size());
    int context = 0;
    if (parser.ParseFrameInPlace(&context, &info) == 0) {
        CFrameCheck::Touch(info.body, info.bodyLength);
        if (info.body < whole.data() || info.body + info.bodyLength > whole.data() + whole.size()) {
            abort();
        }
    }
    return 0;
}
