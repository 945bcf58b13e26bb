// The login manager over the engine, the tunnel stand-in and the device
// simulator: device descriptions, the list kept before init, init and unInit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicesim_netsdk/net_device.h"
#include "login/login_manager.h"
#include "testsupport/fake_tunnel.h"
#include "testsupport/kit_log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::QZCommon;
using testsupport::FakeTunnel;
using testsupport::waitUntil;

namespace {

const char kPassword[] = "Dev1ce-Secret";

// The manager under test is a process-wide singleton, so each test must hand it on uninitialised.
// The fixture sees to that in TearDown, and it also checks there that no password reached the log.
class LoginManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeTunnel::install(&tunnel);
        qzsim::NetDeviceSpec spec;
        spec.serial = "DEV1";
        spec.password = kPassword;
        sim.reset(new qzsim::CSimNetDevice(spec));
        // Port 0 lets the system pick a free port. The route below then maps the device's nominal
        // port 37777, the default in dev(), to the port really in use.
        ASSERT_TRUE(sim->start("127.0.0.1", 0));
        tunnel.route("DEV1", 37777, static_cast<uint16_t>(sim->port()));
    }
    void TearDown() override
    {
        // The manager goes first, while the tunnel and the simulator it may still be using exist.
        // The log is read last, so that messages from the shutdown are searched too.
        manager->unInit();
        FakeTunnel::install(nullptr);
        sim->stop();
        const std::string text = log.text();
        EXPECT_EQ(text.find(kPassword), std::string::npos);
        // dev() writes the password under this member name, so finding it would mean that a device
        // description was logged, whatever password it held.
        EXPECT_EQ(text.find("Pwd"), std::string::npos);
    }

    static std::string dev(const std::string& sn, int type, const std::string& pwd = kPassword, int port = 37777)
    {
        return "{\"Sn\":\"" + sn + "\",\"Type\":" + std::to_string(type) + ",\"Port\":" + std::to_string(port) +
               ",\"User\":\"admin\",\"Pwd\":\"" + pwd + "\"}";
    }
    // Reads registration from the error number: -1 stands for a key the manager does not know, and
    // any other value, a failed login included, counts as registered.
    bool registered(const std::string& key)
    {
        std::string msg;
        return manager->getErrNo(key, msg) != -1;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    testsupport::KitLogCapture log;
    FakeTunnel tunnel;
    std::unique_ptr<qzsim::CSimNetDevice> sim;
    CLoginManager* manager = CLoginManager::instance();
};

TEST_F(LoginManager, InitAndUnInit)
{
    std::string msg;
    // Queries made before init fail with their "nothing" values, -1 for the error number and 0 for
    // the handle.
    EXPECT_EQ(manager->getErrNo("DEV1", msg), -1);
    EXPECT_EQ(manager->getNetSDKHandler(dev("DEV1", 0), 50), 0);
    EXPECT_TRUE(log.contains("please init before getNetSDKHandler"));
    // Server, port and password are needed; the user may be empty.
    EXPECT_FALSE(manager->init("", 9000, "client", "token"));
    EXPECT_FALSE(manager->init("127.0.0.1", 0, "client", "token"));
    EXPECT_FALSE(manager->init("127.0.0.1", 9000, "client", ""));
    // This success also shows that the three refused calls above did not leave the manager marked
    // as initialised.
    EXPECT_TRUE(manager->init("127.0.0.1", 9000, "", "token"));
    // The arguments are valid here, so the refusal can only come from the earlier init.
    EXPECT_FALSE(manager->init("127.0.0.1", 9000, "client", "token"));
    EXPECT_TRUE(log.contains("has been init before"));
    EXPECT_TRUE(manager->unInit());
    // A repeated unInit still returns true and merely logs, which lets TearDown call it whatever
    // the test has done.
    EXPECT_TRUE(manager->unInit());
    EXPECT_TRUE(log.contains("has been unInit before"));
}

