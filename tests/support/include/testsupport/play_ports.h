// Pictures counted over every open port of the play library stand-in (the
// caller links kxplay).
#ifndef TESTSUPPORT_PLAY_PORTS_H
#define TESTSUPPORT_PLAY_PORTS_H

#include "kxplay/kxplay_test.h"

namespace testsupport {

// Pictures the open ports decoded, or took from their input (shown or not).
inline long long openPortFrames(bool decoded)
{
    long long total = 0;
    for (int port = 0; port < 512; ++port) {
        KxPortTestState s{};
        if (KXPLAY_TestPortState(port, &s) && s.open) total += decoded ? s.framesDecoded : s.framesDemuxed;
    }
    return total;
}

}  // namespace testsupport

#endif
