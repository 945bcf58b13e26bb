// The Open API object and the kit's Open API queries against the simulator
// over HTTPS; the login and report managers are the recording fake.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/qzopensdk_class.h"
#include "api_sim_fixture.h"
#include "open_api_inside.h"
#include "openapiclient/qzopenapi_api.h"
#include "openapiclient/qzopenapi_client_md.h"
#include "openapisim/test_pki.h"
#include "sdklog/sdk_log.h"
#include "test_dir.h"
#include "testsupport/kit_log_capture.h"

using namespace QZOpenApi;

// Static members of the shared fixture need one definition in each test program that uses it.
qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
bool ApiSim::started_ = false;

namespace {

// The encryption keyword stands between two other abilities, so it has to be found inside the
// list.
const char kDeviceData[] =
    "{\"platForm\":3,\"keyRule\":1,\"port\":37777,\"userName\":\"admin\",\"ability\":\"Talk,RBEncrypt,PTZ\","
    "\"password\":\"devpw\"}";

// One request of the application's through the C interface.
int sendDeviceOnline(std::string* online = nullptr)
{
    auto* req = qzopenapi_api_init_DeviceOnlineRequest();
    auto* resp = qzopenapi_api_init_DeviceOnlineResponse();
    const int rc = QZOpenSDK_Api_Request(req, resp, 5);
    // The string belongs to the response and is copied before op_free releases it. The pointer may
    // be null when the answer carries no such field, and the caller's string then stays as it was.
    if (online && resp->data.online) {
        *online = resp->data.online;
    }
    // Request and response are released on success and failure alike, so callers have only the
    // return code to handle.
    req->base.op_free(&req->base);
    resp->base.op_free(&resp->base);
    return rc;
}

struct Query {
    const char* name;
    const char* path;
    // Runs the query with fixed valid arguments and gives back its result string. The outputs are
    // locals and are dropped, so tests of the common rules need only path and result.
    std::function<std::string()> run;
};

// getConstDeviceInfo is left out: it can answer from its cache without a request, which would
// upset tests that expect each run to reach the service.
std::vector<Query> allQueries()
{
    return {
        {"getDeviceInfo", "/openapi/deviceInfo",
         [] {
             DeviceInfo info;
             return QZOpenSDK_Inside::getDeviceInfo("tok", "SN1", &info);
         }},
        {"getTransferStream", "/openapi/transferStream",
         [] {
             char address[QZOpenSDK_Inside::kAddressSize];
             return QZOpenSDK_Inside::getTransferStream("tok", "SN1", "/real/1/0", address);
         }},
        {"generateRecordUrlById", "/openapi/generateRecordUrlById",
         [] {
             char address[QZOpenSDK_Inside::kAddressSize];
             return QZOpenSDK_Inside::generateRecordUrlById("tok", "SN1", 1, "rec", 2, address);
         }},
        {"queryCloudRecordDomain", "/openapi/queryCloudRecordDomain",
         [] {
             std::string a, b;
             return QZOpenSDK_Inside::queryCloudRecordDomain("tok", &a, &b);
         }},
        {"getServerConfig", "/openapi/getServerConfig",
         [] {
             ServerConfig c;
             return QZOpenSDK_Inside::getServerConfig("tok", &c, 15);
         }},
        {"getAlarmServerConfig", "/openapi/getAlarmServerConfig",
         [] {
             AlarmServerConfig c;
             return QZOpenSDK_Inside::getAlarmServerConfig("tok", &c);
         }},
    };
}

}  // namespace

// ---- the Open API object ----

TEST_F(ApiSim, ApplicationRequestsReachTheServiceThroughBothInterfaces)
{
    https_->sim.setAnswer("/openapi/deviceOnline", answer("0", "{\"online\":\"1\"}"));
    std::string online;
    EXPECT_EQ(0, sendDeviceOnline(&online));
    EXPECT_EQ("1", online);
    auto* req = qzopenapi_api_init_DeviceOnlineRequest();
    auto* resp = qzopenapi_api_init_DeviceOnlineResponse();
    // The same exchange without the C wrapper, so that the HTTP status can be read from the
    // response before it is freed.
    EXPECT_EQ(0, QZOpenSDK_Api::GetInstance()->request(req, resp, 5, nullptr));
    EXPECT_EQ(200, resp->base.http_status);
    req->base.op_free(&req->base);
    resp->base.op_free(&resp->base);
    const auto seen = https_->sim.requests();
    // One request from each interface; stopping here on a wrong count keeps the loop from passing
    // on an empty list.
    ASSERT_EQ(2u, seen.size());
    for (const auto& r : seen) {
        EXPECT_TRUE(r.tls);
        EXPECT_TRUE(r.signatureOk) << r.error;
    }
}

