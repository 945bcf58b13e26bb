// What the data sources drive: the live and playback stream sources that the
// RTSP server's create procs make. Operations keep their slots, so sources
// built against an older table still work; the reserved slots answer false
// with the last error set.
#ifndef STREAMSVR_MEDIASESSION_STREAM_SOURCE_H
#define STREAMSVR_MEDIASESSION_STREAM_SOURCE_H

#include <stdint.h>

#include "infra/function.h"
#include "infra/time.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamSvr {

// Stream events (first argument): 0 SDP ready (info: SdpInfo), 1 SDP failed,
// 2 format changed, 3 recording ended, 4 stream lost, 8 playback stopped,
// 11 playback finished, 12 SDP ready again (live), 14 format changing,
// 16 clients must authenticate again.
typedef Ravud::TFunction<void, int, void*> StreamEventProc;
typedef Ravud::TFunction<void, int, CMediaFrame&> StreamFrameProc;

enum { kStreamSourceReservedError = 0x10030010 };

class ILiveStreamSource {
public:
    virtual ~ILiveStreamSource() {}
    virtual int init(const StreamEventProc& proc);
    virtual int start(const StreamFrameProc& proc);
    virtual void stop();
    // 0, also without an encoder; -1 when the encoder refused.
    virtual int setIFrame();
    virtual int getPacketType();
    // Fills up to *count SSRCs and sets the count (0: none).
    virtual void getSsrc(int ssrc[8], int* count);
    virtual int enableOneMedia(int mediaIndex);
    virtual int disableOneMedia(int mediaIndex);
    // Releases the producer and deletes the source.
    virtual void destroy();
    virtual bool reserved1();
    virtual bool reserved2();
    virtual bool reserved3();
    virtual bool reserved4();
    virtual bool reserved5();
    virtual bool reserved6();
    virtual bool reserved7();
    virtual bool reserved8();
    virtual bool reserved9();
    virtual bool reserved10();
    virtual bool reserved11();
    virtual bool reserved12();
};

class IVodStreamSource {
public:
    enum { kOptionIFrameOnly = 0 };

    virtual ~IVodStreamSource() {}
    virtual int init(const StreamEventProc& proc);
    virtual int start(const StreamFrameProc& proc);
    virtual void stop();
    virtual int enableOneMedia(int mediaIndex);
    virtual int disableOneMedia(int mediaIndex);
    virtual void destroy();
    virtual void getSsrc(int ssrc[8], int* count);
    virtual int pause();
    virtual int resume();
    virtual int setSpeed(float speed);
    virtual int seekByTime(const Ravud::CTime* time);
    virtual int reservedA();
    virtual int getCurTime(Ravud::CTime* time);
    virtual int reservedB();
    // The recording's byte range and time range.
    virtual int getFileRange(int64_t* begin, int64_t* end);
    virtual int getFileTime(Ravud::CTime* begin, Ravud::CTime* end);
    virtual int reservedC();
    virtual int limitByByte(const int64_t* begin, const int64_t* end);
    virtual int limitByTime(const Ravud::CTime* begin, const Ravud::CTime* end);
    virtual int getPacketType();
    // true when the recording plays again from its start.
    virtual bool replay();
    virtual int getPosition(int64_t* position);
    virtual int seekByByte(int64_t position);
    // Option 0: I-frames only (one byte).
    virtual int setOption(int option, void* value);
    virtual int seekByIndex(int index);
    virtual int notifySendState(int a, int b, int c);
    virtual bool reserved1();
    virtual bool reserved2();
    virtual bool reserved3();
    virtual bool reserved4();
    virtual bool reserved5();
    virtual bool reserved6();
    virtual bool reserved7();
    virtual bool reserved8();
    virtual bool reserved9();
    virtual bool reserved10();
    virtual bool reserved11();
    virtual bool reserved12();
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
