// The reporter against the report simulator over HTTPS with a test CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <json/json.h>

#include <string>

#include "openapisim/test_pki.h"
#include "report/p2p_info_reporter.h"
#include "report/reporter_manager.h"
#include "servicesim/service_simulators.h"
#include "testsupport/kit_log_capture.h"

using namespace Korvex::QZCommon;

namespace {

// Shared by the client settings and the simulator, and searched for in the log after each test.
const char kSecret[] = "fedcba9876543210fedcba9876543210";

// Wraps data in a successful reply. It is inserted as it stands, so it must be valid JSON, with
// quotes if it is a string.
std::string envelope(const std::string& data)
{
    return "{\"id\":1,\"code\":0,\"msg\":\"success\",\"data\":" + data + "}";
}

Json::Value paramsOf(const qzsim::ServiceRequest& r)
{
    Json::Value root;
    Json::Reader().parse(r.body, root);
    return root["params"];
}

// Runs the reporter against a local HTTPS simulator whose certificate comes from a CA made for the
// test. kitLog is the first member, so it is built before the simulator and reporter and destroyed
// after them.
class ReportService : public ::testing::Test {
    // What the kit logs while a test runs (the reporter's lines among it).
    testsupport::KitLogCapture kitLog;

protected:
    void SetUp() override
    {
        saved = ReportSettings::get();
        // Starts from fresh settings and not from the saved ones, then sets the secret, mask and
        // CA file the tests rely on.
        ReportSettings s;
        s.appSecret = kSecret;
        s.ipMask = 0x01020304u;
        ASSERT_TRUE(pki.create());
        s.caFile = pki.caFile();
        ReportSettings::set(s);
        std::string cert, key;
        ASSERT_TRUE(pki.issueServer("report", {"IP:127.0.0.1"}, &cert, &key));
        ASSERT_TRUE(sim.start(cert, key));
        // Must follow the simulator's start, which is when its port is known.
        reporter.setServer("127.0.0.1", static_cast<uint16_t>(sim.port()), true, 3000);
    }
    // Runs after every test, so each of them also checks that its log lines hold no secret and no
    // signature.
    void TearDown() override
    {
        const std::string log = kitLog.text();
        // Neither the secret nor any signature the client sent is logged.
        EXPECT_EQ(log.find(kSecret), std::string::npos);
        for (const auto& r : sim.requests()) {
            Json::Value root;
            Json::Reader().parse(r.body, root);
            const std::string sign = root["system"]["sign"].asString();
            // An empty string is found in any text, so a request without a signature would fail
            // the check below for no reason.
            if (!sign.empty()) {
                EXPECT_EQ(log.find(sign), std::string::npos);
            }
        }
        ReportSettings::set(saved);
    }
    int requestsTo(const std::string& path)
    {
        int n = 0;
        // The comparison adds 1 for each request to that path and 0 for others.
        for (const auto& r : sim.requests()) n += r.path == path;
        return n;
    }

    ReportSettings saved;
    qzsim::TestPki pki;
    qzsim::ReportSimulator sim{qzsim::ReportSimulator::Options{"qz_reserved", kSecret}};
    CP2pInfoReporter reporter;
};

}  // namespace

TEST_F(ReportService, StreamModeFromLimitAndCount)
{
    // One client online with a limit of 2 leaves room for P2P; two online reach the limit and give
    // MTS. Numbers sent as strings count as well, while a boolean count or a limit for another
    // device gives -1.
    const struct {
        std::string limit, count;
        int result, mode;
    } cases[] = {
        {R"({"D1":2})", R"({"online":1})", 0, MODE_P2P},
        {R"({"D1":"2"})", R"({"online":"2"})", 0, MODE_MTS},
        {R"({"D1":2})", R"({"online":true})", -1, -1},
        {R"({"D2":2})", R"({"online":0})", -1, -1},  // no limit for the device
    };
    for (const auto& c : cases) {
        // The limit is cached per reporter, so a shared one would answer later cases with the
        // limit of the first.
        CP2pInfoReporter fresh;
        fresh.setServer("127.0.0.1", static_cast<uint16_t>(sim.port()), true, 3000);
        sim.setAnswer("/openapi/p2p.real.limit", envelope(c.limit));
        sim.setAnswer("/openapi/get.real.clients", envelope(c.count));
        // A value that is no mode shows that a failure writes -1 and does not leave the variable
        // alone.
        int mode = 99;
        EXPECT_EQ(fresh.getStreamMode("D1", 1, 0, &mode), c.result) << c.limit << c.count;
        EXPECT_EQ(mode, c.mode) << c.limit << c.count;
    }
    for (const auto& r : sim.requests()) EXPECT_TRUE(r.authOk) << r.error;
    // Within one call the limit is asked for first and the client count second, so the first
    // case's count is request 1.
    const auto count = sim.requests()[1];
    ASSERT_EQ(count.path, "/openapi/get.real.clients");
    EXPECT_EQ(paramsOf(count)["did"].asString(), "D1");
    EXPECT_EQ(paramsOf(count)["cid"].asString(), "1");
    EXPECT_EQ(paramsOf(count)["sid"].asString(), "0");
}

