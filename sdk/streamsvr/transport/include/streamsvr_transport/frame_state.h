// Frame information and frame-state statistics of a sending media session.
//
// Each frame sent carries the stage timestamps the capture and encoding chain
// stamped into it. CFrameState reports lost frames (gaps in a track's frame
// sequence) and sent frames to the session's observer, and while the
// process-wide "fstat" debugging is on it measures per-stage delays and
// prints a delay table every 250 frames to the toolkit log, optionally
// appending it to a netStatDump file.
#ifndef STREAMSVR_TRANSPORT_FRAME_STATE_H
#define STREAMSVR_TRANSPORT_FRAME_STATE_H

#include <stdint.h>

#include <cstdint>

#include <string>

#include "infra/number_stat.h"
#include "varedovuradi/media_packet.h"

namespace Korvex {
namespace StreamSvr {

// One frame as the send path reports it (80 bytes).
struct FrameInfoRecord {
    uint64_t reserved0;
    int32_t channelId;  // even; track = channel id / 2
    int32_t sequence;
    int32_t type;  // the frame's type letter
    int32_t reserved1;
    uint64_t queueTime;  // monotonic ms at which the frame entered the send queue
    uint64_t stamps[6];  // stage timestamps 0..5, monotonic ms
};
static_assert(sizeof(FrameInfoRecord) == 80, "frame information record is 80 bytes");

// A frame-information record as a packet, so a media buffer can carry it
// with its frame.
class CFrameInfo : public VarEdovuradi::CMediaPacket {
public:
    CFrameInfo() : m_record() {}
    ~CFrameInfo() override {}
    void release() override { delete this; }
    unsigned char* data() override { return reinterpret_cast<unsigned char*>(&m_record); }
    FrameInfoRecord* record() { return &m_record; }

private:
    FrameInfoRecord m_record;
};

enum { mediaEventLostFrame = 9, mediaEventFrameSent = 15 };

struct MediaEventRecord {
    int32_t value;
    int32_t length;
    const void* data;
    const FrameInfoRecord* frameInfo;
};

// The owner of a media session: stream events with their argument (for the
// SDP events the address of the SdpInfo, else 0), and media events with a
// record or null.
class IMediaEventObserver {
public:
    virtual ~IMediaEventObserver() {}
    virtual int onSdpEvent(int, std::intptr_t) { return 0; }
    virtual int onMediaEvent(int event, const MediaEventRecord* record) = 0;
};

// The fstat settings as they are now.
struct FrameStatSettings {
    bool fstat;
    bool file;
    bool warn;
    std::string directory;
    float thresholds[8];  // pre, enc, lib, app, cap, net, total, frame interval
};

// kind 0: fstat on for a non-null text, off for null. kind 1: "//" switches
// the dump file off, another text on with that directory. kind 2: eight
// thresholds "pre|enc|lib|app|cap|net|total|interval" (warnings off for
// "0|0|0|0|0|0|0|0"). Other kinds, or a null text for kinds 1 and 2, do
// nothing. Any thread.
void framestate_config(int kind, const char* text);
bool framestate_is_on();
FrameStatSettings framestate_settings();

// Fills record from a frame: kind 0 a send-strategy frame wrapper
// (NetAutoAdaptor::IMediaFrame), kind 1 a CMediaFrame. 0, or -1 for a null
// record or frame, another kind, or an odd or negative channel id.
int framestate_get_frame_info(FrameInfoRecord* record, int channelId, int frameKind, void* frame,
                              uint64_t queueTime);

// One per media session, called from the thread that sends its frames.
class CFrameState {
public:
    enum { kTracks = 8, kTableEvery = 250 };

    explicit CFrameState(IMediaEventObserver* observer);
    virtual ~CFrameState();
    CFrameState(const CFrameState&) = delete;
    CFrameState& operator=(const CFrameState&) = delete;

    // Forgets the tracks' last sequences. Event mode bit 0 reports lost
    // frames (event 9), bit 1 every frame sent (event 15).
    void reset(int eventMode);
    // Whether the send path should build frame information at all.
    bool isEnabled() const;
    // After a frame went out completely.
    void onSendFrame(const FrameInfoRecord* info);
    // After a frame went out only in part.
    void onSendIncomplete(const FrameInfoRecord* info, int bytesSent, int length);

private:
    enum { statPre, statEnc, statLib, statApp, statCap, statRtp, statSend, statNet, statTotal, statInterval, statCount };

    void measure(const FrameInfoRecord* info);
    void printTable(const FrameStatSettings& s);
    void dumpTable(const FrameStatSettings& s);

    IMediaEventObserver* m_observer;
    int32_t m_lastSequence[kTracks];
    int32_t m_lastIncomplete = 0;
    int32_t m_frameCount = 0;
    int32_t m_repeatCount = 0;
    Utils::CNumberStat m_stats[statCount];
    int32_t m_warnings[8];
    int32_t m_eventMode = 0;
    uint64_t m_lastSendTime = 0;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
