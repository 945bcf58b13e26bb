// Input: datagrams, each a two-byte big-endian length (cut to what is left)
// and its bytes. The first is the P2P server's reply; the rest are probe
// answers. Whatever is taken must name 1 to 16 ports ending at 65535 at most,
// and the value must stay unknown or within 0 to 9.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p_link/multi_stun_client.h"
#include "p2p_natsock/nyx_log.h"

using namespace Korvex::Nyx;

namespace {
struct Quiet {
    Quiet() { setNyxLogLevel(0); }
} g_quiet;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMultiStunClient client(false);
    P2PServerInfo server;
    server.address = "127.0.0.1";
    server.port = 9;  // discard: nothing answers
    client.setServerInfo(server);
    uint64_t now = 1000;
    client.tick(now);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        // Exactly the datagram's bytes, with nothing readable after them.
        std::vector<char> datagram(data + at, data + at + length);
        at += length;
        client.onDatagram(datagram.data(), static_cast<int>(datagram.size()), "127.0.0.1", now);
        const std::vector<int> ports = client.stunPorts();
        if (!ports.empty() && (ports.size() > static_cast<size_t>(kMultiStunPortsMax) || ports.front() < 1 ||
                               ports.back() > 65535)) {
            std::abort();
        }
        if (client.state() == multiStunProbe) {
            // Probes go to the named ports of 127.0.0.1 only when that is what
            // the reply said; elsewhere nothing listens.
            client.tick(now);
        }
        now += 10;
    }
    now += kMultiStunProbeMs + 1;
    client.tick(now);
    const int32_t value = client.getValueT();
    if (value != kValueTUnknown && (value < 0 || value > 9)) {
        std::abort();
    }
    return 0;
}
