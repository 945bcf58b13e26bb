// The tunnel client's ports and link decision with scripted link attempts
// and recording channels: no P2P server, the real event thread and sockets.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_natsock/address.h"
#include "p2p_tunnelclient/proxy_client.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using testsupport::waitUntil;

namespace {

// A channel that records what the client asked of it.
struct FakeChannel : ITunnelChannel {
    // What state() reports. The tests leave it at 2, and a port whose channel says so counts as
    // portLinked once the link is decided.
    std::atomic<int> stateValue{2};
    // Starts as the kind the client asked the factory for and changes only when replaceLink
    // accepts an attempt, so linkKind() shows whether a move took place.
    int kindValue;
    // The answer of longTimeTaskDeal. Set to false, it tells the client at its next housekeeping
    // pass that the channel is dead.
    std::atomic<bool> alive{true};
    std::atomic<int> replaceCalls{0};
    // How many of the coming replaceLink calls are refused; each refusal counts it down by one.
    std::atomic<int> replaceRefusals{0};
    std::atomic<int> finishCalls{0};
    std::atomic<int> sessions{0};
    std::atomic<int> housekeeping{0};
    // Guards the descriptors and the last target, which createTcpSession writes from the client's
    // side while a test runs on its own thread.
    std::mutex lock;
    std::vector<int> fds;
    std::string lastIp;
    uint16_t lastPort = 0;

    explicit FakeChannel(int kind) : kindValue(kind) {}
    ~FakeChannel() override
    {
        // The channel owns the descriptors it accepted and keeps them open until it goes, so a
        // program's connection does not end early.
        for (int fd : fds) ::close(fd);
    }
    int state() override { return stateValue.load(); }
    int kind() override { return kindValue; }
    bool createTcpSession(int fd, const std::string& ip, uint16_t port) override
    {
        std::lock_guard<std::mutex> g(lock);
        fds.push_back(fd);
        lastIp = ip;
        lastPort = port;
        // Counted last: the tests wait for this count and then read lastIp and lastPort without
        // the lock, so both must be written before it rises.
        ++sessions;
        return true;
    }
    void heartbeat(uint64_t) override {}
    bool longTimeTaskDeal(uint64_t) override
    {
        ++housekeeping;
        return alive.load();
    }
    bool replaceLink(const std::shared_ptr<CLinkThroughClient>& attempt) override
    {
        // Refused calls are counted too, so the total shows how often the client tried.
        ++replaceCalls;
        if (replaceRefusals.load() > 0) {
            --replaceRefusals;
            return false;
        }
        // A P2P success decides the kind first; otherwise the attempt is taken as a LAN link
        // without a look at its local state.
        kindValue = attempt->getResult().p2pState == linkAttemptSucceeded ? channelKindP2P : channelKindLocal;
        return true;
    }
    void notifyFirstP2PFinish() override { ++finishCalls; }
};

// Keeps the client's events in order of arrival, each as port, code and message joined by bars,
// such as 40000|1|add port success. Events may come from the client's thread while a test reads,
// so on() and all() share a lock and all() hands out a copy.
struct Events {
    std::mutex lock;
    std::vector<std::string> seen;
    void on(int port, int code, const char* message)
    {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(std::to_string(port) + "|" + std::to_string(code) + "|" + message);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
};

// Scripted attempts by port and the channels the client made.
struct World {
    // Guards the attempts and channels, which the hooks fill in during client calls or on its
    // event thread while tests look them up.
    std::mutex lock;
    // Holds the newest attempt of each port: mapping a port again overwrites the entry, so results
    // reported afterwards reach the new mapping.
    std::map<uint16_t, std::shared_ptr<CLinkThroughClient>> attempts;
    std::vector<std::shared_ptr<FakeChannel>> channels;
    Events events;
    std::unique_ptr<CProxyClient> client;
    // What a new port's attempts start as.
    bool relay = true;
    // Read by the link starter when a port is added, so a test must change it before its addPort
    // call.
    bool local = true;
    // Copied into each channel at its creation as the number of replaceLink calls it refuses.
    int refusals = 0;