TEST_F(ApiSim, NoClientAnswersMinusOneWithoutSending)
{
    // The service would answer with success, so each -1 below must come from the missing client.
    https_->sim.setAnswer("/openapi/deviceOnline", answer("0"));
    // The fixture hands over an initialised object, and an initialised object ignores further init
    // calls, so it has to be taken down first.
    QZOpenSDK_Api_UninitOpenApi();
    EXPECT_EQ(-1, sendDeviceOnline());  // before initialisation
    QZOpenSDK_Api_InitOpenApi(nullptr, https_->port, https_->caFile().c_str());  // client creation fails
    EXPECT_EQ(-1, sendDeviceOnline());
    // Port 0 is refused like the null host.
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", 0, https_->caFile().c_str());
    EXPECT_EQ(-1, sendDeviceOnline());
    DeviceInfo info;
    // The same missing client shows as -1 through the C interface and as "-1000" through the kit's
    // queries.
    EXPECT_EQ("-1000", QZOpenSDK_Inside::getDeviceInfo("tok", "SN1", &info));
    // Counted before the working initialisation, so it covers all the failed attempts above.
    EXPECT_EQ(0u, requestCount());
    // A later call may try again.
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, https_->caFile().c_str());
    EXPECT_EQ(0, sendDeviceOnline());
    // Null request and response give -1 even though a client exists by now.
    EXPECT_EQ(-1, QZOpenSDK_Api_Request(nullptr, nullptr, 5));
}

TEST_F(ApiSim, InitialisedObjectKeepsItsFirstHostAndUninitStopsTheLoginManager)
{
    https_->sim.setAnswer("/openapi/deviceOnline", answer("0"));
    // Nothing useful would answer on port 1, so the success below proves that the first port is
    // still in use.
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", 1, https_->caFile().c_str());  // ignored: already initialised
    EXPECT_EQ(0, sendDeviceOnline());
    // Clears what the fixture's own set-up may have recorded, so the list below holds the calls of
    // the uninit alone.
    qzfake::reset();
    QZOpenSDK_Api_UninitOpenApi();
    EXPECT_EQ(std::vector<std::string>{"login.unInit"}, qzfake::calls());
    EXPECT_EQ(-1, sendDeviceOnline());
}

TEST_F(ApiSim, ClientIsConfiguredFromTheKitSettings)
{
    // Reads the settings of the client that the fixture's initialisation created, not the kit
    // settings themselves. The literals below are what the client gets when no test has replaced
    // the settings.
    const auto s = QZOpenApiClientmd::qzopenapi_client_get_settings();
    EXPECT_EQ(https_->caFile(), s.caPath);
    EXPECT_EQ("2", s.clientType);
    EXPECT_EQ("3.0", s.sdkVersion);
    EXPECT_EQ("1.5", s.apiVersion);
    EXPECT_EQ("wplk", s.safeCode);
    // Client id and system version are not constants: they must equal what the kit's own helpers
    // report on this machine.
    EXPECT_EQ(QZOpenSDK_Api_Inside::getMac(), s.clientId);
    EXPECT_EQ(QZOpenSDK_Api_Inside::getOsVersion(), s.osVersion);
}

