#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "infra/print_log.h"
#include "p2p_link/proxy_session.h"
#include "p2p_tunnel/nyx_message.h"
#include "testsupport/log_capture.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

const uint32_t kSession = 0x01020304;

// Copies the bytes out, so what a test keeps does not depend on the packet living on after the
// callback.
std::vector<uint8_t> bytesOf(const Memory::CPacket& packet)
{
    return std::vector<uint8_t>(packet.getBuffer(), packet.getBuffer() + packet.size());
}

// A listening socket on 127.0.0.1 with a free port.
int listenLoopback(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the port argument is left as it was, and the caller sees only -1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
        return -1;
    }
    socklen_t length = sizeof(addr);
    // Binding to port 0 lets the kernel choose, so the real number has to be read back from the
    // socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

// Two ends of a TCP connection on 127.0.0.1: the one the session adopts and
// the local program's.
struct TcpPair {
    int adopted = -1;
    int program = -1;
    // Connect and accept can run one after the other on a single thread because the kernel
    // completes the handshake from the listen backlog. If a step fails, adopted stays -1, which
    // tests can check before use.
    explicit TcpPair(int programRecvBuffer = 0)
    {
        uint16_t port = 0;
        int listener = listenLoopback(port);
        program = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The receive buffer is set before connect because TCP settles its window scaling during
        // the handshake.
        if (programRecvBuffer > 0) {
            setsockopt(program, SOL_SOCKET, SO_RCVBUF, &programRecvBuffer, sizeof(programRecvBuffer));
        }
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(program, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            adopted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(listener);
    }
    // Closes the program's end only. The adopted end is left to the session that took it; closing
    // it here too could hit an unrelated descriptor that has since received the same number.
    ~TcpPair()
    {
        if (program >= 0) {
            ::close(program);
        }
    }
};

// The channel side of a session: what it was handed, and how much room it says it has.
struct ChannelDouble {
    std::vector<std::vector<uint8_t>> control;
    std::vector<std::vector<uint8_t>> data;
    uint32_t space = 1u << 20;
    // A limit below the offered count imitates a channel that takes fewer messages than its
    // reported space allowed.
    int acceptLimit = -1;  // -1: take all

    // The callbacks capture this object by pointer, so it must neither move nor be destroyed while
    // the session lives.
    std::unique_ptr<CProxySession> make(uint32_t mtu, const char* address = "127.0.0.1", uint16_t port = 0)
    {
        return std::unique_ptr<CProxySession>(new CProxySession(
            kSession, [this](const Memory::CPacket& p) { control.push_back(bytesOf(p)); },
            [this]() { return space; },
            [this](Memory::CPacket* packets, int count, int& accepted) {
                // With a limit of 1 and 4 messages offered, accepted becomes 1 and only the first
                // is stored; a limit above the count is cut to the count.
                accepted = acceptLimit < 0 || acceptLimit > count ? count : acceptLimit;
                for (int i = 0; i < accepted; ++i) {
                    data.push_back(bytesOf(packets[i]));
                }
            },
            address, port, mtu));
    }
    // Joins the stored messages without their 12-byte headers, which gives back the TCP stream
    // whatever the cuts between messages. A stored message must have at least 12 bytes, or the
    // unsigned subtraction wraps.
    std::string payloads() const
    {
        std::string all;
        for (const std::vector<uint8_t>& m : data) {
            all.append(reinterpret_cast<const char*>(m.data()) + 12, m.size() - 12);
        }
        return all;
    }
};

// Repeats only after 251 bytes, which does not divide the 1280-byte MTU: neighbouring full
// messages cut from one string start 25 steps apart in the cycle, so a swapped or missing one
// shows up in a comparison. Seeds that differ by a multiple of 251 give the same string.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 131u + seed) % 251u);
    }
    return s;
}

// Starts from a valid ack and overwrites the four code bytes behind the header, so codes that
// makeNyxAck is not asked for can be tested too. The code must have at least four characters.
Memory::CPacket ackWithCode(const char code[4])
{
    Memory::CPacket ack = makeNyxAck(kSession, nyxAckConn);
    std::memcpy(ack.getBuffer() + 12, code, 4);
    return ack;
}

