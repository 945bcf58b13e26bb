/*
 * Packs one H.264 or ADTS AAC frame at a time into RTMP chunks and hands them back as byte
 * batches. PutFrame makes the FLV tag parts, then flvStream2Rtmp has the sequence header and the
 * frame cut into a list of nodes, one per chunk. The nodes refer to the caller's frame buffer, so
 * it has to stay valid and unchanged until the chunks are read. The caller repeats GetFrameSize
 * and GetFrame until the size is 0, and then puts the next frame, which reuses the nodes.
 */
#include "streamsvr_flv/frame2rtmp.h"

#include <string.h>

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define RTMP_LOG(level, ...)                                                                            \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), \
                      __FILE__, __LINE__, "", (level), __VA_ARGS__)
#define RTMP_ERR(...) RTMP_LOG(::Korvex::StreamSvr::SVR_LOG_ERR, __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

// Doubles as the mark that a 32-bit time follows, so a time of exactly 0xFFFFFF needs the long
// form too.
const uint32_t kExtendedMark = 0xFFFFFF;

// Network order. Bits above 24 are dropped, which put32 relies on after writing the top byte
// itself.
uint8_t* put24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    return p + 3;
}

uint8_t* put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    return put24(p + 1, v);
}

}  // namespace

CFrame2Rtmp::CFrame2Rtmp()
    : m_nodes(NULL),
      m_tail(NULL),
      m_used(0),
      m_read(NULL),
      m_chunkSize(kDefaultChunkSize),
      m_absoluteTime(kNoAbsoluteTime),
      m_pts(0),
      m_prevVideo(0),
      m_prevAudio(0),
      m_haveVideo(false),
      m_haveAudio(false)
{
    memset(&m_video, 0, sizeof(m_video));
    memset(&m_audio, 0, sizeof(m_audio));
    SVR_INFO("create CFrame2Rtmp \n");
}

CFrame2Rtmp::~CFrame2Rtmp()
{
    freeNodes(m_nodes);
    SVR_INFO("destory CFrame2Rtmp \n");
}

// Video2FlvStream tags just 'I' as a key frame, so the other types accepted here go out as
// non-key.
bool CFrame2Rtmp::isVideo(int frameType)
{
    return frameType == 1 || frameType == 2 || frameType == 'B' || frameType == 'I' || frameType == 'J' ||
           frameType == 'P';
}

void CFrame2Rtmp::SetAbsoluteTime(uint64_t time)
{
    SVR_INFO("CFrame2Rtmp SetAbsoluteTime :%llu \n", static_cast<unsigned long long>(time));
    m_absoluteTime = time;
}

// Takes effect with the next PutFrame, as queued chunks are already cut. The receiver must use the
// same size to find the chunk borders.
int CFrame2Rtmp::SetChunkSize(uint32_t size)
{
    if (size < kMinChunkSize || size > kMaxChunkSize) {
        RTMP_ERR("nChunkSize:%u invalid \n", size);
        return -1;
    }
    m_chunkSize = size;
    return 0;
}

// With no fixed time, the result is the distance from the track's previous frame: pts 1040 after
// 1000 gives 40. A first frame gives 0, and so does a pts that runs backwards, where the unsigned
// difference would wrap to a huge value.
uint32_t CFrame2Rtmp::timestampFor(uint64_t pts, uint64_t previous, bool havePrevious) const
{
    if (m_absoluteTime != kNoAbsoluteTime) {
        return static_cast<uint32_t>(m_absoluteTime);
    }
    if (!havePrevious || pts < previous) {
        return 0;
    }
    return static_cast<uint32_t>(pts - previous);
}