TEST_F(ApiSim, ASafeCodeSettingChangesTheSignature)
{
    // The lambda is called on the spot to build the rejected settings in one expression; set
    // answers false for them.
    EXPECT_FALSE(QZOpenSDK_Settings::set([] {
        SdkSettings s;
        s.safeCode = "WPLK";  // not four lower-case letters
        return s;
    }()));
    SdkSettings other;
    other.safeCode = "zzzz";
    ASSERT_TRUE(QZOpenSDK_Settings::set(other));
    // Another init alone would be ignored, so the object goes down first and the new client is
    // made after the setting changed.
    QZOpenSDK_Api_UninitOpenApi();
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, https_->caFile().c_str());
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", kDeviceData));
    DeviceInfo info;
    // The simulator knows the shipped code only, so it refuses the signature.
    EXPECT_EQ("10002", QZOpenSDK_Inside::getDeviceInfo("tok", "SN1", &info));
    // Settings are shared by the process; later tests compare against the shipped values.
    ASSERT_TRUE(QZOpenSDK_Settings::set(SdkSettings()));
    EXPECT_EQ("wplk", QZOpenSDK_Settings::get().safeCode);
}

TEST_F(ApiSim, AServerSignedByAnotherCaGivesMinusThousand)
{
    // A second, unrelated CA. The simulator keeps its certificate from the first one, so
    // verification must fail.
    qzsim::TestPki other;
    ASSERT_TRUE(other.create());
    QZOpenSDK_Api_UninitOpenApi();
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, other.caFile().c_str());
    for (const Query& q : allQueries()) {
        SCOPED_TRACE(q.name);
        // With a success answer prepared, the failure can only come from the connection.
        https_->sim.setAnswer(q.path, answer("0"));
        EXPECT_EQ("-1000", q.run());
    }
    QZOpenSDK_Api_UninitOpenApi();
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, "");  // the system store does not know the test CA
    // One query is enough here, since the loop above has shown that all of them report a failed
    // connection alike.
    EXPECT_EQ("-1000", allQueries()[0].run());
    // The handshake breaks before any HTTP request is sent, so the simulator has seen none from
    // either half of the test.
    EXPECT_EQ(0u, requestCount());
}

// ---- the common course of every query ----

TEST_F(ApiSim, EveryQueryCondensesTheOutcome)
{
    // One prepared answer and the result string that each query must make of it.
    struct Outcome {
        const char* what;
        qzsim::SimAnswer answer;
        const char* result;
    };
    // Takes the answer by value, changes the copy and returns it, so that a table row can state
    // its one deviation from a plain success in place.
    auto with = [](qzsim::SimAnswer a, std::function<void(qzsim::SimAnswer&)> f) {
        f(a);
        return a;
    };
    // A bad status or a foreign id counts as a failed exchange, "-1000". A code from the service
    // passes through as it is, and success is exactly "0": neither "00" nor "0 " will do. An
    // answer without a code is "Inner Error".
    const Outcome outcomes[] = {
        {"status 500", with(answer("0"), [](qzsim::SimAnswer& a) { a.status = 500; }), "-1000"},
        {"wrong id", with(answer("0"), [](qzsim::SimAnswer& a) { a.id = qzsim::SimAnswer::Id::Wrong; }), "-1000"},
        {"service code", answer("OP1012"), "OP1012"},
        {"00 is no success", answer("00"), "00"},
        {"0 and a space is no success", answer("0 "), "0 "},
        {"no result code", with(answer("0"), [](qzsim::SimAnswer& a) { a.emptyBody = true; }), "Inner Error"},
    };
    // Six queries times six outcomes: a new query added to allQueries is held to the same rules
    // without further code.
    for (const Query& q : allQueries()) {
        for (const Outcome& o : outcomes) {
            SCOPED_TRACE(std::string(q.name) + ": " + o.what);
            https_->sim.setAnswer(q.path, o.answer);
            EXPECT_EQ(o.result, q.run());
        }
    }
}

