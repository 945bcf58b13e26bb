// The client library stand-in against the simulator over HTTPS with a
// throw-away CA: every kind is signed and sent, 64-bit members keep every
// digit, and TLS verification cannot be avoided.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "openapiclient/qzopenapi_api.h"
#include "openapiclient/qzopenapi_client_md.h"
#include "openapisim/https_simulator.h"

using namespace QZOpenApi;
namespace md = QZOpenApiClientmd;

namespace {

// Serves as both client type and application id: the simulator is started with it, and a request
// signed without a process identity must arrive under it.
constexpr char kClientType[] = "2";
constexpr char kSafeCode[] = "abcd";

class ClientMd : public ::testing::Test {
protected:
    // One simulator serves the whole suite. Its start result is kept in started_ and asserted in
    // SetUp, so each test reports a failed start instead of running against nothing.
    static void SetUpTestSuite() {
        https_ = new qzsim::HttpsSimulator;
        started_ = https_->start(kClientType, kSafeCode);
    }
    static void TearDownTestSuite() {
        delete https_;
        https_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << "openssl or the simulator failed";
        // The simulator and the settings outlive a single test, so both are put back here.
        // ServerCertificateIsAlwaysVerified, for one, ends with a CA path that does not exist.
        https_->sim.clearRequests();
        md::qzopenapi_client_set_ca_path(https_->caFile().c_str());
        md::qzopenapi_client_set_client(kClientType, "00-11-22-33-44-55");
        md::qzopenapi_client_set_safe_code(kSafeCode);
        client_ = md::qzopenapi_client_create("127.0.0.1", https_->port);
        ASSERT_NE(nullptr, client_);
    }
    // GoogleTest runs this even after a fatal failure in SetUp; client_ is then still null, which
    // destroy accepts.
    void TearDown() override { md::qzopenapi_client_destroy(client_); }

    static qzsim::SimAnswer answer(const std::string& data) {
        qzsim::SimAnswer a;
        a.dataJson = data;
        return a;
    }
    int send(qzopenapi_request* req, qzopenapi_response* resp) {
        return md::qzopenapi_client_request(client_, req, resp, 10);
    }

