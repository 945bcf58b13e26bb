// Input: a mode byte (bit 0: the channel under test is a device end, else a
// client end with one local connection), then records (fuzz_records.h) whose
// first byte says what happens (bit 7: on the second pair, once there is one):
//   0: the peer sends the rest as one message, whatever it holds;
//   1: the peer sends a well-formed message: type from the next byte, then a
//      session id or a resume token from the four after, the rest as payload;
//   2: the peer sends a resume or resume-ack (next byte) with the last token
//      it read from the channel;
//   3: the local program writes the rest (client end);
//   4: the peer and the local program read what is there;
//   5: a second PTCP pair: the client end moves to it; a device end gets a
//      second channel (a new link's) on it;
//   6: the test waits for the move to change state (a bounded wait).
// Every message the peer sends is taken by the channel's PTCP end before the
// next record. The channel runs on its own pool as in the kit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../fuzz_records.h"
#include "memory/packet.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2p_tunnel/nyx_message.h"

using namespace Korvex;
using namespace Korvex::Nyx;
using Korvex::Memory::CPacket;

namespace {

const int kSendBuffer = 131072;

template <typename Pred>
bool waitFor(Pred pred, int limitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

std::shared_ptr<Socket> loopbackSocket(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    port = ntohs(addr.sin_port);
    return std::make_shared<Socket>(fd, true);
}

ConnInfo infoFor(int localPort, int remotePort)
{
    ConnInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.local.ip, "127.0.0.1");
    info.local.port = localPort;
    std::strcpy(info.remote.ip, "127.0.0.1");
    info.remote.port = remotePort;
    return info;
}

// A connected PTCP pair: `peer` is the fuzzer's end, `near` the channel's.
struct Pair {
    std::shared_ptr<CPtcpChannel> peer;
    std::shared_ptr<CPtcpChannel> near;
    bool open(CProxyChannel* owner)
    {
        int peerPort = 0;
        int nearPort = 0;
        std::shared_ptr<Socket> peerSocket = loopbackSocket(peerPort);
        std::shared_ptr<Socket> nearSocket = loopbackSocket(nearPort);
        if (!peerSocket || !nearSocket) return false;
        CPtcpChannelMng& registry = CPtcpChannelMng::instance();
        peer = registry.create(4, kSendBuffer, 65535, PtcpChannelCallback(), infoFor(peerPort, nearPort), peerSocket,
                               "DEV-1", 1);
        near = registry.create(4, kSendBuffer, 65535,
                               owner ? PtcpChannelCallback(&CProxyChannel::onPtcpReadable, owner)
                                     : PtcpChannelCallback(),
                               infoFor(nearPort, peerPort), nearSocket, "DEV-1", 1);
        if (!peer || !near || !peer->accept() || !near->connect()) return false;
        return waitFor([&] {
            return peer->state() == ptcpChannelConnSuccess && near->state() == ptcpChannelConnSuccess;
        }, 5000);
    }
    void close()
    {
        if (peer) peer->ptcp()->close();
        if (near) near->ptcp()->close();
    }
    void destroy()
    {
        CPtcpChannelMng& registry = CPtcpChannelMng::instance();
        if (peer) registry.destroy(peer->getId());
        if (near) registry.destroy(near->getId());
        peer.reset();
        near.reset();
    }
};

// The peer's message reaches the channel's PTCP end (its send buffer empties).
void send(Pair& pair, const CPacket& message)
{
    if (!message.valid() || pair.peer->state() != ptcpChannelConnSuccess) return;
    const int free = pair.peer->sendFreeSpace();
    if (pair.peer->send(message) <= 0) return;
    waitFor([&] { return pair.peer->sendFreeSpace() >= free || pair.peer->state() != ptcpChannelConnSuccess; },
            2000);
}

// Reads every message the channel sent to the peer; keeps the last token.
void drain(Pair& pair, NyxResumeToken& token)
{
    CPacket packet;
    while (pair.peer->receive(packet) > 0) {
        NyxMessageHeader header;
        if (readNyxHeader(packet.getBuffer(), packet.size(), header) && header.type == nyxTypePauseAck) {
            readNyxToken(packet.getBuffer(), packet.size(), token);
        }
        pair.peer->discardFirst();
    }
}

NyxResumeToken tokenFrom(const std::string& rest, size_t at)
{
    NyxResumeToken token{};
    if (rest.size() >= at + 4) std::memcpy(token.bytes, rest.data() + at, 4);
    return token;
}

uint32_t idFrom(const std::string& rest, size_t at)
{
    uint32_t id = 7;
    if (rest.size() >= at + 4) std::memcpy(&id, rest.data() + at, 4);
    return id;
}

CPacket typed(const std::string& rest)
{
    const uint8_t type = rest.empty() ? 0 : static_cast<uint8_t>(rest[0]);
    const uint32_t id = idFrom(rest, 1);
    const std::string payload = rest.size() > 5 ? rest.substr(5) : std::string();
    switch (type % 10) {
    case 0: return makeNyxData(id, payload.data(), payload.size());
    case 1: return makeNyxSyn(id, "127.0.0.1", 1);
    case 2: return makeNyxAck(id, payload.empty() ? 0 : static_cast<uint8_t>(payload[0]) % 4);
    case 3: return makeNyxKeepAlive();
    case 4: return makeNyxClose();
    case 5: return makeNyxPause();
    case 6: return makeNyxPauseAck(tokenFrom(rest, 1));
    case 7: return makeNyxResume(tokenFrom(rest, 1));
    case 8: return makeNyxResumeAck(tokenFrom(rest, 1));
    default: return makeNyxResumeSuccess();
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
    if (size < 1) return 0;
    const bool device = (data[0] & 1) != 0;
    const ProxyTarget closed{"127.0.0.1", 1};

    std::unique_ptr<CProxyChannel> channel(
        new CProxyChannel(nullptr, device ? CProxyChannel::roleDevice : CProxyChannel::roleClient, 0));
    std::unique_ptr<CProxyChannel> second;
    Pair main;
    Pair other;
    int local[2] = {-1, -1};
    if (main.open(channel.get())) {
        channel->setChannel(main.near);
        if (device) {
            channel->setTargets({closed}, 4);
        } else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, local) == 0) {
            channel->adoptLocal(local[0], ProxyTarget{"127.0.0.1", 80});
        }
        channel->start();
        waitFor([&] { return channel->getState() != proxyChannelInit; }, 2000);

        NyxResumeToken token{};
        FuzzRecords records(data, size);
        std::string record;
        int rounds = 0;
        while (records.next(record) && ++rounds < 64) {
            const uint8_t op = record.empty() ? 0 : static_cast<uint8_t>(record[0]);
            const std::string rest = record.empty() ? std::string() : record.substr(1);
            Pair& on = (op & 0x80) != 0 && other.peer ? other : main;
            switch ((op & 0x7f) % 7) {
            case 0:
                if (!rest.empty()) {
                    CPacket raw(rest.size(), 0);
                    std::memcpy(raw.getBuffer(), rest.data(), rest.size());
                    send(on, raw);
                }
                break;
            case 1:
                send(on, typed(rest));
                break;
            case 2:
                send(on, !rest.empty() && (rest[0] & 1) ? makeNyxResumeAck(token) : makeNyxResume(token));
                break;
            case 3:
                if (local[1] >= 0) ::send(local[1], rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case 4:
            {
                drain(main, token);
                if (other.peer) drain(other, token);
                char buffer[65536];
                while (local[1] >= 0 && ::recv(local[1], buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
                }
            }
                break;
            case 5:
                if (other.peer) break;
                if (device) {
                    second.reset(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
                    if (!other.open(second.get())) break;
                    second->setChannel(other.near);
                    second->setTargets({closed}, 4);
                    second->start();
                } else if (other.open(channel.get())) {
                    channel->beginSwitch(other.near);
                }
                break;
            default:
            {
                const int state = channel->switchState();
                waitFor([&] { return channel->switchState() != state; }, 30);
            }
                break;
            }
        }
        channel->takeRetired();
    }
    // As the kit's owners do: nothing of the channels runs once they stop,
    // then the PTCP ends close, then everything goes.
    channel->stop();
    if (second) second->stop();
    main.close();
    other.close();
    channel.reset();
    second.reset();
    main.destroy();
    other.destroy();
    if (local[1] >= 0) ::close(local[1]);
    return 0;
}