    // Builds a client whose link attempts and channels come from the hooks below. A port then
    // stays undecided until the test reports a result on its attempt.
    explicit World(const char* server = "127.0.0.1")
    {
        CProxyClientImpl::Hooks hooks;
        hooks.p2pClient = std::make_shared<CProxyP2PClient>(1);
        // The attempt is only marked as running: P2P in every case, relay and LAN as the World
        // says. The lambda holds this World's address, so the World must stay in place while the
        // client lives.
        hooks.linkStarter = [this](const std::string& device, uint16_t port, int) {
            auto a = std::make_shared<CLinkThroughClient>(device, port);
            a->impl().setRunning(true, relay, local);
            std::lock_guard<std::mutex> g(lock);
            attempts[port] = a;
            return a;
        };
        hooks.channelFactory = [this](const LinkAttemptInfo&, int kind, const std::shared_ptr<CProxyClientConfig>&,
                                      const TraversalInfoHandler&) {
            auto c = std::make_shared<FakeChannel>(kind);
            std::lock_guard<std::mutex> g(lock);
            // Set before the client receives the channel, so that even its first replaceLink call
            // meets the refusals.
            c->replaceRefusals = refusals;
            channels.push_back(c);
            return std::shared_ptr<ITunnelChannel>(c);
        };
        client.reset(new CProxyClient(server, 7000, "key", ProxyEventCallback(&Events::on, &events), "", hooks));
    }
    // The client goes first, because until it is gone it may call the hooks and the event handler,
    // which use the other members.
    ~World() { client.reset(); }
    // Gives the place to report link results for a port. The lock covers the lookup only; the
    // map's shared pointer keeps the attempt alive until the port is mapped again. A port without
    // an attempt makes at() throw.
    CLinkThroughClientImpl& attempt(uint16_t port)
    {
        std::lock_guard<std::mutex> g(lock);
        return attempts.at(port)->impl();
    }
    size_t channelCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return channels.size();
    }
    // Channels are numbered in order of creation. The returned pointer and the list keep a channel
    // alive after the client lets go of it, so its counters can still be read.
    std::shared_ptr<FakeChannel> channel(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return channels.at(i);
    }
};

LinkAttemptInfo linkOf(uint16_t port)
{
    LinkAttemptInfo info;
    info.deviceId = "DEV-1";
    info.localPort = port;
    return info;
}

// Connects to the port; -1 when refused.
int connectTo(uint16_t port, const char* ip = "127.0.0.1")
{
    // A colon occurs in IPv6 addresses and not in dotted IPv4 ones, so it selects the family.
    const bool v6 = std::strchr(ip, ':') != nullptr;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s = {};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        length = sizeof(*a);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&s), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// true when the peer closed the connection (end of stream or reset).
bool closedByPeer(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    // Twenty seconds of silence count as still open, so a connection that is merely left waiting
    // fails the caller's check.
    if (::poll(&p, 1, 20000) <= 0) return false;
    char c;
    // Zero is an end of stream and a negative value a reset; a byte of data means the connection
    // is alive.
    return ::recv(fd, &c, 1, 0) <= 0;
}

// Checks the order of choice: a P2P success wins, then a LAN success, then the relay. While P2P
// still runs, the relay is taken early only if the peer can switch later; otherwise the decision
// waits. With no success, failure is declared only when nothing is running any more.
TEST(LinkDecision, Table)
{
    const int N = linkAttemptNotStarted, R = linkAttemptRunning, S = linkAttemptSucceeded, F = linkAttemptFailed;
    struct Case {
        int p2p, local, relay;
        bool peerSwitch;
        LinkAction want;
    } cases[] = {
        {S, S, S, true, linkActionUseP2P},          // P2P wins over LAN and relay
        {S, F, F, false, linkActionUseP2P},
        {R, S, S, true, linkActionUseLocal},        // LAN over relay
        {F, S, R, true, linkActionUseLocal},
        {R, R, S, true, linkActionUseRelayEarly},   // peer can switch later
        {R, F, S, true, linkActionUseRelayEarly},
        {R, R, S, false, linkActionWait},           // peer cannot switch: wait for P2P
        {F, R, S, false, linkActionUseRelayFinal},  // P2P failed: relay, final
        {F, N, S, true, linkActionUseRelayFinal},
        {F, N, N, true, linkActionAllFailed},       // never started counts as failed
        {F, F, F, true, linkActionAllFailed},
        {F, N, F, false, linkActionAllFailed},
        {F, R, N, true, linkActionWait},            // LAN still running
        {F, N, R, true, linkActionWait},            // relay still running
        {R, F, F, true, linkActionWait},            // P2P still running
        {R, N, N, true, linkActionWait},
    };
    for (const Case& c : cases) {
        LinkThroughResult r;
        r.p2pState = c.p2p;
        r.localState = c.local;
        r.relayState = c.relay;
        r.peerSupportsLinkSwitch = c.peerSwitch;
        // The inputs are printed on a mismatch, since all rows share this one line.
        EXPECT_EQ(c.want, decideLink(r)) << c.p2p << c.local << c.relay << c.peerSwitch;
    }
}

// The cases fit a rule of two dots and a leading number of at least 5. 10.0.0 passes, so the
// number is not compared as text; 5.1 fails for want of a second dot, while 5.. passes with its
// later parts empty; .1.2 has no leading number.
TEST(LinkThroughClient, PeerVersionDecidesLinkSwitching)
{
    struct Case {
        const char* version;
        bool want;
    } cases[] = {{"4.2.1", false}, {"10.0.0", true}, {"5.1", false}, {"5.0.1", true}, {"4.9.9", false},
                 {"", false},      {".1.2", false},  {"5..", true}};
    for (const Case& c : cases) {
        CLinkThroughClient attempt("DEV-1", 9000);
        attempt.impl().onPeerVersion(c.version);
        EXPECT_EQ(c.want, attempt.getResult().peerSupportsLinkSwitch) << c.version;
    }
    // Without a relay attempt the peer's version changes nothing.
    CLinkThroughClientImpl::Options noRelay;
    noRelay.relayEnabled = false;
    CLinkThroughClientImpl impl(nullptr, P2PServerInfo(), noRelay, "DEV-1", 9000, 0, false, false);
    impl.onPeerVersion("4.2.1");
    // The same 4.2.1 gives false above, where a relay attempt belongs to the client.
    EXPECT_TRUE(impl.getResult().peerSupportsLinkSwitch);
    // A new port's direct attempt does not know its own NAT.
    EXPECT_EQ(0x0FFFFFFF, impl.valueT());
}

TEST(LinkThroughClient, StunStartRecord)
{
    EXPECT_EQ(168u, sizeof(LinkThroughStunConfig));
    // Longer than the record's name field, to show that the name is cut to 127 characters and
    // still ends in a zero.
    const std::string longName(200, 'a');
    LinkThroughStunConfig c = makeLinkThroughStunConfig(longName, 7000);
    EXPECT_EQ(127u, std::strlen(c.server));
    EXPECT_EQ(7000, c.port);
    EXPECT_EQ(10000, c.timeoutMs);
    c = makeLinkThroughStunConfig("p2p.example", 0);
    // Port 0 selects the default, 3478, the standard STUN port.
    EXPECT_EQ(3478, c.port);
    // The name has 11 characters, so every byte from index 11 to the end of the field must be
    // zero, not just the terminator.
    for (size_t i = std::strlen("p2p.example"); i < sizeof(c.server); ++i) ASSERT_EQ(0, c.server[i]) << i;
    // The reserved part is read as raw bytes from its offset, so the check does not depend on the
    // type of the field.
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(&c) + offsetof(LinkThroughStunConfig, reserved);
    for (size_t i = 0; i < sizeof(c.reserved); ++i) ASSERT_EQ(0, tail[i]);
}

TEST(ProxyClientPorts, AddPortBindsAndRefusesConnectionsWhileLinking)
{
    World w;
    // Zero lets the client pick a free port, which addPort writes back.
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    ASSERT_NE(0, port);
    EXPECT_EQ(std::vector<std::string>{std::to_string(port) + "|1|add port success"}, w.events.all());
    LinkInfo info;
    // Filled with a pattern first, so the comparison below proves that the query clears the whole
    // record for a port that is not linked yet.
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(portLinking, w.client->queryPortState(port, &info));
    const std::vector<char> zero(sizeof(info), 0);
    EXPECT_EQ(0, std::memcmp(&info, zero.data(), sizeof(info)));

    // Pending: closed at once, not queued for later.
    int fd = connectTo(port);
    // The connect itself succeeds because the port already listens; the refusal shows only as a
    // close afterwards.
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);