// A limit of -1 is asked for again on each call, while another limit is kept. Two calls under -1
// make two limit requests, the third fetches 3 and the fourth uses the cache: three in all. The
// client count is fetched every time, hence four.
TEST_F(ReportService, LimitIsCachedUnlessTheServiceAnsweredMinusOne)
{
    sim.setAnswer("/openapi/p2p.real.limit", envelope(R"({"D1":-1})"));
    sim.setAnswer("/openapi/get.real.clients", envelope(R"({"online":0})"));
    int mode;
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), 0);
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), 0);
    EXPECT_EQ(requestsTo("/openapi/p2p.real.limit"), 2);
    sim.setAnswer("/openapi/p2p.real.limit", envelope(R"({"D1":3})"));
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), 0);
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), 0);
    EXPECT_EQ(mode, MODE_P2P);
    EXPECT_EQ(requestsTo("/openapi/p2p.real.limit"), 3);
    EXPECT_EQ(requestsTo("/openapi/get.real.clients"), 4);
}

// With an empty secret every call must fail on the client side. The answers set here would let the
// calls succeed, so the empty request list shows that nothing left the process.
TEST_F(ReportService, WithoutASecretNothingIsSent)
{
    sim.setAnswer("/openapi/p2p.real.limit", envelope(R"({"D1":3})"));
    sim.setAnswer("/openapi/get.real.clients", envelope(R"({"online":0})"));
    ReportSettings s = ReportSettings::get();
    s.appSecret.clear();
    ReportSettings::set(s);
    int mode = 99;
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), -1);
    EXPECT_EQ(mode, -1);
    EXPECT_TRUE(reporter.getP2PClientLimit("D1").empty());
    EXPECT_EQ(reporter.getP2PClientCount("D1", 1, 0), -1);
    EXPECT_NE(reporter.reportP2PTraversalInfo("D1", "10.0.0.1", 1, "10.0.0.2", 2, 0, 1), 0);
    EXPECT_TRUE(sim.requests().empty());
}

// Empty pieces in the list are skipped when the answer is read, although the request carries the
// list unchanged. "4x" counts as 4, and C is dropped because it was not asked for.
TEST_F(ReportService, LimitListWithEmptyPieces)
{
    sim.setAnswer("/openapi/p2p.real.limit", envelope(R"({"A":1,"B":"4x","C":2})"));
    const auto limits = reporter.getP2PClientLimit("A,,B,");
    EXPECT_EQ(limits, (std::map<std::string, int>{{"A", 1}, {"B", 4}}));
    EXPECT_EQ(paramsOf(sim.requests().back())["dids"].asString(), "A,,B,");
    EXPECT_TRUE(reporter.getP2PClientLimit("").empty());
}

// Three failures in turn: an HTTP error, a reply with a nonzero code, and a refused signature.
// Each must give -1 and no mode.
TEST_F(ReportService, FailuresGiveNoMode)
{
    sim.setAnswer("/openapi/p2p.real.limit", "{}", 500);
    int mode = 5;
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), -1);
    EXPECT_EQ(mode, -1);
    // The data holds a usable limit, so only the nonzero code can make this call fail.
    sim.setAnswer("/openapi/p2p.real.limit", R"({"id":1,"code":1,"msg":"busy","data":{"D1":3}})");
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), -1);
    // A wrong secret: the service refuses the signature.
    ReportSettings s = ReportSettings::get();
    s.appSecret = "00000000000000000000000000000000";
    ReportSettings::set(s);
    // The answer itself is good again, which leaves the wrong secret as the sole cause of the
    // failure.
    sim.setAnswer("/openapi/p2p.real.limit", envelope(R"({"D1":3})"));
    EXPECT_EQ(reporter.getStreamMode("D1", 1, 0, &mode), -1);
    EXPECT_FALSE(sim.requests().back().authOk);
}

