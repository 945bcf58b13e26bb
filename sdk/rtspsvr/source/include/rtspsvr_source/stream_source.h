// The part every stream source of the server shares: the media facts of its
// stream and the SDP made of them, the two functions through which it talks
// to its session, the buffer in which the pieces of a frame are joined, and
// a dump of the raw stream to a file for debugging.
#ifndef RTSPSVR_SOURCE_STREAM_SOURCE_H
#define RTSPSVR_SOURCE_STREAM_SOURCE_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "memory/packet.h"
#include "rtspsvr_source/sdp_maker.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

class CStreamSource {
public:
    // 1 reads as 0 everywhere.
    enum State { kStateInit = 0, kStateReady = 2, kStateFailed = 3, kStateChanged = 4 };
    // Media indexes fixed by the SDP's track ids.
    enum { kVideoIndex = 0, kAudioIndex0 = 1, kAudioIndex1 = 2, kAssistIndex = 3, kMetadataIndex = 4,
           kBackChannelIndex = 5, kMaxMediaIndex = 7 };
    // Largest frame joined from pieces; longer ones are dropped.
    enum { kMaxJoinedFrame = 16 * 1024 * 1024 };

    CStreamSource();
    virtual ~CStreamSource();
    CStreamSource(const CStreamSource&) = delete;
    CStreamSource& operator=(const CStreamSource&) = delete;

    // The dump settings, for every source of the process: the source id to
    // dump and the folder (both set, each below 256 characters, else both
    // are cleared and false returned), and the switch.
    static bool SetWriteConfig(const char* content, const char* folder);
    static void SetWriteOption(bool on);

    // The SDP maker's video and audio steps on a whole frame.
    int init_video_encode_info(const Memory::CPacket& frame);
    int init_audio_encode_info(const Memory::CPacket& frame);

    // A piece of a frame from a device encoder (its 128-byte header in the
    // extra area): 1 when a whole frame is in joined(), 0 while pieces are
    // missing, -1 for a piece that fits no frame, a frame length of 0 or
    // above kMaxJoinedFrame, or bytes the frame has no room for (the frame
    // is dropped).
    int joinPiece(const Memory::CPacket& piece);
    const Memory::CPacket& joined() const { return m_piece; }

    // Which of the first two audio entries the frame's track belongs to
    // (0 when its channel matches no configured entry); -1 for a frame that
    // is no audio frame.
    int parseAudioIndex(const Memory::CPacket& frame);

    // 0 no change, 1 the encoding changed, 2 the stream's content changed,
    // by the frame's new-format byte and, when that says so, its facts.
    virtual int checkEncodeChange(const Memory::CPacket& frame);

    // Writes the whole frame to this source's dump file while dumping is on
    // for sourceId (the file is made at the first frame, named after
    // channel + 1, the stream and the source); closes it once dumping is off.
    void dumpFrame(const std::string& sourceId, int channel, int stream, const Memory::CPacket& frame);

    StreamFacts& facts() { return m_facts; }
    CSdpMaker& sdpMaker() { return m_maker; }

protected:
    Memory::CPacket m_piece;
    int m_state = kStateInit;
    StreamFacts m_facts;
    CSdpMaker m_maker;
    StreamSvr::StreamEventProc m_eventProc;
    StreamSvr::StreamFrameProc m_frameProc;

private:
    FILE* m_dumpFile = nullptr;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