    static qzsim::HttpsSimulator* https_;
    static bool started_;
    md::qzopenapi_client* client_ = nullptr;
};

qzsim::HttpsSimulator* ClientMd::https_ = nullptr;
bool ClientMd::started_ = false;

// A request and a response of one kind, released at the end.
struct Pair {
    // Points at the base part of the typed records, enough to send and free any kind without
    // knowing its type.
    qzopenapi_request* req;
    qzopenapi_response* resp;
    // A copied Pair would free the same records twice, so make returns it as a temporary and the
    // test never copies it.
    ~Pair() {
        if (req) req->op_free(req);
        if (resp) resp->op_free(resp);
    }
};

#define QZ_PAIR(K) \
    { #K, [] { return Pair{&qzopenapi_api_init_##K##Request()->base, &qzopenapi_api_init_##K##Response()->base}; } }

// Holds a factory rather than finished records, so each pair is created in its own loop pass and
// freed at the end of it.
struct KindCase {
    const char* name;
    std::function<Pair()> make;
};

}  // namespace

TEST_F(ClientMd, EveryKindIsSignedSentAndAnswered) {
    // Listed by hand: a kind added with QZ_KIND is covered only once it has an entry here.
    const KindCase kinds[] = {
        QZ_PAIR(DeviceInfo), QZ_PAIR(TransferStream), QZ_PAIR(GenerateRecordUrlById),
        QZ_PAIR(QueryCloudRecordDomain), QZ_PAIR(GetServerConfig), QZ_PAIR(GetAlarmServerConfig),
        QZ_PAIR(QueryLocalRecords), QZ_PAIR(QueryLocalRecordNum), QZ_PAIR(ControlPTZ), QZ_PAIR(ModifyDevicePwd),
        QZ_PAIR(ModifyDeviceAlarmStatus), QZ_PAIR(UpgradeDevice), QZ_PAIR(DeviceList), QZ_PAIR(ShareDeviceList),
        QZ_PAIR(BeAuthDeviceList), QZ_PAIR(BindDeviceInfo), QZ_PAIR(CheckDeviceBindOrNot), QZ_PAIR(DeviceOnline),
        QZ_PAIR(UnBindDeviceInfo), QZ_PAIR(BindDevice), QZ_PAIR(UnBindDevice), QZ_PAIR(SetStorageStrategy),
        QZ_PAIR(GetStorageStrategy), QZ_PAIR(DeviceVersionList), QZ_PAIR(QueryCloudRecordNum),
        QZ_PAIR(QueryCloudRecords), QZ_PAIR(GetAlarmMessage), QZ_PAIR(DeleteAlarmMessage),
    };
    for (const KindCase& k : kinds) {
        SCOPED_TRACE(k.name);
        // Without this the requests of earlier kinds would still be counted, and the check for
        // exactly one request would fail from the second kind on.
        https_->sim.clearRequests();
        Pair p = k.make();
        // A failed ASSERT leaves the test at once; the destructor of p still frees whichever
        // record was created.
        ASSERT_NE(nullptr, p.req);
        ASSERT_NE(nullptr, p.resp);
        EXPECT_STREQ(k.name, p.req->name);  // the kit picks its road by this name
        std::string method = k.name;
        // DeviceInfo becomes deviceInfo, so the expected path is /openapi/deviceInfo. The inner
        // cast is there because tolower is undefined for negative char values.
        method[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[0])));
        EXPECT_EQ("/openapi/" + method, std::string(p.req->path));
        // A default answer carries no data of the kind, yet it must count as a success with status
        // 200 and code "0".
        https_->sim.setAnswer(p.req->path, qzsim::SimAnswer());
        ASSERT_EQ(0, send(p.req, p.resp));
        EXPECT_EQ(200, p.resp->http_status);
        EXPECT_STREQ("0", p.resp->code);
        const auto seen = https_->sim.requests();
        ASSERT_EQ(1u, seen.size());
        EXPECT_TRUE(seen[0].tls);
        // The simulator checks the signature itself, so this covers the whole way from the safe
        // code setting to the signed request.
        EXPECT_TRUE(seen[0].signatureOk) << seen[0].error;
        EXPECT_EQ(kClientType, seen[0].appId);
        // Every request carries the token member.
        EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"accessToken\":\"\"")) << seen[0].paramsJson;
    }
}

TEST_F(ClientMd, DataMembersAndListsAreRead) {
    // The second server leaves out port on purpose, to show how a missing member is read.
    https_->sim.setAnswer("/openapi/getServerConfig",
                          answer("{\"servers\":[{\"host\":\"p.example\",\"port\":\"7000\",\"type\":\"p2p\"},"
                                 "{\"host\":\"r.example\",\"type\":\"pss\"}],\"account\":\"acct\"}"));
    auto* req = qzopenapi_api_init_GetServerConfigRequest();
    auto* resp = qzopenapi_api_init_GetServerConfigResponse();
    // The request owns this copy from here on, and op_free below releases it with the record.
    req->params.accessToken = md::const_string_new("tok");
    ASSERT_EQ(0, send(&req->base, &resp->base));
    // Must be an ASSERT: the lines below index items[1], which exists only when both servers were
    // read.
    ASSERT_EQ(2, resp->data.servers.count);
    // A list stores its items as raw data plus a count, so the caller has to cast to the item type
    // the list was described with.
    const auto* items = reinterpret_cast<const qzopenapi_ServerItem*>(resp->data.servers.data);
    EXPECT_STREQ("p.example", items[0].host);
    EXPECT_STREQ("7000", items[0].port);
    EXPECT_STREQ("p2p", items[0].type);
    EXPECT_EQ(nullptr, items[1].port);  // a member the reply lacks stays null
    EXPECT_STREQ("acct", resp->data.account);
    req->base.op_free(&req->base);
    resp->base.op_free(&resp->base);
}

