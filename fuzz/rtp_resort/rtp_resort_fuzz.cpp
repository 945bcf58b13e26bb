// Input: a window byte, then datagrams each behind a length byte. They go to
// the reordering component as the UDP transport offers them; nothing may
// come out twice or out of nowhere, and a final flush empties it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "component/component.h"
#include "streamsvr_transport/rtp_resort.h"

using namespace Korvex;
using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    registerRtpResortComponent(data[0]);
    Component::TComPtr<IRtpResort> resort =
        Component::createComponentObject<IRtpResort>(Component::ClassID("Local"), Component::defaultServerInfo());
    if (!resort) {
        abort();
    }
    size_t pos = 1;
    long in = 0;
    long out = 0;
    RtpResortPacket o;
    while (pos < size) {
        const size_t len = data[pos++];
        const size_t n = len < size - pos ? len : size - pos;
        RtpResortPacket p;
        p.frame = CMediaFrame(static_cast<int>(n > 0 ? n : 1), MEDIA_MEMORY_PACKET);
        p.frame.putBuffer(data + pos, static_cast<int>(n));
        pos += n;
        if (resort->bypass(p)) {
            continue;
        }
        ++in;
        int status = IRtpResort::statusHeld;
        resort->input(p, status);
        if (status == IRtpResort::statusHeld) {
            continue;
        }
        while (resort->output(o, status == IRtpResort::statusFlush)) {
            if (o.first <= 0 || !o.frame.valid() || o.frame.size() < 12) {
                abort();
            }
            ++out;
            o = RtpResortPacket();
        }
    }
    while (resort->output(o, true)) {
        ++out;
        o = RtpResortPacket();
    }
    if (out > in || resort->output(o, true)) {
        abort();
    }
    return 0;
}
