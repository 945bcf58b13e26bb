// What the live sources read of the device's private frames ("KXAV" header,
// little-endian length at byte 12, type byte at byte 4).
#ifndef RTSPSVR_SOURCES_PRIVATE_FRAME_H
#define RTSPSVR_SOURCES_PRIVATE_FRAME_H

#include <stdint.h>
#include <string.h>

#include "memory/packet.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {
namespace PrivateFrame {

inline bool isKeyFrame(int type) { return type == 1 || type == 'I' || type == 'J'; }

inline bool isVideoFrame(int type) { return isKeyFrame(type) || type == 2 || type == 'B' || type == 'P'; }

inline uint32_t le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A whole private frame: "KXAV" and the length its header gives. sizeName
// is how the caller's log names the frame.
inline bool whole(const Memory::CPacket& frame, const char* sizeName)
{
    const uint8_t* p = frame.getBuffer();
    if (frame.size() < 16 || memcmp(p, "KXAV", 4) != 0) {
        SVR_ERR("invalid KX frame buf:%p.\n", static_cast<const void*>(p));
        return false;
    }
    if (le32(p + 12) != frame.size()) {
        SVR_ERR("the KX frame length parameter is not equal ro the real frame size, head->frame_len = %u, %s "
                "= %u.\n",
                le32(p + 12), sizeName, static_cast<unsigned>(frame.size()));
        return false;
    }
    return true;
}

// The type letter of a private frame, from its own type byte.
inline int typeLetter(const Memory::CPacket& frame)
{
    switch (frame.size() > 4 ? frame.getBuffer()[4] : 0) {
    case StreamSvr::KXFRAME_TYPE_I:
        return 'I';
    case StreamSvr::KXFRAME_TYPE_P:
        return 'P';
    case StreamSvr::KXFRAME_TYPE_B:
        return 'B';
    case StreamSvr::KXFRAME_TYPE_JPEG:
        return 'J';
    case StreamSvr::KXFRAME_TYPE_AUDIO:
        return 'A';
    default:
        return 0;
    }
}

}  // namespace PrivateFrame
}  // namespace StreamApp
}  // namespace Korvex

#endif
