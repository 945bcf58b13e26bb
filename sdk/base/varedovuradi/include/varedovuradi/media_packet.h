// What the reactor's media buffer and stream senders hold: a packet that frees
// itself with release and hands out the bytes to send. Media frames and
// frame-information records implement it, so the senders take them without
// copying and without knowing the media libraries above.
#pragma once

namespace Korvex {
namespace VarEdovuradi {

class CMediaPacket {
public:
    CMediaPacket() {}
    virtual ~CMediaPacket() {}
    virtual void release() = 0;
    virtual unsigned char* data() = 0;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
