// The tunnel's handle on its P2P-server client: login states from events,
// device queries (through the simulator too), bounded notifications and the
// wait for the client's end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "infra/clock.h"
#include "p2p_client/p2p_client.h"
#include "p2p_tunnel/proxy_p2p_client.h"
#include "p2psim/p2p_server_sim.h"
#include "tunnel_log.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using testsupport::waitUntil;

namespace {

// What the fake clients of one test did.
struct FakeRecord {
    std::atomic<int> asks{0};
    std::atomic<int> closes{0};
    std::atomic<bool> answer{true};
    // Whether close() reports the end at once.
    bool reportEnd = true;
    std::string lastDevice;
    P2PServerInfo lastServer;
};

// The factories receive only the owner, so the fakes reach the running test's record through this
// pointer.
FakeRecord* g_fake = nullptr;

class FakeP2PClient : public IP2PClient {
public:
    explicit FakeP2PClient(INotify* owner) : m_owner(owner) {}
    // Counts first, then reports event 0, then frees itself. A test can therefore wait for the
    // count to learn that destruction has got this far, and nothing may touch a member after the
    // delete.
    void close() override
    {
        ++g_fake->closes;
        if (g_fake->reportEnd) {
            m_owner->onEvent(0);
        }
        delete this;
    }
    bool isServerOnline(const P2PServerInfo&, int) override { return true; }
    // Leaves its arguments and a count in the record, so a test can tell an answer given here from
    // one the proxy gave without asking.
    bool isDeviceOnline(const P2PServerInfo& server, const std::string& deviceId, int) override
    {
        ++g_fake->asks;
        g_fake->lastDevice = deviceId;
        g_fake->lastServer = server;
        return g_fake->answer.load();
    }
    bool sendRequest(const P2PServerInfo&, P2PRequestDescription&, bool) override { return false; }
    bool getDeviceInfo(const P2PServerInfo&, const std::string&, int, char*, int) override { return false; }
    bool getFromServer(const P2PServerInfo&, const std::string&, int, char*, int) override { return false; }
    bool getFromDevice(const std::string&, int, char*, int) override { return false; }

private:
    // Private, so the fake cannot live on the stack or be deleted through its own type; close()
    // ends it.
    ~FakeP2PClient() override = default;
    INotify* m_owner;
};

IP2PClient* makeFake(INotify* owner)
{
    return new FakeP2PClient(owner);
}

// Stands for a factory that fails, which start() must report as false.
IP2PClient* makeNothing(INotify*)
{
    return nullptr;
}

P2PServerInfo serverInfo(const char* address, uint16_t port)
{
    P2PServerInfo s;
    s.address = address;
    s.port = port;
    s.user = "P2PClient";
    s.password = "key";
    return s;
}

class ProxyP2PClientTest : public ::testing::Test {
protected:
    // The record is in place before the test body and cleared after it. Clients local to the body
    // are gone by then, which matters because close() goes through the pointer.
    void SetUp() override { g_fake = &m_fake; }
    void TearDown() override { g_fake = nullptr; }
    FakeRecord m_fake;
};

}  // namespace

TEST_F(ProxyP2PClientTest, EventsSetTheState)
{
    CProxyP2PClient client(1, makeFake);
    EXPECT_EQ(client.getState(), p2pClientInit);
    ASSERT_TRUE(client.start(serverInfo("127.0.0.1", 7000)));
    // The fake sends no event when it is made, so it is start() itself that sets the state to
    // online.
    EXPECT_EQ(client.getState(), p2pClientOnline);
    struct Case {
        unsigned event;
        int state;
        const char* name;
    } cases[] = {
        {2, p2pClientOffLine, "p2p client OffLine"},
        {1, p2pClientOnline, "p2p client Online"},
        {3, p2pClientUnauthorized, "p2p client Unauthorized"},
        {4, p2pClientForbidden, "p2p client Forbidden"},
        {9, p2pClientInit, "p2p client Init"},
        {1, p2pClientOnline, "p2p client Online"},
        {5, p2pClientInit, "p2p client Init"},
        {6, p2pClientInit, "p2p client Init"},
        {0xFFFFFFFFu, p2pClientInit, "p2p client Init"},
    };
    // All rows run on one client, each starting from the state the row before left. The event 1
    // ahead of event 5 puts the state back online, so that the fall to init is a real change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        client.onEvent(c.event);
        EXPECT_EQ(client.getState(), c.state);
        EXPECT_STREQ(p2pClientStateName(client.getState()), c.name);
    }
    EXPECT_STREQ(p2pClientStateName(7), "unkown state");
    EXPECT_STREQ(p2pClientStateName(-1), "unkown state");
}

