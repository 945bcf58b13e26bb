// The device connection engine against the device simulator behind the
// tunnel stand-in: the state machine, the getters, the release policy and the
// report queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "devicesim_netsdk/net_device.h"
#include "infra/clock.h"
#include "kxnetsdk/kxnetsdk.h"
#include "login/device_connect.h"
#include "login/login_manager.h"
#include "login/p2p_traversal_report.h"
#include "report/report_client.h"
#include "report/reporter_manager.h"
#include "servicesim/service_simulators.h"
#include "testsupport/fake_tunnel.h"
#include "testsupport/kit_log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::QZCommon;
using testsupport::FakeTunnel;
using testsupport::waitUntil;

namespace {

const char kPassword[] = "Dev1ce-Secret";
const uint16_t kDevicePort = 37777;

class Engine : public ::testing::Test {
protected:
    void SetUp() override { FakeTunnel::install(&tunnel); }
    void TearDown() override
    {
        engine.reset();
        FakeTunnel::install(nullptr);
        if (sim) sim->stop();
        // No device password in any line.
        EXPECT_EQ(log.text().find(kPassword), std::string::npos);
    }

    void startDevice(const std::string& sn, qzsim::NetDeviceSpec spec = qzsim::NetDeviceSpec())
    {
        spec.serial = sn;
        if (spec.password.empty()) spec.password = kPassword;
        sim.reset(new qzsim::CSimNetDevice(spec));
        ASSERT_TRUE(sim->start("127.0.0.1", 0));
        tunnel.route(sn, kDevicePort, static_cast<uint16_t>(sim->port()));
    }

    void startEngine() { engine.reset(new CDeviceConnect("127.0.0.1", 9000, "client", "token", 5)); }

    static DeviceInfo device(const std::string& sn, int type, const std::string& pwd = kPassword)
    {
        DeviceInfo d;
        d.sn = sn;
        d.type = type;
        d.streamPort = kDevicePort;
        if (type == 0) {
            d.user = "admin";
            d.pwd = pwd;
        }
        return d;
    }

    int status(const std::string& key)
    {
        DevConInfo e;
        return engine->entry(key, e) ? e.status : -1;
    }

    DevConInfo entryOf(const std::string& key)
    {
        DevConInfo e;
        engine->entry(key, e);
        return e;
    }

    // The states the engine moved the device through, from its log.
    std::vector<int> states(const std::string& sn) const
    {
        std::vector<int> out;
        const std::string text = log.text();
        const std::string tail = "] devSn[" + sn + "]";
        for (size_t at = text.find("setState["); at != std::string::npos; at = text.find("setState[", at + 1)) {
            int s = 0, before = 0;
            char name[128] = {0};
            if (std::sscanf(text.c_str() + at, "setState[%d] perstate[%d] devSn[%127[^]]", &s, &before, name) == 3 &&
                sn == name) {
                out.push_back(s);
            }
        }
        (void)tail;
        return out;
    }

    // true when want appears in order inside the device's states.
    bool passedThrough(const std::string& sn, const std::vector<int>& want) const
    {
        const std::vector<int> got = states(sn);
        size_t k = 0;
        for (size_t i = 0; i < got.size() && k < want.size(); ++i) {
            if (got[i] == want[k]) ++k;
        }
        return k == want.size();
    }

    testsupport::KitLogCapture log;
    FakeTunnel tunnel;
    std::unique_ptr<qzsim::CSimNetDevice> sim;
    std::unique_ptr<CDeviceConnect> engine;
};

std::string statesText(const std::vector<int>& v)
{
    std::string s;
    for (int x : v) s += std::to_string(x) + " ";
    return s;
}

TEST_F(Engine, DeviceLibraryDeviceIsLinkedAndLoggedIn)
{
    startDevice("DEV1");
    startEngine();
    ASSERT_TRUE(engine->addDevices({device("DEV1", 0)}));
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kLoggedIn; }));
    EXPECT_EQ(states("DEV1"), (std::vector<int>{1, 2, 4, 5, 6})) << statesText(states("DEV1"));
    const DevConInfo e = entryOf("DEV1");
    EXPECT_NE(e.handle, 0);
    EXPECT_EQ(e.errNo, 0);
    EXPECT_EQ(sim->successfulLogins(), 1);
    EXPECT_NE(e.deviceInfo.find("\"ChanNum\" : 1"), std::string::npos) << e.deviceInfo;
}

