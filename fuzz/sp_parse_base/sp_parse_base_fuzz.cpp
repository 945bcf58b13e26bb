// Input: one control byte (bit 0: take frame lengths as they stand; bits 1-7:
// piece size), then the stream. The stream is fed in pieces, each its own
// exact-size block; every delivered frame must lie inside the input and its
// named values are built, with the slice fields taken from the frame itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "component/property_map.h"
#include "streamparser/frame_properties.h"
#include "testsupport/toy_parser.h"

using namespace Korvex::StreamParser;

namespace {

class CChecker : public IFrameCallBack {
public:
    explicit CChecker(CLogicData* data) : m_data(data) {}
    int OnFrame(SPFrameInfo* info) override
    {
        if (info->frameLength < 4 || info->frame == nullptr) {
            abort();
        }
        // Touch every byte the record claims, so a bad pointer shows.
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < info->frameLength; ++i) {
            sum = static_cast<uint8_t>(sum + info->frame[i]);
        }
        int64_t body = 0, frame = 0;
        m_data->GetFrameOffset(&body, &frame);
        if (frame < last || body < frame) {
            abort();
        }
        last = frame;
        SPFrameInfo copy = *info;
        if (copy.frameLength >= 16) {
            copy.slicesAcross = info->frame[8] & 7;
            copy.slicesDown = info->frame[9] & 7;
            copy.blockTableOffset = static_cast<uint16_t>(info->frame[10] | (info->frame[11] << 8));
            copy.blockTableLength = static_cast<uint16_t>(copy.slicesAcross * copy.slicesDown * 16);
            copy.signatureSampleLength = info->frame[12];
        }
        Korvex::PropertyMap map;
        FrameInfoToProperties(&copy, nullptr, nullptr, map);
        return 0;
    }
    int64_t last = 0;

private:
    CLogicData* m_data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const bool trustLength = data[0] & 1;
    const size_t piece = (data[0] >> 1) == 0 ? size : (data[0] >> 1);
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    toy::CToyParser parser(trustLength);
    CChecker checker(&input);
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<uint8_t> block(data + at, data + at + n);
        if (input.Attach(block.data(), static_cast<int32_t>(n)) != 0) {
            abort();
        }
        const int result = parser.ParseData(&input, &checker);
        if (result != 0 && result != 6) {
            abort();
        }
        // The buffered tail never outgrows what was given.
        if (input.GetSize() > static_cast<int32_t>(size)) {
            abort();
        }
    }
    return 0;
}