TEST_F(ProxyP2PClientTest, SecondStartKeepsTheFirstServer)
{
    CProxyP2PClient client(1, makeFake);
    ASSERT_TRUE(client.start(serverInfo("127.0.0.1", 7000)));
    std::shared_ptr<IP2PClient> first = client.getClient();
    // The refused call must leave address, port and client object alone, which the next three
    // checks compare with the first start.
    EXPECT_FALSE(client.start(serverInfo("127.0.0.9", 9)));
    EXPECT_EQ(client.getServerInfo().address, "127.0.0.1");
    EXPECT_EQ(client.getServerInfo().port, 7000);
    EXPECT_EQ(client.getClient(), first);
    // A client that cannot be made leaves the object as it was.
    CProxyP2PClient broken(1, makeNothing);
    EXPECT_FALSE(broken.start(serverInfo("127.0.0.1", 7000)));
    EXPECT_EQ(broken.getState(), p2pClientInit);
    EXPECT_FALSE(broken.isDeviceOnline("DEV", 100));
}

TEST_F(ProxyP2PClientTest, DeviceQueriesFollowTheLoginState)
{
    CProxyP2PClient client(1, makeFake);
    EXPECT_FALSE(client.isDeviceOnline("DEV", 3000));
    // The refusal comes from the proxy: with no client started, nothing was asked.
    EXPECT_EQ(m_fake.asks.load(), 0);
    ASSERT_TRUE(client.start(serverInfo("127.0.0.1", 7000)));
    EXPECT_TRUE(client.isDeviceOnline("DEV", 3000));
    EXPECT_EQ(m_fake.asks.load(), 1);
    EXPECT_EQ(m_fake.lastDevice, "DEV");
    EXPECT_EQ(m_fake.lastServer.port, 7000);
    m_fake.answer = false;
    EXPECT_FALSE(client.isDeviceOnline("DEV", 3000));
    // The count rises from 1 to 2, so the second query was put to the client again and not
    // answered from the first result.
    EXPECT_EQ(m_fake.asks.load(), 2);

    m_fake.answer = true;
    client.onEvent(3);
    EXPECT_FALSE(client.isDeviceOnline("DEV", 3000));
    // Event 3 means unauthorized, and the count stays at 2: a proxy that is not online answers
    // false by itself. Event 1 opens the way again.
    EXPECT_EQ(m_fake.asks.load(), 2);
    client.onEvent(1);
    EXPECT_TRUE(client.isDeviceOnline("DEV", 3000));
    EXPECT_EQ(m_fake.asks.load(), 3);

    // With 0 as first argument the start still succeeds, but queries are answered false without
    // reaching the client, so the count stays at 3.
    CProxyP2PClient disabled(0, makeFake);
    ASSERT_TRUE(disabled.start(serverInfo("127.0.0.1", 7000)));
    EXPECT_FALSE(disabled.isDeviceOnline("DEV", 3000));
    EXPECT_EQ(m_fake.asks.load(), 3);
}

TEST_F(ProxyP2PClientTest, NotificationsNobodyReadsStayBounded)
{
    CProxyP2PClient client(1, makeFake);
    ASSERT_TRUE(client.start(serverInfo("127.0.0.1", 7000)));
    for (int i = 0; i < 10000; ++i) {
        P2PResponse response;
        response.cseq = i;
        // Gives each response some weight: 10000 of them unbounded would hold 1,000,000 bytes of
        // tokens alone.
        response.keys["Token"] = std::string(100, 't');
        client.onResponse(response);
        P2PRequestDescription request;
        request.cseq = i;
        client.onRequest(request);
    }
    // An exact match, so the store must fill up to its limit as well as stop there. Responses and
    // requests are limited separately.
    EXPECT_EQ(client.keptResponses(), kProxyP2PNotificationsKept);
    EXPECT_EQ(client.keptRequests(), kProxyP2PNotificationsKept);
}

