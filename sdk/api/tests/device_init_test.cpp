// Device search, first set-up and password check through the C interface,
// against the device simulator's datagram and login sides on 127.0.0.1, and
// device registration through the login-manager fake.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api_sim_fixture.h"
#include "devicesim_netsdk/net_device.h"
#include "service_objects.h"
#include "testsupport/wait.h"

// Runs a simulated device on loopback, points the kit's search settings at it, and compares the C
// calls' return codes and results with the device's own state. The settings are shared by the
// whole process, so the fixture saves them when it is built and restores them in TearDown. A test
// calls startDevice before it searches. Registration uses the HTTPS simulator for the
// configuration and the fake's call list for the outcome.
qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
// Static members need exactly one definition per program. The download object test defines the
// same two, so both files cannot be linked into one test program.
bool ApiSim::started_ = false;

namespace {

const char kServerData[] =
    "{\"servers\":[{\"host\":\"p2p.example\",\"port\":\"7000\",\"type\":\"p2p\"}],\"account\":\"acct\"}";

class DeviceInit : public ApiSim {
protected:
    void TearDown() override
    {
        // Restored before the base class cleans up, so the next test does not search at the port
        // of a device that has gone.
        QZOpenSDK_Settings::set(saved_);
        ApiSim::TearDown();
    }
    // A device answering searches; password empty: never set up.
    void startDevice(const std::string& password, const std::string& searchIp = "")
    {
        qzsim::NetDeviceSpec spec;
        spec.serial = "SN-INIT-1";
        spec.mac = "02:00:00:00:00:07";
        spec.password = password;
        spec.searchIp = searchIp;
        device_.reset(new qzsim::CSimNetDevice(spec));
        // Ports are passed as 0 and read back from the device, so no fixed port has to be free.
        ASSERT_TRUE(device_->start("127.0.0.1", 0, 0));
        // Starting from the saved copy changes the two search fields only, even when a test calls
        // this several times.
        SdkSettings s = saved_;
        s.deviceSearchAddress = "127.0.0.1";
        s.deviceSearchPort = device_->searchPort();
        ASSERT_TRUE(QZOpenSDK_Settings::set(s));
    }