    // Linked over P2P: the next connection becomes a session to the key's target.
    w.attempt(port).onP2PResult(linkAttemptSucceeded, linkOf(port), 1);
    // The event thread takes up the reported result, so the new state has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, &info) == portLinked; }));
    EXPECT_STREQ("DEV-1", info.deviceId);
    EXPECT_STREQ("127.0.0.1", info.remoteIp);
    EXPECT_EQ(554, info.remotePort);
    EXPECT_EQ(channelKindP2P, w.client->impl().linkKind(port));
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(waitUntil([&] { return w.channel(0)->sessions.load() == 1; }));
    EXPECT_EQ("127.0.0.1", w.channel(0)->lastIp);
    EXPECT_EQ(554, w.channel(0)->lastPort);
    ::close(fd);
    // P2P is the best outcome, so the decision is final at once and the channel is told of it a
    // single time.
    EXPECT_EQ(1, w.channel(0)->finishCalls.load());

    // Deleted: 2, and the port no longer listens.
    EXPECT_TRUE(w.client->deletePort(port));
    EXPECT_EQ(portUnknown, w.client->queryPortState(port, nullptr));
    EXPECT_EQ(-1, connectTo(port));
    // A second delete finds no mapping and says so.
    EXPECT_FALSE(w.client->deletePort(port));
}