TEST_F(Engine, TunnelOnlyDeviceStaysLinkedWithoutLogin)
{
    startDevice("DEV1");
    startEngine();
    ASSERT_TRUE(engine->addDevices({device("DEV1", 1)}));
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kLinked; }));
    // A pass later it is still linked and never logged in.
    const auto before = log.count("setState[");
    ASSERT_TRUE(waitUntil([&] { return log.count("ADevConInfo") >= 1; }));
    (void)before;
    EXPECT_EQ(states("DEV1"), (std::vector<int>{1, 2}));
    EXPECT_EQ(sim->successfulLogins(), 0);
}

// The refused logins: (user, password, error number, attempts left).
TEST_F(Engine, RefusedCredentialsAreReleasedWithTheirError)
{
    struct Case {
        const char* user;
        const char* pwd;
        int16_t errNo;
        const char* left;
    } cases[] = {
        {"admin", "wrong-one", 201, "4"},
        {"nobody", kPassword, 202, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        log.clear();
        qzsim::NetDeviceSpec spec;
        spec.lockAfter = 5;
        startDevice("DEV1", spec);
        startEngine();
        DeviceInfo d = device("DEV1", 0);
        d.user = c.user;
        d.pwd = c.pwd;
        ASSERT_TRUE(engine->addDevices({d}));
        ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kReleased; }));
        EXPECT_TRUE(passedThrough("DEV1", {4, 5, 8, 9})) << statesText(states("DEV1"));
        std::string msg;
        EXPECT_EQ(engine->getErrNo("DEV1", msg), c.errNo);
        if (*c.left) {
            EXPECT_EQ(msg, c.left);
        }
        EXPECT_EQ(tunnel.openPorts(), 0);
        engine.reset();
    }
}

// A device that never answers in time (a listener that takes the connection
// and says nothing) is tried again as a busy one is.
int silentListener(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Busy (3) and timed-out (7) logins: state 7, then a new login while the link is up.
TEST_F(Engine, BusyOrSilentDeviceIsLoggedInAgain)
{
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "busy");
        log.clear();
        qzsim::NetDeviceSpec spec;
        spec.maxLogins = 0;
        startDevice("DEV1", spec);
        int fd = -1;
        if (silent) {
            uint16_t port = 0;
            fd = silentListener(&port);
            ASSERT_GE(fd, 0);
            tunnel.route("DEV1", kDevicePort, port);
        }
        startEngine();
        ASSERT_TRUE(engine->addDevices({device("DEV1", 0)}));
        ASSERT_TRUE(waitUntil([&] { return passedThrough("DEV1", {4, 5, 7, 4, 5}); })) << statesText(states("DEV1"));
        std::string msg;
        EXPECT_EQ(engine->getErrNo("DEV1", msg), silent ? 207 : 203);
        EXPECT_EQ(sim->successfulLogins(), 0);
        engine.reset();
        if (fd >= 0) close(fd);
    }
}

TEST_F(Engine, ClosedConnectionLeadsToANewLogin)
{
    startDevice("DEV1");
    startEngine();
    ASSERT_TRUE(engine->addDevices({device("DEV1", 0)}));
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kLoggedIn; }));
    const int first = entryOf("DEV1").handle;
    sim->dropConnections();
    ASSERT_TRUE(waitUntil([&] { return passedThrough("DEV1", {6, 10, 4, 5, 6}) && status("DEV1") == kLoggedIn; }))
        << statesText(states("DEV1"));
    EXPECT_NE(entryOf("DEV1").handle, first);
    EXPECT_EQ(sim->successfulLogins(), 2);
}

