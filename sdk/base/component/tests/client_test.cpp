// Remote lookups through client objects, with a fake client class and the
// clients' clock under the test's control.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "component/component.h"
#include "infra/clock.h"
#include "infra/error.h"
#include "test_components.h"

using namespace component_test;
using Korvex::Ravud::getLastError;
using Korvex::Ravud::setLastError;

namespace {

// SetUp() resets this and g_makeClients, so a test may switch them off and leave them so.
std::atomic<bool> g_loginSucceeds{true};
std::atomic<bool> g_makeClients{true};
// Not reset between tests, so ids stay unique for the run. They start at 1, which keeps 0, -1 and
// -5 free to mean no client.
std::atomic<int> g_nextId{1};

// Counts logins, logouts and ends in statics that run on across tests; a test that wants an exact
// number reads the counter first and checks the difference.
class CFakeClient : public IClient {
public:
    static inline std::atomic<int> logins{0};
    static inline std::atomic<int> logouts{0};
    static inline std::atomic<int> destroyed{0};

    void destroy() override
    {
        destroyed.fetch_add(1);
        delete this;
    }
    Korvex::Ravud::CVersion getVersion() const override { return testVersion("CFakeClient"); }
    bool checkBroken() override { return broken.load(); }
    bool login() override
    {
        logins.fetch_add(1);
        if (!g_loginSucceeds.load()) {
            return false;
        }
        // A login that succeeds repairs the connection, so checkBroken() is false again until a
        // test sets the flag.
        broken.store(false);
        return true;
    }
    void logout() override { logouts.fetch_add(1); }
    bool getClientId(int& id) override
    {
        id = m_id;
        return true;
    }

    std::atomic<bool> broken{false};

private:
    const int m_id = g_nextId.fetch_add(1);
};

// Registered for its own lifetime, here that of the fixture. Its class id is the part before the
// dot in "Rtsp.MediaRealStream", by which the lookup of a component finds its client class.
class CFakeClientFactory : public IClient::IFactory {
public:
    CFakeClientFactory() { registerFactory(IClient::iid); }
    ~CFakeClientFactory() override { unregisterFactory(IClient::iid); }
    const char* getClassId() const override { return "Rtsp"; }
    IClient* create(const ServerInfo&) override
    {
        // Null stands for a known client class that can't make a client, which the lookup reports
        // as errClientNotExist and not as errClientNotFound.
        return g_makeClients.load() ? new CFakeClient : nullptr;
    }
};

// A component living behind the "Rtsp" client: it remembers the client on
// whose behalf its factory ran.
class ISource : public IUnknown {
public:
    static constexpr const char* iid = "TestStreamSource";
    class IFactory : public IFactoryUnknown {
    public:
        virtual ISource* create() = 0;
    };
    int creatorClient = 0;
};

class CSource : public ISource {
public:
    void destroy() override { delete this; }
    Korvex::Ravud::CVersion getVersion() const override { return testVersion("CSource"); }
};

class CSourceFactory : public ISource::IFactory {
public:
    CSourceFactory() { registerFactory(ISource::iid); }
    ~CSourceFactory() override { unregisterFactory(ISource::iid); }
    const char* getClassId() const override { return "Rtsp.MediaRealStream"; }
    ISource* create() override
    {
        CSource* source = new CSource;
        // create() runs after the lookup has made its client current, so the id read here is that
        // of the caller's client.
        source->creatorClient = getCurrentClient();
        return source;
    }
};

// The clock is declared first and so ends last, after both factories have unregistered. Pointers
// local to a test body are released before any of these members goes.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_loginSucceeds = true;
        g_makeClients = true;
        m_server.address = "127.0.0.1";
        m_server.port = 8554;
        m_server.userName = "viewer";
        m_server.password = "pw";
    }

    TComPtr<ISource> source(const ServerInfo& server)
    {
        // m_server and its copies are other objects than defaultServerInfo(), so these lookups go
        // through a client.
        return createComponentObject<ISource>(ClassID("Rtsp.MediaRealStream"), server);
    }
    static int id(IClient* client)
    {
        int value = -1;
        client->getClientId(value);
        return value;
    }

    // The clients' activity times run on it.
    Korvex::Ravud::CTestClock m_clock;
    CFakeClientFactory m_clientFactory;
    CSourceFactory m_sourceFactory;
    ServerInfo m_server;
};