TEST_F(ApiSim, NullArgumentsGiveParamErrorWithoutARequest)
{
    DeviceInfo info;
    ConstDeviceInfo cinfo;
    char address[QZOpenSDK_Inside::kAddressSize];
    std::string a, b;
    ServerConfig sc;
    AlarmServerConfig ac;
    // Each call has exactly one null argument and is otherwise valid, so a missing check for that
    // argument cannot hide behind another one.
    const std::vector<std::function<std::string()>> calls = {
        [&] { return QZOpenSDK_Inside::getDeviceInfo(nullptr, "SN", &info); },
        [&] { return QZOpenSDK_Inside::getDeviceInfo("t", nullptr, &info); },
        [&] { return QZOpenSDK_Inside::getConstDeviceInfo(&cinfo, "SN", nullptr); },
        [&] { return QZOpenSDK_Inside::getTransferStream(nullptr, "SN", "/p", address); },
        [&] { return QZOpenSDK_Inside::getTransferStream("t", nullptr, "/p", address); },
        [&] { return QZOpenSDK_Inside::getTransferStream("t", "SN", nullptr, address); },
        [&] { return QZOpenSDK_Inside::getTransferStream("t", "SN", "/p", nullptr); },
        [&] { return QZOpenSDK_Inside::generateRecordUrlById(nullptr, "SN", 1, "r", 1, address); },
        [&] { return QZOpenSDK_Inside::generateRecordUrlById("t", "SN", 1, nullptr, 1, address); },
        [&] { return QZOpenSDK_Inside::generateRecordUrlById("t", "SN", 1, "r", 1, nullptr); },
        [&] { return QZOpenSDK_Inside::queryCloudRecordDomain(nullptr, &a, &b); },
        [&] { return QZOpenSDK_Inside::getServerConfig(nullptr, &sc, 15); },
        [&] { return QZOpenSDK_Inside::getAlarmServerConfig(nullptr, &ac); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // The trace gives only the index into the list above, so the order of the calls matters
        // when reading a failure.
        SCOPED_TRACE(i);
        EXPECT_EQ("Param Error", calls[i]());
    }
    // The arguments are checked before anything is sent.
    EXPECT_EQ(0u, requestCount());
}

// ---- per query ----

TEST_F(ApiSim, DeviceInformationIsReadAndCached)
{
    https_->sim.setAnswer("/openapi/deviceInfo", answer("0", kDeviceData));
    DeviceInfo info;
    ASSERT_EQ("OK", QZOpenSDK_Inside::getDeviceInfo("tok", "SN1", &info));
    // Derived from the word "RBEncrypt" in the ability list; the answer has no field of its own
    // for it.
    EXPECT_TRUE(info.encrypt);
    EXPECT_EQ(1, info.keyRule);
    EXPECT_EQ(3, info.platForm);
    EXPECT_EQ(37777, info.port);
    EXPECT_EQ("admin", info.userName);
    EXPECT_EQ("devpw", info.password);
    const auto seen = https_->sim.requests();
    // Guards the index used below.
    ASSERT_EQ(1u, seen.size());
    EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"deviceId\":\"SN1\"")) << seen[0].paramsJson;
    EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"accessToken\":\"tok\""));

    ConstDeviceInfo cached;
    // Mind the argument order: output first, then serial, then token, unlike getDeviceInfo.
    ASSERT_EQ("OK", QZOpenSDK_Inside::getConstDeviceInfo(&cached, "SN1", "tok"));
    EXPECT_TRUE(cached.encrypt);
    EXPECT_EQ(3, cached.platForm);
    EXPECT_EQ(37777, cached.port);
    EXPECT_EQ(1u, requestCount());  // from the cache

    // Without the keyword the device is not encrypted.
    https_->sim.setAnswer("/openapi/deviceInfo",
                          answer("0", "{\"platForm\":2,\"port\":1,\"userName\":\"u\",\"ability\":\"RBEncryp\","
                                      "\"password\":\"p\"}"));
    // SN2 is not cached yet, so this call has to ask the service and raises the count to 2.
    ASSERT_EQ("OK", QZOpenSDK_Inside::getConstDeviceInfo(&cached, "SN2", "tok"));
    // The answer says "RBEncryp", one letter short, which must not count as the keyword.
    EXPECT_FALSE(cached.encrypt);
    EXPECT_EQ(2, cached.platForm);
    EXPECT_EQ(2u, requestCount());
}

