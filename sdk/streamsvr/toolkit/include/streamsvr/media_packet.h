#ifndef STREAMSVR_MEDIA_PACKET_H
#define STREAMSVR_MEDIA_PACKET_H

namespace Korvex {
namespace VarEdovuradi {

// What the reactor's media buffer and stream senders hold: a packet that frees
// itself with release and hands out the bytes to send.
class CMediaPacket {
public:
    CMediaPacket() {}
    virtual ~CMediaPacket() {}
    virtual void release() = 0;
    virtual unsigned char* data() = 0;
};

}  // namespace VarEdovuradi
}  // namespace Korvex

#endif