// Creation leaves the client with 2 references and the first lookup takes one over, so the first
// pointer sees 1. The second lookup adds its own and makes 2.
TEST_F(ClientTest, RemoteLookupLogsInAndSharesTheClient)
{
    const int logins = CFakeClient::logins.load();
    const int destroyed = CFakeClient::destroyed.load();
    {
        TComPtr<ISource> first = source(m_server);
        ASSERT_FALSE(first.empty());
        IClient* client = first.getClient();
        ASSERT_NE(nullptr, client);
        EXPECT_TRUE(clientIsLogined(client));
        EXPECT_EQ(logins + 1, CFakeClient::logins.load());
        EXPECT_EQ(1, getRefCount(client)) << "the pointer is the client's only owner";
        EXPECT_EQ(id(client), first.get()->creatorClient) << "the factory saw its caller's client";

        TComPtr<ISource> second = source(m_server);
        EXPECT_EQ(client, second.getClient());
        EXPECT_EQ(2, getRefCount(client));
        EXPECT_EQ(logins + 1, CFakeClient::logins.load()) << "a live client is not logged in again";

        // operator-> makes the pointer's client current on this thread.
        EXPECT_NE(nullptr, first.operator->());
        EXPECT_EQ(id(client), getCurrentClient());
        EXPECT_EQ(client, CClientInstanceList::instance()->findClientInstance(ClassID("Rtsp"), id(client)));
    }
    // Both pointers are gone: the count went 2, 1, 0 and the client ended once.
    EXPECT_EQ(destroyed + 1, CFakeClient::destroyed.load());
    // A lower bound, as this counter wasn't read at the start of the test.
    EXPECT_GE(CFakeClient::logouts.load(), 1);
}

// base is held throughout, so its client stays listed for each case to match or miss. A case
// changes one field in a fresh copy of m_server, so a wrong result points to that field.
TEST_F(ClientTest, UncomparedFieldsSelectTheSameClient)
{
    TComPtr<ISource> base = source(m_server);
    ASSERT_FALSE(base.empty());
    struct Case {
        const char* what;
        void (*change)(ServerInfo&);
        bool same;
    };
    const Case cases[] = {
        {"value8", [](ServerInfo& s) { s.value8 = 9; }, true},
        {"text12", [](ServerInfo& s) { s.text12 = "x"; }, true},
        {"value17", [](ServerInfo& s) { s.value17 = 9; }, true},
        {"text20", [](ServerInfo& s) { s.text20 = "x"; }, true},
        {"null text as empty", [](ServerInfo& s) { s.protocol = ""; }, true},
        {"port", [](ServerInfo& s) { s.port = 9; }, false},
        {"password", [](ServerInfo& s) { s.password = "other"; }, false},
        {"transport", [](ServerInfo& s) { s.transport = 1; }, false},
        {"text19", [](ServerInfo& s) { s.text19 = "x"; }, false},
    };
    for (const Case& c : cases) {
        ServerInfo server = m_server;
        c.change(server);
        // A case that misses gets a client of its own, which ends with this pointer, before the
        // next case runs.
        TComPtr<ISource> other = source(server);
        ASSERT_FALSE(other.empty()) << c.what;
        EXPECT_EQ(c.same, other.getClient() == base.getClient()) << c.what;
    }
}

// Client class and component class are looked up separately: "Rtsp" names a client class, so a
// client is created and logged in, but no ISource factory has that id. dropLookupClient() then
// takes the new client from 2 references to 0.
TEST_F(ClientTest, WholeDottedClassIdIsLookedUp)
{
    const int destroyed = CFakeClient::destroyed.load();
    setLastError(0);
    TComPtr<ISource> bare = createComponentObject<ISource>(ClassID("Rtsp"), m_server);
    EXPECT_TRUE(bare.empty());
    EXPECT_EQ(errClassNotFound, getLastError());
    // The client logged in for nothing is not left behind.
    EXPECT_EQ(nullptr, CClientInstanceList::instance()->findLiveClientInstance(ClassID("Rtsp"), m_server));
    EXPECT_EQ(destroyed + 1, CFakeClient::destroyed.load());
}

// The failed lookup returns one of the client's 2 references. What is left is a listed client in
// the created state, which a sweep may take since its count isn't above 1.
TEST_F(ClientTest, FailedLoginLeavesTheClientToTheSweep)
{
    g_loginSucceeds = false;
    const int destroyed = CFakeClient::destroyed.load();
    EXPECT_TRUE(source(m_server).empty());
    IClient* client = CClientInstanceList::instance()->findLiveClientInstance(ClassID("Rtsp"), m_server);
    ASSERT_NE(nullptr, client);
    EXPECT_TRUE(clientIsCreated(client));
    EXPECT_EQ(1, getRefCount(client)) << "only the list's reference is left";

    // The idle limit is exclusive: at exactly 300000 ms the sweep spares the client, at 300001 it
    // takes it.
    m_clock.advanceMillis(300000);
    CClientInstanceList::instance()->removeIdleClientInstance();
    EXPECT_EQ(client, CClientInstanceList::instance()->findLiveClientInstance(ClassID("Rtsp"), m_server))
        << "not before 300000 ms have passed";
    m_clock.advanceMillis(1);
    CClientInstanceList::instance()->removeIdleClientInstance();
    EXPECT_EQ(nullptr, CClientInstanceList::instance()->findLiveClientInstance(ClassID("Rtsp"), m_server));
    EXPECT_EQ(destroyed + 1, CFakeClient::destroyed.load());
}