// The 60 s back-off after a lost link, on the test clock; an offline device
// is released instead.
TEST_F(Engine, LostLinkWaitsSixtySecondsOrReleasesAnOfflineDevice)
{
    Korvex::Ravud::CTestClock clock;
    startDevice("DEV1");
    startEngine();
    auto step = [&] {
        clock.advanceMillis(100);
        return false;
    };
    ASSERT_TRUE(engine->addDevices({device("DEV1", 1)}));
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kLinked || step(); }));
    tunnel.setLink("DEV1", FakeTunnel::kNoPort);
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kWaitRetry || step(); }));
    const uint64_t retryAt = entryOf("DEV1").retryAt;
    EXPECT_GE(retryAt, clock.monotonicMillis() + 59000);
    tunnel.setLink("DEV1", FakeTunnel::kLinked);
    // Several passes ask the P2P server while the minute runs; the device waits.
    const int asked = tunnel.counters().getState;
    ASSERT_TRUE(waitUntil([&] {
        if (tunnel.counters().getState >= asked + 3) return true;
        if (clock.monotonicMillis() + 600 < retryAt) clock.advanceMillis(500);
        return false;
    }));
    EXPECT_EQ(status("DEV1"), kWaitRetry);
    clock.setMonotonicMillis(retryAt);
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kLinked || step(); }));
    EXPECT_TRUE(passedThrough("DEV1", {2, 3, 0, 1, 2})) << statesText(states("DEV1"));

    tunnel.setOnline("DEV1", false);
    tunnel.setLink("DEV1", FakeTunnel::kNoPort);
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kReleased || step(); }));
    EXPECT_TRUE(passedThrough("DEV1", {2, 3, 9}));
    engine.reset();
}

TEST_F(Engine, PortGetterReachesTheDevice)
{
    startDevice("DEV1");
    startEngine();
    const uint16_t port = engine->getP2PPort(device("DEV1", 1), 5000);
    ASSERT_NE(port, 0);
    KX_DEVICE_INFO info;
    int error = 0;
    const long handle = CLIENT_Login("127.0.0.1", port, "admin", kPassword, &info, &error);
    ASSERT_NE(handle, 0) << error;
    EXPECT_STREQ(info.sSerialNumber, "DEV1");
    CLIENT_Logout(handle);
    // A linked entry lends its port, whatever port the request names.
    DeviceInfo other = device("DEV1", 1);
    other.streamPort = 80;
    EXPECT_EQ(engine->getP2PPort(other, 5000), port);
    DeviceInfo noPort = device("DEV2", 1);
    noPort.streamPort = 0;
    EXPECT_EQ(engine->getP2PPort(noPort, 50), 0);
    // An extra port of the device has its own key.
    tunnel.route("DEV1", 9990, static_cast<uint16_t>(sim->port()));
    const uint16_t extra = engine->getP2PPort("DEV1", 9990, 5000);
    EXPECT_NE(extra, 0);
    EXPECT_NE(extra, port);
    EXPECT_EQ(status("DEV1+9990"), kLinked);
    EXPECT_TRUE(engine->getDeviceInfo("DEV1"));
    EXPECT_FALSE(engine->getDeviceInfo("DEV"));
}

TEST_F(Engine, ConcurrentHandleRequestsShareOneLogin)
{
    startDevice("DEV1");
    startEngine();
    std::vector<std::thread> threads;
    std::vector<int> handles(8, 0);
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            handles[i] = engine->getNetSDKHandler(device("DEV1", 0), 15000);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (int h : handles) EXPECT_EQ(h, handles[0]);
    EXPECT_NE(handles[0], 0);
    EXPECT_EQ(status("DEV1"), kLoggedIn);
    // Every other login was logged out and its port freed.
    EXPECT_TRUE(waitUntil([&] { return sim->openConnections() == 1 && tunnel.openPorts() == 1; }))
        << sim->openConnections() << " " << tunnel.openPorts();
    // A later request is answered from the table.
    EXPECT_EQ(engine->getNetSDKHandler(device("DEV1", 0), 15000), handles[0]);
}

