// Live video through the P2P tunnel on one machine, as a new user tries it:
// it starts gst-rtsp-server (the camera's RTSP service), the P2P server and
// relay agent simulators, the device end of the tunnel and the service
// simulators, plays the device through the kit's C interface and prints
// which link carries the video and the pictures decoded each second.
//   tunnel_live_demo [--seconds N] [--relay]
// --relay: the device refuses direct links, so the video takes the relay.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tunnel_world.h"

using namespace tunnelworld;

namespace {

const char* linkName(World& w)
{
    bool relay = false;
    bool direct = false;
    for (const auto& link : w.device->links()) {
        if (!link.success) continue;
        (link.relay ? relay : direct) = true;
    }
    // A direct link replaces an early relay one; the relay carries only when
    // no direct link came up.
    return direct ? "direct P2P (UDP hole punching, PTCP)" : relay ? "relay agent" : "none";
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 5;
    bool relay = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--relay") == 0) {
            relay = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--relay]\n", argv[0]);
            return 2;
        }
    }
    if (!testsupport::haveGstRtspServer()) {
        std::printf("gst-rtsp-server's Python bindings are missing (scripts/install-deps.sh test)\n");
        return 77;
    }
    World w;
    if (!w.start(relay)) {
        std::printf("the simulators or gst-rtsp-server did not start\n");
        return 1;
    }
    std::printf("gst-rtsp-server %s behind the device end of the tunnel (device %s)\n", w.rtsp.url().c_str(), kDevice);
    std::printf("P2P server simulator on udp 127.0.0.1:%d, relay agent %s%s\n", w.p2p->udpPort(),
                w.relay.address().c_str(), relay ? ", the device refuses direct links" : "");
    if (w.play() != 0) {
        std::printf("the play request was refused\n");
        return 1;
    }
    // The first play configures the tunnel (it may take the relay stream
    // while the mapped port links in the background).
    if (!waitUntil([] { return began() >= 1; })) {
        std::printf("the first play did not start\n");
        return 1;
    }
    const uint16_t port = w.mappedPort(30000);
    if (port == 0) {
        std::printf("the tunnel did not link\n");
        return 1;
    }
    QZOpenSDK_VideoPlay_StopRtspReal(w.handle);
    waitUntil([] { return KXPLAY_TestPortCount() == 0; });
    const int before = began();
    w.play();
    if (!waitUntil([&] { return began() > before; })) {
        std::printf("no picture through the tunnel\n");
        return 1;
    }
    std::printf("playing rtsp://127.0.0.1:%d/cam/realmonitor (the mapped port) over: %s\n", port, linkName(w));
    long long last = testsupport::openPortFrames(true);
    for (int s = 1; s <= seconds; ++s) {
        const long long goal = last + 1;
        // One second of the kit's clock per line; the count is what arrived.
        testsupport::pauseFor(1000);
        const long long now = testsupport::openPortFrames(true);
        std::printf("second %2d: %lld pictures decoded%s\n", s, now - last, now < goal ? " (none!)" : "");
        last = now;
    }
    std::printf("relay agent forwarded %d datagrams; link: %s\n", w.relay.forwarded(), linkName(w));
    std::printf("ok: live video played through the tunnel\n");
    return 0;
}