TEST(ProxyReadBudget, ChannelRoomGivesWholeMessagesAndAShortLastOne)
{
    // Each message costs its payload plus a 12-byte header, so a full one takes 1292 bytes of
    // space at an MTU of 1280. In the capped row, 101 full messages use 130492 of 131072 bytes;
    // the 580 left hold a header and 568 payload bytes, which makes message 102.
    struct Case {
        uint32_t space;
        uint32_t mtu;
        uint32_t bytes;
        uint32_t messages;
    } const cases[] = {
        {2600, 1280, 2564, 3},       // 2 whole units, 16 left: 4 more bytes
        {2596, 1280, 2560, 2},       // 12 left: a header without payload
        {2597, 1280, 2561, 3},
        {600, 1280, 588, 1},         // below half an MTU: the session blocks
        {12, 1280, 0, 0},
        {0, 1280, 0, 0},
        {1292, 1280, 1280, 1},
        {1u << 30, 1280, 101 * 1280 + (131072 - 101 * 1292 - 12), 102},  // one read buffer at most
        {100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ProxyReadBudget budget = proxyReadBudget(c.space, c.mtu);
        EXPECT_EQ(budget.bytes, c.bytes) << c.space;
        EXPECT_EQ(budget.messages, c.messages) << c.space;
    }
}

// Every line of the tunnel's log, trace lines included.
class TraceLog : public testsupport::LogCapture {
public:
    // The old level is saved before the new one is set, and the destructor puts it back so later
    // tests log as before.
    TraceLog() : m_saved(Ravud::getPrintLogLevel()) { Ravud::setPrintLogLevel(Ravud::logLevelDebug); }
    ~TraceLog() { Ravud::setPrintLogLevel(m_saved); }

private:
    int m_saved;
};

TEST(ProxySession, ZeroMtuIsTheDefaultAndOversizeIsCut)
{
    TraceLog log;
    ChannelDouble channel;
    EXPECT_EQ(channel.make(0)->mtu(), 1280u);
    EXPECT_TRUE(log.contains("CProxySession MTU :1280"));
    // The payload length travels in a 16-bit header field, so 65535 is the largest cut that can be
    // expressed.
    EXPECT_EQ(channel.make(70000)->mtu(), 65535u);
}

TEST(ProxySession, AckIsGoldenAndTheDestructorSaysDiscOnce)
{
    ChannelDouble channel;
    {
        std::unique_ptr<CProxySession> session = channel.make(1280);
        session->sendAck(nyxAckConn);
        session->sendAck(nyxAckSinv);
    }
    ASSERT_EQ(channel.control.size(), 3u);
    // The first byte holds the version in its high half and the type in its low half, and bytes 4
    // to 7 hold the session id, high byte first. The length field stays 0 in an ack although four
    // code bytes follow.
    const std::vector<uint8_t> conn = {0x12, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 'C', 'O', 'N', 'N'};
    const std::vector<uint8_t> sinv = {0x12, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 'S', 'I', 'N', 'V'};
    const std::vector<uint8_t> disc = {0x12, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 'D', 'I', 'S', 'C'};
    EXPECT_EQ(channel.control[0], conn);
    EXPECT_EQ(channel.control[1], sinv);
    // The third message can only come from the destructor, since the session ended with the inner
    // block.
    EXPECT_EQ(channel.control[2], disc);
}

TEST(ProxySession, TcpBytesLeaveAsGoldenDataMessagesCutAtTheMtu)
{
    TcpPair pair;
    ASSERT_GE(pair.adopted, 0);
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    ASSERT_TRUE(session->adoptSocket(pair.adopted));
    EXPECT_GE(session->getDescriptor(), 0);
    session->setState(sessionConnSuccess);

    ASSERT_EQ(::send(pair.program, "hello", 5, 0), 5);
    // Starts as true so that the later check proves readTcp cleared it. The read is repeated
    // because the bytes may not have crossed the loopback yet, and a read that finds nothing still
    // returns true.
    bool blocked = true;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        EXPECT_TRUE(session->readTcp(blocked));
        return !channel.data.empty();
    }));
    const std::vector<uint8_t> golden = {0x10, 0, 0, 5, 1, 2, 3, 4, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(channel.data[0], golden);
    EXPECT_FALSE(blocked);

    // Drops the first message, since payloads joins whatever is stored.
    channel.data.clear();
    const std::string sent = pattern(3000, 7);
    ASSERT_EQ(::send(pair.program, sent.data(), sent.size(), 0), 3000);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        EXPECT_TRUE(session->readTcp(blocked));
        return channel.payloads().size() >= sent.size();
    }));
    EXPECT_EQ(channel.payloads(), sent);
    // TCP may deliver the 3000 bytes in several reads, so the number of messages is not fixed.
    // What must hold is at least one payload byte, at most one MTU, and a length field that counts
    // the payload without the header.
    for (const std::vector<uint8_t>& m : channel.data) {
        ASSERT_GE(m.size(), 13u);
        EXPECT_LE(m.size(), 12u + 1280u);
        EXPECT_EQ(m[0], 0x10);
        EXPECT_EQ((m[2] << 8 | m[3]) + 12u, m.size());
    }
}

