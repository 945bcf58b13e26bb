// Packs H.264 and AAC frames into RTMP chunk streams: video on chunk stream
// 21, audio on 20, message stream 1. The first frame of a track brings its
// sequence-header message (fmt 0) and the frame message (fmt 0); later frames
// go with fmt 1. Time stamps are per-track deltas of the frames' times in
// milliseconds, or a fixed absolute time when one is set; values of 0xFFFFFF
// or more use the extended field, repeated in every continuation chunk.
// The bytes come out in batches: the sequence-header chunks (packet type 2),
// then the frame's chunks (packet type 3).
#ifndef STREAMSVR_FLV_FRAME2RTMP_H
#define STREAMSVR_FLV_FRAME2RTMP_H

#include <stdint.h>

#include "streamsvr_flv/stream2flv.h"

namespace Korvex {
namespace StreamSvr {

class CFrame2Rtmp {
public:
    enum {
        kVideoCsid = 21,
        kAudioCsid = 20,
        kMessageStreamId = 1,
        kDefaultChunkSize = 128,
        kMinChunkSize = 11,  // the first chunk holds the whole sequence-header start
        kMaxChunkSize = 0xFFFFFF,
        kPacketSequenceHeader = 2,
        kPacketFrame = 3,
    };
    static const uint64_t kNoAbsoluteTime = ~0ull;

    CFrame2Rtmp();
    ~CFrame2Rtmp();
    CFrame2Rtmp(const CFrame2Rtmp&) = delete;
    CFrame2Rtmp& operator=(const CFrame2Rtmp&) = delete;

    // frameType: 'I', 'P', 'B', 1, 2 or 'J' for video, 'A' for audio (one ADTS
    // frame). The frame's bytes must stay until its batches are read. 0 or -1
    // (nothing is left to read then).
    int PutFrame(bool first, int frameType, const uint8_t* data, uint32_t length, uint64_t pts,
                 uint32_t sampleRate);
    // Bytes of the next batch; 0 when everything was read.
    uint32_t GetFrameSize() const;
    // Writes the next batch into buf and gives its packet type. 0 or -1.
    int GetFrame(uint32_t bufLength, uint8_t* buf, int* packetType);
    void SetAbsoluteTime(uint64_t time);
    // The receiver must be told of a size other than 128 (Set Chunk Size) by
    // whoever sends the stream. 0, or -1 outside 11..0xFFFFFF.
    int SetChunkSize(uint32_t size);
    uint32_t chunkSize() const { return m_chunkSize; }

    static bool isVideo(int frameType);

private:
    struct Message {
        uint8_t fmt;
        uint8_t typeId;
        uint8_t csid;
        uint32_t timestamp;
        uint32_t length;
    };

    int flvStream2Rtmp(bool first, uint8_t typeId);
    int writeStartTag(const Message& msg);
    int writeFrameData(const Message& msg);
    RtmpNode* nextNode();
    // Basic and message header of the first chunk (fmt 0 or 1), or of a
    // continuation chunk (fmt 3); bytes written.
    static uint8_t writeHeader(uint8_t* out, const Message& msg, bool continuation);
    uint32_t timestampFor(uint64_t pts, uint64_t previous, bool havePrevious) const;

    FlvVideoTag m_video;
    FlvAudioTag m_audio;
    RtmpNode* m_nodes;
    RtmpNode* m_tail;  // last node in use; the list continues after it
    uint32_t m_used;
    RtmpNode* m_read;  // next node to read, null when all was read
    uint32_t m_chunkSize;
    uint64_t m_absoluteTime;
    uint64_t m_pts;
    uint64_t m_prevVideo;
    uint64_t m_prevAudio;
    bool m_haveVideo;
    bool m_haveAudio;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
