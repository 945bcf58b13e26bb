/*
 * Checks the client's building blocks without a server: signature, envelope, nonce, address
 * encoding, JSON reading and reply splitting. The fixture installs a fixed secret and mask in the
 * process-wide settings and puts the old ones back, so expected values can be computed in the
 * tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json/json.h>

#include <regex>
#include <string>

#include "infra/random.h"
#include "report/report_client.h"
#include "sdklog/sdk_log.h"
#include "testsupport/files.h"

using Korvex::QZCommon::CLibcurlEx;
using Korvex::QZCommon::CReporter;
using Korvex::QZCommon::ReportSettings;
using Korvex::QZCommon::ResponseBody;
using Korvex::QZCommon::ResponseInfo;

namespace {

// Takes the digest from the md5sum command, so the expected value does not depend on the code
// under test. The text goes through a file to keep the shell from interpreting it, and the first
// 32 characters drop the file name from the output.
std::string md5sum(const std::string& text)
{
    testsupport::TempDir dir;
    // Empty text cannot equal a 32-digit signature, so a missing directory fails the test.
    if (!dir.make("sign")) return "";
    testsupport::writeFile(dir.path() / "t", std::vector<uint8_t>(text.begin(), text.end()));
    return testsupport::capture("md5sum '" + (dir.path() / "t").string() + "'").substr(0, 32);
}

// The settings are shared by the whole process, so each test has to restore them or the next one
// would inherit its secret and mask.
class ReportClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = ReportSettings::get();
        ReportSettings s = saved;
        s.appSecret = "0123456789abcdef0123456789abcdef";
        s.ipMask = 0x5A3C96E1u;
        ReportSettings::set(s);
    }
    void TearDown() override { ReportSettings::set(saved); }
    ReportSettings saved;
};

}  // namespace

TEST_F(ReportClient, SignIsTheMd5OfTheBuiltText)
{
    // The cases pin down the leading comma without parameters, an empty value that keeps its
    // colon, and byte order, where "B" comes before "a".
    const struct {
        std::map<std::string, std::string> params;
        std::string text;
    } cases[] = {
        {{{"did", "A1"}, {"cid", "1"}}, "cid:1,did:A1,time:1700000000,nonce:N0nce,appSecret:S3cret"},
        {{}, ",time:1700000000,nonce:N0nce,appSecret:S3cret"},
        {{{"b", "x y"}, {"a", ""}, {"B", "1"}}, "B:1,a:,b:x y,time:1700000000,nonce:N0nce,appSecret:S3cret"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CReporter::createSign(c.params, 1700000000, "N0nce", "S3cret"), md5sum(c.text)) << c.text;
    }
}

TEST_F(ReportClient, EnvelopeHasExactlyItsMembersAndASignatureThatVerifies)
{
    CReporter reporter;
    const std::map<std::string, std::string> params = {{"did", "A1"}, {"cid", "1"}};
    const std::string body = reporter.createPostBody(&params);
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(body, root)) << body;
    // The full name list is compared, so an extra member fails the test just as a missing one
    // does.
    EXPECT_EQ(root.getMemberNames(), (std::vector<std::string>{"id", "params", "system"}));
    EXPECT_TRUE(root["id"].isInt());
    EXPECT_GE(root["id"].asInt(), 0);
    EXPECT_LT(root["id"].asInt(), 1000);
    EXPECT_EQ(root["params"].getMemberNames(), (std::vector<std::string>{"cid", "did"}));
    EXPECT_TRUE(root["params"]["cid"].isString());
    const Json::Value& system = root["system"];
    EXPECT_EQ(system.getMemberNames(), (std::vector<std::string>{"appId", "nonce", "sign", "time", "ver"}));
    EXPECT_EQ(system["ver"].asString(), "1.0");
    EXPECT_EQ(system["appId"].asString(), "qz_reserved");
    EXPECT_TRUE(system["time"].isIntegral());
    EXPECT_TRUE(std::regex_match(system["nonce"].asString(), std::regex("[a-zA-Z0-9]{32}")));
    // Rebuilds the signed text from the time and nonce found in the body, the way a receiver has
    // to.
    EXPECT_EQ(system["sign"].asString(),
              md5sum("cid:1,did:A1,time:" + std::to_string(system["time"].asInt64()) + ",nonce:" +
                     system["nonce"].asString() + ",appSecret:0123456789abcdef0123456789abcdef"));
    // Members in name order in the text as well.
    EXPECT_LT(body.find("\"appId\""), body.find("\"nonce\""));
    EXPECT_EQ(reporter.createPostBody(nullptr), "");
}

// With the random source failing, the request must be given up and not sent with a weak or empty
// nonce.
TEST_F(ReportClient, NoBodyWithoutTheSystemGenerator)
{
    Korvex::Ravud::CRandomBytesFailure failing;
    CReporter reporter;
    const std::map<std::string, std::string> params = {{"did", "A1"}};
    EXPECT_EQ(reporter.createPostBody(&params), "");
    EXPECT_EQ(CReporter::createNonce(32), "");
}

TEST_F(ReportClient, EncodeIpTable)
{
    const struct {
        const char* address;
        std::string encoded;
    } cases[] = {
        {"0.0.0.0", std::to_string(static_cast<int32_t>(0x5A3C96E1u))},
        {"127.0.0.1", std::to_string(static_cast<int32_t>(0x7F000001u ^ 0x5A3C96E1u))},
        {"255.255.255.255", std::to_string(static_cast<int32_t>(0xFFFFFFFFu ^ 0x5A3C96E1u))},
        {"1.2.3.256", ""},
        {"::1", ""},
        {"", ""},
        {"host.example", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CReporter::encodeIp(c.address), c.encoded) << c.address;
}

TEST_F(ReportClient, GetJsonValueTable)
{
    // Integers and strings are accepted; a fraction, a boolean, an absent key, empty input and
    // broken JSON are refused.
    const struct {
        const char* json;
        const char* key;
        bool ok;
        const char* value;
    } cases[] = {
        {R"({"A":3})", "A", true, "3"},
        {R"({"A":-7})", "A", true, "-7"},
        {R"({"A":"12x"})", "A", true, "12x"},
        {R"({"A":2.5})", "A", false, ""},
        {R"({"A":true})", "A", false, ""},
        {R"({"A":3})", "B", false, ""},
        {R"({"A":3})", "", false, ""},
        {"", "A", false, ""},
        {"{", "A", false, ""},
    };
    for (const auto& c : cases) {
        // The preset text shows that a failed lookup clears the output.
        std::string out = "stale";
        EXPECT_EQ(CReporter::getJsonValue(c.json, c.key, &out), c.ok) << c.json << " " << c.key;
        EXPECT_EQ(out, c.value) << c.json;
    }
}

TEST_F(ReportClient, ReplyEnvelopeAndRawReplySplitting)
{
    ResponseBody body;
    ASSERT_TRUE(CReporter::parseResponseBody(R"({"id":5,"code":0,"msg":"success","data":{"b":1, "a":"x"}})", &body));
    EXPECT_EQ(body.id, 5);
    EXPECT_EQ(body.msg, "success");
    // The reply had b first and a blank after the comma; the compact form sorts the names and
    // drops the blank.
    EXPECT_EQ(body.data, R"({"a":"x","b":1})");
    ASSERT_TRUE(CReporter::parseResponseBody(R"({"id":5,"code":"x","msg":"m","data":"text"})", &body));
    // A code that is not a number reads as 0 and does not fail the parse.
    EXPECT_EQ(body.code, 0);
    EXPECT_EQ(body.data, "text");
    EXPECT_FALSE(CReporter::parseResponseBody("", &body));
    EXPECT_FALSE(CReporter::parseResponseBody("[", &body));

    ResponseInfo info;
    ASSERT_TRUE(CLibcurlEx::parseResponse("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nServer: nginx\r\n"
                                          "Content-Length: 2\r\n\r\n{}",
                                          &info));
    EXPECT_EQ(info.body, "{}");
    // The header name was sent in lower case and is still found; the value keeps its leading blank
    // and comes back in capitals.
    EXPECT_EQ(info.contentType, " APPLICATION/JSON");
    EXPECT_EQ(info.server, " NGINX");
    EXPECT_EQ(info.contentLength, " 2");
    // Headers without a closing blank line. info still holds "{}" from the reply before, so the
    // body has to be cleared.
    ASSERT_TRUE(CLibcurlEx::parseResponse("HTTP/1.1 200 OK\r\nServer: x\r\n", &info));
    EXPECT_EQ(info.body, "");
    EXPECT_FALSE(CLibcurlEx::parseResponse("", &info));
    // A null output is refused before a transfer is created, so nothing has to listen on that
    // port.
    EXPECT_EQ(CLibcurlEx().sendPost("http://127.0.0.1:1/", "{}", nullptr, "", 1000), -1);
}
