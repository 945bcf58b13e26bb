/*
 * Exercises CICEAgent in three ways: the list of targets it plans from the two NAT values, the
 * process-wide count of reserved sessions, and live connection checks over loopback sockets. The
 * plan tests stop after setConfig and read getSessionConfig with a seeded generator, so the
 * guesses can be repeated. The live tests configure the agent, set the handler, start the checks
 * and then poll a Report that the handler fills. The reserved count is shared by the process, so
 * an agent left over from one test would upset the numbers of another.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_nat/ice_agent.h"
#include "stun_test_util.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using Korvex::Ravud::CTestClock;

namespace {

// Holds what one agent reported. The handler writes under the lock and the test polls count(); the
// other fields are read without the lock, which is sound only once count() has shown the call.
struct Report {
    std::mutex lock;
    int calls = 0;
    bool success = false;
    ConnInfo info{};
    // When set, the handler destroys this agent itself. It has to be set before the checks start,
    // because the handler may run at once afterwards.
    CICEAgent* destroyInHandler = nullptr;
    void onResult(bool ok, const ConnInfo* c, void*)
    {
        // Nothing of this record is touched after the count is raised: the
        // test may drop it as soon as it sees the count.
        CICEAgent* destroy = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            destroy = destroyInHandler;
            ++calls;
            success = ok;
            // Copied on failure too, so the agent has to pass a ConnInfo with either result.
            info = *c;
        }
        if (destroy != nullptr) {
            destroy->destroy();
        }
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// Frees the agent at the end of a test, unless a handler already did.
struct AgentHolder {
    CICEAgent* agent = new CICEAgent;
    ~AgentHolder()
    {
        if (agent != nullptr) agent->destroy();
    }
    CICEAgent* operator->() { return agent; }
};

// Draws new identifiers on every call, so two configurations made here do not match until their
// identifiers are crossed, as Pair::setUp does. Entries with an empty address are kept and
// counted, which lets a test check that the agent skips them. The list has to fit the fixed
// candidates array.
IceAgentConfig makeConfig(int fd, int local, int peer, const std::vector<std::pair<std::string, int>>& candidates,
                          int timeoutMs = 3000)
{
    IceAgentConfig c{};
    c.fd = fd;
    EXPECT_TRUE(IICEAgent::generateID(c.localId, 8));
    EXPECT_TRUE(IICEAgent::generateID(c.peerId, 8));
    c.timeoutMs = timeoutMs;
    c.candidateCount = static_cast<int>(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        std::snprintf(c.candidates[i].ip, sizeof(c.candidates[i].ip), "%s", candidates[i].first.c_str());
        c.candidates[i].port = candidates[i].second;
    }
    c.localNatValue = local;
    c.peerNatValue = peer;
    return c;
}

// The generator sits behind a shared pointer, so copies of the returned function continue one
// sequence and do not repeat it. A new call with the same seed starts over. The mask keeps values
// to 31 bits, hence non-negative as an int.
CICEAgent::Random seeded(uint32_t seed)
{
    auto gen = std::make_shared<std::mt19937>(seed);
    return [gen] { return static_cast<uint32_t>((*gen)() & 0x7fffffff); };
}

// A multiset ignores the order of the plan but still shows a port that was guessed twice. The
// range is cut at the list's end.
std::multiset<int> portsOf(const std::vector<IceSessionConfig>& list, size_t from, size_t to)
{
    std::multiset<int> out;
    for (size_t i = from; i < to && i < list.size(); ++i) out.insert(list[i].port);
    return out;
}

TEST(IceAgent, IdentifiersComeFromTheSystemGenerator)
{
    uint8_t a[8];
    uint8_t b[8];
    EXPECT_FALSE(IICEAgent::generateID(a, 7));
    ASSERT_TRUE(IICEAgent::generateID(a, 8));
    ASSERT_TRUE(IICEAgent::generateID(b, 8));
    EXPECT_NE(0, std::memcmp(a, b, 8));
    // 500 draws of 64 bytes are 32000 bytes, in which an unfiltered generator would give about 125
    // bytes of 0xFF, so a missing redraw can hardly go unnoticed.
    for (int i = 0; i < 500; ++i) {
        uint8_t id[64];
        ASSERT_TRUE(IICEAgent::generateID(id, sizeof(id)));
        EXPECT_EQ(nullptr, std::memchr(id, 0xFF, sizeof(id)));
    }
    {
        // No identifier when the generator fails, never a predictable one.
        Korvex::Ravud::CRandomBytesFailure failing;
        EXPECT_FALSE(IICEAgent::generateID(a, 8));
    }
    // Ports from 1024 to 65535 are kept. Above that the count goes on from 1024, so 65546, which
    // is 10 past 65536, gives 1034. Port 1000 is 24 short of 1024 and gives 1048.
    EXPECT_EQ(1024, icePortRule(1024));
    EXPECT_EQ(65535, icePortRule(65535));
    EXPECT_EQ(1024, icePortRule(65536));
    EXPECT_EQ(1034, icePortRule(65546));
    EXPECT_EQ(1024 + 24, icePortRule(1000));
}

// One local socket against a peer whose port has to be guessed: the candidate itself comes first,
// then 400 guesses around and away from port 50000, all sent from socket 0.
TEST(IceAgent, ConeVersusSymmetricGuesses)
{
    LoopbackUdp own;
    AgentHolder agent;
    IceAgentConfig c = makeConfig(own.fd(), 0, 5, {{"127.0.0.9", 50000}});
    ASSERT_TRUE(agent->setConfig(&c));
    EXPECT_EQ(400, agent->reserved());
    EXPECT_EQ(1, agent->socketCount());
    const auto list = agent.agent->getSessionConfig(seeded(7));
    ASSERT_EQ(401u, list.size());
    EXPECT_EQ(50000, list[0].port);
    std::set<int> near;
    int outside = 0;
    for (const IceSessionConfig& s : list) {
        EXPECT_EQ(0, s.socketIndex);
        EXPECT_EQ("127.0.0.9", s.ip);
        // The plan's own time-out applies here, not the 3000 ms that makeConfig put in the
        // configuration.
        EXPECT_EQ(18000, s.timeoutMs);
        EXPECT_GE(s.port, 1024);
        EXPECT_LE(s.port, 65535);
    }
    for (size_t i = 1; i < list.size(); ++i) {
        const int p = list[i].port;
        if (p >= 49980 && p <= 50060) {
            near.insert(p);
        } else {
            ++outside;
        }
    }
    std::set<int> expected;
    for (int p = 49980; p <= 49999; ++p) expected.insert(p);
    for (int p = 50001; p <= 50060; ++p) expected.insert(p);
    EXPECT_EQ(expected, near);
    // The set above would hide duplicates, but this count rules them out: 400 guesses less 320
    // leaves 80, exactly the 20 ports below and 60 above, each guessed once.
    EXPECT_EQ(320, outside);
    // The same seed, the same plan.
    EXPECT_EQ(portsOf(list, 0, list.size()), portsOf(agent.agent->getSessionConfig(seeded(7)), 0, 401));
}

// The mirror case: the peer's port stays at 40000 and the local side varies, with one guess from
// each of 400 extra sockets. Both candidates come first on socket 0, and the guesses go to the
// second of them alone, which makes 402 entries.
TEST(IceAgent, SymmetricVersusConeOpensFourHundredSockets)
{
    LoopbackUdp own;
    AgentHolder agent;
    IceAgentConfig c = makeConfig(own.fd(), 5, 0, {{"10.0.0.1", 3000}, {"127.0.0.9", 40000}});
    ASSERT_TRUE(agent->setConfig(&c));
    EXPECT_EQ(401, agent->socketCount());
    const auto list = agent.agent->getSessionConfig(seeded(1));
    ASSERT_EQ(402u, list.size());
    EXPECT_EQ("10.0.0.1", list[0].ip);
    EXPECT_EQ(0, list[1].socketIndex);
    for (int k = 1; k <= 400; ++k) {
        const IceSessionConfig& s = list[1 + k];
        EXPECT_EQ(k, s.socketIndex);
        EXPECT_EQ("127.0.0.9", s.ip);
        EXPECT_EQ(40000, s.port);
        EXPECT_EQ(18000, s.timeoutMs);
    }
}

// Sixteen steps, where step n sends from sockets 1 to n to one shared port, give 1 + 2 + ... + 16
// = 136 guesses. The port lies three further on for every guess made so far, counting the step
// itself: 40000 + 3, then + 9, then + 18. The sixteen extra sockets and the own one make 17.
TEST(IceAgent, SymmetricVersusSymmetricSteps)
{
    LoopbackUdp own;
    AgentHolder agent;
    IceAgentConfig c = makeConfig(own.fd(), 3, 7, {{"127.0.0.9", 40000}});
    ASSERT_TRUE(agent->setConfig(&c));
    EXPECT_EQ(136, agent->reserved());
    EXPECT_EQ(17, agent->socketCount());
    const auto list = agent.agent->getSessionConfig(seeded(1));
    ASSERT_EQ(137u, list.size());
    EXPECT_EQ((IceSessionConfig{1, "127.0.0.9", 40003, 7440}).port, list[0].port);
    EXPECT_EQ(1, list[0].socketIndex);
    EXPECT_EQ(40009, list[1].port);
    EXPECT_EQ(1, list[1].socketIndex);
    EXPECT_EQ(40009, list[2].port);
    EXPECT_EQ(2, list[2].socketIndex);
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(40018, list[i].port);
        EXPECT_EQ(i - 2, list[i].socketIndex);
    }
    EXPECT_EQ(7440, list[135].timeoutMs);
    EXPECT_EQ(16, list[135].socketIndex);
    // The last step ends at 40000 + 408 = 40408, which icePortRule leaves unchanged.
    EXPECT_EQ(icePortRule(40000 + 136 * 3), list[135].port);
    // Unlike in the other plans, the candidate itself comes last here, from the own socket.
    EXPECT_EQ(0, list[136].socketIndex);
    EXPECT_EQ(40000, list[136].port);
}

TEST(IceAgent, OldFlowAndNoGuessPlans)
{
    LoopbackUdp own;
    {
        AgentHolder agent;
        IceAgentConfig c = makeConfig(own.fd(), 0, 0, {{"10.0.0.2", 65530}}, 25000);
        ASSERT_TRUE(agent->setConfig(&c));
        // The 25000 ms asked for are cut to 10000.
        EXPECT_EQ(10000, agent->timeoutMs());
        EXPECT_EQ(0, agent->reserved());
        const auto list = agent.agent->getSessionConfig(seeded(3));
        ASSERT_EQ(17u, list.size());
        // The 16 ports after 65530 run past the top of the range: five reach 65535, and the other
        // eleven go on from 1024 to 1034.
        std::multiset<int> expected = {65531, 65532, 65533, 65534, 65535};
        for (int p = 1024; p <= 1034; ++p) expected.insert(p);
        EXPECT_EQ(expected, portsOf(list, 1, 17));
        for (const IceSessionConfig& s : list) EXPECT_EQ(10000, s.timeoutMs);
    }
    // Either special value on the local side gives the plain plan of one candidate and 16
    // following ports, whatever the peer's value says.
    for (int special : {kIceNatUnknown, kIceNatOldFlow}) {
        AgentHolder agent;
        IceAgentConfig c = makeConfig(own.fd(), special, 9, {{"10.0.0.2", 2000}});
        ASSERT_TRUE(agent->setConfig(&c));
        EXPECT_EQ(17u, agent.agent->getSessionConfig(seeded(3)).size());
    }
    {
        // The own socket's port on this host is never guessed.
        AgentHolder agent;
        // Starting three below the own port puts it among the 16 following ports. It is left out,
        // so 16 entries remain instead of 17.
        IceAgentConfig c = makeConfig(own.fd(), 0, 0, {{"127.0.0.1", own.port() - 3}});
        ASSERT_TRUE(agent->setConfig(&c));
        const auto list = agent.agent->getSessionConfig(seeded(3));
        ASSERT_EQ(16u, list.size());
        EXPECT_EQ(0u, portsOf(list, 0, 16).count(own.port()));
    }
    {
        AgentHolder agent;
        // Without guessing only the candidates are left, and the one with an empty address is
        // dropped: three given, two planned.
        IceAgentConfig c = makeConfig(own.fd(), 4, kIceNatNoGuess, {{"10.0.0.2", 2000}, {"", 1}, {"10.0.0.3", 3}});
        ASSERT_TRUE(agent->setConfig(&c));
        const auto list = agent.agent->getSessionConfig(seeded(3));
        ASSERT_EQ(2u, list.size());
        EXPECT_EQ("10.0.0.3", list[1].ip);
    }
}

// 800 sessions for the process, 256 held back: a second agent asking for
// 400 guesses while another holds 400 is refused and falls back.
TEST(IceAgent, SessionBudgetRefusesTheNextAgent)
{
    LoopbackUdp own;
    const int before = iceReservedSessions();
    // The counts below are absolute, so the test stops here if an earlier agent still holds
    // sessions.
    ASSERT_EQ(0, before);
    auto* first = new CICEAgent;
    IceAgentConfig c = makeConfig(own.fd(), 0, 5, {{"10.0.0.2", 2000}});
    ASSERT_TRUE(first->setConfig(&c));
    EXPECT_EQ(400, iceReservedSessions());
    {
        AgentHolder second;
        // 400 + 256 + 400 = 1056 is over 800. The refused agent takes nothing from the budget and
        // stays usable: its local value turns to unknown and it plans the 17 plain entries.
        EXPECT_FALSE(second->setConfig(&c));
        EXPECT_EQ(kIceNatUnknown, second->localNatValue());
        EXPECT_EQ(17u, second.agent->getSessionConfig(seeded(1)).size());
        EXPECT_EQ(400, iceReservedSessions());
        // 136 still fit: 400 + 256 + 136 = 792.
        AgentHolder third;
        IceAgentConfig sym = makeConfig(own.fd(), 2, 2, {{"10.0.0.2", 2000}});
        EXPECT_TRUE(third->setConfig(&sym));
        EXPECT_EQ(536, iceReservedSessions());
    }
    // The end of the block destroyed both later agents, so the 136 sessions of the third must be
    // back.
    EXPECT_EQ(400, iceReservedSessions());
    first->destroy();
    EXPECT_EQ(0, iceReservedSessions());
}

// Starting needs both a configuration and a handler, so it is refused with neither and with the
// handler alone. Once the checks run, a second start, a new configuration and a new handler are
// all refused.
TEST(IceAgent, RefusalsOfTheLifecycle)
{
    LoopbackUdp own;
    AgentHolder agent;
    Report report;
    EXPECT_FALSE(agent->startConnectCheck());
    EXPECT_TRUE(agent->setConnInfoHandler(IceConnHandler(&Report::onResult, &report), nullptr));
    EXPECT_FALSE(agent->startConnectCheck());
    IceAgentConfig c = makeConfig(own.fd(), kIceNatNoGuess, 0, {{"127.0.0.1", 9}}, 60000);
    ASSERT_TRUE(agent->setConfig(&c));
    ASSERT_TRUE(agent->startConnectCheck());
    EXPECT_FALSE(agent->startConnectCheck());
    EXPECT_FALSE(agent->setConfig(&c));
    EXPECT_FALSE(agent->setConnInfoHandler(IceConnHandler(&Report::onResult, &report), nullptr));
    EXPECT_STREQ("ICEAgent", agent->getVersion().name);
}

// Two agents on 127.0.0.1 with each other's address: both report the pair.
struct Pair {
    LoopbackUdp socketA;
    LoopbackUdp socketB;
    Report reportA;
    Report reportB;
    // Pair does not free its agents. Each test destroys them or has the handlers do it, while the
    // sockets and reports in this record still exist.
    CICEAgent* a = new CICEAgent;
    CICEAgent* b = new CICEAgent;
    void setUp(bool invert)
    {
        IceAgentConfig ca = makeConfig(socketA.fd(), kIceNatNoGuess, 0, {{"127.0.0.1", socketB.port()}});
        IceAgentConfig cb = makeConfig(socketB.fd(), kIceNatNoGuess, 0, {{"127.0.0.1", socketA.port()}});
        // Each side's local identifier has to be the other's peer identifier. makeConfig drew four
        // unrelated ones, with which neither agent would accept the other.
        std::memcpy(cb.localId, ca.peerId, 8);
        std::memcpy(cb.peerId, ca.localId, 8);
        ASSERT_TRUE(a->setConfig(&ca));
        ASSERT_TRUE(b->setConfig(&cb));
        ASSERT_TRUE(a->setConnInfoHandler(IceConnHandler(&Report::onResult, &reportA), nullptr));
        ASSERT_TRUE(b->setConnInfoHandler(IceConnHandler(&Report::onResult, &reportB), nullptr));
        if (invert) {
            a->enableInvert();
            b->enableInvert();
        }
    }
};

TEST(IceAgent, TwoAgentsReportTheSamePair)
{
    for (bool invert : {false, true}) {
        SCOPED_TRACE(invert);
        Pair p;
        p.setUp(invert);
        ASSERT_TRUE(p.a->startConnectCheck());
        ASSERT_TRUE(p.b->startConnectCheck());
        ASSERT_TRUE(testsupport::waitUntil([&] { return p.reportA.count() == 1 && p.reportB.count() == 1; }));
        ASSERT_TRUE(p.reportA.success);
        ASSERT_TRUE(p.reportB.success);
        EXPECT_EQ(p.socketA.fd(), p.reportA.info.fd);
        EXPECT_EQ(p.socketB.fd(), p.reportB.info.fd);
        EXPECT_STREQ("127.0.0.1", p.reportA.info.remote.ip);
        EXPECT_EQ(p.socketB.port(), p.reportA.info.remote.port);
        EXPECT_EQ(p.socketA.port(), p.reportA.info.local.port);
        EXPECT_EQ(p.socketA.port(), p.reportB.info.remote.port);
        EXPECT_EQ(p.socketB.port(), p.reportB.info.local.port);
        EXPECT_EQ(agentDone, p.a->state());
        // Destroyed before the pair leaves scope, because the handlers point at the reports inside
        // it.
        p.a->destroy();
        p.b->destroy();
    }
}

// A peer that answers only the checks from the agent's extra sockets: the
// winner is one of those, and its descriptor outlives the agent.
TEST(IceAgent, WinningExtraSocketPassesToTheCaller)
{
    LoopbackUdp own;
    LoopbackUdp peer;
    Report report;
    auto* agent = new CICEAgent;
    // These NAT values make the agent open 400 extra sockets, as in the plan test above, so one of
    // them can win.
    IceAgentConfig c = makeConfig(own.fd(), 5, 0, {{"127.0.0.1", peer.port()}});
    ASSERT_TRUE(agent->setConfig(&c));
    ASSERT_TRUE(agent->setConnInfoHandler(IceConnHandler(&Report::onResult, &report), nullptr));
    ASSERT_TRUE(agent->startConnectCheck());
    sockaddr_in from{};
    for (;;) {
        const std::vector<uint8_t> syn = peer.receive(&from);
        ASSERT_GE(syn.size(), 20u);
        // Checks from the own socket get no answer, which leaves only the extra sockets able to
        // win. When nothing more arrives the size assertion above fails, so the loop cannot run
        // for ever.
        if (ntohs(from.sin_port) == own.port()) {
            continue;
        }
        uint8_t tid[12];
        std::memcpy(tid, &syn[8], 12);
        // A success response has to carry the transaction id of the check, bytes 8 to 19 of the
        // datagram. The peer's identifier and the address the check came from are added to
        // complete the answer.
        MessageBuilder synAck(0x0101, tid);
        synAck.attribute(stunIceControlled, std::vector<uint8_t>(c.peerId, c.peerId + 8))
            .attribute(stunSourceAddress, addressValue(from));
        peer.sendTo(synAck.bytes(), from);
        break;
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return report.count() == 1; }));
    ASSERT_TRUE(report.success);
    const int won = report.info.fd;
    EXPECT_NE(own.fd(), won);
    EXPECT_EQ(ntohs(from.sin_port), report.info.local.port);
    // Destroyed before the descriptor is examined, since the point is that the winning socket
    // survives its agent while the reserved sessions are given back.
    agent->destroy();
    EXPECT_EQ(0, iceReservedSessions());
    // Still open, and the caller's to close.
    EXPECT_NE(-1, ::fcntl(won, F_GETFD));
    ::close(won);
}

// Each handler destroys its own agent on the driver's thread.
TEST(IceAgent, HandlerMayDestroyTheAgent)
{
    Pair p;
    p.setUp(false);
    // Set before either start. Nothing is destroyed at the end of this test, as each handler has
    // already done so.
    p.reportA.destroyInHandler = p.a;
    p.reportB.destroyInHandler = p.b;
    ASSERT_TRUE(p.a->startConnectCheck());
    ASSERT_TRUE(p.b->startConnectCheck());
    ASSERT_TRUE(testsupport::waitUntil([&] { return p.reportA.count() == 1 && p.reportB.count() == 1; }));
    EXPECT_TRUE(p.reportA.success);
    EXPECT_TRUE(p.reportB.success);
}

// A peer that answers the checks: with the right identifier it becomes the
// pair, with a wrong one it is never heard and the agent fails at its
// time-out (the clamped 10000 ms; checks repeat every 10000 / 3 ms).
TEST(IceAgent, OnlyThePeerWithTheRightIdentifierConnects)
{
    for (bool rightId : {true, false}) {
        SCOPED_TRACE(rightId);
        // The agent's time-outs follow this clock, so the test passes 10 seconds in steps without
        // waiting for them.
        CTestClock clock;
        LoopbackUdp own;
        LoopbackUdp peer;
        AgentHolder agent;
        Report report;
        IceAgentConfig c = makeConfig(own.fd(), kIceNatNoGuess, 0, {{"127.0.0.1", peer.port()}}, 25000);
        ASSERT_TRUE(agent->setConfig(&c));
        ASSERT_TRUE(agent->setConnInfoHandler(IceConnHandler(&Report::onResult, &report), nullptr));
        ASSERT_TRUE(agent->startConnectCheck());
        // The first check leaves just after the start.
        clock.advanceMillis(1);
        sockaddr_in from{};
        const std::vector<uint8_t> syn = peer.receive(&from);
        ASSERT_GE(syn.size(), 20u);
        CStunMSG msg;
        ASSERT_EQ(0, msg.parse(syn.data(), syn.size()));
        EXPECT_EQ(0x0001, msg.getType());
        const uint8_t* v = nullptr;
        uint16_t len = 0;
        ASSERT_TRUE(msg.getAttribute(stunIceControlling, &v, &len));
        EXPECT_EQ(0, std::memcmp(v, c.localId, 8));
        Address target;
        // The check carries the address it was sent to, so the port read back is the peer's and
        // not the agent's.
        ASSERT_EQ(0, CSCLink::getLocalAddr(msg, target));
        EXPECT_EQ(peer.port(), target.getPort());

        std::vector<uint8_t> id(c.peerId, c.peerId + 8);
        // One flipped bit in the middle is enough, so a comparison of only part of the identifier
        // could miss it.
        if (!rightId) id[3] ^= 0x40;
        uint8_t tid[12];
        std::memcpy(tid, &syn[8], 12);
        MessageBuilder synAck(0x0101, tid);
        synAck.attribute(stunIceControlled, id).attribute(stunSourceAddress, addressValue(from));
        peer.sendTo(synAck.bytes(), from);
        if (rightId) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return report.count() == 1; }));
            EXPECT_TRUE(report.success);
            EXPECT_EQ(peer.port(), report.info.remote.port);
            // The five ACKs came.
            for (int i = 0; i < 5; ++i) {
                const std::vector<uint8_t> ack = peer.receive(&from);
                ASSERT_EQ(0, msg.parse(ack.data(), ack.size()));
                EXPECT_EQ(0x0101, msg.getType());
                EXPECT_FALSE(msg.getAttribute(stunSourceAddress, &v, &len));
            }
            continue;
        }
        // The agent must have taken the wrong answer off its socket before time moves on.
        // Otherwise the silence checked below would prove nothing.
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(own.port()) == 0; }));
        // 10000 / 3 is 3333 ms, so 3334 just passes the first repeat and brings one more check.
        clock.advanceMillis(3334);
        ASSERT_FALSE(peer.receive(&from).empty()) << "second check after 10000 / 3 ms";
        EXPECT_EQ(0, report.count());
        // The steps add up to 1 + 3334 + 6667 = 10002 ms, just past the time-out of 10000.
        clock.advanceMillis(10001 - 3334);
        ASSERT_TRUE(testsupport::waitUntil([&] { return report.count() == 1; }));
        EXPECT_FALSE(report.success);
        // A failure is reported with an empty ConnInfo: no descriptor and no address.
        EXPECT_EQ(0, report.info.fd);
        EXPECT_STREQ("", report.info.remote.ip);
    }
}

// Checks with the right identifier from many addresses the agent never
// targeted: sessions stay within the agent's share, sockets never grow.
TEST(IceAgent, StrangersCannotGrowTheTables)
{
    LoopbackUdp own;
    LoopbackUdp silent;
    AgentHolder agent;
    Report report;
    IceAgentConfig c = makeConfig(own.fd(), kIceNatNoGuess, 0, {{"127.0.0.1", silent.port()}}, 10000);
    ASSERT_TRUE(agent->setConfig(&c));
    ASSERT_TRUE(agent->setConnInfoHandler(IceConnHandler(&Report::onResult, &report), nullptr));
    ASSERT_TRUE(agent->startConnectCheck());
    std::vector<std::unique_ptr<LoopbackUdp>> strangers;
    for (int i = 2; i < 60; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000000u + static_cast<uint32_t>(i));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            continue;
        }
        uint8_t tid[12] = {static_cast<uint8_t>(i)};
        MessageBuilder syn(0x0001, tid);
        syn.attribute(stunIceControlling, std::vector<uint8_t>(c.peerId, c.peerId + 8))
            .attribute(stunSourceAddress, addressValue(loopbackAddress(own.port())));
        const std::vector<uint8_t> bytes = syn.bytes();
        const sockaddr_in to = loopbackAddress(own.port());
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ::close(fd);
        // The counts are read only after the agent has taken the datagram from its socket, or they
        // would show the state before the stranger was heard.
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(own.port()) == 0; }));
        // One session for the configured candidate, and at most kIceLearnedSessions for addresses
        // learned from incoming checks.
        EXPECT_LE(agent->sessionCount(), 1 + kIceLearnedSessions);
        EXPECT_EQ(1, agent->socketCount());
    }
}

TEST(IceAgent, ReachedThroughTheComponentRegistry)
{
    // The factory has to be registered before the registry can create the object by its interface.
    // The agent it returns is not configured, so starting it is refused.
    registerIceAgentFactory();
    auto agent = Korvex::Component::createComponentObject<IICEAgent>();
    ASSERT_TRUE(agent);
    EXPECT_STREQ("ICEAgent", agent->getVersion().name);
    EXPECT_FALSE(agent->startConnectCheck());
}

}  // namespace
