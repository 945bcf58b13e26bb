// The frame as the adaptive sending queues it: any origin behind one
// interface, with a read position so that a frame can go to the network in
// several pieces. Frames travel as shared pointers; the last release deletes
// the wrapper. One thread at a time per frame.
#ifndef STREAMSVR_TRANSPORT_NAA_MEDIA_FRAME_H
#define STREAMSVR_TRANSPORT_NAA_MEDIA_FRAME_H

#include <stdint.h>

#include "memory/shared_ptr.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace NetAutoAdaptor {

// The defaults are those of an object that supports nothing. The reserved
// operations keep room in the table for later ones; they store the
// "unsupported" last error (0x10030010) and answer false.
class IMediaFrame {
public:
    virtual ~IMediaFrame() {}
    // The byte at the read position.
    virtual const uint8_t* current() { return nullptr; }
    // Total bytes of the frame.
    virtual int length() { return -1; }
    virtual void setLevel(int) {}
    virtual void setSequence(int) {}
    virtual void setStreamNumber(int) {}
    virtual void setSpare(int) {}
    virtual void setTime(uint64_t) {}
    // Monotonic milliseconds at which the frame entered the queue.
    virtual void setTimeStamp(int64_t) {}
    virtual int getLevel() { return -1; }
    virtual int getSequence() { return -1; }
    virtual int getStreamNumber() { return -1; }
    virtual int getSpare() { return -1; }
    virtual int64_t getTime() { return -1; }
    virtual int64_t getTimeStamp() { return -1; }
    // Moves the read position by n (back when negative); the new position.
    virtual int advance(int) { return -1; }
    virtual bool valid() { return false; }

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
    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
    virtual bool reserved16();
};

typedef Memory::TSharedPtr<IMediaFrame> MediaFramePtr;

}  // namespace NetAutoAdaptor

namespace StreamSvr {

// Shares a media frame (its packets stay alive while the wrapper lives). The
// bytes are the frame's extra packet, when it has one, then its data; the read
// position runs over both as one sequence.
class CNAAMediaFrameImpl : public NetAutoAdaptor::IMediaFrame {
public:
    explicit CNAAMediaFrameImpl(const CMediaFrame& frame);
    ~CNAAMediaFrameImpl() override;

    const uint8_t* current() override;
    int length() override;
    void setLevel(int level) override;
    void setSequence(int sequence) override;
    void setStreamNumber(int number) override;
    void setSpare(int spare) override;
    void setTime(uint64_t time) override;
    void setTimeStamp(int64_t ms) override;
    int getLevel() override;
    int getSequence() override;
    int getStreamNumber() override;
    int getSpare() override;
    int64_t getTime() override;
    int64_t getTimeStamp() override;
    int advance(int n) override;
    bool valid() override;

    virtual void setType(int type);
    virtual CMediaFrame* getMediaFrame();
    // Bytes left in the part (extra packet or data) the position is in.
    virtual int remaining();

private:
    int extraSize() const;

    CMediaFrame m_frame;
    int32_t m_spare = 0;
    int32_t m_offset = 0;
    int64_t m_time_stamp = 0;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
