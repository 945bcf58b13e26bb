/*
 * Tests how CMultiStunClient measures the way a NAT hands out ports. The client asks the P2P
 * server for a STUN address and a port count, probes that many consecutive ports from one socket,
 * works out a value from the external ports reported back, and rests until the next round. Apart
 * from the last test, clients are built with false and stepped through tick or grantTick by hand
 * at times taken from a CTestClock, while replies still arrive in real time. The peers are either
 * the simulators in Sims or a ScriptedServer that sends raw text. A queue of grant callbacks,
 * paced separately, is tested at the end.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/multi_stun_client.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/stun_probe_sim.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

// A UDP socket on 127.0.0.1 that plays the P2P server by hand.
struct ScriptedServer {
    int fd = -1;
    uint16_t port = 0;
    ScriptedServer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // The bind asked for port 0, so the kernel chose one; read it back for the client's server
        // info.
        socklen_t length = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~ScriptedServer() { ::close(fd); }
    // Waits (real time) for one datagram.
    std::string receive(int limitMs = 60000)
    {
        pollfd p{fd, POLLIN, 0};
        // Anything but 1 is a timeout or an error. Both give an empty string, so a caller that
        // expects a datagram fails on its comparison.
        if (::poll(&p, 1, limitMs) != 1) {
            return std::string();
        }
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Sends from the server's own socket, so the client sees the same source port that it sent its
    // request to. Datagrams from one call after another on loopback also keep their order, which
    // BadServerRepliesIgnored relies on.
    void sendTo(uint16_t to, const std::string& text)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(to);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
};

// The CSeq is a fixed 1, as the client's requests carry none to echo.
std::string okReply(const P2PKeys& keys)
{
    const std::string body = buildXmlBody(keys);
    return "HTTP/1.1 200 OK\r\nCSeq: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

P2PServerInfo serverAt(uint16_t port)
{
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.port = port;
    return info;
}

// Ticks at a standing clock until the state is reached (replies arrive in real time).
bool tickUntil(CMultiStunClient& client, Ravud::CTestClock& clock, int state)
{
    // As the clock stands still, no resend or time limit can come due during the wait; after the
    // first send, a reply is what moves the state.
    return testsupport::waitUntil([&] {
        client.tick(clock.monotonicMillis());
        return client.state() == state;
    });
}

struct Sims {
    qzsim::P2PServerSim server{qzsim::P2PServerSim::Options()};
    qzsim::StunProbeSim probe;
    bool start(int ports)
    {
        if (!server.start() || !probe.start(ports)) {
            return false;
        }
        // The base port is known once the probe simulator runs, so this has to follow both starts.
        // The client works out the remaining ports by counting up from it.
        server.setStunReply("127.0.0.1:" + std::to_string(probe.basePort()), std::to_string(ports));
        return true;
    }
};

}  // namespace

TEST(MultiStunClient, ValueTFromReportedPorts)
{
    struct Case {
        std::vector<int> reported;  // empty: the ports really seen (no NAT on loopback)
        int ports;
        int32_t valueT;
    };
    // Each expected value is the smallest step between the sorted ports, except that the lone step
    // of 19 gives 1. For example 40010, 40001, 40004 sort to steps of 3 and 6 and give 3.
    const Case cases[] = {
        {{40001, 40003, 40005}, 3, 2},
        {{40001, 40020}, 2, 1},
        {{40001, 40001}, 2, 0},
        {{40010, 40001, 40004}, 3, 3},      // the ports are sorted before the steps are taken
        {{40001, 40010, 40030}, 3, 9},      // a step of exactly 9 stays 9
        {{}, 4, 0},                         // one socket, no NAT: every probe seen from one port
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports);
        Ravud::CTestClock clock;
        Sims sims;
        ASSERT_TRUE(sims.start(c.ports));
        // Ports without an override are reported as the simulator really sees them, which is what
        // the case with the empty list needs.
        for (size_t i = 0; i < c.reported.size(); ++i) {
            sims.probe.reportPort(static_cast<int>(i), c.reported[i]);
        }
        CMultiStunClient client(false);
        EXPECT_EQ(kValueTUnknown, client.getValueT());
        client.setServerInfo(serverAt(sims.server.udpPort()));
        // The clock does not move, so this passes only if the round ends as soon as each port has
        // answered, without waiting out the 3000 ms.
        ASSERT_TRUE(tickUntil(client, clock, multiStunWaitRound));
        EXPECT_EQ(c.valueT, client.getValueT());
        EXPECT_EQ("127.0.0.1", client.stunIp());
        ASSERT_EQ(static_cast<size_t>(c.ports), client.stunPorts().size());
        EXPECT_EQ(sims.probe.basePort(), client.stunPorts().front());
        // No time has passed, so there are no resends: one request to the server and one probe for
        // each port.
        EXPECT_EQ(1, client.serverRequests());
        EXPECT_EQ(c.ports, client.probesSent());
        EXPECT_EQ(std::vector<std::string>{"/online/stun"}, sims.server.urls());
    }
}

TEST(MultiStunClient, ServerRequestResentAtDoublingIntervalsCappedAt3000)
{
    Ravud::CTestClock clock;
    ScriptedServer silent;
    CMultiStunClient client(false);
    client.tick(clock.monotonicMillis());
    EXPECT_EQ(0, client.serverRequests());  // idle until a server is known
    client.setServerInfo(serverAt(silent.port));
    uint64_t sent = clock.monotonicMillis();
    client.tick(sent);
    ASSERT_EQ(1, client.serverRequests());
    EXPECT_EQ("KXGET /online/stun HTTP/1.1\r\n\r\n", silent.receive());
    // Doubling stops at the cap: after 1600 comes 3000 and not 3200, and it stays there.
    const uint64_t expected[] = {100, 200, 400, 800, 1600, 3000, 3000, 3000};
    for (uint64_t interval : expected) {
        const int before = client.serverRequests();
        // deadline() is the last millisecond of the wait. A tick at that time does nothing, and
        // one a millisecond later sends.
        const uint64_t deadline = client.deadline();
        EXPECT_EQ(interval, deadline - sent);
        clock.setMonotonicMillis(deadline);
        client.tick(deadline);
        EXPECT_EQ(before, client.serverRequests()) << "early at " << interval;
        clock.setMonotonicMillis(deadline + 1);
        client.tick(deadline + 1);
        ASSERT_EQ(before + 1, client.serverRequests());
        // Also empties the socket, so that the next round reads its own resend and not this one.
        EXPECT_EQ("KXGET /online/stun HTTP/1.1\r\n\r\n", silent.receive());
        // The next interval is counted from the actual send and not from the deadline before it.
        sent = deadline + 1;
    }
}

TEST(MultiStunClient, ProbesResentUntil3000MsThenOneReplyKeepsValue)
{
    Ravud::CTestClock clock;
    Sims sims;
    ASSERT_TRUE(sims.start(3));
    // Only the first port answers: one external port is no measurement.
    sims.probe.silence(1);
    sims.probe.silence(2);
    CMultiStunClient client(false);
    client.setServerInfo(serverAt(sims.server.udpPort()));
    ASSERT_TRUE(tickUntil(client, clock, multiStunWaitProbe));
    // The server's reply and the first port's answer.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        client.tick(clock.monotonicMillis());
        return client.datagramsRead() == 2;
    }));
    // The wait above makes sure the first port's answer has been read before the clock moves.
    // Otherwise the first resend would go to three ports and not two.
    const uint64_t start = client.probeStart();
    EXPECT_EQ(3, client.probesSent());
    uint64_t sent = start;
    const uint64_t expected[] = {100, 200, 400, 800, 1600};
    int resends = 0;
    for (uint64_t interval : expected) {
        const uint64_t deadline = client.deadline();
        EXPECT_EQ(interval, deadline - sent);
        // After the send at 1504 ms the next would fall at 3105 ms, past the end of the probe
        // phase. The interval of 1600 has still been checked by then.
        if (deadline + 1 > start + kMultiStunProbeMs) {
            break;
        }
        const int before = client.probesSent();
        clock.setMonotonicMillis(deadline);
        client.tick(deadline);
        EXPECT_EQ(before, client.probesSent());
        clock.setMonotonicMillis(deadline + 1);
        client.tick(deadline + 1);
        ++resends;
        // The port that answered is not probed again.
        EXPECT_EQ(before + 2, client.probesSent());
        sent = deadline + 1;
    }
    EXPECT_EQ(4, resends);  // at 101, 302, 703, 1504; the next would be past 3000
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::vector<int> r = sims.probe.received();
        // Each silent port gets the first probe and four resends, five in all. The simulator
        // receives in real time, hence the wait.
        return r[0] >= 1 && r[1] == 5 && r[2] == 5;
    }));
    // The limit itself still belongs to the probe phase; the round ends one millisecond later.
    clock.setMonotonicMillis(start + kMultiStunProbeMs);
    client.tick(start + kMultiStunProbeMs);
    EXPECT_EQ(multiStunWaitProbe, client.state());
    clock.setMonotonicMillis(start + kMultiStunProbeMs + 1);
    client.tick(start + kMultiStunProbeMs + 1);
    EXPECT_EQ(multiStunWaitRound, client.state());
    EXPECT_EQ(kValueTUnknown, client.getValueT());
    // Once a round is over, probeStart() holds the time the next one is due, counted from the
    // start of the old round and not from its end.
    EXPECT_EQ(start + kMultiStunRoundMs, client.probeStart());

    // The next round comes 180000 ms after this one began, without asking
    // the P2P server again, from a fresh socket.
    const uint16_t oldPort = client.localPort();
    const int probes = client.probesSent();
    clock.setMonotonicMillis(start + kMultiStunRoundMs);
    client.tick(start + kMultiStunRoundMs);
    EXPECT_EQ(probes, client.probesSent());
    clock.setMonotonicMillis(start + kMultiStunRoundMs + 1);
    client.tick(start + kMultiStunRoundMs + 1);
    // The new round begins from nothing: the port that answered last time is probed again with the
    // other two.
    EXPECT_EQ(probes + 3, client.probesSent());
    EXPECT_EQ(multiStunWaitProbe, client.state());
    EXPECT_NE(oldPort, client.localPort());
    EXPECT_EQ(1, client.serverRequests());
}

TEST(MultiStunClient, BadServerRepliesIgnored)
{
    // Each bad reply goes first, a good one after it from the same socket:
    // had the bad one been taken, the good one would find the state moved on.
    const std::vector<P2PKeys> bad = {
        {{"STUN", "127.0.0.1:40000"}, {"PortNum", "0"}},
        {{"STUN", "127.0.0.1:40000"}, {"PortNum", "17"}},
        {{"STUN", "127.0.0.1:40000"}, {"PortNum", "-1"}},
        {{"STUN", "127.0.0.1:40000"}, {"PortNum", "4294967299"}},
        {{"STUN", "127.0.0.1:40000"}, {"PortNum", "3x"}},
        {{"STUN", "127.0.0.1:65530"}, {"PortNum", "7"}},  // would pass port 65535
        {{"STUN", "127.0.0.1:0"}, {"PortNum", "2"}},
        {{"STUN", "127.0.0.1"}, {"PortNum", "2"}},
        {{"STUN", "127.0.0.1:"}, {"PortNum", "2"}},
        {{"STUN", "127.0.0.1:70000"}, {"PortNum", "2"}},
        {{"STUN", "no-such-host.invalid:40000"}, {"PortNum", "2"}},
        {{"PortNum", "2"}},
        {{"STUN", "127.0.0.1:40000"}},
    };
    // The count may be at most 16, so 17 is refused. 4294967299 is 2^32 + 3 and would pass for a
    // good 3 if it were cut to 32 bits.
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        Ravud::CTestClock clock;
        ScriptedServer server;
        CMultiStunClient client(false);
        client.setServerInfo(serverAt(server.port));
        client.tick(clock.monotonicMillis());
        // Having the request in hand shows that the client's socket is open and waiting for a
        // reply, so the datagrams below reach it in that state.
        ASSERT_FALSE(server.receive().empty());
        server.sendTo(client.localPort(), okReply(bad[i]));
        server.sendTo(client.localPort(), "HTTP/1.1 404 Not Found\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
        server.sendTo(client.localPort(), "garbage");
        // The highest range that fits: 65520 + 15 = 65535. No bad reply asks for 16 ports, so the
        // port list tells which reply was taken.
        server.sendTo(client.localPort(), okReply({{"STUN", "127.0.0.1:65520"}, {"PortNum", "16"}}));
        // A bad reply taken by mistake could lead to this state too, so the checks on the ports
        // below are what decides.
        ASSERT_TRUE(tickUntil(client, clock, multiStunWaitProbe));
        std::vector<int> ports = client.stunPorts();
        ASSERT_EQ(16u, ports.size());
        EXPECT_EQ(65520, ports.front());
        EXPECT_EQ(65535, ports.back());
    }
}

TEST(MultiStunClient, ProbeRepliesMustCarryAnOpenSeq)
{
    Ravud::CTestClock clock;
    Sims sims;
    ASSERT_TRUE(sims.start(2));
    // Both real ports stay silent, so any port the client counted could come from a forged answer
    // alone.
    sims.probe.silence(0);
    sims.probe.silence(1);
    CMultiStunClient client(false);
    client.setServerInfo(serverAt(sims.server.udpPort()));
    ASSERT_TRUE(tickUntil(client, clock, multiStunWaitProbe));
    // Forged answers from the probe server's address: unknown seq, bad port,
    // missing keys. None may count as an external port.
    ScriptedServer forger;
    const int read = client.datagramsRead();
    const std::vector<P2PKeys> forged = {
        {{"ip", "127.0.0.1"}, {"port", "40001"}, {"seq", "12"}},
        {{"ip", "127.0.0.1"}, {"port", "99999"}, {"seq", "12"}},
        {{"ip", "127.0.0.1"}, {"port", "40001"}},
        {{"port", "40001"}, {"seq", "1"}},
    };
    for (const P2PKeys& keys : forged) {
        forger.sendTo(client.localPort(), okReply(keys));
    }
    // The count of datagrams read goes up for refused ones too, which shows that all four were
    // looked at before the round is brought to its end.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        client.tick(clock.monotonicMillis());
        return client.datagramsRead() == read + 4;
    }));
    // One millisecond past the probe phase, the first tick that closes a round with ports still
    // unanswered.
    const uint64_t end = client.probeStart() + kMultiStunProbeMs + 1;
    clock.setMonotonicMillis(end);
    client.tick(end);
    EXPECT_EQ(multiStunWaitRound, client.state());
    // Had the forged answers counted for both ports, there would be a number here.
    EXPECT_EQ(kValueTUnknown, client.getValueT());
}

TEST(MultiStunClient, GrantsOnePer120000Ms)
{
    Ravud::CTestClock clock;
    CMultiStunClient client(false);
    std::vector<int> called;
    struct Target {
        std::vector<int>* log;
        int id;
        void grant() { log->push_back(id); }
    };
    Target a{&called, 1};
    Target b{&called, 2};
    Target c{&called, 3};
    // Added out of order on purpose: the lowest key is granted first, not the first one added.
    EXPECT_TRUE(client.addGrant(20, StunGrantCallback(&Target::grant, &b)));
    EXPECT_TRUE(client.addGrant(10, StunGrantCallback(&Target::grant, &a)));
    // Key 10 is taken, so the call is refused and the callback already there stays; the first
    // grant below goes to a and not to c.
    EXPECT_FALSE(client.addGrant(10, StunGrantCallback(&Target::grant, &c)));
    EXPECT_TRUE(client.addGrant(30, StunGrantCallback(&Target::grant, &c)));
    const uint64_t t0 = clock.monotonicMillis();
    client.grantTick(t0);
    EXPECT_EQ(std::vector<int>{1}, called);  // the first on the first tick
    // Exactly 120000 ms after the last grant is still too early; the next one needs a millisecond
    // more.
    client.grantTick(t0 + kMultiStunGrantMs);
    EXPECT_EQ(std::vector<int>{1}, called);
    // Removal goes by callback, not by key, and a newly built callback for the same object and
    // method matches the queued one.
    client.removeGrant(StunGrantCallback(&Target::grant, &b));
    client.grantTick(t0 + kMultiStunGrantMs + 1);
    EXPECT_EQ((std::vector<int>{1, 3}), called);
    client.grantTick(t0 + 3 * kMultiStunGrantMs);
    EXPECT_EQ((std::vector<int>{1, 3}), called);  // each once; b was removed
    // The key is free again once granted.
    EXPECT_TRUE(client.addGrant(10, StunGrantCallback(&Target::grant, &a)));
}

TEST(MultiStunClient, GrantCallbackMayTouchTheQueue)
{
    Ravud::CTestClock clock;
    CMultiStunClient client(false);
    struct Target {
        CMultiStunClient* client;
        int calls = 0;
        void grant()
        {
            ++calls;
            // Called from inside grantTick, when this entry is the one being granted. A grantTick
            // that held a plain mutex across the callback would hang here.
            client->removeGrant(StunGrantCallback(&Target::grant, this));
            client->addGrant(99, StunGrantCallback(&Target::grant, this));
        }
    };
    Target t{&client};
    ASSERT_TRUE(client.addGrant(1, StunGrantCallback(&Target::grant, &t)));
    client.grantTick(clock.monotonicMillis());
    EXPECT_EQ(1, t.calls);
    // The second call proves that the entry added during the first grant was kept, and that it
    // waited its turn like any other.
    client.grantTick(clock.monotonicMillis() + kMultiStunGrantMs + 1);
    EXPECT_EQ(2, t.calls);
}

TEST(MultiStunClient, ThreadMeasuresWhileOthersReadAndQueue)
{
    // No CTestClock here: the client is built with true, nobody ticks it, and it measures by
    // itself in real time.
    Sims sims;
    ASSERT_TRUE(sims.start(3));
    sims.probe.reportPort(0, 40001);
    sims.probe.reportPort(1, 40003);
    sims.probe.reportPort(2, 40005);
    CMultiStunClient client(true);
    std::atomic<bool> done{false};
    std::atomic<int> granted{0};
    struct Target {
        std::atomic<int>* granted;
        void grant() { ++*granted; }
    };
    Target target{&granted};
    // Calls the public methods while the client's own thread works, to bring out races and
    // deadlocks between them.
    std::thread reader([&] {
        uint64_t key = 0;
        while (!done.load()) {
            int32_t v = client.getValueT();
            // Ports 40001, 40003 and 40005 give 2. A reader may see no value or the final one, but
            // nothing from a round half done.
            EXPECT_TRUE(v == kValueTUnknown || v == 2) << v;
            client.addGrant(++key, StunGrantCallback(&Target::grant, &target));
            // Each callback is taken back right after it is queued, but a grant may slip in
            // between. That is why granted is atomic and its final count is not fixed.
            client.removeGrant(StunGrantCallback(&Target::grant, &target));
            client.stunPorts();
            client.localPort();
        }
    });
    client.setServerInfo(serverAt(sims.server.udpPort()));
    // The same server given a second time must not keep the measurement from finishing.
    client.setServerInfo(serverAt(sims.server.udpPort()));
    EXPECT_TRUE(testsupport::waitUntil([&] { return client.getValueT() == 2; }));
    done = true;
    reader.join();
    // The reader has been joined and the client stopped before the count is read, so nothing else
    // can add to it from here on.
    client.stop();
    const int after = granted.load();
    client.addGrant(1 << 30, StunGrantCallback(&Target::grant, &target));
    // The last grant may have been moments ago, so the time passed in lies ten intervals ahead.
    // Grants can still be queued and ticked by hand after stop, and exactly one is made.
    client.grantTick(Ravud::Clock::monotonicMillis() + 10 * kMultiStunGrantMs);
    EXPECT_EQ(after + 1, granted.load());
}