TEST_F(ClientMd, SixtyFourBitIdsAndSizesKeepEveryDigit) {
    const int64_t id = 9007199254740993LL;  // 2^53 + 1: a double would read ...992
    https_->sim.setAnswer("/openapi/deleteAlarmMessage", qzsim::SimAnswer());
    auto* del = qzopenapi_api_init_DeleteAlarmMessageRequest();
    auto* delResp = qzopenapi_api_init_DeleteAlarmMessageResponse();
    del->params.alarmId = id;
    ASSERT_EQ(0, send(&del->base, &delResp->base));
    auto seen = https_->sim.requests();
    // Exactly one, since SetUp cleared the record and the alarm query further down has not been
    // sent yet.
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0].signatureOk) << seen[0].error;
    // The search text has no quotes around the digits, so the id must travel as a JSON number and
    // not as a string.
    EXPECT_NE(std::string::npos, seen[0].paramsJson.find("\"alarmId\":9007199254740993")) << seen[0].paramsJson;
    del->base.op_free(&del->base);
    delResp->base.op_free(&delResp->base);

    https_->sim.setAnswer("/openapi/getAlarmMessage",
                          answer("{\"alarmCount\":2,\"alarms\":[{\"alarmId\":9007199254740993,\"picUrls\":[\"a\",\"b\"]},"
                                 "{\"alarmId\":-9223372036854775808,\"alarmTime\":\"t\"}]}"));
    auto* get = qzopenapi_api_init_GetAlarmMessageRequest();
    auto* getResp = qzopenapi_api_init_GetAlarmMessageResponse();
    ASSERT_EQ(0, send(&get->base, &getResp->base));
    EXPECT_EQ(2, getResp->data.alarmCount);
    ASSERT_EQ(2, getResp->data.alarms.count);
    const auto* alarms = reinterpret_cast<const qzopenapi_AlarmItem*>(getResp->data.alarms.data);
    EXPECT_EQ(id, alarms[0].alarmId);
    // The lowest 64-bit value is an edge case of its own: its digits without the sign are one more
    // than INT64_MAX, so reading them as a positive number and negating it would overflow.
    EXPECT_EQ(INT64_MIN, alarms[1].alarmId);
    ASSERT_EQ(2, alarms[0].picUrls.count);
    // Items of a text list are char pointers, so index 1 is the second string, "b".
    EXPECT_STREQ("b", reinterpret_cast<char* const*>(alarms[0].picUrls.data)[1]);
    get->base.op_free(&get->base);
    getResp->base.op_free(&getResp->base);

    https_->sim.setAnswer("/openapi/queryLocalRecords",
                          answer("{\"records\":[{\"fileName\":\"f\",\"fileSize\":6000000000123456789}]}"));
    auto* rec = qzopenapi_api_init_QueryLocalRecordsRequest();
    auto* recResp = qzopenapi_api_init_QueryLocalRecordsResponse();
    ASSERT_EQ(0, send(&rec->base, &recResp->base));
    ASSERT_EQ(1, recResp->data.records.count);
    // Doubles of this size lie 1024 apart, so this odd number would come back changed if it passed
    // through one.
    EXPECT_EQ(6000000000123456789LL,
              reinterpret_cast<const qzopenapi_LocalRecordItem*>(recResp->data.records.data)[0].fileSize);
    rec->base.op_free(&rec->base);
    recResp->base.op_free(&recResp->base);
}

// A CA that did not sign the server, or none at all (the system store does
// not know the test CA), fails the exchange: verification is never skipped.
TEST_F(ClientMd, ServerCertificateIsAlwaysVerified) {
    // A second, unrelated CA: a valid file that did not sign the simulator's certificate.
    qzsim::TestPki other;
    ASSERT_TRUE(other.create());
    const struct {
        const char* what;
        // A string of its own, because the last case is built from a temporary that a bare pointer
        // would outlive.
        std::string ca;
        int rc;
    } cases[] = {
        {"the signing CA", https_->caFile(), 0},
        {"another CA", other.caFile(), -1},
        {"the system store", "", -1},
        {"a missing file", other.dir() + "/none.pem", -1},
    };
    https_->sim.setAnswer("/openapi/upgradeDevice", qzsim::SimAnswer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The setting applies to the next request, so one handle can run through all four cases
        // without being created again.
        md::qzopenapi_client_set_ca_path(c.ca.c_str());
        auto* req = qzopenapi_api_init_UpgradeDeviceRequest();
        auto* resp = qzopenapi_api_init_UpgradeDeviceResponse();
        // EXPECT rather than ASSERT, so that the records are freed and the remaining cases still
        // run after a mismatch.
        EXPECT_EQ(c.rc, send(&req->base, &resp->base));
        req->base.op_free(&req->base);
        resp->base.op_free(&resp->base);
    }
}

