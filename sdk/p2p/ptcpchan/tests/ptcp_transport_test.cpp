// CPtcp over real UDP sockets: transfers checked by SHA-256, the option
// table, bind checks, who may reach an engine, oversize datagrams, and that
// no handler runs after close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "p2p_ptcp/phony_tcp.h"
#include "testsupport/ptcp_udp_pair.h"
#include "testsupport/net.h"

using namespace ptcptest;
using Korvex::Nyx::CPhonyTcp;
using Korvex::Nyx::CPhonyTcpTimer;

namespace {

uint64_t megabytes(const char* variable, uint64_t fallback)
{
    const char* text = std::getenv(variable);
    return (text != nullptr && std::atoi(text) > 0 ? static_cast<uint64_t>(std::atoi(text)) : fallback) << 20;
}

int sendTo(int fd, int port, const void* data, size_t size)
{
    sockaddr_in to = testsupport::loopbackAddress(static_cast<uint16_t>(port));
    return static_cast<int>(sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
}


// Moves bytes each way at once and checks both arrived intact.
void transferBothWays(End& a, End& b, uint64_t bytes, std::chrono::milliseconds limit)
{
    std::string sentAB, sentBA;
    std::thread ab([&] { sentAB = a.sendSeeded(11, bytes); });
    std::thread ba([&] { sentBA = b.sendSeeded(22, bytes); });
    ab.join();
    ba.join();
    ASSERT_FALSE(sentAB.empty());
    ASSERT_FALSE(sentBA.empty());
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.received() >= bytes && b.received() >= bytes; }, limit))
        << "a got " << a.received() << ", b got " << b.received() << " of " << bytes;
    EXPECT_EQ(bytes, a.received());
    EXPECT_EQ(bytes, b.received());
    EXPECT_EQ(sentAB, b.receivedDigest());
    EXPECT_EQ(sentBA, a.receivedDigest());
    EXPECT_EQ(0, a.exceptions.load());
    EXPECT_EQ(0, b.exceptions.load());
}

}  // namespace

TEST(PtcpTransport, FiftyMegabytesBothWaysOverLoopbackArriveIntact)
{
    End a, b;
    a.configure(1 << 20);
    b.configure(1 << 20);
    ASSERT_TRUE(connectPair(a, b, b.port, a.port));
    transferBothWays(a, b, megabytes("QZ_PTCP_TEST_MB", 50), std::chrono::milliseconds(300000));
}

namespace {

// Runs a shell command; its standard output.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        out += line;
    }
    pclose(pipe);
    return out;
}

// Datagrams seen by the rules made by dropRandomly: {all, dropped}.
std::pair<long, long> ruleCounts()
{
    const std::string text = run("nft list table inet ptcploss 2>/dev/null");
    const size_t first = text.find("packets ");
    const size_t second = first == std::string::npos ? first : text.find("packets ", first + 8);
    if (second == std::string::npos) {
        return {-1, -1};
    }
    return {std::atol(text.c_str() + first + 8), std::atol(text.c_str() + second + 8)};
}

// Inside the test's own namespace: nftables drops percent of the UDP
// datagrams to the given ports at random.
bool dropRandomly(int percent, int port1, int port2)
{
    const std::string ports = std::to_string(port1) + ", " + std::to_string(port2);
    const std::string rules = "add table inet ptcploss\n"
                              "add chain inet ptcploss out { type filter hook output priority 0; }\n"
                              "add rule inet ptcploss out udp dport { " + ports + " } counter\n"
                              "add rule inet ptcploss out udp dport { " + ports + " } numgen random mod 100 < " +
                              std::to_string(percent) + " counter drop\n";
    return std::system(("printf '" + rules + "' | nft -f - 2>&1").c_str()) == 0;
}

}  // namespace

