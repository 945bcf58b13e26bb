#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "memory/packet.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2p_tunnel/nyx_message.h"
#include "testsupport/ptcp_link.h"
#include "testsupport/udp_relay.h"
#include "testsupport/tcp_echo.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;
using Korvex::Memory::CPacket;

namespace {

using Link = testsupport::PtcpLink;

struct Message {
    NyxMessageHeader header{};
    std::string bytes;
    int ackCode() const
    {
        return readNyxAckCode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::string payload() const { return bytes.substr(12); }
};

// What the local program reads within the wait (real time); "" at EOF.
std::string readSome(int fd, bool& eof)
{
    eof = false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
        return std::string();
    }
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    eof = n == 0;
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The client's proxy channel on one PTCP connection; the other end is the
// test playing the device message by message.
struct World {
    CPtcpChannelMng registry;
    Link clientLink, deviceLink;
    std::unique_ptr<CProxyChannel> proxy;
    std::shared_ptr<CPtcpChannel> client;
    std::shared_ptr<CPtcpChannel> device;

    explicit World(Ravud::CTestClock* clock = nullptr)
    {
        proxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleClient, 0));
        client = registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, proxy.get()),
                                 testsupport::loopbackConnInfo(clientLink.port, deviceLink.port), clientLink.socket, "DEV-1", 1);
        device = registry.create(4, 131072, 65535, PtcpChannelCallback(), testsupport::loopbackConnInfo(deviceLink.port, clientLink.port),
                                 deviceLink.socket, "DEV-1", 1);
        EXPECT_TRUE(device->accept());
        EXPECT_TRUE(client->connect());
        proxy->setChannel(client);
        EXPECT_TRUE(testsupport::waitUntil([&] {
            // No faster than the poll itself: ahead of real time, the
            // connect's time-out could pass on a loaded machine before the
            // ends had read each other's handshake.
            if (clock != nullptr) {
                clock->advanceMillis(1);
            }
            return client->state() == ptcpChannelConnSuccess && device->state() == ptcpChannelConnSuccess;
        }));
        EXPECT_TRUE(proxy->listenLocal(0, ProxyTarget{"127.0.0.1", 8000}));
        EXPECT_TRUE(proxy->start());
    }
    ~World()
    {
        proxy->stop();
        client->ptcp()->close();
        device->ptcp()->close();
        proxy.reset();
        registry.destroy(client->getId());
        registry.destroy(device->getId());
    }
    // The next message the device end receives; keep-alives (which come
    // whenever the clock passes their time) are passed over unless asked for.
    bool next(Message& out, bool keepAlives = false)
    {
        for (;;) {
            CPacket packet;
            if (!testsupport::waitUntil([&] { return device->receive(packet) > 0; })) {
                return false;
            }
            out.bytes.assign(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
            device->discardFirst();
            if (!readNyxHeader(packet.getBuffer(), packet.size(), out.header)) {
                return false;
            }
            if (keepAlives || out.header.type != nyxTypeKeepAlive) {
                return true;
            }
        }
    }
    void send(const CPacket& packet) { ASSERT_GT(device->send(packet), 0); }
};

}  // namespace

TEST(ProxyChannel, RepeatedIdReopensTheSameLocalConnection)
{
    World world;
    int local = testsupport::connectLoopbackTcp(world.proxy->localPort());
    ASSERT_GE(local, 0);
    Message syn;
    ASSERT_TRUE(world.next(syn));
    ASSERT_EQ(nyxTypeSyn, syn.header.type);
    const uint32_t first = syn.header.sessionId;
    world.send(makeNyxAck(first, nyxAckSinv));

    // The old id is given up, the same connection asks again under another.
    Message disc, again;
    ASSERT_TRUE(world.next(disc));
    EXPECT_EQ(nyxTypeAck, disc.header.type);
    EXPECT_EQ(first, disc.header.sessionId);
    EXPECT_EQ(nyxAckDisc, disc.ackCode());
    ASSERT_TRUE(world.next(again));
    ASSERT_EQ(nyxTypeSyn, again.header.type);
    const uint32_t second = again.header.sessionId;
    EXPECT_NE(first, second);
    EXPECT_EQ(1, world.proxy->reopenedSessions());
    EXPECT_EQ(1u, world.proxy->sessionCount());

    world.send(makeNyxAck(second, nyxAckConn));
    ASSERT_EQ(5, ::send(local, "hello", 5, MSG_NOSIGNAL));
    Message data;
    ASSERT_TRUE(world.next(data));
    EXPECT_EQ(nyxTypeData, data.header.type);
    EXPECT_EQ(second, data.header.sessionId);
    EXPECT_EQ("hello", data.payload());
    world.send(makeNyxData(second, "world", 5));
    bool eof = false;
    EXPECT_EQ("world", readSome(local, eof));
    // Data for the id given up goes nowhere.
    world.send(makeNyxData(first, "stale", 5));
    world.send(makeNyxData(second, "!", 1));
    EXPECT_EQ("!", readSome(local, eof));
    ::close(local);
}