TEST(ProxyClientPorts, UnknownPortsAndBadArguments)
{
    World w;
    LinkInfo info;
    // The last three are no valid ports. They must not be cut to 16 bits, where 70000 would become
    // 4464 and -1 would become 65535, which could be other mappings.
    for (int port : {1, 40000, 65535, 0, -1, 70000}) {
        std::memset(&info, 0x5A, sizeof(info));
        EXPECT_EQ(portUnknown, w.client->queryPortState(port, &info)) << port;
        const std::vector<char> zero(sizeof(info), 0);
        EXPECT_EQ(0, std::memcmp(&info, zero.data(), sizeof(info))) << port;
        EXPECT_FALSE(w.client->deletePort(port)) << port;
    }
    uint16_t port = 0;
    EXPECT_FALSE(w.client->addPort(nullptr, 554, &port, 0));
    // An empty client name registers as "P2PClient".
    EXPECT_EQ("P2PClient", w.client->impl().serverInfo().user);
    EXPECT_EQ("key", w.client->impl().serverInfo().password);
    EXPECT_EQ(2, w.client->getState(nullptr));
    // The P2P server was never reached: offline.
    EXPECT_EQ(2, w.client->getState("DEV-1"));
    // Neither the refused addPort nor the failed queries and deletes produce an event.
    EXPECT_TRUE(w.events.all().empty());
}