TEST_F(ProxyP2PClientTest, DestructionClosesTheClientAndReturnsOnItsEnd)
{
    tunneltest::TunnelLog log;
    {
        CProxyP2PClient client(1, makeFake);
        ASSERT_TRUE(client.start(serverInfo("127.0.0.1", 7000)));
    }
    EXPECT_EQ(m_fake.closes.load(), 1);
    EXPECT_TRUE(log.contains("p2p client event destory!"));
    EXPECT_TRUE(log.contains("CProxyP2PClient::~CProxyP2PClient() this:["));
    // Never started: nothing to wait for.
    Korvex::Ravud::CTestClock clock;
    { CProxyP2PClient idle(1, makeFake); }
    // Still the one close from above, as the idle object never made a client. Nobody moves the
    // test clock here, so a destructor that waited would hang.
    EXPECT_EQ(m_fake.closes.load(), 1);
}

// A client that never reports its end holds destruction for 60 s of the
// foundation's clock; the test moves that clock.
TEST_F(ProxyP2PClientTest, DestructionGivesUpAfterSixtySeconds)
{
    Korvex::Ravud::CTestClock clock;
    m_fake.reportEnd = false;
    std::unique_ptr<CProxyP2PClient> client(new CProxyP2PClient(1, makeFake));
    ASSERT_TRUE(client->start(serverInfo("127.0.0.1", 7000)));
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        client.reset();
        done = true;
    });
    // Once the close is counted, the other thread is known to be inside the destructor, and the
    // clock is not moved before that.
    ASSERT_TRUE(waitUntil([&] { return m_fake.closes.load() == 1; }));
    // 59990 ms is 10 short of the limit, so the destructor must still be waiting; the real pause
    // gives an early return time to show. The later 10 ms complete 60000.
    clock.advanceMillis(59990);
    testsupport::pauseFor(50);
    EXPECT_FALSE(done.load());
    clock.advanceMillis(10);
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    destroyer.join();
}

TEST_F(ProxyP2PClientTest, DestructionWaitsForALateEnd)
{
    Korvex::Ravud::CTestClock clock;
    m_fake.reportEnd = false;
    // A plain pointer, because the test calls the object while the other thread is deleting it. A
    // unique_ptr would already read as null during reset().
    CProxyP2PClient* client = new CProxyP2PClient(1, makeFake);
    ASSERT_TRUE(client->start(serverInfo("127.0.0.1", 7000)));
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
        delete client;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return m_fake.closes.load() == 1; }));
    testsupport::pauseFor(50);
    EXPECT_FALSE(done.load());
    // The end arrives from the client's own thread, before the time is up.
    client->onEvent(0);
    // The clock is never advanced in this test, so only the event can have ended the wait.
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    destroyer.join();
}

TEST(ProxyP2PClientSim, DeviceOnlineThroughTheSimulator)
{
    // A loopback address, so whatever is sent to the LAN target stays on this machine.
    setP2PLanTarget("127.255.255.255", 9);
    qzsim::P2PServerSim::Options options;
    // User and password repeat those of serverInfo(), and the realm comes from the client library,
    // so both sides compute the same digest.
    options.user = "P2PClient";
    options.password = "key";
    options.realm = getP2PDigestRealm();
    qzsim::P2PServerSim sim(options);
    ASSERT_TRUE(sim.start());
    // The port is known only after start(). Both devices get it, as in ":40000" for port 40000,
    // which points them back at the simulator.
    const std::string here = ":" + std::to_string(sim.udpPort());
    qzsim::P2PSimDevice online;
    online.us = here;
    sim.setDevice("DEV-ON", online);
    qzsim::P2PSimDevice offline;
    offline.us = here;
    offline.online = false;
    sim.setDevice("DEV-OFF", offline);

    // No factory is passed, so this test runs the real client and needs no fake record.
    CProxyP2PClient client(1);
    ASSERT_TRUE(client.start(serverInfo("127.0.0.1", sim.udpPort())));
    EXPECT_TRUE(client.isDeviceOnline("DEV-ON", 3000));
    EXPECT_FALSE(client.isDeviceOnline("DEV-OFF", 3000));
    EXPECT_FALSE(client.isDeviceOnline("UNKNOWN", 3000));
    // Nothing was rejected, so the two false answers above are not refused requests.
    EXPECT_EQ(sim.rejected(), 0);
    // The simulator still has the device online; the false answer now comes from the proxy's own
    // offline state.
    client.onEvent(2);
    EXPECT_FALSE(client.isDeviceOnline("DEV-ON", 3000));
}