TEST(ProxyChannel, SynAtTheClientIsAnsweredDisc)
{
    // A listener the SYN names: nothing may connect to it.
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(target, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(target, 4));
    socklen_t length = sizeof(addr);
    ::getsockname(target, reinterpret_cast<sockaddr*>(&addr), &length);

    World world;
    world.send(makeNyxSyn(77, "127.0.0.1", ntohs(addr.sin_port)));
    Message answer;
    ASSERT_TRUE(world.next(answer));
    EXPECT_EQ(nyxTypeAck, answer.header.type);
    EXPECT_EQ(77u, answer.header.sessionId);
    EXPECT_EQ(nyxAckDisc, answer.ackCode());
    EXPECT_EQ(1, world.proxy->refusedSyns());
    EXPECT_EQ(0u, world.proxy->sessionCount());
    EXPECT_LT(::accept(target, nullptr, nullptr), 0);
    ::close(target);
}

TEST(ProxyChannel, PeerCloseEndsTheChannel)
{
    World world;
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.proxy->getState() == proxyChannelConnSuccess; }));
    int local = testsupport::connectLoopbackTcp(world.proxy->localPort());
    Message syn;
    ASSERT_TRUE(world.next(syn));
    world.send(makeNyxClose());
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.proxy->getState() == proxyChannelDisconnect; }));
    // Final: nothing further is taken from the connection.
    world.send(makeNyxAck(syn.header.sessionId, nyxAckConn));
    world.send(makeNyxData(syn.header.sessionId, "late", 4));
    CPacket left;
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.client->receive(left) > 0; }));
    EXPECT_EQ(proxyChannelDisconnect, world.proxy->getState());
    ::close(local);
}

TEST(ProxyChannel, NoConnWithinFiveSecondsSaysDiscAndClosesLocally)
{
    Ravud::CTestClock clock;
    World world(&clock);
    int local = testsupport::connectLoopbackTcp(world.proxy->localPort());
    ASSERT_GE(local, 0);
    Message syn;
    ASSERT_TRUE(world.next(syn));
    ASSERT_EQ(nyxTypeSyn, syn.header.type);
    // The session began at the standing clock's reading.
    clock.advanceMillis(5001);
    Message disc;
    ASSERT_TRUE(world.next(disc));
    EXPECT_EQ(nyxTypeAck, disc.header.type);
    EXPECT_EQ(syn.header.sessionId, disc.header.sessionId);
    EXPECT_EQ(nyxAckDisc, disc.ackCode());
    bool eof = false;
    readSome(local, eof);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.proxy->sessionCount() == 0; }));
    ::close(local);
}

TEST(ProxyChannel, PeerVersionsThatCanSwitchLinks)
{
    struct Case {
        const char* version;
        bool supported;
    };
    const Case cases[] = {
        {"", false},        {"4.9.9", false}, {"5.0", false},   {"5.0.1", true},   {"10.0.0", true},
        {"4.2.1", false},   {"5.1", false},   {"5..", true},    {"x.1.2", false},  {" 6.1.0", true},
        {"-7.0.0", false},  {"5", false},     {"05.0.0", true}, {"99999999999999999999.1.1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.supported, isPeerSupportLinkSwitchAndLocalP2P(c.version)) << c.version;
    }
}

// Two programs that always have more to send than the channel takes: the
// session that found the channel full is served first when room returns,
// so neither is starved by the one that comes first in id order.
TEST(ProxyChannel, AFullChannelIsSharedBetweenSessions)
{
    World world;
    int programs[2];
    uint32_t ids[2];
    for (int i = 0; i < 2; ++i) {
        programs[i] = testsupport::connectLoopbackTcp(world.proxy->localPort());
        ASSERT_GE(programs[i], 0);
        Message syn;
        ASSERT_TRUE(world.next(syn));
        ASSERT_EQ(nyxTypeSyn, syn.header.type);
        ids[i] = syn.header.sessionId;
        world.send(makeNyxAck(ids[i], nyxAckConn));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&, i] {
            const std::string chunk(65536, static_cast<char>('a' + i));
            while (!done.load()) {
                pollfd p{programs[i], POLLOUT, 0};
                if (::poll(&p, 1, 100) == 1 &&
                    ::send(programs[i], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    return;
                }
            }
        });
    }
    size_t bytes[2] = {0, 0};
    const size_t total = 4u << 20;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        CPacket packet;
        while (world.device->receive(packet) > 0) {
            NyxMessageHeader header;
            if (readNyxHeader(packet.getBuffer(), packet.size(), header) && header.type == nyxTypeData) {
                bytes[header.sessionId == ids[0] ? 0 : 1] += header.payloadLength;
            }
            world.device->discardFirst();
        }
        return bytes[0] + bytes[1] >= total;
    }));
    done = true;
    for (std::thread& t : writers) {
        t.join();
    }
    EXPECT_GT(bytes[0], total / 5);
    EXPECT_GT(bytes[1], total / 5);
    ::close(programs[0]);
    ::close(programs[1]);
}