// The P2P server address the tunnel gets: literals unchanged, a host name
// resolved to its IPv4 address.
TEST_F(LoginManager, ServerAddressIsResolved)
{
    const struct {
        const char* given;
        const char* handed;
    } cases[] = {{"localhost", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}, {"::1", "::1"}};
    for (const auto& c : cases) {
        // The tunnel is installed anew for each case because the next check expects exactly one
        // created tunnel, counted afresh every round.
        FakeTunnel::install(&tunnel);
        ASSERT_TRUE(manager->init(c.given, 9000, "client", "token"));
        ASSERT_EQ(FakeTunnel::created().size(), 1u);
        // The tunnel gets the password before the user, the reverse of init's order: user "client"
        // and password "token" arrive as "token|client".
        EXPECT_EQ(FakeTunnel::created()[0], std::string(c.handed) + "|9000|token|client");
        manager->unInit();
    }
    // The .invalid top-level domain is reserved and never resolves, so the expected result is an
    // empty string.
    EXPECT_EQ(address2Ip("no-such-host.invalid"), "");
}

// Each list element is checked on its own; the valid ones are registered.
TEST_F(LoginManager, DeviceListValidation)
{
    ASSERT_TRUE(manager->init("127.0.0.1", 9000, "client", "token"));
    EXPECT_FALSE(manager->addDevices(""));
    EXPECT_FALSE(manager->addDevices("[{\"Sn\":"));
    EXPECT_FALSE(manager->addDevices("[]"));
    EXPECT_FALSE(manager->addDevices("7"));
    // Twelve extra ports, 5000 to 5011, are two more than the manager takes for one device.
    std::string ext = "[";
    for (int i = 0; i < 12; ++i) ext += (i ? "," : "") + std::string("{\"dstPort\":") + std::to_string(5000 + i) + "}";
    ext += "]";
    // Elements 0, 2 and 4 are bad: an unsupported type, a type 0 device without a password, and an
    // empty serial. T1 shows that type 1 needs neither user nor password.
    const std::string list = "[" + dev("T2", 2) + "," + dev("OK0", 0) + "," + dev("NOPWD", 0, "") + "," +
                             "{\"Sn\":\"T1\",\"Type\":1,\"Port\":554}," + "{\"Sn\":\"\",\"Type\":1,\"Port\":554}," +
                             "{\"Sn\":\"EXT\",\"Type\":1,\"Port\":554,\"extP2PInfo\":" + ext + "}]";
    // The list as a whole succeeds although half of its elements are refused, so true does not
    // mean that each device was registered.
    EXPECT_TRUE(manager->addDevices(list));
    EXPECT_FALSE(registered("T2"));
    EXPECT_TRUE(log.contains("device[T2] has a error device type[2]."));
    EXPECT_TRUE(registered("OK0"));
    EXPECT_FALSE(registered("NOPWD"));
    EXPECT_TRUE(registered("T1"));
    // The index in the message counts from zero and includes the refused elements before it.
    EXPECT_TRUE(log.contains("Json::Value[4] Sn can't be null"));
    EXPECT_TRUE(registered("EXT"));
    for (int i = 0; i < 12; ++i) {
        // Extra ports are registered under serial, plus sign and port. The first ten, EXT+5000 to
        // EXT+5009, are known, while EXT+5010 and EXT+5011 are not.
        EXPECT_EQ(registered("EXT+" + std::to_string(5000 + i)), i < 10) << i;
    }
    // Getter arguments.
    EXPECT_EQ(manager->getP2PPort("DEV1", 0, 50), 0);
    EXPECT_TRUE(log.contains("streamPort[0] wrong !!!"));
    EXPECT_EQ(manager->getP2PPort("{\"Type\":1}", 50), 0);
    EXPECT_EQ(manager->getP2PPort("not json", 50), 0);
    EXPECT_EQ(manager->getNetSDKHandler("{}", 50), 0);
    // Type 1 entries have only a port to offer; asking for a handle needs type 0.
    EXPECT_EQ(manager->getNetSDKHandler(dev("DEV1", 1), 50), 0);
    EXPECT_TRUE(log.contains("The device is not a  korvex p2p device"));
    std::string msg;
    EXPECT_EQ(manager->getErrNo("", msg), -1);
}

