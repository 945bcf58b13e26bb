// The kit's RTSP server over the simulated device on 127.0.0.1, as the
// device simulator program and the end-to-end tests start it: through the
// stream-app facade, with the device's own sources.
#ifndef DEVICESIM_RTSP_LOOPBACK_SERVER_H
#define DEVICESIM_RTSP_LOOPBACK_SERVER_H

#include "devicesim/sim_device.h"

namespace qzsim {

// A loopback TCP port free at the time of asking, or 0.
int freeLoopbackPort();

// Both streams of the channel carry sound from the device's first audio
// input; with aacMain the main stream's is AAC at 16 kHz (else the device's
// G.711 A-law).
void giveStreamsSound(SimDevice& device, int channel, bool aacMain);

// Installs the server behind the stream-app facade and starts it on
// 127.0.0.1 (given an IPv6 address the host lacks, so that the IPv4
// listener takes over) with authType on its three entries. Port 0 takes a
// free one (a few are tried: one picked can be taken before the bind). The
// port it listens on, or 0.
int startLoopbackRtspServer(int port, int authType);

}  // namespace qzsim

#endif