TEST(ProxyClientPorts, BusyPortGivesEventZero)
{
    World w;
    // The socket is bound with port 0, so the system picks a free port; getsockname then tells
    // which one is taken.
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t length = sizeof(a);
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &length);
    uint16_t port = ntohs(a.sin_port);
    // Kept apart because addPort gets a pointer to port and may write to it, while the event must
    // name the port that was asked for.
    const uint16_t asked = port;
    EXPECT_FALSE(w.client->addPort("DEV-1", 554, &port, 0));
    EXPECT_EQ(std::vector<std::string>{std::to_string(asked) + "|0|bind socket fail"}, w.events.all());
    EXPECT_EQ(portUnknown, w.client->queryPortState(asked, nullptr));
    ::close(blocker);
}

TEST(ProxyClientPorts, MappingAPortAgainReplacesTheOldMapping)
{
    World w;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    w.attempt(port).onP2PResult(linkAttemptSucceeded, linkOf(port), 1);
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, nullptr) == portLinked; }));
    uint16_t again = port;
    // The port is mapped again without a deletePort; the client must drop the linked mapping
    // itself and start over with linking.
    ASSERT_TRUE(w.client->addPort("DEV-2", 80, &again, 0));
    EXPECT_EQ(port, again);
    LinkInfo info;
    EXPECT_EQ(portLinking, w.client->queryPortState(port, &info));
    // Goes to the second mapping's attempt. P2P is still running there, yet a LAN success is
    // enough to link.
    w.attempt(port).onLocalResult(linkAttemptSucceeded, linkOf(port), 0);
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, &info) == portLinked; }));
    EXPECT_STREQ("DEV-2", info.deviceId);
    EXPECT_EQ(80, info.remotePort);
    // The new mapping gets a channel of its own; the one to DEV-1 is not reused.
    EXPECT_EQ(2u, w.channelCount());
    EXPECT_EQ(channelKindLocal, w.client->impl().linkKind(port));
}

TEST(ProxyClientPorts, MappedPortsListenOnLoopbackOnly)
{
    World w;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    ifaddrs* list = nullptr;
    ASSERT_EQ(0, getifaddrs(&list));
    int tried = 0;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, ip, sizeof(ip));
        // Loopback addresses are left out, as the port does listen there; only the host's other
        // addresses must refuse.
        if (std::string(ip).rfind("127.", 0) == 0) continue;
        ++tried;
        EXPECT_EQ(-1, connectTo(port, ip)) << ip;
    }
    freeifaddrs(list);
    int fd = connectTo(port, "127.0.0.1");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // Without another address the loop proved nothing, so the test is reported as skipped rather
    // than passed.
    if (tried == 0) GTEST_SKIP() << "no address but loopback";
}

TEST(ProxyClientPorts, Ipv6ServerMakesPortsListenOnIpv6Loopback)
{
    {
        // The server's address alone selects the family: an IPv6 one turns the mode on before the
        // port is bound.
        World w("::1");
        EXPECT_TRUE(getIpv6Mode());
        uint16_t port = 0;
        ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
        int fd = connectTo(port, "::1");
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(-1, connectTo(port, "127.0.0.1"));
    }
    // The mode belongs to the process and outlives the World, so it is put back for the tests that
    // follow with IPv4 loopback.
    setIpv6Mode(false);
}

TEST(ProxyClientLinks, AllLinksFailedStopsThePort)
{
    World w;
    // With LAN and relay never started, the P2P failure below is the last open outcome and decides
    // the port.
    w.local = false;
    w.relay = false;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    w.attempt(port).onP2PResult(linkAttemptFailed, linkOf(port), 1);
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, nullptr) == portUnknown; }));
    ASSERT_TRUE(waitUntil([&] { return connectTo(port) == -1; }));
    EXPECT_EQ(0u, w.client->impl().mappedPorts());
    EXPECT_EQ(0u, w.channelCount());
    // No event reaches the user for it.
    EXPECT_EQ(1u, w.events.all().size());
}

