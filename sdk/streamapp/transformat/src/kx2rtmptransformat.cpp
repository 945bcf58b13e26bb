/*
 * Turns one private frame at a time into RTMP batches. input checks the frame, strips header,
 * extension and trailer, and has m_rtmp pack the H.264 or AAC body; output then hands the batches
 * out one by one. m_pending ties the two together: while it is set input refuses another frame,
 * and the output call that finds nothing left clears it, so a caller reads output until -1 before
 * the next input. setParameter belongs before the frames it should affect, because the audio rate
 * and time base it stores are used while packing.
 */
#include "streamapp_transformat/kx2rtmptransformat.h"

#include <string.h>

#include <new>

#include "infra/thread_id.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

// Passes this to the log, so it can be used in member functions only.
#define RTMP_TF_LOG(level, ...)                                                                          \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), \
                      __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace Korvex {
namespace StreamApp {

using StreamSvr::CFrame2Rtmp;
using StreamSvr::CMediaFrame;

namespace {

// Size of the fixed part; byte 22 in it counts the extension bytes that follow. With 4 of them the
// body starts at byte 28.
const int kKxHeader = 24;
const int kKxTrailer = 8;
const int kAudioAac = 2;

}  // namespace

// A failed allocation leaves m_rtmp null and the object still exists; input, output and setOption
// then answer -1, while setParameter just skips the time settings.
CKX2RtmpTransformat::CKX2RtmpTransformat(int srcType, int dstType)
    : m_src_type(srcType),
      m_dst_type(dstType),
      m_first_video(true),
      m_first_audio(true),
      m_sample_rate(0),
      m_rtmp(new (std::nothrow) CFrame2Rtmp())
{
    RTMP_TF_LOG(StreamSvr::SVR_LOG_INFO, "CKX2RtmpTransformat create! src_type:%d >> dst_type:%d\n", srcType,
                dstType);
}

CKX2RtmpTransformat::~CKX2RtmpTransformat()
{
    delete m_rtmp;
    RTMP_TF_LOG(StreamSvr::SVR_LOG_INFO, "CKX2RtmpTransformat destroy! \n");
}

// The destructor is private, so an object has to come from new and is ended here.
void CKX2RtmpTransformat::release()
{
    delete this;
}

int CKX2RtmpTransformat::setMediaAdapter(const Memory::TSharedPtr<StreamSvr::IMediaAdapter>&)
{
    return -1;
}

int CKX2RtmpTransformat::setParameter(const SdpInfo& sdp)
{
    // Set before the SDP is parsed, so the sequence headers are due again even when this call
    // returns -1.
    m_first_video = true;
    m_first_audio = true;
    StreamSvr::CSdpParser parser;
    if (parser.attach(sdp.text.c_str()) != 0) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "attach sdp failed, sdp info:%s\n", sdp.text.c_str());
        return -1;
    }
    int audio = -1;
    // Without an AAC medium the rate from an earlier call stays in use.
    if (parser.getAudioEncodeType(&audio) == kAudioAac && audio >= 0) {
        m_sample_rate = parser.getClockRate(audio);
        RTMP_TF_LOG(StreamSvr::SVR_LOG_INFO, "audio samples is :%d \n", m_sample_rate);
    }
    // Going through uint32_t keeps a negative low word from spreading its sign over the high half:
    // word4 = 1 with word3 = -1 gives 0x1FFFFFFFF.
    const uint64_t absolute =
        static_cast<uint64_t>(static_cast<uint32_t>(sdp.word4)) << 32 | static_cast<uint32_t>(sdp.word3);
    if (m_rtmp != NULL && absolute != CFrame2Rtmp::kNoAbsoluteTime) {
        m_rtmp->SetAbsoluteTime(absolute);
    }
    int video = -1;
    parser.getVideoEncodeType(&video);
    // Comes after the absolute time above, so for a send-only video medium the 0 wins.
    if (m_rtmp != NULL && video >= 0 && parser.getMediaDirection(video) == StreamSvr::SDP_DIR_SENDONLY) {
        m_rtmp->SetAbsoluteTime(0);
    }
    return 0;
}