// Replaces the queued chunks with those of one frame. With first set, a sequence header goes in
// front, which for video takes an 'I' frame holding SPS and PPS. NULL data is refused before the
// queue is touched; after a later failure there is nothing to read.
int CFrame2Rtmp::PutFrame(bool first, int frameType, const uint8_t* data, uint32_t length, uint64_t pts,
                          uint32_t sampleRate)
{
    if (data == NULL) {
        RTMP_ERR("args invalid, buf is null \n");
        return -1;
    }
    m_read = NULL;
    m_used = 0;
    m_tail = NULL;
    resetNodes(&m_nodes);
    m_pts = pts;
    uint8_t typeId = 0;
    if (isVideo(frameType)) {
        if (Video2FlvStream(frameType, data, &m_video, length, first) != 0) {
            RTMP_ERR("Video2FlvStream failed \n");
            return -1;
        }
        typeId = 9;
    } else if (frameType == 'A') {
        // The stream's tag byte stays from its first frame.
        m_audio.payload = NULL;
        m_audio.payloadLength = 0;
        if (Audio2FlvStream(&m_audio, data, sampleRate, length, first) != 0) {
            RTMP_ERR("Audio2FlvStream failed !\n");
            return -1;
        }
        typeId = 8;
    } else {
        RTMP_ERR("PutFrame failed \n");
        return -1;
    }
    if (flvStream2Rtmp(first, typeId) != 0) {
        RTMP_ERR(typeId == 9 ? "FlvStream2Rtmp failed \n" : "Process_Audio2Rtmp FlvStream2Rtmp failed !\n");
        // Drops the nodes written so far, so that half a message cannot be read.
        m_read = NULL;
        m_used = 0;
        return -1;
    }
    m_read = m_used > 0 ? m_nodes : NULL;
    return 0;
}

// Both messages get the same time. The previous pts is stored per track and only after success, so
// a failed frame does not shift the next difference.
int CFrame2Rtmp::flvStream2Rtmp(bool first, uint8_t typeId)
{
    const bool video = typeId == 9;
    Message msg;
    msg.typeId = typeId;
    msg.csid = video ? kVideoCsid : kAudioCsid;
    msg.timestamp = video ? timestampFor(m_pts, m_prevVideo, m_haveVideo) : timestampFor(m_pts, m_prevAudio, m_haveAudio);
    if (first) {
        msg.fmt = 0;
        msg.length = video ? 11 + m_video.seqTailLength : 4;
        if (writeStartTag(msg) != 0) {
            RTMP_ERR("WriteStartTag failed ! \n");
            return -1;
        }
    }
    // Format 1 leaves out the stream id, so a track has to be opened by a frame with first set,
    // which sends format 0.
    msg.fmt = first ? 0 : 1;
    // Entry sizes already include their 4 length bytes. The sum is 64 bits wide so that it cannot
    // wrap before the 24-bit limit is tested.
    uint64_t length = video ? 5 : 2 + static_cast<uint64_t>(m_audio.payloadLength);
    if (video) {
        for (int i = 0; i < kFlvNalMax && m_video.nals[i].size != 0; ++i) {
            length += m_video.nals[i].size;
        }
    }
    if (length > 0xFFFFFF) {
        RTMP_ERR("FlvStream2Rtmp failed,  nSize:%u, nChunkSize:%u \n", static_cast<unsigned>(length), m_chunkSize);
        return -1;
    }
    msg.length = static_cast<uint32_t>(length);
    if (writeFrameData(msg) != 0) {
        RTMP_ERR("WriteAVdeoData failed ! \n");
        return -1;
    }
    if (video) {
        m_prevVideo = m_pts;
        m_haveVideo = true;
    } else {
        m_prevAudio = m_pts;
        m_haveAudio = true;
    }
    return 0;
}

// Returns the header length: 12 bytes for format 0, 8 for format 1, 1 for a continuation, and 4
// more with an extended time. The format sits in the top two bits of the first byte, so csid 21
// gives 0x15, 0x55 and 0xD5 for formats 0, 1 and 3.
uint8_t CFrame2Rtmp::writeHeader(uint8_t* out, const Message& msg, bool continuation)
{
    uint8_t* p = out;
    const uint8_t fmt = continuation ? 3 : msg.fmt;
    *p++ = static_cast<uint8_t>(fmt << 6 | msg.csid);
    const bool extended = msg.timestamp >= kExtendedMark;
    if (fmt == 0 || fmt == 1) {
        p = put24(p, extended ? kExtendedMark : msg.timestamp);
        p = put24(p, msg.length);
        *p++ = msg.typeId;
        if (fmt == 0) {
            // The message stream id is the one little-endian field.
            const uint32_t id = kMessageStreamId;
            *p++ = static_cast<uint8_t>(id);
            *p++ = static_cast<uint8_t>(id >> 8);
            *p++ = static_cast<uint8_t>(id >> 16);
            *p++ = static_cast<uint8_t>(id >> 24);
        }
    }
    // Continuations repeat the 32-bit time too; a receiver that expects it there would otherwise
    // take body bytes for it.
    if (extended) {
        p = put32(p, msg.timestamp);
    }
    return static_cast<uint8_t>(p - out);
}