TEST_F(ApiSim, AnIncompleteDeviceAnswerIsAnInnerErrorYetCachesThePlatform)
{
    // Everything is present except the password.
    https_->sim.setAnswer("/openapi/deviceInfo",
                          answer("0", "{\"platForm\":1,\"keyRule\":0,\"port\":8000,\"userName\":\"admin\","
                                      "\"ability\":\"x\"}"));
    DeviceInfo info;
    EXPECT_EQ("Inner Error", QZOpenSDK_Inside::getDeviceInfo("tok", "SN9", &info));
    // Platform and port are filled in before the failure is noticed, so an error result does not
    // mean untouched output.
    EXPECT_EQ(1, info.platForm);
    EXPECT_EQ(8000, info.port);
    // The answer did contain a user name; it is not handed out without its password.
    EXPECT_TRUE(info.userName.empty());
    ConstDeviceInfo cached;
    // The failed query still left a cache entry, because the cached part needs no credentials. The
    // request count stays at 1.
    EXPECT_EQ("OK", QZOpenSDK_Inside::getConstDeviceInfo(&cached, "SN9", "tok"));
    EXPECT_EQ(1, cached.platForm);
    EXPECT_EQ(8000, cached.port);
    EXPECT_EQ(1u, requestCount());
    // An uncached serial with an incomplete answer passes the error on.
    EXPECT_EQ("Inner Error", QZOpenSDK_Inside::getConstDeviceInfo(&cached, "SN10", "tok"));
}

TEST_F(ApiSim, RelayAndPlaylistAddressesAreCopiedWhole)
{
    // 1023 characters and the terminating zero take 1024 bytes; one character more is refused.
    const std::string fits(1023, 'a');
    const std::string tooLong(1024, 'a');
    const struct {
        // Key under which the address is placed in the answer. "none" produces an answer without
        // the expected "url" field.
        const char* data;
        std::string url;
        const char* result;
    } cases[] = {
        {"url", "rtsp://relay.example:554/live", "OK"},
        {"url", fits, "OK"},
        {"url", tooLong, "Inner Error"},  // refused rather than cut
        {"none", "", "Inner Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.result) + " " + std::to_string(c.url.size()));
        const std::string data = std::string("0") == c.data ? "" : "{\"" + std::string(c.data) + "\":\"" + c.url + "\"}";
        https_->sim.setAnswer("/openapi/transferStream", answer("0", data));
        https_->sim.setAnswer("/openapi/generateRecordUrlById", answer("0", data));
        // The preset text shows whether a failing query leaves the caller's buffer alone.
        char address[QZOpenSDK_Inside::kAddressSize] = "untouched";
        EXPECT_EQ(c.result, QZOpenSDK_Inside::getTransferStream("tok", "SN1", "/real/1/0", address));
        EXPECT_EQ(std::string(c.result) == "OK" ? c.url : "untouched", std::string(address));
        char playlist[QZOpenSDK_Inside::kAddressSize] = "untouched";
        EXPECT_EQ(c.result, QZOpenSDK_Inside::generateRecordUrlById("tok", "SN1", 3, "rid", 2, playlist));
        EXPECT_EQ(std::string(c.result) == "OK" ? c.url : "untouched", std::string(playlist));
    }
    // Drops the requests of the loop, so that index 0 and 1 below are the next two calls in their
    // order.
    https_->sim.clearRequests();
    char address[QZOpenSDK_Inside::kAddressSize];
    // The results are ignored, as the answer of the last row is still set; only the parameters
    // sent are of interest.
    QZOpenSDK_Inside::generateRecordUrlById("tok", "SN1", 3, "rid", 2, address);
    QZOpenSDK_Inside::getTransferStream("tok", "SN1", "/real/1/0", address);
    const auto seen = https_->sim.requests();
    ASSERT_EQ(2u, seen.size());
    // The numeric arguments travel as JSON strings: channel 3 is sent as "3" and record type 2 as
    // "2".
    EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"channelId\":\"3\"")) << seen[0].paramsJson;
    EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"recordType\":\"2\""));
    EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"recordId\":\"rid\""));
    EXPECT_NE(std::string::npos, seen[1].paramsJson.find("\"streamPath\":\"/real/1/0\""));
}

