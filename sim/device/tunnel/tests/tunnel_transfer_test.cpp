/*
 * Sends data through the whole tunnel and compares what arrives at both ends. A program's TCP
 * connection enters the proxy channel's local port, crosses a PTCP channel on the link's socket to
 * the device simulator, and goes on to an echo target, whose answer takes the same way back.
 * TransferWorld starts the simulators and yields a direct or relayed link, carry() builds the
 * client's end on it, and roundTrip() plays the program. The last test stops the proxy and speaks
 * on the channel itself to see which sessions the device refuses.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devicesim_tunnel/tunnel_device.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_relay.h"
#include "p2p_link/link_through.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2p_tunnel/nyx_message.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

std::string sha256(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32 raw bytes may include zeros, hence the explicit length. Callers compare digests
    // inside EXPECT_TRUE so that a failure does not print binary data.
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// A TCP echo target on 127.0.0.1 that keeps what it received.
class EchoTarget {
public:
    EchoTarget()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listen, 4);
        // Bound to port 0, the socket has a port picked by the kernel, which can be read back only
        // after the bind.
        socklen_t length = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        ::pipe(m_wake);
        // The thread starts last because run() uses the listening socket and the wake pipe at
        // once.
        m_thread = std::thread(&EchoTarget::run, this);
    }
    ~EchoTarget()
    {
        (void)::write(m_wake[1], "x", 1);
        // The byte written above ends the poll in run(), which has no timeout. The descriptors are
        // closed after the join, when the thread can no longer be using them.
        m_thread.join();
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    uint16_t port() const { return m_port; }
    std::string received()
    {
        // Returns a copy under the lock, since run() may be appending at the same time.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }

private:
    // One thread serves one connection at a time. What arrives is kept in m_received for the test
    // and queued in out until the socket takes it back.
    void run()
    {
        int conn = -1;
        std::string out;
        std::vector<char> buffer(65536);
        for (;;) {
            // The connection sits in the last slot so that a count of 2 leaves it out while there
            // is none.
            pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}, {conn, POLLIN, 0}};
            if (!out.empty()) {
                // Asked for only with data waiting; an idle socket is nearly always writable, and
                // poll would return at once over and over.
                fds[2].events |= POLLOUT;
            }
            if (::poll(fds, conn >= 0 ? 3 : 2, -1) <= 0 || fds[0].revents != 0) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                // A second connection during the first is accepted and closed at once. If accept4
                // fails, conn stays -1 and the loop polls again.
                if (conn < 0) {
                    conn = fd;
                } else if (fd >= 0) {
                    ::close(fd);
                }
                continue;
            }
            // Reading pauses once 4 MiB (4194304 bytes) wait to be echoed, so a peer that does not
            // read is held back by TCP. The check comes before the read, so the queue can pass the
            // limit by one buffer: 4194303 waiting plus 65536 read gives 4259839.
            if (conn >= 0 && (fds[2].revents & (POLLIN | POLLHUP)) && out.size() < (4u << 20)) {
                ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
                // At the end of a connection the unsent echo is dropped, and the next connection
                // can be taken. m_received is kept and would go on growing.
                if (n <= 0) {
                    ::close(conn);
                    conn = -1;
                    out.clear();
                    continue;
                }
                // The guard ends with this block, so the send below runs without the lock.
                std::lock_guard<std::mutex> guard(m_lock);
                m_received.append(buffer.data(), static_cast<size_t>(n));
                out.append(buffer.data(), static_cast<size_t>(n));
            }
            if (conn >= 0 && !out.empty()) {
                ssize_t n = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    // A send may take part of the queue; the rest stays at the front for the next
                    // round, which keeps the order.
                    out.erase(0, static_cast<size_t>(n));
                }
            }
        }
        if (conn >= 0) {
            ::close(conn);
        }
    }

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_received;
};

// A TCP echo target on 127.0.0.1 for many connections at once: a thread per
// connection, the SHA-256 of what each received.
class MultiEcho {
public:
    MultiEcho()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listen, 16);
        socklen_t length = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        // Started after the port is known and the socket is listening, since acceptLoop() uses it
        // straight away.
        m_accept = std::thread(&MultiEcho::acceptLoop, this);
    }
    ~MultiEcho()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        // The shutdown above makes the blocked accept4 fail, which ends acceptLoop(). Only after
        // this join is m_threads sure not to grow, so the loop below can walk it. Its joins wait
        // until the peers have closed their connections.
        m_accept.join();
        for (std::thread& t : m_threads) {
            t.join();
        }
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // Digests of the connections that ended.
    std::vector<std::string> digests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_digests;
    }

private:
    void acceptLoop()
    {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            m_threads.emplace_back(&MultiEcho::echo, this, fd);
        }
    }
    // Hashes as it reads and echoes with blocking calls, so no payload is kept in memory beyond
    // one buffer.
    void echo(int fd)
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
            size_t sent = 0;
            // Repeats until the whole read is echoed, as one send may take less. If sending fails,
            // the outer loop still reads and hashes until the peer ends.
            while (sent < static_cast<size_t>(n)) {
                ssize_t m = ::send(fd, buffer.data() + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL);
                if (m <= 0) {
                    break;
                }
                sent += static_cast<size_t>(m);
            }
        }
        unsigned char out[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, out, &length);
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        std::lock_guard<std::mutex> guard(m_lock);
        // Digests are added in the order the connections end, which need not be the order they
        // began.
        m_digests.emplace_back(reinterpret_cast<char*>(out), length);
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_accept;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::vector<std::string> m_digests;
};

struct Recorder {
    std::mutex lock;
    std::vector<int> kinds;
    std::vector<LinkResult> results;
    // The third argument, the link type, is dropped: callers of carry() pass the type themselves.
    void onResult(int kind, const LinkResult& result, int)
    {
        std::lock_guard<std::mutex> guard(lock);
        kinds.push_back(kind);
        results.push_back(result);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return kinds.size();
    }
};

qzsim::P2PServerSim::Options serverOptions()
{
    // User and password must match serverInfo(), or the client's requests would not authenticate.
    qzsim::P2PServerSim::Options o;
    o.user = "P2PClient";
    o.password = "key";
    o.realm = getP2PDigestRealm();
    return o;
}

P2PServerInfo serverInfo(uint16_t port)
{
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.port = port;
    info.user = "P2PClient";
    info.password = "key";
    return info;
}

// A program's connection to the mapped port: sends size bytes and reads
// what comes back until as many came or the connection ends.
std::string roundTrip(uint16_t port, const std::string& payload, size_t readChunk = 65536)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        // An empty result makes the caller's size comparison fail.
        return std::string();
    }
    // Writing needs its own thread. The echo target stops reading when 4 MiB of echo are waiting,
    // so a program that sent all 10 MiB before reading could block for good.
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < payload.size()) {
            ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    });
    std::string back;
    // A small chunk and a yield between reads: a program that reads slowly.
    std::vector<char> buffer(readChunk);
    while (back.size() < payload.size()) {
        if (readChunk < 65536) {
            std::this_thread::yield();
        }
        pollfd p = {fd, POLLIN, 0};
        // A minute without data ends the loop with a short result instead of hanging the test.
        if (::poll(&p, 1, 60000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        back.append(buffer.data(), static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown before this join frees a writer still blocked in send when the reader gave up
    // early. The descriptor is closed after the join, so the writer cannot hit a reused number.
    writer.join();
    ::close(fd);
    return back;
}

std::string randomBytes(size_t size, uint32_t seed)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

// The client's end of one link: a PTCP channel whose arrivals go straight
// to the proxy channel on it.
struct Carried {
    // The channel's callback holds a bare pointer to the proxy, so the proxy has to outlive the
    // callbacks. The destructor uses proxy without a check, so it must be set, as carry() does
    // first.
    std::shared_ptr<CPtcpChannel> ptcp;
    std::unique_ptr<CProxyChannel> proxy;
    ~Carried()
    {
        // No pass, then no reactor callback, then the sessions go.
        proxy->stop();
        if (ptcp) {
            ptcp->ptcp()->close();
        }
        // Comes after the channel's close, since an arrival would otherwise call into a deleted
        // proxy.
        proxy.reset();
        if (ptcp) {
            CPtcpChannelMng::instance().destroy(ptcp->getId());
        }
    }
};

std::unique_ptr<Carried> carry(const LinkResult& result, uint16_t targetPort, int linkType)
{
    std::unique_ptr<Carried> c(new Carried());
    // Made before the channel because create() below takes its address for the callback.
    c->proxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleClient, 0));
    c->ptcp = CPtcpChannelMng::instance().create(4, 131072, 65535,
                                                 PtcpChannelCallback(&CProxyChannel::onPtcpReadable, c->proxy.get()),
                                                 result.connInfo, result.socket, result.deviceId, linkType);
    EXPECT_TRUE(c->ptcp && c->ptcp->connect());
    c->proxy->setChannel(c->ptcp);
    EXPECT_TRUE(testsupport::waitUntil([&] { return c->ptcp->state() == ptcpChannelConnSuccess; }));
    // Port 0 leaves the choice of port open; tests read the real one from localPort(). The target
    // must be one the device was started with, or its sessions are refused.
    EXPECT_TRUE(c->proxy->listenLocal(0, ProxyTarget{"127.0.0.1", targetPort}));
    EXPECT_TRUE(c->proxy->start());
    return c;
}

// 10 x 1048576 = 10485760 bytes, well above the echo target's 4 MiB queue limit, so its pausing
// can come into play.
const size_t kTransferBytes = 10u << 20;

struct TransferWorld {
    EchoTarget echo;
    qzsim::P2PServerSim sim{serverOptions()};
    qzsim::RelayAgentSim relay{qzsim::RelayAgentSim::Options()};
    std::unique_ptr<qzsim::TunnelDeviceSim> device;
    std::shared_ptr<CProxyP2PClient> owner = std::make_shared<CProxyP2PClient>(1);

    // A targetPort of 0 stands for the world's own echo target. The four-session test passes the
    // port of its MultiEcho instead.
    TransferWorld(size_t maxSessions = 8, uint16_t targetPort = 0)
    {
        EXPECT_TRUE(sim.start());
        EXPECT_TRUE(relay.start());
        sim.setRelayAddress(relay.address());
        qzsim::TunnelDeviceSim::Options options;
        options.deviceId = "DEV-1";
        options.serverPort = sim.udpPort();
        // The one host and port the device will connect to; a SYN for anything else is refused.
        options.targets = {{"127.0.0.1", targetPort != 0 ? targetPort : echo.port()}};
        options.maxSessions = maxSessions;
        options.carrySessions = true;
        device.reset(new qzsim::TunnelDeviceSim(options));
        EXPECT_TRUE(device->start());
        sim.registerDevice("DEV-1", "127.0.0.1", device->controlPort());
        EXPECT_TRUE(owner->start(serverInfo(sim.udpPort())));
    }
    ~TransferWorld()
    {
        device.reset();
        relay.stop();
        sim.stop();
    }
    LinkResult direct()
    {
        Recorder recorder;
        CP2PLinkThroughClient link(owner, "DEV-1", LinkResultCallback(&Recorder::onResult, &recorder),
                                   PeerVersionCallback(), 0, 0, 1, 6000);
        StunClientConfig stun = {};
        link.setLocalNatInfo(stun);
        EXPECT_TRUE(testsupport::waitUntil([&] {
            link.heartbeat();
            return recorder.count() > 0;
        }));
        EXPECT_EQ(recorder.kinds[0], linkResultSuccess);
        // Returned by value, because the link and recorder end here while the caller goes on using
        // the result's socket.
        return recorder.results[0];
    }
    LinkResult relayed()
    {
        Recorder recorder;
        CP2PLinkThroughRelay link("DEV-1", serverInfo(sim.udpPort()), LinkResultCallback(&Recorder::onResult, &recorder),
                                  1, 6001);
        // Set before the first heartbeat. Without a peer version the relay link waits at the bound
        // channel until its deadline and fails.
        link.setPeerVersion("6.0.0");
        EXPECT_TRUE(testsupport::waitUntil([&] {
            link.heartbeat();
            return recorder.count() > 0;
        }));
        EXPECT_EQ(recorder.kinds[0], linkResultSuccess);
        return recorder.results[0];
    }
};

void transfer(TransferWorld& world, const LinkResult& result, int linkType)
{
    ASSERT_TRUE(result.socket);
    std::unique_ptr<Carried> client = carry(result, world.echo.port(), linkType);
    const std::string payload = randomBytes(kTransferBytes, 42);
    const std::string back = roundTrip(client->proxy->localPort(), payload);
    // A short transfer stops here, before the hashes are compared.
    ASSERT_EQ(back.size(), payload.size());
    EXPECT_TRUE(sha256(back) == sha256(payload));
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.echo.received().size() == payload.size(); }));
    // Checking the target's copy as well as the echo tells the directions apart: if only the echo
    // differs, the bytes were damaged on the way back.
    EXPECT_TRUE(sha256(world.echo.received()) == sha256(payload));
    // Closing the program's connection ends the session at both ends.
    EXPECT_TRUE(testsupport::waitUntil([&] { return client->proxy->sessionCount() == 0; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.device->sessions() == 0; }));
}

TEST(TunnelTransfer, TenMegabytesEachWayOverADirectLink)
{
    TransferWorld world;
    transfer(world, world.direct(), linkTypeDirect);
}

TEST(TunnelTransfer, TenMegabytesEachWayOverTheRelay)
{
    TransferWorld world;
    transfer(world, world.relayed(), linkTypeRelay);
    // Equal hashes alone would not show which path was used. A count this high shows the agent
    // carried the payload and not just the setup.
    EXPECT_GT(world.relay.forwarded(), 1000);
}

// Bytes per session each way; QZ_TUNNEL_SESSION_MB sets more for a long run.
size_t sessionBytes()
{
    const char* text = std::getenv("QZ_TUNNEL_SESSION_MB");
    long mb = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    // Values from 1 to 1024 are taken, anything else gives 6, and the shift then turns megabytes
    // into bytes. Unset, "abc" and "2048" all give 6291456; "2" gives 2097152.
    return (mb > 0 && mb <= 1024 ? static_cast<size_t>(mb) : 6u) << 20;
}

// Four programs' connections on one channel at once, one of them reading
// slowly: every stream arrives whole and in order both ways.
TEST(TunnelTransfer, FourSessionsAtOnceWithOneSlowReader)
{
    // Declared before the world and the client so that it is destroyed after them. Its destructor
    // joins threads that run until their connections end.
    MultiEcho echo;
    TransferWorld world(8, echo.port());
    LinkResult result = world.direct();
    std::unique_ptr<Carried> client = carry(result, echo.port(), linkTypeDirect);
    const size_t size = sessionBytes();
    std::vector<std::string> payloads;
    // Sized beforehand so that each thread writes its own element, with no lock and no
    // reallocation.
    std::vector<std::string> back(4);
    for (uint32_t i = 0; i < 4; ++i) {
        // Seeds 100 to 103 give four different payloads, so bytes that strayed into another
        // session would change a digest.
        payloads.push_back(randomBytes(size, 100 + i));
    }
    std::vector<std::thread> programs;
    for (size_t i = 0; i < 4; ++i) {
        programs.emplace_back([&, i] {
            // Session 0 reads 1024 bytes at a time and yields between reads; the other three must
            // still finish.
            back[i] = roundTrip(client->proxy->localPort(), payloads[i], i == 0 ? 1024 : 65536);
        });
    }
    for (std::thread& t : programs) {
        t.join();
    }
    std::vector<std::string> sent;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(payloads[i].size(), back[i].size());
        EXPECT_TRUE(sha256(back[i]) == sha256(payloads[i]));
        sent.push_back(sha256(payloads[i]));
    }
    // A digest appears only when its connection has ended, which may be after the programs are
    // done.
    ASSERT_TRUE(testsupport::waitUntil([&] { return echo.digests().size() == 4; }));
    std::vector<std::string> got = echo.digests();
    // The target cannot tell which session a connection belongs to, so both lists are sorted and
    // compared as sets.
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(testsupport::waitUntil([&] { return client->proxy->sessionCount() == 0; }));
}

// A SYN for a target the device was not started with gets DISC, and so does
// one beyond the sessions a link may carry; the allowed one gets CONN.
TEST(TunnelTransfer, OnlyGivenTargetsAndOnlySoManySessions)
{
    // One session per link, so the second valid SYN below already exceeds the limit.
    TransferWorld world(1);
    LinkResult result = world.direct();
    std::unique_ptr<Carried> client = carry(result, world.echo.port(), linkTypeDirect);
    // The test speaks on the channel itself from here.
    client->proxy->stop();
    // Sends one SYN and reads the channel until the ACK for that session id arrives. Other packets
    // met on the way are thrown away. If none comes, the code stays empty and matches neither DISC
    // nor CONN.
    auto ackFor = [&](uint32_t id, const char* target, uint16_t port) {
        EXPECT_GT(client->ptcp->send(makeNyxSyn(id, target, port)), 0);
        std::string code;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            Korvex::Memory::CPacket packet;
            if (client->ptcp->receive(packet) <= 0) {
                return false;
            }
            NyxMessageHeader header;
            bool mine = readNyxHeader(packet.getBuffer(), packet.size(), header) && header.type == nyxTypeAck &&
                        header.sessionId == id;
            if (mine) {
                code = nyxAckCodeText(readNyxAckCode(packet.getBuffer(), packet.size()));
            }
            // The packet is removed whether it matched or not, so that the next pass looks at the
            // one behind it.
            client->ptcp->discardFirst();
            return mine;
        }));
        return code;
    };
    // Right host, wrong port. At 65535 the cast wraps to 0, which is still a different port.
    EXPECT_EQ(ackFor(77, "127.0.0.1", static_cast<uint16_t>(world.echo.port() + 1)), "DISC");
    // Right port, wrong host, so both parts of the target have to match.
    EXPECT_EQ(ackFor(78, "127.0.0.2", world.echo.port()), "DISC");
    EXPECT_EQ(world.device->refusedSyns(), 2);
    // The two refusals before it did not use up the single session.
    EXPECT_EQ(ackFor(79, "127.0.0.1", world.echo.port()), "CONN");
    EXPECT_EQ(world.device->sessions(), 1u);
    // The same target that was just accepted, so the refusal is due to the limit and not the
    // address. It also counts among the refused SYNs.
    EXPECT_EQ(ackFor(80, "127.0.0.1", world.echo.port()), "DISC");
    EXPECT_EQ(world.device->refusedSyns(), 3);
}

}  // namespace