TEST(ProxySession, NoRoomOnTheChannelBlocksWithoutReading)
{
    TcpPair pair;
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    session->adoptSocket(pair.adopted);
    session->setState(sessionConnSuccess);
    ASSERT_EQ(::send(pair.program, "x", 1, 0), 1);
    // Waits until the byte is really there; otherwise the empty result below could simply mean
    // that nothing had arrived.
    ASSERT_TRUE(testsupport::waitReadable(pair.adopted, 60000));

    // Less the header, 600 leaves 588 payload bytes, under half of the 1280 MTU, so the session
    // reports itself blocked.
    channel.space = 600;
    bool blocked = false;
    EXPECT_TRUE(session->readTcp(blocked));
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(channel.data.empty());

    // The byte was never taken from the socket, so once there is room the same call delivers it.
    channel.space = 2600;
    EXPECT_TRUE(session->readTcp(blocked));
    EXPECT_FALSE(blocked);
    EXPECT_EQ(channel.payloads(), "x");
}

// A channel that takes fewer messages than its room promised: the session
// ends rather than go on with a hole in the stream.
TEST(ProxySession, AChannelThatDropsMessagesEndsTheSession)
{
    TcpPair pair;
    ChannelDouble channel;
    // The 4000 bytes become payloads of 1280, 1280, 1280 and 160; the channel takes just the
    // first. The other three have already left the socket and cannot be read again, so the stream
    // could not continue without a gap.
    channel.acceptLimit = 1;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    session->adoptSocket(pair.adopted);
    session->setState(sessionConnSuccess);
    const std::string sent = pattern(4000, 3);
    ASSERT_EQ(::send(pair.program, sent.data(), sent.size(), 0), 4000);
    // All of it waiting, so one read makes four messages.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        int queued = 0;
        return ioctl(pair.adopted, FIONREAD, &queued) == 0 && queued == 4000;
    }));
    bool blocked = false;
    EXPECT_FALSE(session->readTcp(blocked));
    EXPECT_EQ(session->getState(), sessionDisconnect);
    EXPECT_EQ(channel.payloads(), sent.substr(0, 1280));
    // The disconnect is final: a further read fails as well.
    EXPECT_FALSE(session->readTcp(blocked));
}

TEST(ProxySession, NothingIsReadBeforeTheOtherEndConfirms)
{
    TcpPair pair;
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    session->adoptSocket(pair.adopted);
    ASSERT_EQ(::send(pair.program, "early", 5, 0), 5);
    ASSERT_TRUE(testsupport::waitReadable(pair.adopted, 60000));
    bool blocked = false;
    // Waiting for the confirmation is no error: the call returns true and leaves the bytes in the
    // socket.
    EXPECT_TRUE(session->readTcp(blocked));
    EXPECT_TRUE(channel.data.empty());

    bool accepted = false;
    // Confirmation takes two steps. The CONN ack only marks the session as acked; the next
    // heartbeat moves it to success, and from then on readTcp takes bytes.
    EXPECT_TRUE(session->onData(makeNyxAck(kSession, nyxAckConn), accepted));
    EXPECT_EQ(session->getState(), sessionConnAcked);
    session->heartbeat();
    EXPECT_EQ(session->getState(), sessionConnSuccess);
    EXPECT_TRUE(session->readTcp(blocked));
    EXPECT_EQ(channel.payloads(), "early");
}

TEST(ProxySession, AckCodesSetTheState)
{
    // The codes are compared with case, so "conn" counts as unknown, and an unknown code ends the
    // session just as DISC does. SINV returns true but leaves its own state for the owner to act
    // on.
    struct Case {
        const char* code;
        bool result;
        int state;
    } const cases[] = {
        {"CONN", true, sessionConnAcked},
        {"SINV", true, sessionConnRepeatId},
        {"DISC", false, sessionDisconnect},
        {"XXXX", false, sessionDisconnect},
        {"conn", false, sessionDisconnect},
    };
    for (const auto& c : cases) {
        ChannelDouble channel;
        std::unique_ptr<CProxySession> session = channel.make(1280);
        bool accepted = false;
        EXPECT_EQ(session->onData(ackWithCode(c.code), accepted), c.result) << c.code;
        EXPECT_EQ(session->getState(), c.state) << c.code;
    }
}

