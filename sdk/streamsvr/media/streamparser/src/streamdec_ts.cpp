/*
 * Collects transport stream packets into whole media frames. Input passes each packet to a
 * CTs2Frame and keeps the result in m_status; once that is positive a frame is waiting and Input
 * refuses more until Output or Reset has run. Output copies the frame out, raw or behind a private
 * frame header, clears the collector and replays the held packet if it already belonged to the
 * next frame.
 */
#include "streamsvr_streamparser/streamdec_ts.h"

#include <cstring>
#include <new>

#include "infra/clock.h"
#include "parser_log.h"
#include "streamsvr_streamparser/ts2frame.h"

namespace Korvex {
namespace StreamSvr {

CStreamDecTs::CStreamDecTs(int srcType, int dstType)
    : CStreamDec(srcType, dstType), m_statis(), m_ts(new (std::nothrow) CTs2Frame), m_held(), m_status(0),
      m_sequence(0), m_builder()
{
    kxframe_build_header(&m_builder);
}

CStreamDecTs::~CStreamDecTs() { delete m_ts; }

int CStreamDecTs::Input(CMediaFrame& frame)
{
    if (m_ts == nullptr) {
        PARSER_LOG(this, SVR_LOG_ERR, "m_ts is null \n");
        return STREAM_PARSER_NOT_SET_UP;
    }
    // A finished frame still sits in m_ts, and another packet would be added on top of it, so the
    // caller has to fetch it with Output first.
    if (m_status > 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "m_status:%d invaild \n", m_status);
        return STREAM_PARSER_FRAME_PENDING;
    }
    const uint8_t* bytes = frame.getBuffer();
    const int size = static_cast<int>(frame.size());
    if (bytes == nullptr || size < STMP_TS_PACKET_SIZE) {
        PARSER_LOG(this, SVR_LOG_ERR, "ts packet of %d bytes refused\n", size);
        Reset();
        m_ts->dropFrame();
        return STREAM_PARSER_FAILED;
    }
    m_status = m_ts->inputPacket(bytes, size, 0);
    if (m_status < 0) {
        // Reset puts the negative status back to 0, so one bad packet does not block the packets
        // after it.
        Reset();
        return STREAM_PARSER_FAILED;
    }
    if (m_status == 0) {
        return STREAM_PARSER_TAKEN;
    }
    // Kept because the packet that ends a frame may be the first one of the next frame; Output
    // decides that from m_status.
    m_held = frame;
    return STREAM_PARSER_INPUT_READY;
}

// Uses up one sequence number per call, so it must run once per delivered frame. A utcSeconds of 0
// means the wall clock is read here.
void CStreamDecTs::fillFrameInfo(CMediaFrame& frame, uint64_t utcSeconds)
{
    frame.setType(m_ts->frameType());
    frame.setTimeStamp(m_ts->frameTime(), 0);
    frame.setTime(static_cast<double>(utcSeconds != 0 ? utcSeconds : static_cast<uint64_t>(Ravud::Clock::wallMicros() / 1000000)));
    frame.setSequence(static_cast<int>(m_sequence));
    ++m_sequence;
}

CMediaFrame CStreamDecTs::wrapFrame(int length)
{
    KxFrameBuilder& b = m_builder;
    const int type = m_ts->frameType();
    const uint64_t u = static_cast<uint64_t>(Ravud::Clock::wallMicros() / 1000000);
    kxframe_set_channel(&b, 0);
    kxframe_type_from_frame(&b, type);
    kxframe_set_sequence(&b, m_sequence);
    // The header takes just the low 16 bits of the time, so 70000 is stored as 4464.
    kxframe_set_ms_stamp(&b, static_cast<uint16_t>(m_ts->frameTime() & 0xFFFF));
    kxframe_set_time(&b, u);
    int code = m_ts->codec();
    switch (code) {
    case STMP_TS_KIND_MPEG4: code = 1; break;
    case STMP_TS_KIND_H264: code = 2; break;
    case STMP_TS_KIND_MPEG2: code = 9; break;
    case STMP_TS_KIND_H265: code = 12; break;
    default: PARSER_LOG(this, SVR_LOG_ERR, "unsported encode_type:%d\n", code); break;
    }
    kxframe_set_encode(&b, code);
    if (type == 'I' || type == 'J' || type == 1) {
        kxframe_set_interlace(&b, 0);
        kxframe_set_size(&b, m_ts->width(), m_ts->height());
        const int rate = static_cast<int>(m_statis.m_frame_rate);
        // The measured rate comes from earlier frames, as Output updates the statistics after
        // wrapping. Until a rate of at least 1 is known, 25 is written.
        kxframe_set_frame_rate(&b, rate > 0 ? rate : 25);
    }
    int headerLength = 0;
    const uint32_t total = expand_len(&b, length, &headerLength);
    CMediaFrame out(static_cast<int>(total), MEDIA_MEMORY_PACKET);
    if (total == 0 || !out.valid() || out.getBuffer() == nullptr || !out.resize(static_cast<int>(total))) {
        PARSER_LOG(this, SVR_LOG_ERR, "CStreamDecTs::Output frame alloc failed!\n");
        return CMediaFrame();
    }
    out.setFrameFlag(0);
    // Must follow kxframe_set_sequence above: it increments m_sequence, and the header and the
    // frame object have to carry the same number.
    fillFrameInfo(out, u);
    uint8_t* buffer = out.getBuffer();
    std::memcpy(buffer + headerLength, m_ts->frameData(), static_cast<size_t>(length));
    kxframe_write_header(&b, buffer, total);
    return out;
}

CMediaFrame& CStreamDecTs::Output(CMediaFrame& frame)
{
    if (m_ts == nullptr) {
        frame = CMediaFrame();
        return frame;
    }
    if (m_status <= 0) {
        PARSER_LOG(this, SVR_LOG_ERR, "frame not complete.\n");
        frame = CMediaFrame();
        return frame;
    }
    CMediaFrame out;
    const int length = m_ts->frameLength();
    if (length > 0) {
        if (m_dst_type == PACKET_TYPE_PRIVATE_FRAME) {
            out = wrapFrame(length);
        } else {
            out = CMediaFrame(length, MEDIA_MEMORY_PACKET);
            if (!out.valid() || out.putBuffer(m_ts->frameData(), length) != length) {
                PARSER_LOG(this, SVR_LOG_ERR, "CStreamDecTs::Output frame alloc failed!\n");
                out = CMediaFrame();
            } else {
                fillFrameInfo(out, 0);
            }
        }
        if (out.valid()) {
            frame_statis_update(m_statis, out.getTimeStamp(0), out.size(), static_cast<uint32_t>(out.getSequence()));
        }
    }
    if (m_status == CTs2Frame::TS_INPUT_BEFORE) {
        // The held packet starts the next frame.
        CMediaFrame next = m_held;
        // Runs after m_held was copied, since it empties m_held, and before Input, which refuses
        // packets while m_status is positive.
        Reset();
        Input(next);
    } else {
        Reset();
    }
    frame = out;
    return frame;
}

// Leaves m_sequence and m_statis alone, so numbering and rate measurement run on across frames and
// errors.
void CStreamDecTs::Reset()
{
    if (m_ts != nullptr) {
        m_ts->clearFrame();
    }
    m_held = CMediaFrame();
    m_status = 0;
}

int CStreamDecTs::GetStatis(StreamStatis& statis) { return 0; }

void CStreamDecTs::PrintInfo() {}

}  // namespace StreamSvr
}  // namespace Korvex