// During the sweep held is the only owner, so the count of 1 doesn't protect the client; being
// logged in does, even after 3000000 ms.
TEST_F(ClientTest, LoggedInClientsSurviveTheSweepAndReloginWhenBroken)
{
    TComPtr<ISource> held = source(m_server);
    ASSERT_FALSE(held.empty());
    IClient* client = held.getClient();
    m_clock.advanceMillis(10 * 300000);
    CClientInstanceList::instance()->removeIdleClientInstance();
    EXPECT_EQ(client, CClientInstanceList::instance()->findLiveClientInstance(ClassID("Rtsp"), m_server));

    // Plays a lost connection. The next lookup must notice it and log the same client in once
    // more, not create another.
    static_cast<CFakeClient*>(client)->broken = true;
    const int logins = CFakeClient::logins.load();
    TComPtr<ISource> again = source(m_server);
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(client, again.getClient());
    EXPECT_EQ(logins + 1, CFakeClient::logins.load());
    EXPECT_TRUE(clientIsLogined(client));

    static_cast<CFakeClient*>(client)->broken = true;
    // This time the lookup raises the count from 2 to 3 and gives its reference back when the
    // login fails; held and again keep the broken client alive.
    g_loginSucceeds = false;
    setLastError(0);
    EXPECT_TRUE(source(m_server).empty()) << "the re-login failed";
    EXPECT_TRUE(clientIsBroken(client));
    EXPECT_EQ(2, getRefCount(client)) << "the failed lookup gave its reference back";
}

// Two failures that come before any login: no client factory is registered for "Nope", and the one
// for "Rtsp" returns null.
TEST_F(ClientTest, MissingClientClassOrClient)
{
    // Cleared first, so that the code read below comes from this lookup.
    setLastError(0);
    EXPECT_TRUE(createComponentObject<ISource>(ClassID("Nope.Thing"), m_server).empty());
    EXPECT_EQ(errClientNotFound, getLastError());
    g_makeClients = false;
    setLastError(0);
    EXPECT_TRUE(source(m_server).empty());
    EXPECT_EQ(errClientNotExist, getLastError());
}

// defaultServerInfo() makes the lookup local, so no login is tried; m_server only describes the
// client to be made. The client stays in the created state, as after a failed login, yet isn't
// idle after 3000000 ms because it came from the factory.
TEST_F(ClientTest, ClientsMadeThroughTheFactoryAreNeverIdle)
{
    g_loginSucceeds = false;
    TComPtr<IClient> made = createComponentObject<IClient>(ClassID("Rtsp"), defaultServerInfo(), m_server);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(1, getRefCount(made.get()));
    EXPECT_TRUE(clientIsCreated(made.get()));
    m_clock.advanceMillis(10 * 300000);
    EXPECT_FALSE(clientIsIdle(made.get()));

    // Finds the client by its id and adds a reference, 1 to 2.
    TComPtr<IClient> byId =
        getComponentInstance<IClient>(ClassID("Rtsp"), defaultServerInfo(), id(made.get()));
    EXPECT_EQ(made.get(), byId.get());
    EXPECT_EQ(2, getRefCount(made.get()));
    EXPECT_TRUE(getComponentInstance<IClient>(ClassID("Rtsp"), defaultServerInfo(), -5).empty());
}

// Kept and compared fields differ: text12 doesn't tell clients apart but comes back, while value8
// isn't kept at all, so the 5 put in beforehand must survive.
TEST_F(ClientTest, ServerInfoAndStatusProcs)
{
    m_server.value8 = 77;
    m_server.text12 = "twelve";
    TComPtr<IClient> made = createComponentObject<IClient>(ClassID("Rtsp"), defaultServerInfo(), m_server);
    ASSERT_FALSE(made.empty());
    ServerInfo info;
    info.value8 = 5;
    EXPECT_TRUE(made->getServerInfo(info));
    EXPECT_STREQ("127.0.0.1", info.address);
    EXPECT_EQ(8554, info.port);
    EXPECT_STREQ("viewer", info.userName);
    EXPECT_STREQ("twelve", info.text12);
    // SetUp() leaves protocol unset, and it comes back as empty text.
    EXPECT_STREQ("", info.protocol);
    EXPECT_EQ(5, info.value8) << "not kept";

    struct Listener {
        void onStatus(void*, const ClassID&, const TComPtr<IClient>&, IClient::Status, int) {}
    } listener;
    // The same proc serves all four calls: an unknown one can't be detached and a known one can't
    // be attached twice.
    const IClient::StatusProc proc(&Listener::onStatus, &listener);
    EXPECT_FALSE(made->detachStatusProc(proc));
    EXPECT_TRUE(made->attachStatusProc(proc));
    EXPECT_FALSE(made->attachStatusProc(proc));
    EXPECT_TRUE(made->detachStatusProc(proc));
    // CFakeClient doesn't override this, so the base class answers.
    EXPECT_FALSE(made->extendedOperation(1, nullptr));
    EXPECT_EQ(errNotSupported, getLastError());
}

}  // namespace