TEST_F(ApiSim, CloudRecordDomainsJoinHostAndPorts)
{
    https_->sim.setAnswer("/openapi/queryCloudRecordDomain",
                          answer("0", "{\"host\":\"h\",\"httpPort\":\"80\",\"httpsPort\":\"443\"}"));
    std::string plain, tls;
    ASSERT_EQ("OK", QZOpenSDK_Inside::queryCloudRecordDomain("tok", &plain, &tls));
    // One host serves both addresses; only the port differs, httpPort for the first output and
    // httpsPort for the second.
    EXPECT_EQ("h:80", plain);
    EXPECT_EQ("h:443", tls);
    https_->sim.setAnswer("/openapi/queryCloudRecordDomain", answer("0", "{\"host\":\"h\",\"httpPort\":\"80\"}"));
    // One missing port fails the whole query, although the plain address could have been built.
    EXPECT_EQ("Inner Error", QZOpenSDK_Inside::queryCloudRecordDomain("tok", &plain, &tls));
}

TEST_F(ApiSim, ServerConfigurationTable)
{
    const struct {
        const char* data;
        const char* result;
        // Host and port columns are compared for failing rows too, so they record what a failed
        // query leaves behind in the configuration.
        const char* p2pHost;
        // The port is kept in 16 bits: 70001 becomes 70001 - 65536 = 4465 and still counts as
        // usable, while 0 does not.
        int p2pPort;
        const char* pssHost;
        int pssPort;
    } cases[] = {
        {"{\"servers\":[{\"host\":\"p\",\"port\":\"7000\",\"type\":\"p2p\"},{\"host\":\"r\",\"port\":\"7100\","
         "\"type\":\"pss\"},{\"host\":\"x\",\"port\":\"1\",\"type\":\"other\"}],\"account\":\"acct\"}",
         "OK", "p", 7000, "r", 7100},
        // Only a report server: nothing to log in to.
        {"{\"servers\":[{\"host\":\"r\",\"port\":\"7100\",\"type\":\"pss\"}],\"account\":\"acct\"}", "Unknown Error",
         "", 0, "r", 7100},
        // The type must match exactly.
        {"{\"servers\":[{\"host\":\"p\",\"port\":\"7000\",\"type\":\"P2P\"}],\"account\":\"acct\"}", "Unknown Error",
         "", 0, "", 0},
        // A broken entry ends the walk, yet a usable P2P server before it wins.
        {"{\"servers\":[{\"host\":\"p\",\"port\":\"7000\",\"type\":\"p2p\"},{\"host\":\"r\",\"type\":\"pss\"},"
         "{\"host\":\"r2\",\"port\":\"1\",\"type\":\"pss\"}],\"account\":\"acct\"}",
         "OK", "p", 7000, "", 0},
        {"{\"servers\":[{\"port\":\"7000\",\"type\":\"p2p\"}],\"account\":\"acct\"}", "Inner Error", "", 0, "", 0},
        {"{\"servers\":[{\"host\":\"p\",\"port\":\"7000\",\"type\":\"p2p\"}]}", "Inner Error", "p", 7000, "", 0},
        {"{\"servers\":[{\"host\":\"p\",\"port\":\"0\",\"type\":\"p2p\"}],\"account\":\"a\"}", "Unknown Error", "p", 0,
         "", 0},
        {"{\"servers\":[{\"host\":\"p\",\"port\":\"70001\",\"type\":\"p2p\"}],\"account\":\"a\"}", "OK", "p",
         70001 & 0xFFFF, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        https_->sim.setAnswer("/openapi/getServerConfig", answer("0", c.data));
        ServerConfig config;
        // An old account must not pass for a received one: the row whose answer has no account
        // still has to end in "Inner Error".
        config.account = "stale";
        EXPECT_EQ(c.result, QZOpenSDK_Inside::getServerConfig("tok", &config, 15));
        EXPECT_EQ(c.p2pHost, config.p2pHost);
        EXPECT_EQ(c.p2pPort, config.p2pPort);
        // In the row with the broken second entry this stays empty: the walk stops there, and the
        // valid "r2" behind it is not read.
        EXPECT_EQ(c.pssHost, config.pssHost);
        EXPECT_EQ(c.pssPort, config.pssPort);
    }
}

// Stricter than the server configuration: a broken entry after a good one is an "Inner Error"
// here, whereas a server that is simply not listed gives "Unknown Error".
TEST_F(ApiSim, AlarmServerConfigurationNeedsBothServers)
{
    const struct {
        const char* data;
        const char* result;
    } cases[] = {
        {"{\"servers\":[{\"host\":\"a\",\"port\":\"1\",\"type\":\"auth\"},{\"host\":\"p\",\"port\":\"2\","
         "\"type\":\"push\"}]}",
         "OK"},
        {"{\"servers\":[{\"host\":\"a\",\"port\":\"1\",\"type\":\"auth\"}]}", "Unknown Error"},
        {"{\"servers\":[{\"host\":\"a\",\"port\":\"1\",\"type\":\"auth\"},{\"host\":\"p\",\"type\":\"push\"}]}",
         "Inner Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        https_->sim.setAnswer("/openapi/getAlarmServerConfig", answer("0", c.data));
        AlarmServerConfig config;
        EXPECT_EQ(c.result, QZOpenSDK_Inside::getAlarmServerConfig("tok", &config));
        // The outputs are specified here for success only; what a failing query leaves in them is
        // not checked.
        if (std::string(c.result) == "OK") {
            EXPECT_EQ("a", config.authHost);
            EXPECT_EQ(1, config.authPort);
            EXPECT_EQ("p", config.pushHost);
            EXPECT_EQ(2, config.pushPort);
        }
    }
}

// ---- the server-configuration refresh ----

namespace {
// A complete answer with both servers and the account, which makes a refresh succeed.
const char kServerData[] =
    "{\"servers\":[{\"host\":\"p2p.example\",\"port\":\"7000\",\"type\":\"p2p\"},{\"host\":\"pss.example\","
    "\"port\":\"7100\",\"type\":\"pss\"}],\"account\":\"acct\"}";
}

TEST_F(ApiSim, RefreshReinitialisesLoginAndReportOnceWhileDue)
{
    https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
    ASSERT_EQ("OK", QZOpenSDK_Inside::getServerConfigEx("TOKEN-1", 15));
    // The order matters: the old login ends before the new one starts, and reporting follows. The
    // account gets a "sunvaleopen" prefix joined by one backslash, written twice here because of
    // C++ escaping.
    const std::vector<std::string> expected = {
        "login.unInit",
        "login.init|p2p.example|7000|sunvaleopen\\acct|TOKEN-1",
        "report.init|pss.example|7100|1|3000",
    };
    EXPECT_EQ(expected, qzfake::calls());
    // Within the hour and with the same token: no request, no re-initialisation.
    EXPECT_EQ("OK", QZOpenSDK_Inside::getServerConfigEx("TOKEN-1", 15));
    EXPECT_EQ(1u, requestCount());
    // Still the three calls of the first refresh.
    EXPECT_EQ(3u, qzfake::calls().size());
    // A new token fetches again.
    EXPECT_EQ("OK", QZOpenSDK_Inside::getServerConfigEx("TOKEN-2", 15));
    EXPECT_EQ(2u, requestCount());
    // Indices 0 to 2 belong to the first refresh; the second adds login.unInit at 3 and this
    // login.init at 4.
    EXPECT_EQ("login.init|p2p.example|7000|sunvaleopen\\acct|TOKEN-2", qzfake::calls()[4]);
}

TEST_F(ApiSim, FailedRefreshLeavesTheManagersAndAsksAgainUnlessTheServiceRefused)
{
    const struct {
        qzsim::SimAnswer answer;
        const char* result;
        // Whether a second call with the same token sends another request after the failure.
        bool asksAgain;
    } cases[] = {
        {answer("0", "{\"servers\":[{\"host\":\"r\",\"port\":\"1\",\"type\":\"pss\"}],\"account\":\"a\"}"),
         "Unknown Error", true},
        {answer("OP1005"), "OP1005", true},
        {answer("OP1012"), "OP1012", false},
        {answer("OP1013"), "OP1013", false},
        {answer("OP1014"), "OP1014", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // A success first, then the failure once the token changes.
        P2PAuthorizeCondition::reset();
        https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
        // Must succeed first, so that the failure below meets managers that are already running.
        ASSERT_EQ("OK", QZOpenSDK_Inside::getServerConfigEx("T", 15));
        https_->sim.setAnswer("/openapi/getServerConfig", c.answer);
        // Both recorders are cleared after the success, so the checks below see only the calls
        // made with the new token.
        qzfake::reset();
        https_->sim.clearRequests();
        EXPECT_EQ(c.result, QZOpenSDK_Inside::getServerConfigEx("U", 15));
        EXPECT_TRUE(qzfake::calls().empty());  // the managers stay as they were
        const std::string again = QZOpenSDK_Inside::getServerConfigEx("U", 15);
        // For OP1005 both calls reach the service, which makes 2. For OP1012 the refusal settles
        // the matter for this token, so only the first does.
        EXPECT_EQ(c.asksAgain ? 2u : 1u, requestCount());
        // After a refusal the second call answers "OK" without asking, so "OK" alone does not
        // prove that the managers were set up for this token.
        EXPECT_EQ(c.asksAgain ? std::string(c.result) : std::string("OK"), again);
    }
}

// ---- secrets stay out of the log ----

class ApiSimLog : public ApiSim {
protected:
    void SetUp() override
    {
        // The directory is entered before the base fixture starts and left after it has stopped,
        // so relative paths used in between land inside it.
        dir_ = enterTempDir();
        ASSERT_FALSE(dir_.empty());
        ApiSim::SetUp();
    }
    void TearDown() override
    {
        ApiSim::TearDown();
        log_set_info(nullptr, 0, 2);  // no file sink
        // Comes after the file sink is switched off, so no log file is still in use when the
        // directory is given up.
        leaveTempDir(dir_);
    }
    std::string dir_;
};

TEST_F(ApiSimLog, TokensAndPasswordsNeverReachTheLog)
{
    // Token and password are unusual strings, so a hit in the log cannot be a coincidence.
    const std::string token = "TOKEN-7c1e9f-secret";
    const std::string password = "devPw-4471x";
    // Lets every level through, because the detailed lines are the likeliest to carry request
    // data.
    log_set_level(5, "");
    log_set_info("sdk", 1 << 20, 1);
    https_->sim.setAnswer("/openapi/deviceInfo",
                          answer("0", "{\"platForm\":1,\"port\":1,\"userName\":\"admin\",\"ability\":\"a\","
                                      "\"password\":\"" + password + "\"}"));
    // A failure first: the error path writes lines of its own, and these must not show the token
    // either.
    https_->sim.setAnswer("/openapi/getServerConfig", answer("OP1005"));
    testsupport::KitLogCapture kitLog;
    ::testing::internal::CaptureStdout();
    DeviceInfo info;
    EXPECT_EQ("OK", QZOpenSDK_Inside::getDeviceInfo(token.c_str(), "SN1", &info));
    EXPECT_EQ("OP1005", QZOpenSDK_Inside::getServerConfigEx(token.c_str(), 15));
    https_->sim.setAnswer("/openapi/getServerConfig", answer("0", kServerData));
    // The same token is asked for again because OP1005 does not settle it; this time the refresh
    // goes through to the login manager, which takes the token.
    EXPECT_EQ("OK", QZOpenSDK_Inside::getServerConfigEx(token.c_str(), 15));
    char address[QZOpenSDK_Inside::kAddressSize];
    https_->sim.setAnswer("/openapi/transferStream", answer("E1"));
    EXPECT_EQ("E1", QZOpenSDK_Inside::getTransferStream(token.c_str(), "SN1", "/real/1/0", address));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    const std::string console = kitLog.text();
    // The file sink is closed before the file is read, so the text is complete and nothing is
    // added meanwhile.
    log_set_info(nullptr, 0, 2);
    const std::string file = readTextFile("log/sdk_0.log");
    // Shows that the log really received lines from these queries; an empty file would satisfy the
    // searches below without proving anything.
    EXPECT_NE(std::string::npos, file.find("QZOpenSDK_Inside::getTransferStream ret_code = E1")) << file;
    EXPECT_NE(std::string::npos, console.find("QZOpenSDK_Api_Inside::request, QZOpenApiRequest::apiname = "
                                              "GetServerConfig."));
    // The third entry is the shipped safe code that takes part in the signature. Each of the three
    // is looked for in both the file and the captured kit log.
    for (const std::string& secret : {token, password, std::string("wplk")}) {
        EXPECT_EQ(std::string::npos, file.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, console.find(secret)) << secret;
    }
}