TEST_F(Engine, WrongPasswordThroughTheGetterGivesItsError)
{
    startDevice("DEV1");
    startEngine();
    EXPECT_EQ(engine->getNetSDKHandler(device("DEV1", 0, "bad"), 15000), 0);
    std::string msg;
    EXPECT_EQ(engine->getErrNo("DEV1", msg), 201);
    EXPECT_EQ(msg, "4");
    ASSERT_TRUE(waitUntil([&] { return status("DEV1") == kReleased; }));
    DeviceInfo noUser = device("DEV9", 0);
    noUser.user.clear();
    EXPECT_EQ(engine->getNetSDKHandler(noUser, 50), 0);
    EXPECT_EQ(engine->getErrNo("DEV9", msg), -1);
}

// With 17 devices not released, another one releases first a failed one,
// else the least recently used.
TEST_F(Engine, SeventeenDevicesThenOneIsReleasedByPolicy)
{
    Korvex::Ravud::CTestClock clock;
    startEngine();
    std::vector<DeviceInfo> many;
    for (int i = 0; i < 17; ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "D%02d", i);
        // No route: the links never come up, the devices stay waiting.
        DeviceInfo d = device(sn, 1);
        clock.advanceMillis(1);
        ASSERT_TRUE(engine->addDevices({d}));
    }
    // Least recently used: touch D00 through its port, so D01 is the oldest.
    ASSERT_TRUE(engine->addDevices({device("D00", 1)}));
    ASSERT_TRUE(engine->addDevices({device("NEW", 1)}));
    EXPECT_EQ(status("D01"), kReleased);
    EXPECT_NE(status("NEW"), kReleased);
    // A device that waits to retry goes before any other.
    startDevice("D05");
    tunnel.setLink("D05", FakeTunnel::kNoPort);
    // The clock moves only until D05 waits, so its minute never runs out
    // however slowly the engine's passes come.
    ASSERT_TRUE(waitUntil([&] {
        if (status("D05") == kWaitRetry) return true;
        clock.advanceMillis(100);
        return false;
    })) << status("D05") << " " << statesText(states("D05"));
    // The first device in key order that failed or waits goes: D05, unless
    // a slow run (the clock steps above) let another one fail as well.
    std::string first;
    for (int i = 0; i < 17 && first.empty(); ++i) {
        char sn[16];
        std::snprintf(sn, sizeof sn, "D%02d", i);
        const int s = status(sn);
        if (s == kWaitRetry || s == kRefused || s == kLoginFailed) first = sn;
    }
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(engine->addDevices({device("NEW2", 1)}));
    EXPECT_EQ(status(first), kReleased) << first;
    if (first != "D02") {
        EXPECT_NE(status("D02"), kReleased);
    }
    engine.reset();
}

// A slow P2P server answering for waiting devices never holds up the getters.
TEST_F(Engine, GettersAnswerWhileOfflineDevicesAreQueried)
{
    startDevice("GOOD");
    startEngine();
    std::vector<DeviceInfo> offline;
    for (const char* sn : {"OFF1", "OFF2", "OFF3"}) {
        tunnel.route(sn, kDevicePort, static_cast<uint16_t>(sim->port()));
        tunnel.setLink(sn, FakeTunnel::kNoPort);
        offline.push_back(device(sn, 1));
    }
    tunnel.holdGetState(true);
    ASSERT_TRUE(engine->addDevices(offline));
    ASSERT_TRUE(waitUntil([&] { return tunnel.counters().getState >= 1; }));
    const uint16_t port = engine->getP2PPort(device("GOOD", 1), 5000);
    EXPECT_NE(port, 0);
    std::string msg;
    EXPECT_EQ(engine->getErrNo("OFF1", msg), 100);
    tunnel.holdGetState(false);
}