// Clears the next node and makes it the tail, adding a block when the list has run out. Audio
// frames draw on the same list, hence the video pool functions for both.
RtmpNode* CFrame2Rtmp::nextNode()
{
    RtmpNode* node = NULL;
    if (m_tail == NULL) {
        if (m_nodes == NULL && createVideoNodes(&m_nodes) != 0) {
            RTMP_ERR("expand_list failed \n");
            return NULL;
        }
        node = m_nodes;
    } else {
        if (m_tail->next == NULL && expandVideoNodes(&m_nodes) != 0) {
            RTMP_ERR("expand_list failed \n");
            return NULL;
        }
        node = m_tail->next;
    }
    if (node == NULL) {
        RTMP_ERR("node is null \n");
        return NULL;
    }
    resetNode(node);
    m_tail = node;
    ++m_used;
    return node;
}

// The fixed bytes go into the first chunk through header2, and the parameter sets fill the room
// that is left: at chunk size 13, 17 bytes of them are split 2, 13 and 2. Audio has no rest and
// ends after one chunk.
int CFrame2Rtmp::writeStartTag(const Message& msg)
{
    const bool video = msg.typeId == 9;
    const uint8_t* start = video ? m_video.seqHead : m_audio.seqHeader;
    const uint8_t startLength = video ? 11 : 4;
    const uint8_t* rest = video ? m_video.seqTail : NULL;
    uint32_t restLength = video ? m_video.seqTailLength : 0;
    if (video && restLength > kFlvSeqTailRoom) {
        RTMP_ERR("invalid flv_video \n");
        return -1;
    }
    RtmpNode* node = nextNode();
    if (node == NULL) {
        return -1;
    }
    node->kind = kRtmpNodeSequence;
    node->headerLength = writeHeader(node->header, msg, false);
    node->header2 = start;
    node->header2Length = startLength;
    uint32_t room = m_chunkSize - startLength;
    uint32_t at = 0;
    for (;;) {
        const uint32_t take = restLength - at < room ? restLength - at : room;
        if (take > 0) {
            node->refs[0].base = rest;
            node->refs[0].offset = at;
            node->refs[0].length = take;
            at += take;
        }
        if (at >= restLength) {
            return 0;
        }
        node = nextNode();
        if (node == NULL) {
            return -1;
        }
        node->kind = kRtmpNodeSequence;
        node->headerLength = writeHeader(node->header, msg, true);
        room = m_chunkSize;
    }
}

