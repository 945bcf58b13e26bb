// Input: byte 0 chooses the path (bit 0: datagram or stream; bit 1: the
// datagram comes from the server asked) and seeds the stream's piece sizes;
// the rest is the bytes received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "p2p_natsock/nyx_log.h"
#include "p2p_natsock/socket.h"
#include "p2p_tunnel/p2psdk_channel_client.h"

using namespace Korvex::Nyx;
using Korvex::Nyx::P2PSDK::CP2PSDKChannelClient;
using Korvex::Nyx::P2PSDK::kP2PSDKTcpBufferSize;
using Korvex::Nyx::P2PSDK::P2PReply;

namespace {

// The "server": a socket of ours on 127.0.0.1 that the one request goes to.
struct Loopback {
    std::shared_ptr<Socket> client = std::make_shared<Socket>(true);
    Socket server{true};
    Address serverAddress;
    Address stranger{"127.0.0.2", 9};
    Loopback()
    {
        if (client->bind(Address("127.0.0.1", 0)) != 0 || server.bind(Address("127.0.0.1", 0)) != 0) {
            std::abort();
        }
        server.getLocalAddress(serverAddress);
    }
    void drain()
    {
        char b[kP2PMessageMax];
        Address from;
        while (server.recvFrom(b, sizeof(b), from, 0) > 0) {
        }
    }
};

void drainReplies(CP2PSDKChannelClient& channel)
{
    P2PReply reply;
    while (channel.popReply(reply)) {
        if (reply.reason.size() >= sizeof(P2PMessage::reason)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        setNyxLogLevel(0);
        return true;
    }();
    (void)quiet;
    static Loopback loopback;
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    // An exact-size copy, so any read past the bytes is caught.
    std::vector<char> bytes(data + 1, data + size);
    const char* p = bytes.empty() ? nullptr : bytes.data();
    const int length = static_cast<int>(bytes.size());
    if ((mode & 1) == 0) {
        CP2PSDKChannelClient channel(loopback.client);
        P2PServerInfo target;
        target.address = "127.0.0.1";
        target.port = loopback.serverAddress.getPort();
        Korvex::Nyx::P2PSDK::P2PRequest request;
        request.path = "/probe/p2psrv";
        request.cseq = 1;  // seeds can answer it
        channel.sendUdpRequest(target, request, false);
        loopback.drain();
        channel.onUdpDatagram(p, length, (mode & 2) != 0 ? loopback.serverAddress : loopback.stranger);
        drainReplies(channel);
        return 0;
    }
    CP2PSDKChannelClient channel(nullptr);
    uint32_t seed = mode;
    int fed = 0;
    while (fed < length) {
        seed = seed * 1103515245u + 12345u;
        const int piece = 1 + static_cast<int>((seed >> 16) % 700);
        const int want = piece < length - fed ? piece : length - fed;
        const int taken = channel.onTcpBytes(p + fed, want);
        if (taken <= 0 || taken > want) {
            std::abort();
        }
        if (channel.keptTcpBytes() < 0 || channel.keptTcpBytes() >= kP2PSDKTcpBufferSize - 1) {
            std::abort();
        }
        fed += taken;
        drainReplies(channel);
    }
    return 0;
}