TEST_F(ClientMd, BadHandlesAndArgumentsAreRefused) {
    auto* req = qzopenapi_api_init_DeviceInfoRequest();
    auto* resp = qzopenapi_api_init_DeviceInfoResponse();
    EXPECT_EQ(-1, md::qzopenapi_client_request(nullptr, &req->base, &resp->base, 5));
    EXPECT_EQ(-1, md::qzopenapi_client_request(client_, nullptr, &resp->base, 5));
    EXPECT_EQ(-1, md::qzopenapi_client_request(client_, &req->base, nullptr, 5));
    // Port 443 is valid, so only the host can be the reason for the refusal here and in the next
    // line.
    EXPECT_EQ(nullptr, md::qzopenapi_client_create(nullptr, 443));
    EXPECT_EQ(nullptr, md::qzopenapi_client_create("", 443));
    // 0 and 65536 are the nearest values outside the accepted range of 1 to 65535.
    EXPECT_EQ(nullptr, md::qzopenapi_client_create("127.0.0.1", 0));
    EXPECT_EQ(nullptr, md::qzopenapi_client_create("127.0.0.1", 65536));
    // Shows that the refusals happen before anything is sent.
    EXPECT_TRUE(https_->sim.requests().empty());
    req->base.op_free(&req->base);
    resp->base.op_free(&resp->base);
}

// An application that set the engine's identity signs the kit's requests
// with it too: one identity per process.
TEST_F(ClientMd, ProcessIdentityWinsOverTheClientSettings) {
    qzopenapi_set_app_id("app-x");
    qzopenapi_set_app_secret("secret-x");
    https_->sim.setAnswer("/openapi/deviceOnline", qzsim::SimAnswer());
    auto* req = qzopenapi_api_init_DeviceOnlineRequest();
    auto* resp = qzopenapi_api_init_DeviceOnlineResponse();
    // Returns 0 although the simulator does not accept the signature: the result only says that a
    // reply arrived and was parsed.
    ASSERT_EQ(0, send(&req->base, &resp->base));
    // The identity belongs to the process, so it is cleared again; otherwise later tests would
    // sign as app-x and fail their signature checks.
    qzopenapi_set_app_id(nullptr);
    qzopenapi_set_app_secret(nullptr);
    const auto seen = https_->sim.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("app-x", seen[0].appId);
    EXPECT_FALSE(seen[0].signatureOk);  // the simulator knows only the kit's identity
    req->base.op_free(&req->base);
    resp->base.op_free(&resp->base);
}

// Uses no fixture, as these helpers need neither the simulator nor a client.
TEST(ClientMdHelpers, CopiesAndListAppends) {
    char* copy = md::const_string_new("abc");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("abc", copy);
    qz_free(copy);
    EXPECT_EQ(nullptr, md::const_string_new(nullptr));
    free_buffer list{};
    // Five null text members, then fileSize. With no strings inside, releasing the list has only
    // its own storage to free.
    const qzopenapi_LocalRecordItem item{nullptr, nullptr, nullptr, nullptr, nullptr, 42};
    ASSERT_EQ(0, md::free_buffer_append(&list, &item, sizeof(item)));
    EXPECT_EQ(-1, md::free_buffer_append(&list, nullptr, sizeof(item)));
    EXPECT_EQ(-1, md::free_buffer_append(nullptr, &item, sizeof(item)));
    // Still 1: the two refused appends left the list as it was.
    EXPECT_EQ(1, list.count);
    EXPECT_EQ(42, reinterpret_cast<const qzopenapi_LocalRecordItem*>(list.data)->fileSize);
    free_buffer_release(&list);
}