// 5 % loss from nftables, 50 ms of one-way delay and some reordering from a
// seeded relay, inside a private network namespace.
TEST(PtcpTransport, LossDelayAndReorderInPrivateNamespaceStillDeliverIntact)
{
    RUN_IN_PRIVATE_NETNS();
    End a, b;
    a.configure(1 << 20);
    b.configure(1 << 20);
    testsupport::LossyLinkConfig path;
    path.reorder = 0.05;
    path.delayMs = 50;
    path.reorderMs = 20;
    const bool haveNft = access("/usr/sbin/nft", X_OK) == 0;
    if (!haveNft) {
        // Without nftables the relay drops instead (same share).
        std::printf("nft not installed: the relay drops 5 %% instead\n");
        path.loss = 0.05;
    }
    testsupport::LossyRelay relay(20261217, path, testsupport::socketAddress(b.fd));
    const int front = ntohs(relay.front().sin_port);
    const int back = ntohs(relay.back().sin_port);
    if (haveNft) {
        ASSERT_TRUE(dropRandomly(5, front, back));
    }
    ASSERT_TRUE(connectPair(a, b, front, back));
    transferBothWays(a, b, megabytes("QZ_PTCP_LOSSY_MB", 4), std::chrono::milliseconds(300000));
    if (haveNft) {
        const std::pair<long, long> counts = ruleCounts();
        std::printf("nftables dropped %ld of %ld datagrams\n", counts.second, counts.first);
        for (End* end : {&a, &b}) {
            const CPhonyTcp::Snapshot s = end->ptcp->transport()->engine()->snapshot();
            std::printf("segments sent %llu, sent again %llu\n", static_cast<unsigned long long>(s.segmentsSent),
                        static_cast<unsigned long long>(s.retransmissions));
        }
        EXPECT_GT(counts.second, 0);
    }
}

TEST(PtcpTransport, BindChecksTheDescriptor)
{
    End a;
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    errno = 0;
    EXPECT_EQ(-1, a.ptcp->bind(pipeFds[0]));
    EXPECT_EQ(ENOTSOCK, errno);
    close(pipeFds[0]);
    close(pipeFds[1]);

    // A datagram socket is taken and left non-blocking.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    CPtcp other(nullptr, 4);
    EXPECT_EQ(0, other.bind(fd));
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    other.close();
    // The descriptor belongs to the link and stays open.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
    close(fd);
}

TEST(PtcpTransport, ConnectNeedsBindAndAnAddress)
{
    End a;
    EXPECT_EQ(-1, a.ptcp->connect("127.0.0.1", 9));
    ASSERT_EQ(0, a.ptcp->bind(a.fd));
    EXPECT_EQ(-1, a.ptcp->connect(nullptr, 9));
    EXPECT_EQ(-1, a.ptcp->connect("127.0.0.1", 0));
}

