// The frame as the adaptive sending queues it: any origin behind one
// interface, with a read position so that a frame can go to the network in
// several pieces. Frames travel as shared pointers; the last release deletes
// the wrapper. One thread at a time per frame.
#ifndef NETAUTOADAPTOR_MEDIA_FRAME_H
#define NETAUTOADAPTOR_MEDIA_FRAME_H

#include <stdint.h>

#include "memory/shared_ptr.h"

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
}  // namespace Korvex

#endif