    SdkSettings saved_ = QZOpenSDK_Settings::get();
    std::unique_ptr<qzsim::CSimNetDevice> device_;
};

TEST_F(DeviceInit, SearchFindsTheSerialAndFirstSetUpGivesThePassword)
{
    startDevice("");
    _DEVICE_INIT_INFO_ info;
    // Filled with a non-zero pattern so that a field the search fails to write shows up in the
    // comparisons below.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(0, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-INIT-1", &info, 10000));
    EXPECT_STREQ("02:00:00:00:00:07", info.mac);
    EXPECT_STREQ("127.0.0.1", info.ip);
    EXPECT_EQ(device_->port(), info.port);
    // The low two bits of the state: never set up.
    EXPECT_EQ(1, info.status);

    EXPECT_EQ(-2, QZOpenSDK_DeviceInit_CheckPwdValidity("SN-INIT-1", "127.0.0.1", device_->port(), "First-pw1"));
    ASSERT_EQ(0, QZOpenSDK_DeviceInit_Multicast_InitDevice("02:00:00:00:00:07", "First-pw1"));
    // Asked of the device itself: a return of 0 alone would not prove that the password arrived.
    EXPECT_EQ("First-pw1", device_->password());
    // Once only, and only the device with that address answers.
    EXPECT_EQ(-2, QZOpenSDK_DeviceInit_Unicast_InitDevice("02:00:00:00:00:07", "Other-pw2", "127.0.0.1"));
    EXPECT_EQ("First-pw1", device_->password());
    ASSERT_EQ(0, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-INIT-1", &info, 10000));
    EXPECT_EQ(2, info.status);

    EXPECT_EQ(0, QZOpenSDK_DeviceInit_CheckPwdValidity("SN-INIT-1", "127.0.0.1", device_->port(), "First-pw1"));
    // The password is right but the serial is not, which gives -3; a wrong password gives -2, so a
    // caller can tell the two apart.
    EXPECT_EQ(-3, QZOpenSDK_DeviceInit_CheckPwdValidity("SN-OTHER", "127.0.0.1", device_->port(), "First-pw1"));
    EXPECT_EQ(-2, QZOpenSDK_DeviceInit_CheckPwdValidity("SN-INIT-1", "127.0.0.1", device_->port(), "wrong"));
    // Each check logged in and out again.
    ASSERT_TRUE(testsupport::waitUntil([&] { return device_->openConnections() == 0; }));
}

TEST_F(DeviceInit, AnswersWithoutAValidIpv4AddressAreIgnored)
{
    // Each text breaks one rule: a part above 255, a stray letter, too few or too many parts, an
    // empty part, IPv6, or a part with too many digits.
    for (const char* bad : {"192.168.1.256", "192.168.1.1x", "1.2.3", "1.2.3.4.5", "1..2.3", "::1", "01234.1.1.1"}) {
        startDevice("", bad);
        _DEVICE_INIT_INFO_ info;
        // An ignored answer looks like no answer: the search ends with -2. The short limit keeps
        // the loop quick.
        EXPECT_EQ(-2, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-INIT-1", &info, 300)) << bad;
        device_.reset();
    }
    startDevice("", "10.1.2.3");
    _DEVICE_INIT_INFO_ info;
    ASSERT_EQ(0, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-INIT-1", &info, 10000));
    EXPECT_STREQ("10.1.2.3", info.ip);
}

TEST_F(DeviceInit, ArgumentsAndTimeOuts)
{
    startDevice("");
    _DEVICE_INIT_INFO_ info;
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_SearchDeviceInitInfo(nullptr, &info, 100));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-INIT-1", nullptr, 100));
    // A limit of 0 is not a bad argument; it is a search that times out at once, hence -2 and not
    // -1.
    EXPECT_EQ(-2, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-INIT-1", &info, 0));
    // Another serial: the search runs out its time.
    EXPECT_EQ(-2, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN-NONE", &info, 120));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_Multicast_InitDevice(nullptr, "pw"));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_Unicast_InitDevice("02:00:00:00:00:07", "pw", nullptr));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_CheckPwdValidity("SN", nullptr, 1, "pw"));
    // Only null arguments give -1. A text that is no address gets past that check and fails as -2.
    EXPECT_EQ(-2, QZOpenSDK_DeviceInit_CheckPwdValidity("SN", "not an address", 1, "pw"));
}

TEST(DeviceInitText, Ipv4Texts)
{
    // A part may have leading zeros but at most three digits: 001 passes, 0004 does not, though
    // its value is 4. Spaces at either end make the whole text invalid.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"127.0.0.1", true},  {"0.0.0.0", true},     {"255.255.255.255", true}, {"256.1.1.1", false},
                 {"1.2.3", false},     {"1.2.3.4 ", false},   {" 1.2.3.4", false},       {"1.2.3.-4", false},
                 {"", false},          {"1.2.3.4.", false},   {"001.2.3.4", true},       {"1.2.3.0004", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, QZOpenSDK_DeviceInit_Inside::isValidIpv4(c.text)) << c.text;
    }
    EXPECT_FALSE(QZOpenSDK_DeviceInit_Inside::isValidIpv4(nullptr));
}

TEST_F(DeviceInit, SearchAddressesAreUnicastSettings)
{
    SdkSettings s = saved_;
    // Refused are broadcast, multicast in both families, the wildcard address, a host name and an
    // empty text.
    for (const char* bad : {"255.255.255.255", "224.0.0.1", "ff02::1", "0.0.0.0", "localhost", ""}) {
        s.deviceSearchAddress = bad;
        EXPECT_FALSE(QZOpenSDK_Settings::set(s)) << bad;
    }
    // IPv6 is allowed as a search address, although a device's answer must carry IPv4. This valid
    // address stays in s, so the refusal below is due to port 0 alone.
    s.deviceSearchAddress = "::1";
    EXPECT_TRUE(QZOpenSDK_Settings::set(s));
    s.deviceSearchPort = 0;
    EXPECT_FALSE(QZOpenSDK_Settings::set(s));
}

TEST_F(DeviceInit, RegistrationNeedsTheServerConfiguration)
{
    // With the configuration refused, registration returns 0. Here 0 means failure and 1 success,
    // the reverse of the device set-up calls.
    https_->sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
    EXPECT_EQ(0, QZOpenSDK_LoginManager_AddDevices("tok", "[]"));
    https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
    const char devices[] = R"([{"Sn":"SN1","Type":0,"Port":37777,"User":"admin","Pwd":"x"}])";
    EXPECT_EQ(1, QZOpenSDK_LoginManager_AddDevices("tok", devices));
    bool added = false;
    // The list can hold other calls, so it is searched for one whose device text matches the input
    // exactly.
    for (const std::string& c : qzfake::calls()) {
        if (c == std::string("login.addDevices|") + devices) added = true;
    }
    EXPECT_TRUE(added);
    // The configuration is available by now, so this 0 comes from the missing token.
    EXPECT_EQ(0, QZOpenSDK_LoginManager_AddDevices(nullptr, devices));
}

}  // namespace
