// H.265: picture questions and the frame analysis handed to the HEVC parser
// library.
#include <cstring>

#include "hevcparser/hevc_parser.h"
#include "streamparser/es_parser.h"

namespace Korvex {
namespace StreamParser {

namespace {

// HEVC slice type (0 B, 1 P, 2 I) to 0 I, 1 P, 2 B, -1.
int32_t FrameTypeFromSlice(int32_t sliceType)
{
    switch (sliceType) {
        case 2: return 0;
        case 1: return 1;
        case 0: return 2;
        default: return -1;
    }
}

// Calls f with the type of each unit behind a start code until f returns true. The type is the six
// bits after the top bit of the header: 0x40 gives 32 and 0x26 gives 19.
template <typename F>
bool AnyNalType(const uint8_t* data, int32_t length, F f)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 2; i + 1 < length; ++i) {
        if (data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0 && f((data[i + 1] >> 1) & 0x3F)) {
            return true;
        }
    }
    return false;
}

}  // namespace

CH265ESParser::CH265ESParser() : m_handle(HevcParserOpen(this)) {}

CH265ESParser::~CH265ESParser()
{
    if (m_handle != nullptr) {
        HevcParserClose(m_handle);
    }
}

// Remembers the last size, so a frame for which the library reports none gets that of an earlier
// frame. The frame type is kept as well, for GetFrameType.
int CH265ESParser::ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info)
{
    if (info == nullptr) {
        return -1;
    }
    HevcParserInput in{length, data};
    HevcParserOutput out;
    std::memset(&out, 0, sizeof(out));
    const int result = m_handle != nullptr ? HevcParserOneFrame(m_handle, &in, &out) : -1;
    info->width = out.width != 0 ? out.width : m_lastWidth;
    info->height = out.height != 0 ? out.height : m_lastHeight;
    info->frameRate = out.rate != 0 ? out.rate : 25;
    m_lastWidth = info->width;
    m_lastHeight = info->height;
    m_frameType = FrameTypeFromSlice(out.sliceType);
    info->frameSubType = static_cast<uint32_t>(m_frameType);
    return result;
}

// Answers from the type kept by the last ParseFrame and looks at data only while that type is -1.
// Call ParseFrame for the frame first, or the answer belongs to an earlier one.
int CH265ESParser::GetFrameType(const uint8_t* data, int32_t length)
{
    if (m_frameType == -1 && m_handle != nullptr) {
        HevcParserInput in{length, data};
        HevcParserOutput out;
        std::memset(&out, 0, sizeof(out));
        HevcParserOneFrame(m_handle, &in, &out);
        m_frameType = FrameTypeFromSlice(out.sliceType);
    }
    return m_frameType;
}

bool CH265ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    return AnyNalType(data, length, [](int t) { return IsVclNalType(t); });
}

bool CH265ESParser::IsNewFrame(const uint8_t* data, int32_t length)
{
    // The parameter sets (32 to 34: VPS, SPS and PPS) stand before the picture they serve, so they
    // open a frame too.
    return AnyNalType(data, length, [](int t) { return IsVclNalType(t) || (t >= 32 && t <= 34); });
}

}  // namespace StreamParser
}  // namespace Korvex