// The tag bytes go into the first chunk through header3, which leaves less room there: at chunk
// size 128, a 295-byte entry is split 123, 128 and 44. A frame without pieces still gives one
// chunk.
int CFrame2Rtmp::writeFrameData(const Message& msg)
{
    const bool video = msg.typeId == 9;
    // The payload as pieces: NAL entries (read with their length bytes) or
    // the AAC frame.
    const void* bases[kFlvNalMax];
    uint32_t sizes[kFlvNalMax];
    int pieces = 0;
    if (video) {
        for (int i = 0; i < kFlvNalMax && m_video.nals[i].size != 0; ++i) {
            if (m_video.nals[i].nal == NULL) {
                RTMP_ERR("invalid flv_video \n");
                return -1;
            }
            // Refers to the table entry, not the unit, so offsets count from the first length byte
            // and a chunk can end between length bytes.
            bases[pieces] = &m_video.nals[i];
            sizes[pieces++] = m_video.nals[i].size;
        }
    } else if (m_audio.payloadLength != 0) {
        if (m_audio.payload == NULL) {
            RTMP_ERR("invalid flv_audio \n");
            return -1;
        }
        bases[pieces] = m_audio.payload;
        sizes[pieces++] = m_audio.payloadLength;
    }

    RtmpNode* node = nextNode();
    if (node == NULL) {
        return -1;
    }
    const uint8_t kind = video ? kRtmpNodeVideo : kRtmpNodeAudio;
    node->kind = kind;
    node->headerLength = writeHeader(node->header, msg, false);
    node->header3 = video ? m_video.frameHead : m_audio.frameHead;
    node->header3Length = video ? 5 : 2;
    uint32_t room = m_chunkSize - node->header3Length;
    int piece = 0;
    uint32_t offset = 0;
    int slot = 0;
    while (piece < pieces) {
        // Tested while data is still waiting, so a body that ends on a chunk border gets no empty
        // chunk after it.
        if (room == 0) {
            node = nextNode();
            if (node == NULL) {
                return -1;
            }
            node->kind = kind;
            node->headerLength = writeHeader(node->header, msg, true);
            room = m_chunkSize;
            slot = 0;
        }
        if (slot >= kRtmpNodeRefMax) {
            RTMP_ERR("payloadindex: %u is not enough \n", static_cast<unsigned>(slot));
            return -1;
        }
        const uint32_t left = sizes[piece] - offset;
        const uint32_t take = left < room ? left : room;
        node->refs[slot].base = bases[piece];
        node->refs[slot].offset = offset;
        node->refs[slot].length = take;
        ++slot;
        room -= take;
        offset += take;
        if (offset == sizes[piece]) {
            ++piece;
            offset = 0;
        }
    }
    return 0;
}

// Adds up the next run of nodes that are all sequence headers or all frame chunks. The list may go
// on past m_tail with nodes left from a longer frame, so the tail ends the run.
uint32_t CFrame2Rtmp::GetFrameSize() const
{
    if (m_read == NULL) {
        return 0;
    }
    const bool sequence = m_read->kind == kRtmpNodeSequence;
    uint32_t size = 0;
    for (const RtmpNode* node = m_read; node != NULL && node->headerLength != 0; node = node->next) {
        if (sequence != (node->kind == kRtmpNodeSequence)) {
            break;
        }
        size += getNodeSize(node);
        if (node == m_tail) {
            break;
        }
    }
    return size;
}

// Copies the run that GetFrameSize measures, so buf needs that many bytes. m_read moves on only
// after the whole run is copied; after a failure buf may be partly filled, and the same batch can
// be read again.
int CFrame2Rtmp::GetFrame(uint32_t bufLength, uint8_t* buf, int* packetType)
{
    if (buf == NULL || packetType == NULL) {
        RTMP_ERR("args invalid, buf:%p, datetype: %p \n", static_cast<void*>(buf), static_cast<void*>(packetType));
        return -1;
    }
    if (m_read == NULL) {
        return -1;
    }
    const bool sequence = m_read->kind == kRtmpNodeSequence;
    uint32_t written = 0;
    RtmpNode* node = m_read;
    RtmpNode* after = NULL;
    for (;;) {
        uint32_t n = 0;
        const int ret = serializeNode(node, buf + written, bufLength - written, &n);
        if (ret != 0) {
            RTMP_ERR(sequence ? "makebuf start tag failed, ret:%d, len:%u, buflen:%u, rtmp_head_len:%u, "
                                "flv_start_len:%u, flv_tag_len:%u \n"
                              : "makebuf failed, ret:%d, len:%u, buflen:%u, rtmp_head_len:%u, flv_start_len:%u, "
                                "flv_tag_len:%u \n",
                     ret, written, bufLength, static_cast<unsigned>(node->headerLength),
                     static_cast<unsigned>(node->header2Length), static_cast<unsigned>(node->header3Length));
            return -1;
        }
        written += n;
        if (node == m_tail) {
            break;
        }
        after = node->next;
        if (after == NULL || sequence != (after->kind == kRtmpNodeSequence)) {
            break;
        }
        node = after;
    }
    m_read = node == m_tail ? NULL : node->next;
    *packetType = sequence ? kPacketSequenceHeader : kPacketFrame;
    return 0;
}

}  // namespace StreamSvr
}  // namespace Korvex