int CKX2RtmpTransformat::input(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid() || mediaIndex < 0 || mediaIndex >= kMaxMedia || m_rtmp == NULL) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "args invalid, frame or mediaIndex:%d or m_rtmp:%p is invalid\n",
                    mediaIndex, static_cast<void*>(m_rtmp));
        return -1;
    }
    if (m_pending.valid()) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "still has frame not transformat complete\n");
        return -1;
    }
    const int type = frame.getType();
    const bool video = CFrame2Rtmp::isVideo(type);
    bool first = false;
    // A 'P' that arrives while the header is still due does not count as first; it is packed as an
    // ordinary frame.
    if ((type == 1 || type == 'I' || type == 'J') && m_first_video) {
        first = true;
    } else if (type == 'A' && m_first_audio) {
        first = true;
    }

    const uint8_t* data = frame.getBuffer();
    const int length = static_cast<int>(frame.size());
    int headerLength = 0;
    // The length is tested before byte 22 is read. An extension of 200 needs 24 + 200 + 8 = 232
    // bytes, so a 30-byte frame ends in the second branch with headerLength still 0.
    if (data == NULL || length < 4 || memcmp(data, "KXAV", 4) != 0) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "buf in not kav stream,len = %d \n", length);
    } else if (length < kKxHeader || length < kKxHeader + data[22] + kKxTrailer) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, " head_len: %d ,len: %d \n", length < kKxHeader ? 0 : kKxHeader + data[22],
                    length);
    } else {
        headerLength = kKxHeader + data[22];
    }
    if (headerLength <= 0) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, " GetHeaderLength head_len = %d  \n", headerLength);
        return -1;
    }
    const uint32_t payload = static_cast<uint32_t>(length - headerLength - kKxTrailer);

    // Other kinds are accepted without being packed; they become pending, and the first output
    // call clears them with -1.
    if (video || type == 'A') {
        // A refusal returns before m_pending is set, so the next input is not blocked by it.
        if (m_rtmp->PutFrame(first, type, data + headerLength, payload, frame.getTimeStamp(0),
                             static_cast<uint32_t>(m_sample_rate)) != 0) {
            RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "m_rtmp putframe error frame.getType = %d \n", type);
            return -1;
        }
        // Only a packed sequence header ends the wait for one.
        if (first && video) {
            m_first_video = false;
        } else if (first) {
            m_first_audio = false;
        }
    }
    m_pending = frame;
    return 1;
}

int CKX2RtmpTransformat::output(int mediaIndex, CMediaFrame& out)
{
    if (mediaIndex < 0 || mediaIndex >= kMaxMedia || m_rtmp == NULL) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "args invalid, mediaIndex:%d or m_rtmp:%p is invalid\n", mediaIndex,
                    static_cast<void*>(m_rtmp));
        return -1;
    }
    // Nothing packed for a frame of another kind.
    const uint32_t n = CFrame2Rtmp::isVideo(m_pending.getType()) || m_pending.getType() == 'A'
                           ? m_rtmp->GetFrameSize()
                           : 0;
    // This is the normal end of reading, and dropping m_pending is what lets input take the next
    // frame.
    if (n == 0) {
        m_pending = CMediaFrame();
        return -1;
    }
    CMediaFrame batch(static_cast<int>(n), StreamSvr::MEDIA_MEMORY_PACKET);
    // GetFrame writes through the bare pointer, so the batch must have its full size beforehand.
    if (!batch.valid() || !batch.resize(static_cast<int>(n))) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "m_frame alloc failed!\n");
        m_pending = CMediaFrame();
        return -1;
    }
    int packetType = 0;
    if (m_rtmp->GetFrame(n, batch.getBuffer(), &packetType) != 0) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "GetFrame failed!\n");
        m_pending = CMediaFrame();
        return -1;
    }
    batch.setPacketType(packetType);
    // Each batch carries the type and time stamp of its source frame; the packet type tells a
    // sequence header from the frame itself.
    batch.setType(m_pending.getType());
    batch.setMediaIndex(mediaIndex);
    batch.setTimeStamp(m_pending.getTimeStamp(0), 0);
    out = batch;
    return 0;
}

int CKX2RtmpTransformat::setOption(const char* name, int* value, int)
{
    if (name == NULL || value == NULL) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "invalid parameter\n");
        return -1;
    }
    if (m_rtmp == NULL) {
        RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "m_rtmp is null\n");
        return -1;
    }
    if (strcmp(name, "PKTSIZE") == 0) {
        if (*value != CFrame2Rtmp::kDefaultChunkSize) {
            RTMP_TF_LOG(StreamSvr::SVR_LOG_ERR, "nChunkSize:%d invalid, the receiver is not told of it \n", *value);
            return -1;
        }
        return m_rtmp->SetChunkSize(static_cast<uint32_t>(*value));
    }
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
