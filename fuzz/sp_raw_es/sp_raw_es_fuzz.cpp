// Input: one control byte (low 3 bits: which cutter; the rest: piece size,
// 0 for one piece), then the stream. Pieces are exact-size blocks. Every
// delivered frame must lie inside the input, in order, and the buffered tail
// never outgrows what was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../sp_feed.h"
#include "streamparser/raw_es_stream.h"

using namespace Korvex::StreamParser;

namespace {

class CChecker : public IFrameCallBack {
public:
    CChecker(CLogicData* data, int64_t total) : m_data(data), m_total(total) {}
    int OnFrame(SPFrameInfo* info) override
    {
        if (info->frame == nullptr || info->frameLength <= 0 || info->body == nullptr || info->bodyLength < 0) {
            abort();
        }
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < info->frameLength; ++i) {
            sum = static_cast<uint8_t>(sum + info->frame[i]);
        }
        for (int32_t i = 0; i < info->bodyLength; ++i) {
            sum = static_cast<uint8_t>(sum + info->body[i]);
        }
        int64_t body = 0, frame = 0;
        m_data->GetFrameOffset(&body, &frame);
        // Ends appended at the end of the stream count as input too (with a
        // damaged tail they may complete a start code).
        if (frame < m_last || frame + info->frameLength > m_total + 4) {
            abort();
        }
        m_last = frame;
        return 0;
    }

private:
    CLogicData* m_data;
    int64_t m_total;
    int64_t m_last = 0;
};

std::unique_ptr<CStreamParseBase> Make(int kind)
{
    switch (kind % 5) {
        case 0: return std::make_unique<CRawH264Stream>();
        case 1: return std::make_unique<CRawSvacStream>();
        case 2: return std::make_unique<CRawH265Stream>();
        case 3: return std::make_unique<CRawMPEG2Stream>();
        default: return std::make_unique<CRawMPEG4Stream>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = (data[0] >> 3) == 0 ? size : (data[0] >> 3);
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    auto parser = Make(data[0] & 7);
    CChecker checker(&input, static_cast<int64_t>(size - 1));
    FeedPieces(*parser, input, &checker, data, size, piece, [&](const std::vector<uint8_t>&, size_t) {
        if (input.GetSize() > static_cast<int32_t>(size)) {
            abort();
        }
    });
    if (size > 1) {
        parser->ParseEnd(&input, &checker);
        // Nothing is held back once the stream has ended.
        if (input.KeptSize() != 0) {
            abort();
        }
    }
    return 0;
}