TEST(ProxySession, SynAndShortMessagesAreRefused)
{
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    bool accepted = false;
    // Refused messages return false without touching the state, unlike an unknown ack code, which
    // disconnects.
    EXPECT_FALSE(session->onData(makeNyxSyn(kSession, "127.0.0.1", 80), accepted));
    EXPECT_EQ(session->getState(), sessionInit);
    // Neither this packet nor the empty one below can hold the 12-byte header, so they must be
    // turned away before a field is read.
    Memory::CPacket shortOne(5, 0);
    EXPECT_FALSE(session->onData(shortOne, accepted));
    EXPECT_FALSE(session->onData(Memory::CPacket(), accepted));
    EXPECT_EQ(session->getState(), sessionInit);
}

// A local program that does not read: the session keeps one message half
// written, refuses the next until it is out, and the program gets every byte
// in order once it reads.
TEST(ProxySession, SlowReaderGetsBackPressureWithNothingLostOrReordered)
{
    // A small receive buffer on the program's side makes the connection fill up sooner.
    TcpPair pair(4096);
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    session->adoptSocket(pair.adopted);
    session->setState(sessionConnSuccess);

    const size_t kMessage = 1280;
    std::vector<std::string> offered;
    size_t next = 0;
    bool refused = false;
    // Fill until the connection is full and a message is refused.
    while (!refused && next < 20000) {
        std::string payload = pattern(kMessage, static_cast<unsigned>(next));
        bool accepted = false;
        // For data messages the return value is false even when the message was taken, so the
        // caller has to look at accepted to know whether to offer it again.
        EXPECT_FALSE(session->onData(makeNyxData(kSession, payload.data(), payload.size()), accepted));
        if (accepted) {
            offered.push_back(payload);
            ++next;
        } else {
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << "the connection never filled";
    // The refusal must come from an unfinished write, which the session still holds.
    EXPECT_FALSE(session->hasNoPending());

    // Now the program reads, and the channel offers the refused message again.
    std::string received;
    std::string expected;
    for (const std::string& p : offered) {
        expected += p;
    }
    // The counter did not move on the refusal, so this rebuilds exactly the refused payload.
    std::string last = pattern(kMessage, static_cast<unsigned>(next));
    expected += last;
    bool lastTaken = false;
    char buffer[65536];
    ASSERT_TRUE(testsupport::waitUntil([&] {
        ssize_t n = ::recv(pair.program, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        if (!lastTaken) {
            bool accepted = false;
            session->onData(makeNyxData(kSession, last.data(), last.size()), accepted);
            lastTaken = accepted;
        } else {
            // Once the last message is taken no further onData call would push out its remainder,
            // so it has to be flushed explicitly.
            session->flushPending();
        }
        return received.size() >= expected.size();
    }));
    // Compared as a bool, so that a mismatch does not print the whole strings.
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(session->hasNoPending());
    EXPECT_EQ(session->getState(), sessionConnSuccess);
}

TEST(ProxySession, PeerCloseEndsTheSession)
{
    TcpPair pair;
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    session->adoptSocket(pair.adopted);
    session->setState(sessionConnSuccess);
    ::close(pair.program);
    // Keeps the pair's destructor from closing the number a second time.
    pair.program = -1;
    bool blocked = false;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !session->readTcp(blocked); }));
    EXPECT_EQ(session->getState(), sessionDisconnect);
    EXPECT_FALSE(session->readTcp(blocked));

    size_t offset = 0;
    Memory::CPacket data = makeNyxData(kSession, "z", 1);
    // After the disconnect sending fails with -1 instead of writing to the socket.
    EXPECT_EQ(session->sendMessage(data, offset), 0 - 1);
}

TEST(ProxySession, NoAckWithinFiveSecondsSendsDiscOnce)
{
    // Set up before the session, so that the session's start time and the later heartbeats are
    // measured on the same clock.
    Ravud::CTestClock clock;
    TcpPair pair;
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280);
    session->adoptSocket(pair.adopted);
    // The limit is exclusive: at exactly 5000 ms the session still waits, and one more millisecond
    // ends it.
    clock.advanceMillis(5000);
    session->heartbeat();
    EXPECT_EQ(session->getState(), sessionInit);
    EXPECT_TRUE(channel.control.empty());
    clock.advanceMillis(1);
    session->heartbeat();
    EXPECT_EQ(session->getState(), sessionConnTimeout);
    ASSERT_EQ(channel.control.size(), 1u);
    EXPECT_EQ(std::string(channel.control[0].begin() + 12, channel.control[0].end()), "DISC");
    // The session has already timed out, so another heartbeat must not repeat the DISC.
    clock.advanceMillis(100);
    session->heartbeat();
    EXPECT_EQ(channel.control.size(), 1u);
}

