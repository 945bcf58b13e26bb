// The TCP relay channel on real TCP connections of 127.0.0.1: a scripted
// relay end writing raw stream bytes, and a client channel joined to a
// device channel carrying sessions to an echo target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/random.h"
#include "memory/packet.h"
#include "p2p_link/tcp_relay_channel.h"
#include "p2p_tunnel/nyx_message.h"
#include "testsupport/log_capture.h"
#include "testsupport/echo_through.h"
#include "testsupport/tcp_echo.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;
using Korvex::Memory::CPacket;
using testsupport::waitUntil;

namespace {

// Two ends of one TCP connection on 127.0.0.1.
struct TcpPair {
    TcpPair()
    {
        uint16_t port = 0;
        int l = testsupport::listenLoopbackTcp(&port);
        a = testsupport::connectLoopbackTcp(port);
        b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
    }
    ~TcpPair()
    {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // Hands one end over (its new owner closes it).
    int takeA()
    {
        int fd = a;
        a = -1;
        return fd;
    }
    int takeB()
    {
        int fd = b;
        b = -1;
        return fd;
    }
    int a = -1;
    int b = -1;
};

TcpRelayChannelOptions smallOptions(uint32_t receive, uint32_t queue)
{
    TcpRelayChannelOptions o;
    o.mtu = kNyxDefaultMtu;
    o.receiveBuffer = receive;
    o.sendQueue = queue;
    o.targetRecvBuffer = 0;
    o.targetSendBuffer = 0;
    return o;
}

TcpRelayChannelOptions defaultClientOptions()
{
    CProxyClientConfig config;
    return TcpRelayChannelOptions::fromConfig(config);
}

void sendAll(int fd, const CPacket& p)
{
    ASSERT_EQ(::send(fd, p.getBuffer(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
}

// Reads whole messages from the relay end of the stream.
class StreamReader {
public:
    explicit StreamReader(int fd) : m_fd(fd), m_splitter(1 << 20) {}
    // The next message within the wait limit; empty when none came.
    std::string next()
    {
        std::string out;
        waitUntil([&] {
            if (take(out)) return true;
            pollfd p = {m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                ssize_t n = ::recv(m_fd, m_splitter.writePosition(), m_splitter.writeRoom(), MSG_DONTWAIT);
                if (n > 0) m_splitter.commit(static_cast<uint32_t>(n));
            }
            return take(out);
        });
        return out;
    }

private:
    bool take(std::string& out)
    {
        bool got = false;
        m_splitter.parse([&](const uint8_t* m, uint32_t n) {
            if (got) return false;
            out.assign(reinterpret_cast<const char*>(m), n);
            got = true;
            return true;
        });
        return got;
    }
    int m_fd;
    CNyxStreamSplitter m_splitter;
};

uint8_t typeOf(const std::string& m) { return m.empty() ? 0xFF : static_cast<uint8_t>(m[0]) & 0x0F; }
uint32_t sessionOf(const std::string& m)
{
    NyxMessageHeader h;
    readNyxHeader(reinterpret_cast<const uint8_t*>(m.data()), m.size(), h);
    return h.sessionId;
}

}  // namespace

// The crypto library is set up before the first pool thread draws a session
// id, so its exit handler runs after the pool's threads are gone.
const struct CryptoFirst {
    CryptoFirst()
    {
        uint32_t id = 0;
        (void)Ravud::Random::bytes(&id, sizeof(id));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_MD_CTX_free(ctx);
    }
} g_cryptoFirst;

TEST(TcpRelayChannel, SynFromTheRelayIsAnsweredDiscAndConnectsNothing)
{
    // A target that would see any connection the client made.
    uint16_t targetPort = 0;
    int target = testsupport::listenLoopbackTcp(&targetPort);
    ASSERT_GE(target, 0);
    TcpPair pair;
    testsupport::LogCapture log;
    CTcpRelayChannel channel(pair.takeA(), CTcpRelayChannel::roleClient, defaultClientOptions(), "dev", "127.0.0.1", 1);
    for (const char* address : {"127.0.0.1", "10.0.0.1", "0.0.0.0"}) {
        sendAll(pair.b, makeNyxSyn(77, address, targetPort));
    }
    StreamReader relay(pair.b);
    for (int i = 0; i < 3; ++i) {
        channel.pass();
        std::string m = relay.next();
        ASSERT_EQ(typeOf(m), nyxTypeAck);
        EXPECT_EQ(sessionOf(m), 77u);
        EXPECT_EQ(readNyxAckCode(reinterpret_cast<const uint8_t*>(m.data()), m.size()), nyxAckDisc);
    }
    EXPECT_EQ(channel.refusedSyns(), 3);
    EXPECT_EQ(channel.sessionCount(), 0u);
    EXPECT_EQ(channel.getState(), proxyChannelConnSuccess);
    EXPECT_TRUE(log.contains("recv error msg[nyxTypeSyn]"));
    pollfd p = {target, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the client connected to a target the relay named";
    ::close(target);
}

TEST(TcpRelayChannel, StreamEndsTheChannelAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(int)> relay;
    } cases[] = {
        {"agent closes", [](int fd) { ::shutdown(fd, SHUT_WR); }},
        {"agent resets",
         [](int fd) {
             linger l = {1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
             ::close(fd);
         }},
        {"close message", [](int fd) { sendAll(fd, makeNyxClose()); }},
        {"version 2", [](int fd) {
             uint8_t bad[12] = {0x21};
             ::send(fd, bad, sizeof(bad), MSG_NOSIGNAL);
         }},
        {"type 5", [](int fd) {
             uint8_t bad[20] = {0x15};
             ::send(fd, bad, sizeof(bad), MSG_NOSIGNAL);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        CTcpRelayChannel channel(pair.takeA(), CTcpRelayChannel::roleClient, defaultClientOptions(), "dev", "a", 1);
        sendAll(pair.b, makeNyxKeepAlive());
        c.relay(pair.b);
        // One pass reads what is there; the end shows at the latest once the
        // bytes have crossed the loopback.
        ASSERT_TRUE(waitUntil([&] {
            channel.pass();
            return channel.getState() == proxyChannelDisconnect;
        }));
        EXPECT_FALSE(channel.longTimeTaskDeal(Ravud::Clock::monotonicMillis()));
        // Nothing is taken any more.
        EXPECT_EQ(channel.sendData(makeNyxKeepAlive()), 0);
    }
}

TEST(TcpRelayChannel, SilenceEndsTheChannelAndKeepAlivesHoldIt)
{
    Ravud::CTestClock clock;
    TcpPair pair;
    CTcpRelayChannel channel(pair.takeA(), CTcpRelayChannel::roleClient, defaultClientOptions(), "dev", "a", 1);
    StreamReader relay(pair.b);
    const uint64_t start = clock.monotonicMillis();
    // The first liveness step sends a keep-alive, then every fifth.
    int keepAlives = 0;
    for (int tick = 0; tick < 10; ++tick) {
        EXPECT_TRUE(channel.longTimeTaskDeal(start + 1000 * tick));
    }
    for (int i = 0; i < 2; ++i) {
        std::string m = relay.next();
        keepAlives += typeOf(m) == nyxTypeKeepAlive ? 1 : 0;
    }
    EXPECT_EQ(keepAlives, 2);

    // A keep-alive from the agent at 25 s keeps it past 30 s from the start.
    clock.advanceMillis(25000);
    sendAll(pair.b, makeNyxKeepAlive());
    ASSERT_TRUE(waitUntil([&] {
        channel.pass();
        return channel.lastReceive() == start + 25000;
    }));
    EXPECT_TRUE(channel.longTimeTaskDeal(start + 25000 + 30000));
    testsupport::LogCapture log;
    EXPECT_FALSE(channel.longTimeTaskDeal(start + 25000 + 30001));
    EXPECT_TRUE(log.contains("Tcp relay channel heartbeat timeout!"));
    EXPECT_EQ(channel.getState(), proxyChannelDisconnect);
}

TEST(TcpRelayChannel, TheQueueHoldsWholeMessagesUpToItsCapacity)
{
    TcpPair pair;
    // The relay end reads nothing, and small kernel buffers fill fast.
    int small = 4096;
    setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const uint32_t capacity = 65536;
    CTcpRelayChannel channel(pair.takeA(), CTcpRelayChannel::roleClient, smallOptions(4096, capacity), "dev", "a", 1);
    std::vector<uint8_t> payload(1000, 0x5A);
    const CPacket message = makeNyxData(1, payload.data(), payload.size());
    int accepted = 0;
    while (channel.sendData(message) > 0) {
        ++accepted;
        ASSERT_LT(accepted, 100000) << "the queue never filled";
    }
    EXPECT_LE(channel.queuedBytes(), capacity);
    EXPECT_GT(channel.queuedBytes(), capacity - 1012);
    // The room the sessions see keeps 64 bytes back, and never a part message.
    const uint32_t free = capacity - channel.queuedBytes();
    EXPECT_EQ(channel.queryBuf(), free > 64 ? free - 64 : 0);
    std::vector<CPacket> few(3, message);
    int sent = -1;
    EXPECT_EQ(channel.writev(few.data(), 3, &sent), 0u);
    EXPECT_EQ(sent, 0);
    // Fill to the last bytes: with 64 or fewer free the room reads 0.
    while (capacity - channel.queuedBytes() > 64) {
        const uint32_t rest = capacity - channel.queuedBytes() - 12;
        std::vector<uint8_t> fill(std::min<uint32_t>(rest, 1000), 1);
        ASSERT_GT(channel.sendData(makeNyxData(2, fill.data(), fill.size())), 0);
    }
    EXPECT_EQ(channel.queryBuf(), 0u);

    // Once the relay reads, the queue drains in order, byte-exact.
    StreamReader relay(pair.b);
    for (int i = 0; i < accepted; ++i) {
        std::string m = relay.next();
        ASSERT_EQ(m.size(), message.size()) << i;
        ASSERT_EQ(std::memcmp(m.data(), message.getBuffer(), m.size()), 0) << i;
        channel.pass();
    }
}

TEST(TcpRelayChannel, FourSessionsCarryTenMegabytesEachWayIntact)
{
    testsupport::TcpEcho echo;
    TcpPair relay;
    CProxyServerConfig serverConfig;
    CTcpRelayChannel client(relay.takeA(), CTcpRelayChannel::roleClient, defaultClientOptions(), "dev", "a", 1);
    CTcpRelayChannel device(relay.takeB(), CTcpRelayChannel::roleDevice,
                            TcpRelayChannelOptions::fromConfig(serverConfig), "dev", "a", 1);
    device.setTargets({ProxyTarget{"127.0.0.1", echo.port()}}, 8);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(device.start());
    uint16_t localPort = 0;
    int local = testsupport::listenLoopbackTcp(&localPort);
    const size_t kBytes = 10u << 20;
    std::vector<std::thread> users;
    std::atomic<int> intact{0};
    for (int i = 0; i < 4; ++i) {
        int fd = testsupport::connectLoopbackTcp(localPort);
        ASSERT_GE(fd, 0);
        client.adoptLocal(::accept4(local, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK),
                          ProxyTarget{"127.0.0.1", echo.port()});
        users.emplace_back([fd, i, kBytes, &intact] {
            if (testsupport::echoesThrough(fd, kBytes, 1000u + static_cast<uint32_t>(i))) ++intact;
            ::close(fd);
        });
    }
    for (std::thread& t : users) t.join();
    EXPECT_EQ(intact.load(), 4);
    EXPECT_EQ(echo.accepted(), 4);
    // Closed locally: the sessions end at both sides.
    EXPECT_TRUE(waitUntil([&] { return client.sessionCount() == 0 && device.sessionCount() == 0; }));
    EXPECT_EQ(client.getState(), proxyChannelConnSuccess);
    client.stop();
    device.stop();
    ::close(local);
}

TEST(TcpRelayChannel, DeviceSideConnectsOnlyToItsTargetsAndRefusesATakenId)
{
    testsupport::TcpEcho echo;
    TcpPair pair;
    CProxyServerConfig serverConfig;
    CTcpRelayChannel device(pair.takeA(), CTcpRelayChannel::roleDevice,
                            TcpRelayChannelOptions::fromConfig(serverConfig), "dev", "a", 1);
    device.setTargets({ProxyTarget{"127.0.0.1", echo.port()}}, 8);
    StreamReader relay(pair.b);
    ASSERT_TRUE(device.start());
    sendAll(pair.b, makeNyxSyn(5, "127.0.0.1", echo.port()));
    std::string conn = relay.next();
    ASSERT_EQ(typeOf(conn), nyxTypeAck);
    EXPECT_EQ(sessionOf(conn), 5u);
    EXPECT_EQ(readNyxAckCode(reinterpret_cast<const uint8_t*>(conn.data()), conn.size()), nyxAckConn);
    sendAll(pair.b, makeNyxSyn(5, "127.0.0.1", echo.port()));
    sendAll(pair.b, makeNyxSyn(6, "127.0.0.1", static_cast<uint16_t>(echo.port() + 1)));
    const int expected[] = {nyxAckSinv, nyxAckDisc};
    for (int code : expected) {
        std::string m = relay.next();
        while (typeOf(m) == nyxTypeKeepAlive) m = relay.next();
        ASSERT_EQ(typeOf(m), nyxTypeAck);
        EXPECT_EQ(readNyxAckCode(reinterpret_cast<const uint8_t*>(m.data()), m.size()), code);
    }
    EXPECT_EQ(device.sessionCount(), 1u);
    EXPECT_EQ(device.refusedSyns(), 2);
    // The target's accept may come after the device has seen its connection made.
    ASSERT_TRUE(waitUntil([&] { return echo.accepted() >= 1; }));
    EXPECT_EQ(echo.accepted(), 1);
    device.stop();
}

// A relay that stops reading: the session's local writer is held back by
// the full queue and the kernel buffers, the queue never passes its
// capacity, and once the relay reads again every byte arrives in order.
TEST(TcpRelayChannel, ARelayThatStopsReadingHoldsTheSessionBack)
{
    TcpPair relay;
    const uint32_t capacity = 256 * 1024;
    CTcpRelayChannel channel(relay.takeA(), CTcpRelayChannel::roleClient, smallOptions(64 * 1024, capacity), "dev",
                             "a", 1);
    uint16_t localPort = 0;
    int local = testsupport::listenLoopbackTcp(&localPort);
    int user = testsupport::connectLoopbackTcp(localPort);
    ASSERT_GE(user, 0);
    channel.adoptLocal(::accept4(local, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK), ProxyTarget{"127.0.0.1", 80});
    ASSERT_TRUE(channel.start());
    StreamReader reader(relay.b);
    const std::string syn = reader.next();
    ASSERT_EQ(typeOf(syn), nyxTypeSyn);
    const uint32_t id = sessionOf(syn);
    sendAll(relay.b, makeNyxAck(id, nyxAckConn));

    // The user offers 64 MB without blocking; the relay reads nothing.
    const size_t offered = 64u << 20;
    size_t accepted = 0;
    std::vector<uint8_t> chunk(65536);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    // Held back once the user's writes stop being taken while the queue is full.
    ASSERT_TRUE(waitUntil([&] {
        for (;;) {
            const size_t at = accepted % chunk.size();  // the pattern goes on where a part send stopped
            ssize_t n = ::send(user, chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            accepted += static_cast<size_t>(n);
        }
        return accepted >= offered || channel.queryBuf() == 0;
    }));
    EXPECT_LT(accepted, offered);
    EXPECT_LE(channel.queuedBytes(), capacity);
    const size_t held = accepted;
    // Whatever the kernel still takes is bounded by its buffers, not by the channel.
    for (int round = 0; round < 50; ++round) {
        const size_t at = accepted % chunk.size();
        ssize_t n = ::send(user, chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) accepted += static_cast<size_t>(n);
    }
    EXPECT_LE(channel.queuedBytes(), capacity);
    EXPECT_LT(accepted - held, 16u << 20);

    // The relay reads again: the stream carries exactly what was taken.
    size_t carried = 0;
    uint64_t position = 0;
    bool inOrder = true;
    ASSERT_TRUE(waitUntil([&] {
        for (;;) {
            std::string m = reader.next();
            if (typeOf(m) != nyxTypeData) return false;
            for (size_t i = 12; i < m.size(); ++i, ++position) {
                inOrder = inOrder && static_cast<uint8_t>(m[i]) == static_cast<uint8_t>((position % chunk.size()) * 7);
            }
            carried += m.size() - 12;
            if (carried >= accepted) return true;
        }
    }));
    EXPECT_EQ(carried, accepted);
    EXPECT_TRUE(inOrder);
    channel.stop();
    ::close(user);
    ::close(local);
}
