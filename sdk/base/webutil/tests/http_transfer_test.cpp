// The kit's HTTP client against a server on 127.0.0.1: the redirect policy
// its users choose, verification against a CA file, the caps and the
// time-out. What the HLS fetcher, the upgrade client and the reporter rely on.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "openapisim/test_pki.h"
#include "servicesim/service_simulators.h"
#include "webutil/http_transfer.h"

using Korvex::QZCommon::CHttpTransfer;
using Korvex::QZCommon::HttpPolicy;

namespace {

// /hop/N answers a redirect to /hop/N-1 (to `next`'s base when set), /hop/0
// "arrived"; /big 64 KiB; anything else 404.
class HopServer : public qzsim::ServiceServer {
public:
    std::string next;

protected:
    Reply handle(qzsim::ServiceRequest& request) override
    {
        if (request.path.rfind("/hop/", 0) == 0) {
            const int n = std::stoi(request.path.substr(5));
            if (n == 0) {
                return Reply(200, "arrived", "text/plain");
            }
            return Reply(302, "", "text/plain", (next.empty() ? base() : next) + "/hop/" + std::to_string(n - 1));
        }
        if (request.path == "/big") {
            return Reply(200, std::string(64 * 1024, 'x'), "text/plain");
        }
        return Reply(404, "no", "text/plain");
    }
};

struct Outcome {
    int code = -1;
    long status = 0;
    std::string text;
};

Outcome run(CHttpTransfer& transfer, const HttpPolicy& policy, const std::string& url, bool post = false,
            size_t cap = 1 << 20)
{
    Outcome o;
    transfer.setPolicy(policy);
    if (post) {
        transfer.setPost(url, "{}");
    } else {
        transfer.setGet(url);
    }
    transfer.setText(&o.text, cap);
    o.code = transfer.perform();
    transfer.status(&o.status);
    return o;
}

class HttpTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.create());
        std::string cert, key;
        ASSERT_TRUE(pki.issueServer("hop", {"IP:127.0.0.1"}, &cert, &key));
        ASSERT_TRUE(tls.start(cert, key));
        ASSERT_TRUE(plain.start());
        verified.caFile = pki.caFile();
    }

    qzsim::TestPki pki;
    HopServer tls;
    HopServer plain;
    HttpPolicy verified;
};

}  // namespace

TEST_F(HttpTransferTest, RedirectsAsEachUserAllowsThem)
{
    HttpPolicy five = verified;
    five.maxRedirects = 5;
    HttpPolicy none = verified;
    HttpPolicy secureOnly = five;
    secureOnly.redirectProtocols = "https";
    const struct {
        const char* what;
        HttpPolicy policy;
        int hops;
        bool toPlain;
        int code;
        long status;
    } cases[] = {
        {"five hops followed", five, 5, false, CURLE_OK, 200},
        {"a sixth is refused", five, 6, false, CURLE_TOO_MANY_REDIRECTS, 302},
        {"never followed: the redirect itself is the answer", none, 1, false, CURLE_OK, 302},
        {"from TLS to clear when allowed", five, 2, true, CURLE_OK, 200},
        {"never from TLS to clear for a signed request", secureOnly, 2, true, CURLE_UNSUPPORTED_PROTOCOL, 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tls.next = c.toPlain ? plain.base() : "";
        const size_t plainBefore = plain.requestCount();
        CHttpTransfer transfer;
        const Outcome o = run(transfer, c.policy, tls.base() + "/hop/" + std::to_string(c.hops));
        EXPECT_EQ(c.code, o.code) << CHttpTransfer::errorText(o.code);
        EXPECT_EQ(c.status, o.status);
        if (c.code == CURLE_OK && c.status == 200) {
            EXPECT_EQ("arrived", o.text);
        }
        if (c.toPlain && c.code != CURLE_OK) {
            EXPECT_EQ(plainBefore, plain.requestCount()) << "nothing went out in clear";
        }
    }
}

// One handle, requests one after the other: a policy applies to its own
// request only, and the CA file can be taken back to the system's store.
TEST_F(HttpTransferTest, EachRequestTakesItsOwnPolicy)
{
    CHttpTransfer transfer;
    ASSERT_TRUE(transfer.valid());
    HttpPolicy follow = verified;
    follow.maxRedirects = 5;
    EXPECT_EQ(200, run(transfer, follow, tls.base() + "/hop/3").status);
    EXPECT_EQ(302, run(transfer, verified, tls.base() + "/hop/3", true).status) << "a POST that is not followed";
    EXPECT_EQ(200, run(transfer, follow, tls.base() + "/hop/1").status);
    HttpPolicy system;  // the system's store does not know the test CA
    const Outcome o = run(transfer, system, tls.base() + "/hop/0");
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, o.code) << CHttpTransfer::errorText(o.code);
    EXPECT_NE(std::string(), transfer.detail());
    EXPECT_EQ(200, run(transfer, verified, tls.base() + "/hop/0").status);
}

TEST_F(HttpTransferTest, CapsErrorsHeadersAndTimeOut)
{
    CHttpTransfer transfer;
    // A reply longer than the text's cap fails the transfer.
    Outcome o = run(transfer, verified, tls.base() + "/big", false, 1000);
    EXPECT_EQ(CURLE_WRITE_ERROR, o.code);
    EXPECT_LE(o.text.size(), 1000u);
    EXPECT_EQ(CURLE_OK, run(transfer, verified, tls.base() + "/big", false, 64 * 1024).code);

    // Statuses of 400 and above: an answer, or an error without the body.
    o = run(transfer, verified, tls.base() + "/missing");
    EXPECT_EQ(CURLE_OK, o.code);
    EXPECT_EQ(404, o.status);
    EXPECT_EQ("no", o.text);
    HttpPolicy fail = verified;
    fail.failOnError = true;
    o = run(transfer, fail, tls.base() + "/missing");
    EXPECT_TRUE(CHttpTransfer::isHttpError(o.code));
    EXPECT_EQ("", o.text);

    // The header blocks of every response come before the body, and their
    // length is known.
    HttpPolicy headers = verified;
    headers.withHeaders = true;
    headers.maxRedirects = 5;
    o = run(transfer, headers, tls.base() + "/hop/1");
    EXPECT_EQ(0u, o.text.find("HTTP/1.1 302"));
    ASSERT_GT(transfer.headerBytes(), 0);
    EXPECT_EQ("arrived", o.text.substr(static_cast<size_t>(transfer.headerBytes())));

    // A server slower than the time-out.
    tls.setDelayMs(1500);
    HttpPolicy quick = verified;
    quick.timeoutMs = 300;
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, run(transfer, quick, tls.base() + "/hop/0").code);
}

TEST(HttpTransfer, SchemeOfAUrl)
{
    EXPECT_EQ("https", Korvex::QZCommon::schemeOf("https://127.0.0.1/x"));
    EXPECT_EQ("http", Korvex::QZCommon::schemeOf("http://127.0.0.1/x"));
    EXPECT_EQ("http", Korvex::QZCommon::schemeOf("HTTPS-like"));
    EXPECT_EQ(0u, CHttpTransfer::versions().find("curlver:"));
}
