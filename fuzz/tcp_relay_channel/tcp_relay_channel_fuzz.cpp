// Input: a mode byte (bit 0: device side; bits 1..2: receive buffer and
// queue size), then records (fuzz_records.h) whose first byte says what to
// do with the rest:
//   0: raw stream bytes from the relay;
//   1: a data message for the live session (client side) with the rest as payload;
//   2: an ACK for the live session, code from the next byte;
//   3: a SYN from the relay (device side: to 127.0.0.1:1, where nobody listens);
//   4: the local program writes the rest;
//   5: the relay reads what the channel wrote;
// after each record the channel makes one pass.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_records.h"
#include "p2p_link/tcp_relay_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/nyx_message.h"

using namespace Korvex::Nyx;

namespace {

void sendAll(int fd, const void* data, size_t size)
{
    // The channel reads between records; what does not fit now is dropped
    // (the pair's buffers are large enough for any one record).
    ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void drain(int fd)
{
    char buffer[65536];
    while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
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
    if (size < 1) {
        return 0;
    }
    const bool device = (data[0] & 1) != 0;
    const uint32_t sizes[4] = {64, 1300, 4096, 65536};
    TcpRelayChannelOptions options;
    options.mtu = 1280;
    options.receiveBuffer = sizes[(data[0] >> 1) & 3];
    options.sendQueue = sizes[(data[0] >> 2) & 3];
    options.targetRecvBuffer = 0;
    options.targetSendBuffer = 0;

    int relay[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, relay) != 0) {
        return 0;
    }
    int local[2] = {-1, -1};
    uint32_t sessionId = 0;
    {
        CTcpRelayChannel channel(relay[0], device ? CTcpRelayChannel::roleDevice : CTcpRelayChannel::roleClient,
                                 options, "DEV-1", "127.0.0.1", 1);
        if (device) {
            channel.setTargets({ProxyTarget{"127.0.0.1", 1}}, 4);
        } else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, local) == 0) {
            channel.adoptLocal(local[0], ProxyTarget{"127.0.0.1", 80});
            channel.pass();
            // The SYN names the live session's id.
            uint8_t syn[20];
            if (::recv(relay[1], syn, sizeof(syn), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(syn))) {
                NyxMessageHeader header;
                readNyxHeader(syn, sizeof(syn), header);
                sessionId = header.sessionId;
            }
        }
        FuzzRecords records(data, size);
        std::string record;
        int rounds = 0;
        while (records.next(record) && ++rounds < 256) {
            const uint8_t op = record.empty() ? 0 : static_cast<uint8_t>(record[0]);
            const std::string rest = record.empty() ? std::string() : record.substr(1);
            Korvex::Memory::CPacket message;
            switch (op % 6) {
            case 0:
                sendAll(relay[1], rest.data(), rest.size());
                break;
            case 1:
                message = makeNyxData(sessionId, rest.data(), rest.size());
                break;
            case 2:
                message = makeNyxAck(sessionId, rest.empty() ? 0 : static_cast<uint8_t>(rest[0]) % 4);
                break;
            case 3:
            {
                uint32_t id = 7;
                if (rest.size() >= 4) std::memcpy(&id, rest.data(), 4);
                message = makeNyxSyn(id, "127.0.0.1", 1);
            }
                break;
            case 4:
                if (local[1] >= 0) sendAll(local[1], rest.data(), rest.size());
                break;
            default:
                drain(relay[1]);
                if (local[1] >= 0) drain(local[1]);
                break;
            }
            if (message.valid()) {
                sendAll(relay[1], message.getBuffer(), message.size());
            }
            channel.pass();
            if (channel.queuedBytes() > channel.sendQueueCapacity()) {
                std::abort();  // the queue never holds more than its capacity
            }
        }
    }
    ::close(relay[1]);
    if (local[1] >= 0) {
        ::close(local[1]);
    }
    return 0;
}