TEST(PtcpTransport, SocketOptionTable)
{
    End a;
    ASSERT_EQ(0, a.ptcp->bind(a.fd));
    struct Case {
        int option;
        int setValue;
        int setResult;
        int getResult;
    };
    const Case cases[] = {
        {0, 200000, 0, 0},      // engine send buffer
        {1, 262144, 0, -1},     // SO_SNDBUF; not readable
        {2, 300000, 0, 0},      // engine receive buffer
        {3, 262144, 0, -1},     // SO_RCVBUF; not readable
        {4, 1, 0, 0},           // no-delay
        {5, 10, 0, 0},          // ack delay
        {6, 1, -1, 0},          // free send space: read only
        {7, 1, -1, 0},          // buffered bytes: read only
        {8, 1, 0, -1},          // packet mode: write only
        {9, 1, -1, -1},         // unknown
        {-1, 1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(c.setResult, a.ptcp->setsockopt(c.option, &c.setValue, sizeof(int)));
        int got = -12345;
        EXPECT_EQ(c.getResult, a.ptcp->getsockopt(c.option, &got, sizeof(int)));
        if (c.getResult == 0 && c.setResult == 0) {
            EXPECT_EQ(c.setValue, got);
        }
        EXPECT_EQ(-1, a.ptcp->setsockopt(c.option, nullptr, sizeof(int)));
        EXPECT_EQ(-1, a.ptcp->getsockopt(c.option, nullptr, sizeof(int)));
    }
    int value = 0;
    ASSERT_EQ(0, a.ptcp->getsockopt(6, &value, sizeof(value)));
    EXPECT_EQ(200000, value);  // the whole send buffer is free
    ASSERT_EQ(0, a.ptcp->getsockopt(7, &value, sizeof(value)));
    EXPECT_EQ(0, value);
}

// The socket is connected to the link's peer: a reset from anyone else never
// reaches the engine, and an oversize datagram from the peer is dropped whole.
TEST(PtcpTransport, OnlyThePeerReachesTheEngineAndOversizeIsDroppedWhole)
{
    End a, b;
    a.configure(1 << 20);
    b.configure(1 << 20);
    ASSERT_TRUE(connectPair(a, b, b.port, a.port));

    // A reset segment as the engine would take it, from a stranger.
    CPhonyTcp::Snapshot s = b.ptcp->transport()->engine()->snapshot();
    uint8_t reset[CPhonyTcp::kHeaderSize] = {'P', 'T', 'C', 'P'};
    const uint32_t seq = htonl(s.rcvNxt);
    std::memcpy(reset + 4, &seq, 4);
    reset[13] = CPhonyTcp::kFlagReset;
    const int stranger = testsupport::loopbackUdpSocket();
    ASSERT_EQ(static_cast<int>(sizeof(reset)), sendTo(stranger, b.port, reset, sizeof(reset)));

    // From the peer's own address: 3000 bytes of the peer's traffic shape.
    // a's socket is connected to b, so its descriptor sends there.
    std::vector<uint8_t> big(3000, 0x5a);
    std::memcpy(big.data(), reset, sizeof(reset));
    big[13] = 0;
    ASSERT_EQ(3000, static_cast<int>(send(a.fd, big.data(), big.size(), 0)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return b.ptcp->transport()->oversizeDropped() == 1; }));

    // The connection goes on.
    const std::string sent = a.sendSeeded(5, 100000);
    ASSERT_TRUE(testsupport::waitUntil([&] { return b.received() == 100000; }));
    EXPECT_EQ(sent, b.receivedDigest());
    EXPECT_EQ(0, b.exceptions.load());
    EXPECT_EQ(CPhonyTcp::tcpEstablished, b.ptcp->transport()->engine()->state());
    close(stranger);

    // Control: the same reset from the peer's address does end it, so the
    // stranger's was refused for its sender, not its bytes.
    s = b.ptcp->transport()->engine()->snapshot();
    const uint32_t next = htonl(s.rcvNxt);
    std::memcpy(reset + 4, &next, 4);
    const uint32_t ack = htonl(s.sndNxt);
    std::memcpy(reset + 8, &ack, 4);
    ASSERT_EQ(static_cast<int>(sizeof(reset)), static_cast<int>(send(a.fd, reset, sizeof(reset), 0)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return b.exceptions > 0; }));
}

// Close while the peer keeps sending: once close returned, neither the
// reactor nor the timer calls into the connection.
TEST(PtcpTransport, NoHandlerRunsAfterClose)
{
    for (int round = 0; round < 5; ++round) {
        End a, b;
        a.configure(1 << 20);
        b.configure(1 << 20);
        ASSERT_TRUE(connectPair(a, b, b.port, a.port));
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            testsupport::SeededRandom random(round);
            while (!stop && a.exceptions == 0) {
                CPacket packet(1000, 0);
                if (a.ptcp->send(packet) < 0) {
                    std::unique_lock<std::mutex> guard(a.lock);
                    a.writable.wait_for(guard, std::chrono::milliseconds(5));
                }
            }
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return b.received() > 100000; }));
        b.closeFacade();
        // Let traffic keep hitting b's socket and several ticks pass.
        const uint64_t ticks = CPhonyTcpTimer::instance()->ticks();
        ASSERT_TRUE(testsupport::waitUntil([&] { return CPhonyTcpTimer::instance()->ticks() > ticks + 5; }));
        stop = true;
        sender.join();
        EXPECT_EQ(0, b.callsAfterClose.load());
    }
}

// The RFC 4648 test vectors, and the refusals.
TEST(NyxBase64, EncodesTheRfcVectorsAndRefusesEmptyInput)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, 'x', sizeof(out));
        const int n = static_cast<int>(std::strlen(c.in));
        ASSERT_EQ(0, Korvex::Nyx::NyxBase64Encode(reinterpret_cast<const uint8_t*>(c.in), n, out)) << c.in;
        EXPECT_STREQ(c.out, out);
    }
    char out[8];
    const uint8_t byte = 0;
    EXPECT_EQ(-1, Korvex::Nyx::NyxBase64Encode(nullptr, 1, out));
    EXPECT_EQ(-1, Korvex::Nyx::NyxBase64Encode(&byte, 1, nullptr));
    EXPECT_EQ(-1, Korvex::Nyx::NyxBase64Encode(&byte, 0, out));
    EXPECT_EQ(-1, Korvex::Nyx::NyxBase64Encode(&byte, -3, out));
}