TEST(ProxyClientLinks, RelayEarlyThenP2PMovesTheSameChannel)
{
    World w;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    // Told before the relay result, since a peer that can switch is what allows the relay to be
    // taken while P2P still runs.
    w.attempt(port).onPeerVersion("6.0.0");
    w.attempt(port).onRelayResult(linkAttemptSucceeded, linkOf(port), 2);
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, nullptr) == portLinked; }));
    EXPECT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    // The early relay leaves the port linked and pending at once: it carries connections while the
    // client still waits for a better link.
    EXPECT_EQ(1u, w.client->impl().pendingPorts());
    w.attempt(port).onLocalResult(linkAttemptFailed, linkOf(port), 0);
    w.attempt(port).onP2PResult(linkAttemptSucceeded, linkOf(port), 1);
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 0; }));
    EXPECT_EQ(1u, w.channelCount());
    // The existing channel was moved by one replaceLink call, and no second channel was made.
    EXPECT_EQ(1, w.channel(0)->replaceCalls.load());
    EXPECT_EQ(channelKindP2P, w.client->impl().linkKind(port));
}

TEST(ProxyClientLinks, RelayWaitsForP2PWhenThePeerCannotSwitch)
{
    World w;
    w.local = false;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    w.attempt(port).onPeerVersion("4.2.1");
    w.attempt(port).onRelayResult(linkAttemptSucceeded, linkOf(port), 2);
    // Ticks pass (the pending table is looked at every round) without a channel.
    uint64_t seen = 0;
    // Counts looks rather than time: true from the 51st look on, provided the port is still
    // linking then.
    ASSERT_TRUE(waitUntil([&] { return ++seen > 50 && w.client->queryPortState(port, nullptr) == portLinking; }));
    EXPECT_EQ(0u, w.channelCount());
    w.attempt(port).onP2PResult(linkAttemptFailed, linkOf(port), 1);
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, nullptr) == portLinked; }));
    // P2P has failed, so the relay is final and the port leaves the pending table at once.
    EXPECT_EQ(0u, w.client->impl().pendingPorts());
    EXPECT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    EXPECT_EQ(1, w.channel(0)->finishCalls.load());
}

TEST(ProxyClientLinks, RefusedReplaceIsTriedAgain)
{
    World w;
    w.refusals = 3;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    // No peer version was reported, yet the relay is taken early: an attempt counts the peer as
    // able to switch until a version says otherwise.
    w.attempt(port).onRelayResult(linkAttemptSucceeded, linkOf(port), 2);
    // The relay channel must exist before LAN succeeds; otherwise LAN could be chosen directly and
    // replaceLink would not be called.
    ASSERT_TRUE(waitUntil([&] { return w.channelCount() == 1; }));
    w.attempt(port).onLocalResult(linkAttemptSucceeded, linkOf(port), 0);
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 0; }));
    // Three refusals and the call that was accepted; the port stays pending through the refusals
    // and no call follows the success.
    EXPECT_EQ(4, w.channel(0)->replaceCalls.load());
    EXPECT_EQ(channelKindLocal, w.client->impl().linkKind(port));
}

TEST(ProxyClientLinks, DeadChannelIsReleasedWithEventSix)
{
    // Declared before the World so that it outlives the client, whose housekeeping runs by this
    // clock.
    Korvex::Ravud::CTestClock clock;
    World w;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", 554, &port, 0));
    w.attempt(port).onP2PResult(linkAttemptSucceeded, linkOf(port), 1);
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, nullptr) == portLinked; }));
    // Housekeeping runs once per second of the clock, however often the tick
    // comes: the first pass after linking sets its start.
    clock.advanceMillis(1000);
    ASSERT_TRUE(waitUntil([&] { return w.channel(0)->housekeeping.load() == 1; }));
    w.channel(0)->alive = false;
    // If the last pass was at 1000 ms, the clock now stands at 1999, one short of the next, so the
    // dead channel goes unnoticed.
    clock.advanceMillis(999);
    uint64_t polls = 0;
    // Gives the event thread real time to run its ticks while the test clock stands still.
    ASSERT_TRUE(waitUntil([&] { return ++polls > 30; }));
    EXPECT_EQ(1, w.channel(0)->housekeeping.load());
    EXPECT_EQ(1u, w.events.all().size());
    EXPECT_EQ(portLinked, w.client->queryPortState(port, nullptr));
    // Completes the second: the next pass finds the channel dead and releases it.
    clock.advanceMillis(1);
    ASSERT_TRUE(waitUntil([&] { return w.events.all().size() == 2; }));
    EXPECT_EQ(std::to_string(port) + "|6|proxy channel release", w.events.all()[1]);
    EXPECT_EQ(portUnknown, w.client->queryPortState(port, nullptr));
    EXPECT_TRUE(waitUntil([&] { return connectTo(port) == -1; }));
}

