/*
 * Looks for the start of a program stream, then feeds the input to m_ps, and separately runs
 * single stored frames through m_demux. ParseData must find a header before it passes data on, and
 * ParseEnd does nothing until then. DemuxFrame and DemuxIndexedFrame both go through Demux, while
 * OnDemuxFrame passes a demultiplexed frame to whichever callbacks are set. The saved frame and
 * index link the two sides, so they are stored before m_demux gets its input.
 */
#include "streamparser/zev_ps_stream.h"

#include <cstring>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t kImkh = 0x494D4B48u;  // "IMKH"
constexpr int32_t kMediaHeader = 40;

}  // namespace

CZevPsStream::CZevPsStream()
{
    std::memset(&m_savedIndex, 0, sizeof(m_savedIndex));
    std::memset(&m_savedFrame, 0, sizeof(m_savedFrame));
    m_demux.Init();
    m_demux.SetOwner(this);
}

int CZevPsStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_copies.FreeAll();
    if (!m_headerFound) {
        const int32_t size = data->GetSize();
        // All ones cannot match either start code until four real bytes have been shifted in, so i
        // - 3 is never negative.
        uint32_t window = 0xFFFFFFFFu;
        int32_t start = -1;
        for (int32_t i = 0; i < size; ++i) {
            window = (window << 8) | data->GetByte(i);
            if (window == kImkh) {
                const int32_t at = i - 3;
                // With the tag at offset 5 and 30 bytes of input, 5 + 40 exceeds 30: five bytes
                // are consumed and the next scan begins at the tag. The 64-bit sum cannot
                // overflow.
                if (static_cast<int64_t>(at) + kMediaHeader > size) {
                    // The header is cut: wait for the rest of it.
                    data->Consume(at);
                    return SP_OK;
                }
                const uint8_t* header = data->GetData(at, kMediaHeader);
                if (header != nullptr) {
                    m_ps.SetZEVMediaInfo(header);
                    m_demux.SetStreamHeader(header);
                }
                m_headerFound = true;
                start = at;
                break;
            }
            // A stream may also begin directly with a pack header; no media header is passed on
            // then.
            if (window == 0x000001BAu) {
                m_headerFound = true;
                start = i - 3;
                break;
            }
        }
        if (!m_headerFound) {
            // Keep the last three bytes: a start split over two inputs is
            // still found.
            data->Consume(size > 3 ? size - 3 : 0);
            return SP_ERR_ARGUMENT;
        }
        (void)start;
    }
    m_frameCallback = callback;
    m_ps.ParseData(data, callback);
    return SP_OK;
}

int CZevPsStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    if (!m_headerFound) {
        return SP_OK;
    }
    return m_ps.ParseEnd(data, callback);
}

int CZevPsStream::Demux(const SPFrameInfo& info)
{
    m_savedFrame = info;
    if (info.frameLength > 0) {
        m_demux.InputData(1, info.frame, info.frameLength);
    }
    return SP_OK;
}

int CZevPsStream::DemuxFrame(SPFrameInfo* info, IFrameCallBack* callback)
{
    if (info == nullptr || info->frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_copies.FreeAll();
    // A null callback keeps the one set earlier.
    if (callback != nullptr) {
        m_frameCallback = callback;
    }
    return Demux(*info);
}

int CZevPsStream::DemuxIndexedFrame(SPIndexInfo* index, SPFrameInfo* info, IIndexCallBack* callback)
{
    if (index == nullptr || info == nullptr || info->frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_copies.FreeAll();
    if (callback != nullptr) {
        m_indexCallback = callback;
    }
    m_savedIndex = *index;
    return Demux(*info);
}

int CZevPsStream::OnDemuxFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    const uint8_t* copy = m_copies.CopyAndKeep(info->frame, info->frameLength);
    if (info->frameType == SP_FRAME_AUDIO) {
        info->frameSeq = m_audioCount++;
    } else if (info->frameType == SP_FRAME_VIDEO) {
        info->frameSeq = m_videoCount++;
    }
    // Without a copy, the frame and body pointers stay as they came in.
    if (copy != nullptr) {
        info->frame = copy;
        info->body = copy;
        info->bodyLength = info->frameLength;
    }
    if (m_frameCallback != nullptr) {
        m_frameCallback->OnFrame(info);
    }
    if (m_indexCallback != nullptr) {
        // The index report pairs the stored input as frame with the demultiplexed copy as body:
        // 1200 bytes in may give a body of 1100. Working on a duplicate leaves info unchanged.
        SPFrameInfo indexed = *info;
        indexed.frame = m_savedFrame.frame;
        indexed.frameLength = m_savedFrame.frameLength;
        SPIndexInfo index = m_savedIndex;
        m_indexCallback->OnIndex(&index, &indexed);
    }
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
