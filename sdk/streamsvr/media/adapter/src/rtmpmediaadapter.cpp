/*
 * Gates ready-made RTMP chunk batches and decides, track by track, which may go out. input()
 * checks the frame, steps the video or audio state and puts an accepted frame into the slot
 * m_frame, which output() hands over and empties. A track must open with a sequence header before
 * its frames are taken. A second header during streaming is withheld, and the frame after it
 * passes through rewriteAndHold(), which turns its fmt-0 header into fmt 1. Both tracks share the
 * slot, so output() has to follow each accepted input() or the next one replaces the frame.
 */
#include "streamsvr_mediaadapter/rtmpmediaadapter.h"

#include <string.h>

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define RTMP_ADAPTER_LOG(level, ...)                                                                          \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), \
                      __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

// Codes 1 and 2 count as video beside the letters; input() treats every other type as audio.
bool isVideoType(int type)
{
    return type == 1 || type == 2 || type == 'B' || type == 'I' || type == 'J' || type == 'P';
}

// Basic header byte plus the fmt-0 message header.
const uint32_t kFmt0HeaderSize = 12;

}  // namespace

CRtmpMediaAdapter::CRtmpMediaAdapter()
{
    m_state[0] = kStart;
    m_state[1] = kStart;
    RTMP_ADAPTER_LOG(SVR_LOG_INFO, "CrtmpMediaAdapter create ! \n");
}

CRtmpMediaAdapter::~CRtmpMediaAdapter()
{
    RTMP_ADAPTER_LOG(SVR_LOG_INFO, "CRtmpMediaAdapter destroy ! \n");
}

void CRtmpMediaAdapter::destroy()
{
    RTMP_ADAPTER_LOG(SVR_LOG_INFO, "destroy rtmpMediaAdapter..\n");
    delete this;
}

int CRtmpMediaAdapter::input(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid() || mediaIndex < 0 || mediaIndex >= kMaxMedia) {
        RTMP_ADAPTER_LOG(SVR_LOG_ERR, "inData invalid  failed or  meidaIndex: %d is invalid !\n", mediaIndex);
        return -1;
    }
    // Each track advances by itself, so an audio header does not unlock video frames. The
    // reference makes the assignments below update m_state directly.
    int& state = m_state[isVideoType(frame.getType()) ? 0 : 1];
    const int packetType = frame.getPacketType();
    if (packetType == kPacketSequenceHeader) {
        if (state == kStart) {
            m_frame = frame;
            state = kHeaderPassed;
            return 1;
        }
        if (state == kStreaming) {
            // Marks that the next frame of this track must be rewritten; m_frame is left alone.
            state = kHeaderRepeated;
            RTMP_ADAPTER_LOG(SVR_LOG_INFO, "useless frame \n");
            return -1;
        }
    } else if (packetType == kPacketFrame) {
        switch (state) {
        case kStart:
            RTMP_ADAPTER_LOG(SVR_LOG_INFO, "useless frame \n");
            return -1;
        case kHeaderPassed:
        case kStreaming:
            m_frame = frame;
            state = kStreaming;
            return 1;
        case kHeaderRepeated:
            state = kStreaming;
            return rewriteAndHold(frame);
        default:
            break;
        }
    }
    RTMP_ADAPTER_LOG(SVR_LOG_ERR, "invalid state:%d, frameType:%#x \n", state, static_cast<unsigned>(packetType));
    return -1;
}

int CRtmpMediaAdapter::rewriteAndHold(const CMediaFrame& frame)
{
    const uint8_t* in = frame.getBuffer();
    const uint32_t size = frame.size();
    // The top two bits of the first byte are the fmt. A size above 12 also keeps the unsigned
    // subtractions below from wrapping.
    if (in == NULL || size <= kFmt0HeaderSize || (in[0] >> 6) != 0) {
        RTMP_ADAPTER_LOG(SVR_LOG_ERR, "inData.size():%d less RTMP_CHUNK_HEAD_TYPE_0_SIZE !\n", static_cast<int>(size));
        return -1;
    }
    // fmt 1 keeps time stamp, length and type id and drops the message
    // stream id; an extended time stamp follows as before.
    CMediaFrame out(static_cast<int>(size - 4), 0);
    if (!out.valid()) {
        RTMP_ADAPTER_LOG(SVR_LOG_ERR, "m_frame alloc failed!\n");
        return -1;
    }
    // The low six bits, the chunk stream id, stay as they are: id 21 with fmt 0 is 0x15 and
    // becomes 0x55.
    const uint8_t first = static_cast<uint8_t>((in[0] & 0x3F) | 0x40);
    // Input bytes 8 to 11, the message stream id, are skipped: 140 bytes in give 1 + 7 + 128 = 136
    // out, which is size - 4.
    if (out.putBuffer(&first, 1) != 1 || out.putBuffer(in + 1, 7) != 7 ||
        out.putBuffer(in + kFmt0HeaderSize, static_cast<int>(size - kFmt0HeaderSize)) !=
            static_cast<int>(size - kFmt0HeaderSize)) {
        RTMP_ADAPTER_LOG(SVR_LOG_ERR, "m_frame alloc failed!\n");
        return -1;
    }
    out.setType(frame.getType());
    out.setPacketType(frame.getPacketType());
    out.setTimeStamp(frame.getTimeStamp(0), 0);
    out.setMediaIndex(frame.getMediaIndex());
    m_frame = out;
    return 1;
}

int CRtmpMediaAdapter::output(int, CMediaFrame& out)
{
    if (!m_frame.valid()) {
        return -1;
    }
    out = m_frame;
    m_frame = CMediaFrame();
    return 1;
}

}  // namespace StreamSvr
}  // namespace Korvex