TEST(ProxyClientSync, TimeOutOnTheClockAndZeroWaitsForTheLink)
{
    Korvex::Ravud::CTestClock clock;
    World w;
    uint16_t port = 0;
    // Stays -1 while addPortSync has not returned; then 1 for true and 0 for false.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = w.client->addPortSync("DEV-1", 554, &port, 5000, 0) ? 1 : 0; });
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 1; }));
    clock.advanceMillis(5000);
    // At the deadline, not after: still waiting.
    uint64_t polls = 0;
    ASSERT_TRUE(waitUntil([&] { return ++polls > 20; }));
    EXPECT_EQ(-1, result.load());
    // The wait ends only once the time passed is greater than the timeout: 5000 ms still waits,
    // 5001 gives up.
    clock.advanceMillis(1);
    waiter.join();
    EXPECT_EQ(0, result.load());
    // The timed-out mapping stays.
    EXPECT_EQ(portLinking, w.client->queryPortState(port, nullptr));

    uint16_t second = 0;
    std::thread forever([&] { result = w.client->addPortSync("DEV-1", 554, &second, 0, 0) ? 1 : 0; });
    // Two, because the mapping that timed out is still pending beside the new one.
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 2; }));
    // An hour passes without ending the wait, as a timeout of 0 sets no deadline.
    clock.advanceMillis(3600u * 1000u);
    polls = 0;
    ASSERT_TRUE(waitUntil([&] { return ++polls > 20; }));
    w.attempt(second).onP2PResult(linkAttemptSucceeded, linkOf(second), 1);
    forever.join();
    EXPECT_EQ(1, result.load());

    // A port that disappears ends the wait with false.
    w.local = false;
    w.relay = false;
    uint16_t third = 0;
    std::thread gone([&] { result = w.client->addPortSync("DEV-1", 554, &third, 0, 0) ? 1 : 0; });
    // Two again: the first mapping and the third. The second left the table when P2P linked it.
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 2; }));
    w.attempt(third).onP2PResult(linkAttemptFailed, linkOf(third), 1);
    gone.join();
    EXPECT_EQ(0, result.load());
}

// Ports added and deleted from several threads while connections arrive at
// linked ports (run under ThreadSanitizer for the lock order).
TEST(ProxyClientThreads, PortsComeAndGoDuringTraffic)
{
    World w;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> rounds{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                uint16_t port = 0;
                // A failed add leaves nothing to delete, so the thread just tries again and the
                // round is not counted.
                if (!w.client->addPort("DEV-1", 554, &port, 0)) continue;
                w.attempt(port).onP2PResult(linkAttemptSucceeded, linkOf(port), 1);
                waitUntil([&] { return w.client->queryPortState(port, nullptr) == portLinked; });
                int fd = connectTo(port);
                // Closed at once, so the client may meet a connection that is already over, or one
                // whose port is being deleted.
                if (fd >= 0) ::close(fd);
                w.client->deletePort(port);
                ++rounds;
            }
        });
    }
    // The 60 rounds are shared by the three threads, about 20 each if they run evenly.
    ASSERT_TRUE(waitUntil([&] { return rounds.load() >= 60; }));
    stop = true;
    // A thread looks at stop only between rounds, after deleting its port, so once all are joined
    // no mapping may be left.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0u, w.client->impl().mappedPorts());
    EXPECT_EQ(0u, w.client->impl().pendingPorts());
}

}  // namespace