// Lists given before init are kept (newest first) and registered by init,
// once; later entries of a serial replace earlier ones, so the older list's
// password is the one used.
TEST_F(LoginManager, ListsBeforeInitAreAppliedNewestFirst)
{
    EXPECT_TRUE(manager->addDevices("[" + dev("DEV1", 0) + "]"));
    // The wrong password is in the newer list on purpose. Newest first means it is applied before
    // the older list, whose correct password then overwrites it, so the login below succeeds only
    // with that order.
    EXPECT_TRUE(manager->addDevices("[" + dev("DEV1", 0, "newer-but-wrong") + "," + dev("T1", 1) + "]"));
    EXPECT_TRUE(log.contains("store deviceInfo to deviceInfo buffer!!!"));
    ASSERT_TRUE(manager->init("127.0.0.1", 9000, "client", "token"));
    EXPECT_TRUE(registered("T1"));
    ASSERT_TRUE(waitUntil([&] { return sim->successfulLogins() == 1; }));
    std::string msg;
    EXPECT_EQ(manager->getErrNo("DEV1", msg), 0);
    // Never applied twice.
    manager->unInit();
    ASSERT_TRUE(manager->init("127.0.0.1", 9000, "client", "token"));
    // unInit dropped the registrations and the first init used up the stored lists, so the second
    // init finds nothing to register.
    EXPECT_FALSE(registered("DEV1"));
}

TEST_F(LoginManager, HandleAndPortReachTheDeviceAndUnInitFreesThem)
{
    ASSERT_TRUE(manager->init("127.0.0.1", 9000, "client", "token"));
    const int handle = manager->getNetSDKHandler(dev("DEV1", 0), 15000);
    ASSERT_NE(handle, 0);
    // Port 554 leads to the same simulator, so the request by serial and port below has somewhere
    // to go.
    tunnel.route("DEV1", 554, static_cast<uint16_t>(sim->port()));
    const std::string tunnelRequest = "{\"Sn\":\"DEV1\",\"Type\":1,\"Port\":554,\"User\":\"\",\"Pwd\":\"\"}";
    // The serial's entry is linked: its port is lent whatever port is named.
    const uint16_t port = manager->getP2PPort(tunnelRequest, 5000);
    EXPECT_NE(port, 0);
    // The overload taking a serial and a port opens a tunnel port of its own instead of lending
    // the one of the login.
    EXPECT_NE(manager->getP2PPort("DEV1", 554, 5000), port);
    ASSERT_TRUE(manager->addDevices("[" + dev("T1", 1) + "]"));
    // The three are the login's port, the one for DEV1 and 554, and T1's. The last is opened in
    // the background, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return tunnel.openPorts() == 3; }));
    // Neither port request made a further connection to the device.
    EXPECT_EQ(sim->openConnections(), 1);
    EXPECT_TRUE(manager->unInit());
    // Checked without waiting, because the ports must be closed by the time unInit returns. The
    // device may notice its lost connection a little later, so that check polls.
    EXPECT_EQ(tunnel.openPorts(), 0);
    EXPECT_TRUE(waitUntil([&] { return sim->openConnections() == 0; }));
}

// Getters, lists, error queries and unInit/init from several threads at once.
TEST_F(LoginManager, CallsRaceInitAndUnInit)
{
    ASSERT_TRUE(manager->init("127.0.0.1", 9000, "client", "token"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) manager->getNetSDKHandler(dev("DEV1", 0), 2000);
    });
    threads.emplace_back([&] {
        while (!stop) manager->addDevices("[" + dev("T1", 1) + "," + dev("DEV1", 0) + "]");
    });
    threads.emplace_back([&] {
        std::string msg;
        while (!stop) manager->getErrNo("DEV1", msg);
    });
    threads.emplace_back([&] {
        while (!stop) manager->getP2PPort("DEV1", 37777, 100);
    });
    for (int i = 0; i < 5; ++i) {
        // Each round waits for one more login, so unInit tends to meet a live session: round 0
        // needs 1 login, round 4 needs 5. The result is ignored, since the aim is the race and not
        // the count.
        waitUntil([&] { return sim->successfulLogins() > i; }, 10000);
        manager->unInit();
        ASSERT_TRUE(manager->init("127.0.0.1", 9000, "client", "token"));
    }
    stop = true;
    for (auto& t : threads) t.join();
    // Runs after the joins, when no thread can register or open anything more, so the port count
    // below is final.
    EXPECT_TRUE(manager->unInit());
    EXPECT_EQ(tunnel.openPorts(), 0);
}

}  // namespace