// Holds the report thread inside the first disconnect report until released.
class BlockingListener : public ILoginListener {
public:
    void onNetSDKDisconnect(const std::string& sn) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_seen.push_back(sn);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    size_t seen()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
    bool m_open = false;
};

TEST_F(Engine, ReportQueueHoldsFiveHundredAndIsDroppedAtDestruction)
{
    startEngine();
    BlockingListener listener;
    engine->setLoginListener(&listener);
    {
        CP2PTraversalReport report(engine.get());
        ASSERT_TRUE(report.addNetSdkDisconnectInfo("FIRST"));
        ASSERT_TRUE(waitUntil([&] { return listener.seen() == 1; }));
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(report.addNetSdkDisconnectInfo("D" + std::to_string(i)));
        EXPECT_FALSE(report.addNetSdkDisconnectInfo("LATE"));
        EXPECT_FALSE(report.addReportInfo("LATE", "1.2.3.4", 1, "5.6.7.8", 2, 1, 99));
        EXPECT_TRUE(log.contains("m_reportInfoList has reached the max, can't push_back"));
        listener.open();
        ASSERT_TRUE(waitUntil([&] { return listener.seen() == 501; }));
    }
    // Destroyed while its thread waits for work, and while reports wait.
    BlockingListener second;
    engine->setLoginListener(&second);
    std::unique_ptr<CP2PTraversalReport> report(new CP2PTraversalReport(engine.get()));
    report.reset();
    report.reset(new CP2PTraversalReport(engine.get()));
    ASSERT_TRUE(report->addNetSdkDisconnectInfo("FIRST"));
    ASSERT_TRUE(waitUntil([&] { return second.seen() == 1; }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(report->addNetSdkDisconnectInfo("D" + std::to_string(i)));
    CP2PTraversalReport* dying = report.get();
    std::thread opener([&] {
        // Released once the destructor has dropped the queue and stopped the loop.
        waitUntil([&] { return !dying->looping(); });
        second.open();
    });
    report.reset();
    opener.join();
    EXPECT_EQ(second.seen(), 1u);
    engine->setLoginListener(nullptr);
}

// The tunnel's traversal callback becomes a report POST for devices the
// engine keeps (also under an extra-port key); others are dropped.
TEST_F(Engine, TraversalCallbackIsPostedToTheReportService)
{
    ReportSettings settings;
    settings.appSecret = "fedcba9876543210fedcba9876543210";
    ReportSettings::set(settings);
    qzsim::ReportSimulator service{qzsim::ReportSimulator::Options{"qz_reserved", settings.appSecret}};
    ASSERT_TRUE(service.start());
    CReporterManager::instance()->init("127.0.0.1", static_cast<uint16_t>(service.port()), false, 3000);
    startDevice("DEV1");
    tunnel.route("DEV1", 9990, static_cast<uint16_t>(sim->port()));
    startEngine();
    ASSERT_NE(engine->getP2PPort("DEV1", 9990, 5000), 0);
    tunnel.reportTraversal("NOPE", 1);
    tunnel.reportTraversal("DEV1", 3);
    ASSERT_TRUE(waitUntil([&] { return service.requestCount() >= 1; }));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/openapi/report.p2p.tunnel");
    EXPECT_TRUE(requests[0].authOk) << requests[0].error;
    Json::Value root;
    Json::Reader().parse(requests[0].body, root);
    EXPECT_EQ(root["params"]["did"].asString(), "DEV1");
    EXPECT_EQ(root["params"]["result"].asString(), "3");
    EXPECT_TRUE(log.contains("can't find the device[NOPE]"));
}

}  // namespace