namespace {

std::string patternBytes(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// The device's side of one session: its bytes as data messages of 1280
// bytes, sent as fast as the PTCP channel takes them.
void sendAsDevice(CPtcpChannel& device, uint32_t id, const std::string& bytes)
{
    size_t offset = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        while (offset < bytes.size()) {
            const size_t n = std::min<size_t>(1280, bytes.size() - offset);
            if (device.send(makeNyxData(id, bytes.data() + offset, n)) <= 0) {
                return false;
            }
            offset += n;
        }
        return true;
    }));
}

// Everything the local program is sent, up to size bytes (or EOF / the wait's end).
std::string readAll(int fd, size_t size)
{
    std::string out;
    bool more = true;
    testsupport::waitUntil([&] {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            more = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        return out.size() >= size || !more;
    });
    return out;
}

struct TwoSessions {
    World world;
    int programs[2] = {-1, -1};
    uint32_t ids[2] = {0, 0};
    TwoSessions()
    {
        for (int i = 0; i < 2; ++i) {
            programs[i] = testsupport::connectLoopbackTcp(world.proxy->localPort());
            EXPECT_GE(programs[i], 0);
            Message syn;
            EXPECT_TRUE(world.next(syn));
            EXPECT_EQ(nyxTypeSyn, syn.header.type);
            ids[i] = syn.header.sessionId;
            world.send(makeNyxAck(ids[i], nyxAckConn));
        }
    }
    ~TwoSessions()
    {
        ::close(programs[0]);
        ::close(programs[1]);
    }
};

}  // namespace

// A program that reads nothing for a while: what the device sends it beyond
// its socket buffers waits in its session's queue, and the other session's
// stream keeps arriving meanwhile. Then the slow one gets all of its own, in order.
TEST(ProxyChannel, ASlowReaderHoldsBackOnlyItself)
{
    TwoSessions s;
    // More than the local sockets hold, less than they hold with the queue.
    const std::string slow = patternBytes(2u << 20, 1);
    const std::string fast = patternBytes(8u << 20, 2);
    std::thread device([&] {
        sendAsDevice(*s.world.device, s.ids[0], slow);
        sendAsDevice(*s.world.device, s.ids[1], fast);
    });
    const std::string fastGot = readAll(s.programs[1], fast.size());
    device.join();
    EXPECT_EQ(fast.size(), fastGot.size());
    EXPECT_TRUE(fastGot == fast);
    EXPECT_GT(s.world.proxy->heldBytes(), 0u);
    const std::string slowGot = readAll(s.programs[0], slow.size());
    EXPECT_EQ(slow.size(), slowGot.size());
    EXPECT_TRUE(slowGot == slow);
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.world.proxy->heldBytes() == 0; }));
}

// A reader slow for longer than its queue covers: the channel then waits for
// it (the PTCP window fills, the sender stops), and nothing of either
// stream is lost or reordered once it reads again.
TEST(ProxyChannel, AFullSessionQueueMakesTheChannelWaitWithoutLoss)
{
    TwoSessions s;
    const std::string slow = patternBytes(6u << 20, 3);
    const std::string fast = patternBytes(1u << 20, 4);
    std::thread device([&] {
        sendAsDevice(*s.world.device, s.ids[0], slow);
        sendAsDevice(*s.world.device, s.ids[1], fast);
    });
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return s.world.proxy->heldBytes() + 1292 > kProxyHeldBytesPerSession; }));
    std::string slowGot;
    std::thread slowReader([&] { slowGot = readAll(s.programs[0], slow.size()); });
    const std::string fastGot = readAll(s.programs[1], fast.size());
    slowReader.join();
    device.join();
    EXPECT_EQ(slow.size(), slowGot.size());
    EXPECT_TRUE(slowGot == slow);
    EXPECT_EQ(fast.size(), fastGot.size());
    EXPECT_TRUE(fastGot == fast);
}

// An idle channel says it is alive every five seconds (test clock), so the
// device end's PTCP channel never reaches its 30 s silence limit.
TEST(ProxyChannel, AnIdleChannelSendsKeepAlivesEveryFiveSeconds)
{
    Ravud::CTestClock clock;
    World world(&clock);
    // Its timer starts with the pass that sees the channel up.
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.proxy->getState() == proxyChannelConnSuccess; }));
    for (int i = 0; i < 8; ++i) {
        clock.advanceMillis(kProxyKeepAliveIntervalMs);
        Message keepAlive;
        ASSERT_TRUE(world.next(keepAlive, true));
        EXPECT_EQ(nyxTypeKeepAlive, keepAlive.header.type);
        const uint64_t now = Ravud::Clock::monotonicMillis();
        world.device->longTimeTaskDeal(now);
        ASSERT_EQ(ptcpChannelConnSuccess, world.device->state()) << "after " << (i + 1) * 5 << " s";
    }
}