// Posts one and the same body three times. The first post succeeds and proves that server, CA and
// body fit together, so each later error comes from the one thing changed.
TEST_F(ReportService, WrongCaAndTimeOutGiveLibcurlCodes)
{
    CLibcurlEx http;
    ResponseInfo info;
    const std::string url = sim.base() + "/openapi/get.real.clients";
    const std::map<std::string, std::string> params = {{"did", "D1"}};
    const std::string body = reporter.createPostBody(&params);
    EXPECT_EQ(http.sendPost(url, body, &info, "Sunvale-Client", 3000), 0);
    EXPECT_EQ(info.httpCode, 200);
    ReportSettings s = ReportSettings::get();
    qzsim::TestPki other;
    ASSERT_TRUE(other.create());
    // A second CA that did not issue the server's certificate, so the TLS check must fail.
    s.caFile = other.caFile();
    ReportSettings::set(s);
    EXPECT_EQ(http.sendPost(url, body, &info, "Sunvale-Client", 3000), CURLE_PEER_FAILED_VERIFICATION);
    // The right CA has to be back first, or the certificate error would hide the timeout.
    s.caFile = pki.caFile();
    ReportSettings::set(s);
    // The delay of 1500 ms is well above the 300 ms allowed below, so the outcome does not hang on
    // small timing differences.
    sim.setDelayMs(1500);
    EXPECT_EQ(http.sendPost(url, body, &info, "Sunvale-Client", 300), CURLE_OPERATION_TIMEDOUT);
}

// The HTTPS service redirects to a plain HTTP one that holds the same secret and would accept the
// request. The call must fail, and the plain server must not see a single request.
TEST_F(ReportService, SignedPostIsNotRedirectedOutOfTls)
{
    qzsim::ReportSimulator plain{qzsim::ReportSimulator::Options{"qz_reserved", kSecret}};
    ASSERT_TRUE(plain.start());
    sim.setAnswer("/openapi/get.real.clients", "", 302, plain.base() + "/openapi/get.real.clients");
    EXPECT_EQ(reporter.getP2PClientCount("D1", 1, 0), -1);
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(ReportService, TraversalReportSendsMaskedAddressesAndSkipsIpv6)
{
    EXPECT_EQ(reporter.reportP2PTraversalInfo("D1", "192.168.1.20", 5000, "10.0.0.7", 6000, 1, 0), 0);
    ASSERT_EQ(sim.requestCount(), 1u);
    const Json::Value p = paramsOf(sim.requests()[0]);
    EXPECT_EQ(sim.requests()[0].path, "/openapi/report.p2p.tunnel");
    EXPECT_EQ(p["dip"].asString(), std::to_string(static_cast<int32_t>(0xC0A80114u ^ 0x01020304u)));
    EXPECT_EQ(p["cip"].asString(), std::to_string(static_cast<int32_t>(0x0A000007u ^ 0x01020304u)));
    EXPECT_EQ(p["dport"].asString(), "5000");
    EXPECT_EQ(p["cport"].asString(), "6000");
    EXPECT_EQ(p["result"].asString(), "1");
    EXPECT_EQ(p["type"].asString(), "0");
    EXPECT_EQ(p["did"].asString(), "D1");
    // An IPv6 address on either side counts as success without a request, whereas text that is no
    // address at all gives -1. The request count below stays at 1 after all three calls.
    EXPECT_EQ(reporter.reportP2PTraversalInfo("D1", "fe80::1", 5000, "10.0.0.7", 6000, 1, 0), 0);
    EXPECT_EQ(reporter.reportP2PTraversalInfo("D1", "10.0.0.1", 5000, "::1", 6000, 1, 0), 0);
    EXPECT_EQ(reporter.reportP2PTraversalInfo("D1", "10.0.0.300", 5000, "10.0.0.1", 6000, 1, 0), -1);
    EXPECT_EQ(sim.requestCount(), 1u);
    // The request is delivered here, but the service answers with a nonzero code, which also has
    // to give -1.
    sim.setAnswer("/openapi/report.p2p.tunnel", R"({"id":1,"code":1,"msg":"no"})");
    EXPECT_EQ(reporter.reportP2PTraversalInfo("D1", "10.0.0.1", 5000, "10.0.0.2", 6000, 1, 0), -1);
}

// The manager is one object per process and keeps its reporter once it has one. The first two
// expectations therefore hold only if nothing in this process has called init before.
TEST_F(ReportService, ManagerKeepsTheFirstServer)
{
    CReporterManager* manager = CReporterManager::instance();
    int mode = 0;
    EXPECT_FALSE(manager->getStreamMode("D1", 1, 0, &mode));
    EXPECT_FALSE(manager->reportP2PTraversalInfo("D1", "10.0.0.1", 1, "10.0.0.2", 2, 1, 0));
    manager->init("127.0.0.1", static_cast<uint16_t>(sim.port()), true, 3000);
    // Nothing this test sets up listens there. The calls below succeed only if the manager still
    // uses the first server.
    manager->init("127.0.0.2", 1, false, 10);
    sim.setAnswer("/openapi/p2p.real.limit", envelope(R"({"D1":2})"));
    sim.setAnswer("/openapi/get.real.clients", envelope(R"({"online":1})"));
    EXPECT_TRUE(manager->getStreamMode("D1", 1, 0, &mode));
    EXPECT_EQ(mode, MODE_P2P);
    EXPECT_TRUE(manager->reportP2PTraversalInfo("D1", "10.0.0.1", 1, "10.0.0.2", 2, 1, 0));
}
