// The six requests that a device-library device answers itself, through the
// C interface: the Open API simulator describes the device, the kit's login
// manager logs in to the device simulator over the tunnel stand-in's ports,
// and the upgrade simulator checks the upgrade request's WSSE.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api_sim_fixture.h"
#include "devicesim_netsdk/net_device.h"
#include "kxnetsdk/kxnetsdk.h"
#include "testsupport/fake_tunnel.h"
#include "openapiclient/qzopenapi_api.h"
#include "openapiclient/qzopenapi_client_md.h"
#include "servicesim/service_simulators.h"
#include "testsupport/kit_log_capture.h"

using namespace QZOpenApi;
using QZOpenApiClientmd::const_string_new;

// The fixture class only declares its static members; the program needs one definition of each,
// given here.
qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
bool ApiSim::started_ = false;

namespace {

const char kSerial[] = "SN-LOCAL-1";
const char kPassword[] = "Local-Dev-pw9";
// The same moment as the beginTime in the queries below, so every recording of startDevice lies in
// the queried day. Even the last of 450 begins only 44900 s later.
const int64_t kDay = 1767225600;  // 2026-01-01 00:00:00 UTC
const char kServerData[] =
    "{\"servers\":[{\"host\":\"127.0.0.1\",\"port\":\"7000\",\"type\":\"p2p\"}],\"account\":\"acct\"}";


// Deletes a request or response through its own free function.
template <class T>
struct Freer {
    // Each generated type has a member named base that carries its free function. unique_ptr does
    // not call the deleter for a null pointer.
    void operator()(T* p) const { p->base.op_free(&p->base); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer<T>>;

// A std::string must not be built from null, so a response without a code gives a text that no
// expected code matches.
std::string code(const qzopenapi_response& r) { return r.code != nullptr ? r.code : "(null)"; }

// Joins the service simulator, a tunnel that maps device ports to local ones, and an optional
// simulated device. Tests choose the platform and password that the service reports with
// describe(), send a request through the C interface, then look at both the answer and what the
// device or service received.
class LocalAnswers : public ApiSim {
protected:
    void SetUp() override
    {
        // Installed before the base set-up and removed after its tear-down, so the tunnel is in
        // place for as long as the base fixture is up.
        testsupport::FakeTunnel::install(&tunnel_);
        ApiSim::SetUp();
        https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
        // No device exists yet, so this describes one at port 1; startDevice repeats it with the
        // real port.
        describe(0);
    }
    void TearDown() override
    {
        ApiSim::TearDown();
        // The tunnel is a member of the fixture and dies with it, so it must not stay installed.
        testsupport::FakeTunnel::install(nullptr);
    }

    // A device of n recordings of 60 s each, one every 100 s from kDay.
    void startDevice(int recordings, bool sameTimes = false)
    {
        qzsim::NetDeviceSpec spec;
        spec.serial = kSerial;
        spec.password = kPassword;
        spec.channels = 4;
        for (int i = 0; i < recordings; ++i) {
            qzsim::NetRecording r;
            // The channel that the record queries ask for.
            r.channel = 2;
            r.name = "rec" + std::to_string(i);
            // With equal times a query cannot move on by taking a later begin time, which is what
            // the test of the stuck count needs.
            r.beginUtc = sameTimes ? kDay : kDay + 100 * i;
            r.endUtc = r.beginUtc + 60;
            r.size = 1000 + static_cast<uint32_t>(i);
            spec.recordings.push_back(r);
        }
        device_.reset(new qzsim::CSimNetDevice(spec));
        ASSERT_TRUE(device_->start());
        // The second argument is the port asked for on the device and the third the local one it
        // leads to. Here they are the same, as the simulator listens locally.
        tunnel_.route(kSerial, static_cast<uint16_t>(device_->port()), static_cast<uint16_t>(device_->port()));
        describe(0);
    }
    // Sets what the service says about the device. The password goes into the JSON unescaped, so
    // it must not contain a quote or a backslash.
    void describe(int platform, const std::string& password = kPassword)
    {
        const int port = device_ ? device_->port() : 1;
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer("0", "{\"platForm\":" + std::to_string(platform) +
                                              ",\"keyRule\":1,\"port\":" + std::to_string(port) +
                                              ",\"userName\":\"admin\",\"ability\":\"\",\"password\":\"" + password +
                                              "\"}"));
        // Without this the kit could go on using the description it fetched earlier.
        QZOpenSDK_Inside::clearDeviceCache();
    }
    // Counts the requests whose path contains the given text. Callers leave out the first letter
    // of the name, so "ueryLocalRecords" matches with a small or a capital Q.
    size_t requestsTo(const std::string& pathPart)
    {
        size_t n = 0;
        for (const auto& r : https_->sim.requests()) {
            if (r.path.find(pathPart) != std::string::npos) ++n;
        }
        return n;
    }

    // The items are plain copies of C structures, so their strings still belong to the response.
    // It is kept here for that reason, and items must not be used after the Records object is
    // gone.
    struct Records {
        int rc = 0;
        std::string code;
        std::vector<qzopenapi_LocalRecordItem> items;
        Owned<qzopenapi_QueryLocalRecordsResponse> resp;
    };
    // Asks for channel 2 and one whole day; only the range varies. It counts from 1 and includes
    // both ends, so "3-5" means three files.
    Records queryRecords(const char* range)
    {
        Owned<qzopenapi_QueryLocalRecordsRequest> req(qzopenapi_api_init_QueryLocalRecordsRequest());
        Records out;
        out.resp.reset(qzopenapi_api_init_QueryLocalRecordsResponse());
        req->params.accessToken = const_string_new("tok");
        req->params.deviceId = const_string_new(kSerial);
        req->params.channelId = const_string_new("2");
        req->params.beginTime = const_string_new("2026-01-01 00:00:00");
        req->params.endTime = const_string_new("2026-01-02 00:00:00");
        req->params.queryRange = const_string_new(range);
        out.rc = QZOpenSDK_Api_Request(req.get(), out.resp.get(), 5);
        out.code = code(out.resp->base);
        // The list carries its elements untyped and needs the cast. With a count of 0 the loop
        // does not touch the pointer.
        const auto* items = reinterpret_cast<const qzopenapi_LocalRecordItem*>(out.resp->data.records.data);
        for (int i = 0; i < out.resp->data.records.count; ++i) out.items.push_back(items[i]);
        return out;
    }
    std::pair<std::string, int> queryCount()
    {
        Owned<qzopenapi_QueryLocalRecordNumRequest> req(qzopenapi_api_init_QueryLocalRecordNumRequest());
        Owned<qzopenapi_QueryLocalRecordNumResponse> resp(qzopenapi_api_init_QueryLocalRecordNumResponse());
        req->params.accessToken = const_string_new("tok");
        req->params.deviceId = const_string_new(kSerial);
        req->params.channelId = const_string_new("2");
        req->params.beginTime = const_string_new("2026-01-01 00:00:00");
        req->params.endTime = const_string_new("2026-01-02 00:00:00");
        EXPECT_EQ(0, QZOpenSDK_Api_Request(req.get(), resp.get(), 5));
        // Both values are copied into the pair before the request and response are freed.
        return {code(resp->base), resp->data.count};
    }
    // Returns only the answer's code; what the device was told is read from its list of calls.
    std::string ptz(const char* operation, double h, double v, const char* duration)
    {
        Owned<qzopenapi_ControlPTZRequest> req(qzopenapi_api_init_ControlPTZRequest());
        Owned<qzopenapi_ControlPTZResponse> resp(qzopenapi_api_init_ControlPTZResponse());
        req->params.accessToken = const_string_new("tok");
        req->params.deviceId = const_string_new(kSerial);
        req->params.channelId = const_string_new("1");
        req->params.operation = const_string_new(operation);
        req->params.horizontal = h;
        req->params.vertical = v;
        req->params.duration = const_string_new(duration);
        EXPECT_EQ(0, QZOpenSDK_Api_Request(req.get(), resp.get(), 5));
        return code(resp->base);
    }

    testsupport::FakeTunnel tunnel_;
    std::unique_ptr<qzsim::CSimNetDevice> device_;
};

TEST_F(LocalAnswers, RecordListsComeInOverlappingBatches)
{
    startDevice(450);
    Records r = queryRecords("1-450");
    EXPECT_EQ(0, r.rc);
    ASSERT_EQ("0", r.code);
    ASSERT_EQ(450u, r.items.size());
    // Batches of 200, 200 and 52: each after the first starts with the file before.
    EXPECT_EQ((std::vector<int>{200, 200, 52}), device_->recordQueries());
    for (size_t i = 0; i < r.items.size(); ++i) {
        ASSERT_EQ("rec" + std::to_string(i), r.items[i].fileName) << i;
    }
    EXPECT_STREQ("All", r.items[0].type);
    EXPECT_STREQ("2026-01-01 00:00:00", r.items[0].beginTime);
    // A recording lasts 60 s, so the first ends one minute after midnight.
    EXPECT_STREQ("2026-01-01 00:01:00", r.items[0].endTime);
    EXPECT_STREQ("2", r.items[0].channelId);
    EXPECT_EQ(1000, r.items[0].fileSize);
    EXPECT_EQ(0u, requestsTo("ueryLocalRecords")) << "answered without the service";

    // A window of the list.
    Records part = queryRecords("3-5");
    ASSERT_EQ("0", part.code);
    ASSERT_EQ(3u, part.items.size());
    // Position 3 is rec2, since the names count from 0 and the range from 1.
    EXPECT_STREQ("rec2", part.items[0].fileName);
    EXPECT_STREQ("rec4", part.items[2].fileName);
}

TEST_F(LocalAnswers, RecordRangesAndShortListsGiveTheirCodes)
{
    startDevice(7);
    // Asking for more files than the device holds gives this code rather than a shorter list.
    EXPECT_EQ("NT10001", queryRecords("1-10").code);
    // In turn: reversed, starting at 0, without a dash, one above the largest end, without a
    // start, no number, and empty.
    for (const char* bad : {"5-3", "0-4", "7", "1-100001", "-4", "abc", ""}) {
        const size_t before = device_->recordQueries().size();
        Records r = queryRecords(bad);
        // The call itself succeeds; the refusal is in the response's code.
        EXPECT_EQ(0, r.rc) << bad;
        EXPECT_EQ("OP1003", r.code) << bad;
        // The range is checked before the device is asked, so no query may be added.
        EXPECT_EQ(before, device_->recordQueries().size()) << bad;
    }
    // The largest range allowed is asked for in batches; the device holds 7.
    EXPECT_EQ("NT10001", queryRecords("1-100000").code);
}

TEST_F(LocalAnswers, AFailedQueryIsTriedOnceMore)
{
    // Created before the queries, so that it catches the lines about the retry.
    testsupport::KitLogCapture log;
    startDevice(3);
    device_->failRecordQueries(1);
    Records r = queryRecords("1-3");
    EXPECT_EQ("0", r.code);
    EXPECT_EQ(3u, r.items.size());
    EXPECT_NE(std::string::npos, log.text().find("nTryCount = 1, try again."));
    // Two failures in a row: the device library's error as the answer.
    device_->failRecordQueries(2);
    const std::string busy = queryRecords("1-3").code;
    char expected[32];
    // As a signed number 0x80000003 is -2147483645, so the expected code is "NT-2147483645". The
    // width of 5 pads only shorter numbers.
    std::snprintf(expected, sizeof expected, "NT%05d", static_cast<int32_t>(0x80000000u | 3u));
    EXPECT_EQ(expected, busy);
    EXPECT_NE(std::string::npos, log.text().find("give up!!!"));
}

TEST_F(LocalAnswers, RecordCountsSubtractTheRepeatedFiles)
{
    startDevice(450);
    EXPECT_EQ((std::pair<std::string, int>{"0", 450}), queryCount());
    // A count does not know the end in advance and always asks for 200. The third batch brings
    // only 52 files, one of them a repeat, which ends the count at 200 + 199 + 51.
    EXPECT_EQ((std::vector<int>{200, 200, 200}), device_->recordQueries());
}

TEST_F(LocalAnswers, ACountThatDoesNotMoveOnEnds)
{
    // 250 files of the same times: every batch is full and ends where it began.
    startDevice(250, true);
    EXPECT_EQ("NT10001", queryCount().first);
    // Sets a bound on the queries: a full batch that brings no later time has to end the count
    // instead of repeating it for ever.
    EXPECT_LE(device_->recordQueries().size(), 3u);
}

TEST_F(LocalAnswers, PanTiltZoomSignsAndStops)
{
    startDevice(0);
    // Fractions are cut off, so 5.9 becomes 5 and -3.2 becomes 3 with its sign moved into the
    // command. On a diagonal, p1 is the vertical step and p2 the horizontal one.
    EXPECT_EQ("0", ptz("move", 5.9, -3.2, "0"));
    std::vector<qzsim::NetPtzCall> calls = device_->ptzCalls();
    ASSERT_EQ(2u, calls.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(1, calls[i].channel);
        EXPECT_EQ(0x23, calls[i].command);
        EXPECT_EQ(3, calls[i].p1);
        EXPECT_EQ(5, calls[i].p2);
        // The same command is sent twice, first to start the movement and then to stop it.
        EXPECT_EQ(static_cast<int>(i), calls[i].stop);
    }
    // Along one axis p1 stays 0 and p2 holds the step. The values are cut before the direction is
    // chosen, so 0.5 and -0.5 count as no movement and give command 0. Steps are limited to 255,
    // as the last case shows.
    struct Case {
        double h, v;
        int command, p1, p2;
    } cases[] = {{4, 0, 3, 0, 4}, {-4.9, 0, 2, 0, 4}, {0, 2, 0, 0, 2}, {0, -2, 1, 0, 2}, {0, 0, 0, 0, 0},
                 {1, 1, 0x21, 1, 1}, {-1, 2, 0x20, 2, 1}, {-1, -2, 0x22, 2, 1}, {0.5, -0.5, 0, 0, 0},
                 {1e9, 0, 3, 0, 255}};
    for (const Case& c : cases) {
        // The device keeps all calls of the test, so each case looks only at the two added after
        // this point.
        const size_t before = device_->ptzCalls().size();
        EXPECT_EQ("0", ptz("move", c.h, c.v, "1"));
        calls = device_->ptzCalls();
        ASSERT_EQ(before + 2, calls.size());
        EXPECT_EQ(c.command, calls[before].command) << c.h << "," << c.v;
        EXPECT_EQ(c.p1, calls[before].p1) << c.h << "," << c.v;
        EXPECT_EQ(c.p2, calls[before].p2) << c.h << "," << c.v;
    }
    // Press and hold: the start alone; another operation: nothing at all.
    const size_t before = device_->ptzCalls().size();
    EXPECT_EQ("0", ptz("move", 3, 0, "-1"));
    EXPECT_EQ(before + 1, device_->ptzCalls().size());
    EXPECT_EQ(0, device_->ptzCalls().back().stop);
    EXPECT_EQ("NT10002", ptz("zoom", 3, 0, "0"));
    EXPECT_EQ(before + 1, device_->ptzCalls().size());
}

TEST_F(LocalAnswers, PasswordChangeChecksTheOldOneThenTellsTheService)
{
    startDevice(0);
    auto change = [&](const char* oldPwd, const char* newPwd) {
        Owned<qzopenapi_ModifyDevicePwdRequest> req(qzopenapi_api_init_ModifyDevicePwdRequest());
        Owned<qzopenapi_ModifyDevicePwdResponse> resp(qzopenapi_api_init_ModifyDevicePwdResponse());
        req->params.accessToken = const_string_new("tok");
        req->params.deviceId = const_string_new(kSerial);
        req->params.oldPwd = const_string_new(oldPwd);
        req->params.newPwd = const_string_new(newPwd);
        EXPECT_EQ(0, QZOpenSDK_Api_Request(req.get(), resp.get(), 5));
        return code(resp->base);
    };
    // A wrong old password ends the request early: the device keeps its password and the service
    // hears nothing.
    EXPECT_EQ("DV1016", change("not-it", "New-pw-1"));
    EXPECT_EQ(kPassword, device_->password());
    EXPECT_EQ(0u, requestsTo("odifyDevicePwd"));
    // Set only now, because the refused change must not get as far as the service.
    https_->sim.setAnswer("/openapi/modifyDevicePwd", answer("0"));
    EXPECT_EQ("0", change(kPassword, "New-pw-1"));
    EXPECT_EQ("New-pw-1", device_->password());
    EXPECT_EQ(1u, requestsTo("odifyDevicePwd"));
}

TEST_F(LocalAnswers, AlarmPushSubscribesTheDeviceThenTellsTheService)
{
    startDevice(0);
    https_->sim.setAnswer("/openapi/getAlarmServerConfig",
                          answer("0", "{\"servers\":[{\"host\":\"push.example\",\"port\":\"9100\",\"type\":\"push\"},"
                                      "{\"host\":\"auth.example\",\"port\":\"9200\",\"type\":\"auth\"}]}"));
    https_->sim.setAnswer("/openapi/modifyDeviceAlarmStatus", answer("0"));
    // The order matters: the first subscription checked below is the enabling one, the second the
    // disabling one.
    for (int enable : {1, 0}) {
        Owned<qzopenapi_ModifyDeviceAlarmStatusRequest> req(qzopenapi_api_init_ModifyDeviceAlarmStatusRequest());
        Owned<qzopenapi_ModifyDeviceAlarmStatusResponse> resp(qzopenapi_api_init_ModifyDeviceAlarmStatusResponse());
        req->params.accessToken = const_string_new("tok");
        req->params.deviceId = const_string_new(kSerial);
        req->params.channelId = const_string_new("0");
        req->params.enable = enable;
        EXPECT_EQ(0, QZOpenSDK_Api_Request(req.get(), resp.get(), 5));
        EXPECT_EQ("0", code(resp->base));
    }
    const std::vector<qzsim::NetSubscription> subs = device_->subscriptions();
    ASSERT_EQ(2u, subs.size());
    // The subscriber is the upper-case hexadecimal MD5 of the serial, which is always 32
    // characters long.
    EXPECT_EQ(md5HexUpper(kSerial), subs[0].subscriber);
    EXPECT_EQ(32u, subs[0].subscriber.size());
    EXPECT_EQ(1, subs[0].enable);
    EXPECT_EQ(0, subs[1].enable);
    // Switching off sends no push server.
    EXPECT_EQ("", subs[1].host);
    EXPECT_EQ(kSerial, subs[0].serial);
    EXPECT_EQ(2u, requestsTo("odifyDeviceAlarmStatus"));
}

// The upgrade goes through the tunnel port to the device's upgrade service,
// which checks the device-form WSSE of the device's login.
TEST_F(LocalAnswers, UpgradeGoesToTheDevicesServiceWithItsLogin)
{
    // The simulator accepts the same user and password that describe() reports by default, so a
    // matching login passes its check.
    qzsim::UpgradeSimulator upgrade{
        qzsim::UpgradeSimulator::Options{"admin", kPassword, QZOpenSDK_Settings::get().upgradeRealmPrefix, "{}"}};
    ASSERT_TRUE(upgrade.start());
    auto ask = [&] {
        Owned<qzopenapi_UpgradeDeviceRequest> req(qzopenapi_api_init_UpgradeDeviceRequest());
        Owned<qzopenapi_UpgradeDeviceResponse> resp(qzopenapi_api_init_UpgradeDeviceResponse());
        req->params.accessToken = const_string_new("tok");
        req->params.deviceId = const_string_new(kSerial);
        EXPECT_EQ(0, QZOpenSDK_Api_Request(req.get(), resp.get(), 5));
        return code(resp->base);
    };
    // Platform 0 devices cannot be upgraded this way.
    describe(0);
    EXPECT_EQ("NT10003", ask());
    // The platform is checked first, so the upgrade service sees no request.
    EXPECT_EQ(0u, upgrade.requestCount());
    describe(1);
    testsupport::KitLogCapture log;
    // The kit asks for device port 9990, and the tunnel leads it to the simulator's local port.
    tunnel_.route(kSerial, 9990, static_cast<uint16_t>(upgrade.port()));
    struct Case {
        const char* body;
        const char* code;
    } cases[] = {{"{\"Result\":20000}", "0"}, {"{\"Result\":60005}", "NT10005"}, {"{\"Result\":1}", "NT10006"},
                 {"not json", "NT10006"}, {"{\"Result\":\"20000\"}", "NT10006"}};
    for (const Case& c : cases) {
        upgrade.setReplyBody(c.body);
        EXPECT_EQ(c.code, ask()) << c.body;
    }
    // One request for each of the five cases, so an unwelcome reply is not tried again.
    EXPECT_EQ(5u, upgrade.requestCount());
    EXPECT_TRUE(log.contains(std::string("getP2PPort sn[") + kSerial + "+9990]"));
    // A login the device's service does not take: its refusal fails the request.
    describe(1, "wrong-pw");
    // The body would mean success, so the failure can only come from the refused login.
    upgrade.setReplyBody("{\"Result\":20000}");
    EXPECT_EQ("NT10004", ask());
    // No tunnel port: the login error text of the device's own entry (none
    // here: the tunnel-only device never logged in).
    tunnel_.setLink(kSerial, testsupport::FakeTunnel::kNoPort);
    EXPECT_EQ("NT19999", ask());
}

TEST_F(LocalAnswers, OtherPlatformsGoToTheServiceAndLoginFailuresGiveTheirText)
{
    startDevice(3);
    // Must follow startDevice, which describes the device as platform 0.
    describe(2);
    https_->sim.setAnswer("/openapi/queryLocalRecords", answer("0", "{\"records\":[]}"));
    Records r = queryRecords("1-3");
    EXPECT_EQ(1u, requestsTo("ueryLocalRecords"));
    // For platform 2 the service alone answers, although a device with recordings is running.
    EXPECT_TRUE(device_->recordQueries().empty());

    // The device refuses the password: the library's error 1 in the text.
    describe(0, "wrong-pw");
    EXPECT_EQ("NT20201", queryRecords("1-3").code);
    https_->sim.setAnswer("/openapi/deviceInfo", answer("DV1001"));
    // Setting an answer directly does not clear the cache as describe() does. Without this the
    // earlier description could hide the service's refusal, whose code is passed on unchanged.
    QZOpenSDK_Inside::clearDeviceCache();
    EXPECT_EQ("DV1001", queryRecords("1-3").code);
}

TEST_F(LocalAnswers, NoDevicePasswordInTheLog)
{
    // Created before the device is described and logged in to, so those lines are captured too.
    testsupport::KitLogCapture log;
    startDevice(3);
    EXPECT_EQ("0", queryRecords("1-3").code);
    EXPECT_EQ("0", ptz("move", 1, 0, "1"));
    const std::string text = log.text();
    // Shows that the device description did reach the captured log; on an empty log the two checks
    // below would pass without proving anything.
    EXPECT_NE(std::string::npos, text.find("platForm = 0"));
    EXPECT_EQ(std::string::npos, text.find(kPassword));
    EXPECT_EQ(std::string::npos, text.find("\"Pwd\""));
}

}  // namespace