TEST(ProxySession, DeviceSideConnectAcksConnOrDiscs)
{
    uint16_t port = 0;
    int listener = listenLoopback(port);
    ASSERT_GE(listener, 0);
    {
        ChannelDouble channel;
        std::unique_ptr<CProxySession> session = channel.make(1280, "127.0.0.1", port);
        // A successful return only means that the attempt has begun. The heartbeat notices the
        // finished handshake, sends CONN and goes straight to success, without the acked step of
        // the other side.
        ASSERT_TRUE(session->connect("127.0.0.1", port, 65536, 65536));
        EXPECT_EQ(session->getState(), sessionConn);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            session->heartbeat();
            return session->getState() != sessionConn;
        }));
        EXPECT_EQ(session->getState(), sessionConnSuccess);
        ASSERT_EQ(channel.control.size(), 1u);
        EXPECT_EQ(std::string(channel.control[0].begin() + 12, channel.control[0].end()), "CONN");

        // Data of the channel reaches the target.
        int target = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(target, 0);
        bool accepted = false;
        session->onData(makeNyxData(kSession, "ping", 4), accepted);
        EXPECT_TRUE(accepted);
        // Zero-filled and larger than the four bytes expected, so the text is terminated for the
        // string comparison.
        char buffer[8] = {};
        ASSERT_TRUE(testsupport::waitReadable(target, 60000));
        EXPECT_EQ(::recv(target, buffer, sizeof(buffer), 0), 4);
        EXPECT_STREQ(buffer, "ping");
        ::close(target);
    }
    ::close(listener);

    // The port is closed now: a refused connect is no success.
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280, "127.0.0.1", port);
    // The result is ignored because a refusal may show up at once or only in a later heartbeat;
    // both must end in the same state.
    session->connect("127.0.0.1", port, 0, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        session->heartbeat();
        int state = session->getState();
        return state != sessionConn && state != sessionInit;
    }));
    EXPECT_EQ(session->getState(), sessionConnFail);
    ASSERT_EQ(channel.control.size(), 1u);
    EXPECT_EQ(std::string(channel.control[0].begin() + 12, channel.control[0].end()), "DISC");

    // Names are not looked up.
    ChannelDouble other;
    std::unique_ptr<CProxySession> named = other.make(1280);
    EXPECT_FALSE(named->connect("localhost", port, 0, 0));
    EXPECT_EQ(named->getState(), sessionConnFail);
    // A missing address is refused in the same way as a name.
    EXPECT_FALSE(named->connect(nullptr, port, 0, 0));
}

TEST(ProxySession, DeviceSideConnectTimesOutAfterFiveSeconds)
{
    Ravud::CTestClock clock;
    uint16_t port = 0;
    int listener = listenLoopback(port);
    ChannelDouble channel;
    std::unique_ptr<CProxySession> session = channel.make(1280, "127.0.0.1", port);
    // Without a heartbeat in between, the clock passes the limit first.
    ASSERT_TRUE(session->connect("127.0.0.1", port, 0, 0));
    // The kernel may well have completed the connection by now, but the expired limit takes
    // precedence, so the outcome is a timeout and DISC, not CONN.
    clock.advanceMillis(5001);
    session->heartbeat();
    EXPECT_EQ(session->getState(), sessionConnTimeout);
    ASSERT_EQ(channel.control.size(), 1u);
    EXPECT_EQ(std::string(channel.control[0].begin() + 12, channel.control[0].end()), "DISC");
    ::close(listener);
}

TEST(ProxySession, TheAdoptedDescriptorIsClosedOnceByTheSession)
{
    TcpPair pair;
    int fd = pair.adopted;
    {
        ChannelDouble channel;
        std::unique_ptr<CProxySession> session = channel.make(1280);
        session->adoptSocket(fd);
        int size = 0;
        socklen_t length = sizeof(size);
        // Adopting the socket enlarges its receive buffer. Linux reports double the size that was
        // set, and the check is against that reported value.
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
        EXPECT_GE(size, 524288);
    }
    // Asking for the flags of a closed descriptor fails, which shows the close without depending
    // on the peer.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A descriptor that reuses the number stays open: nothing closes it again.
    int reused = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(reused, 0);
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    ::close(reused);
}

}  // namespace
