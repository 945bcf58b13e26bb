#include "streamparser/stream_parse_base.h"

#include <algorithm>
#include <cstring>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

// The shortest frame the loop delivers: the head itself. Anything shorter
// would rescan the same head for ever.
constexpr int32_t kMinFrameLength = 4;

}  // namespace

int CStreamParseBase::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    const int32_t size = data->GetSize();
    uint32_t window = 0xFFFFFFFFu;
    int64_t last = 0;
    OnParseBegin();
    for (int64_t i = 0; i < size; ++i) {
        window = (window << 8) | data->GetByte(static_cast<int32_t>(i));
        if (!IsFrameHead(window)) {
            last = i;
            continue;
        }
        const int32_t frameStart = static_cast<int32_t>(i - 3);
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        if (!BuildFrame(data, frameStart, &info)) {
            OnParseEnd();
            return data->Consume(frameStart);
        }
        if (info.valid == SP_VALID_OK) {
            CheckFrame(data, frameStart, &info);
        }
        if (info.valid == SP_VALID_DAMAGED) {
            if (!SearchNextFrame(data, frameStart, &info)) {
                OnParseEnd();
                return data->Consume(frameStart);
            }
            if (info.frameLength < kMinFrameLength) {
                info.frameLength = kMinFrameLength;
            }
            const uint8_t* bytes = data->GetData(frameStart, info.frameLength);
            info.frame = bytes;
            info.body = bytes;
            info.bodyLength = bytes != nullptr ? info.frameLength : 0;
        } else if (info.frameLength < kMinFrameLength) {
            // A length from the stream that would not move the scan on: the
            // head alone is delivered as damaged.
            const uint8_t* bytes = data->GetData(frameStart, kMinFrameLength);
            info.valid = SP_VALID_DAMAGED;
            info.frameLength = kMinFrameLength;
            info.frame = bytes;
            info.body = bytes;
            info.bodyLength = bytes != nullptr ? kMinFrameLength : 0;
        }
        i = i + info.frameLength - 4;
        last = i;
        // A body outside the frame bytes (a parser's own copy) has no
        // position of its own in the input.
        int32_t headerLength = 0;
        if (info.frame != nullptr && info.body != nullptr && info.body >= info.frame &&
            info.body - info.frame <= info.frameLength) {
            headerLength = static_cast<int32_t>(info.body - info.frame);
        }
        data->SetFramePos(frameStart + headerLength, frameStart);
        CallBackFrame(&info);
        window = 0xFFFFFFFFu;
    }
    OnParseEnd();
    if (size < 4) {
        // Too short to hold a head yet: keep all of it, or a head that
        // arrives split over the first tiny inputs would be lost.
        return data->Consume(0);
    }
    // A frame that claimed more bytes than there are leaves last past the
    // end: then nothing is kept.
    return data->Consume(static_cast<int32_t>(std::min<int64_t>(last - 3, static_cast<int64_t>(size) + 1)));
}

void CStreamParseBase::CallBackFrame(SPFrameInfo* info)
{
    if (m_callback != nullptr) {
        m_callback->OnFrame(info);
    }
}

void CStreamParseBase::SetFrameLength(int32_t start, uint32_t, int32_t syncEnd, SPFrameInfo* info)
{
    info->frameLength = syncEnd - start - 3;
}

bool CStreamParseBase::SearchNextFrame(CLogicData* data, int32_t start, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    uint32_t window = 0xFFFFFFFFu;
    for (int64_t j = static_cast<int64_t>(start) + 4; j < size; ++j) {
        if (j < 0) {
            continue;
        }
        window = (window << 8) | data->GetByte(static_cast<int32_t>(j));
        if (IsSyncCode(window)) {
            SetFrameLength(start, window, static_cast<int32_t>(j), info);
            return true;
        }
    }
    return false;
}

void InheritVideoTemplate(const SPFrameInfo& from, SPFrameInfo* info)
{
    info->encodeType = from.encodeType;
    info->deinterlace = from.deinterlace;
    info->width = from.width;
    info->height = from.height;
    info->mediaFlag = from.mediaFlag;
    info->frameRate = from.frameRate;
}

CFrameHelper::CFrameHelper()
{
    std::memset(&m_template, 0, sizeof(m_template));
}

void CFrameHelper::FillVideoInfo(SPFrameInfo* info)
{
    if (info == nullptr) {
        return;
    }
    if (info->frameType == SP_FRAME_VIDEO && info->frameSubType == 0) {
        if (info->frameRate <= 0) {
            info->frameRate = 25;
        }
        m_template = *info;
        return;
    }
    InheritVideoTemplate(m_template, info);
}

}  // namespace StreamParser
}  // namespace Korvex
