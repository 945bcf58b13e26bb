// HTTPS against the simulator with a throw-away CA made by the openssl command.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "openapisim/test_pki.h"
#include "sim_fixture.h"

using namespace QZOpenApi;

namespace {

// The certificates are made once for the whole suite and shared through the static members,
// because running openssl for each test would be slow. Each test still gets its own simulator and
// plain HTTP client from SimFixture and opens its HTTPS port itself with startHttps.
class HttpsTest : public SimFixture {
protected:
    static void SetUpTestSuite() {
        pki_ = new qzsim::TestPki;
        // The chain stops at the first step that fails and leaves ok_ false, which SetUp then
        // turns into a failure of each test.
        ok_ = pki_->create() &&
              pki_->issueServer("good", {"IP:127.0.0.1", "DNS:localhost"}, &goodCert_, &goodKey_) &&
              pki_->issueServer("other", {"DNS:other.invalid"}, &otherCert_, &otherKey_);
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure here returns before the simulator starts, and gtest then skips the test
        // body.
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
        SimFixture::SetUp();
        sim_.setAnswer("/openapi/accessToken", answer("0", "{\"accessToken\":\"tls-token\"}"));
    }
    // One exchange with the given host, HTTPS port and CA file; the request's result.
    int exchange(const char* host, int port, const char* caFile, std::string* token = nullptr,
                 qzopenapi_scheme scheme = QZOPENAPI_SCHEME_HTTPS) {
        qzopenapi_client* c = qzopenapi_client_create(host, port);
        qzopenapi_client_set_scheme(c, scheme);
        // With a null caFile the client keeps its default CA setting, which is how a test selects
        // the system store.
        if (caFile) qzopenapi_client_set_ca_file(c, caFile);
        auto* req = qzopenapi_api_init_AccessTokenRequest();
        auto* resp = qzopenapi_api_init_AccessTokenResponse();
        const int rc = qzopenapi_client_request(c, &req->base, &resp->base, 10);
        // The token is copied out before op_free releases the response. When no token arrived,
        // *token keeps its old value, so a caller's empty string stays empty.
        if (token && resp->data.accessToken) *token = resp->data.accessToken;
        req->base.op_free(&req->base);
        resp->base.op_free(&resp->base);
        qzopenapi_client_destroy(c);
        return rc;
    }

    static qzsim::TestPki* pki_;
    static bool ok_;
    static std::string goodCert_, goodKey_, otherCert_, otherKey_;
};

qzsim::TestPki* HttpsTest::pki_ = nullptr;
bool HttpsTest::ok_ = false;
std::string HttpsTest::goodCert_, HttpsTest::goodKey_, HttpsTest::otherCert_, HttpsTest::otherKey_;

TEST_F(HttpsTest, VerifiedExchangeBesideHttpOnAnotherPort) {
    // Port 0 lets the system choose a free port; the return value is the port to connect to.
    const int tlsPort = sim_.startHttps(goodCert_, goodKey_, 0);
    ASSERT_GT(tlsPort, 0);
    ASSERT_NE(tlsPort, port_);
    // Both hosts are named in the good certificate, one as an IP entry and one as a DNS entry, so
    // both kinds of name matching are exercised.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string token;
        EXPECT_EQ(0, exchange(host, tlsPort, pki_->caFile().c_str(), &token)) << host;
        EXPECT_EQ("tls-token", token) << host;
    }
    // Plain HTTP on the other port of the same simulator still works.
    auto* req = qzopenapi_api_init_AccessTokenRequest();
    auto* resp = qzopenapi_api_init_AccessTokenResponse();
    EXPECT_EQ(0, qzopenapi_client_request(client_, &req->base, &resp->base, 10));
    EXPECT_STREQ("tls-token", resp->data.accessToken);
    req->base.op_free(&req->base);
    resp->base.op_free(&resp->base);

    // The two HTTPS exchanges of the loop come first and the plain one last, which gives three
    // requests in that order.
    const auto seen = sim_.requests();
    ASSERT_EQ(3u, seen.size());
    EXPECT_TRUE(seen[0].tls);
    EXPECT_TRUE(seen[1].tls);
    EXPECT_FALSE(seen[2].tls);
    for (const auto& r : seen) EXPECT_TRUE(r.signatureOk) << r.error;
}

TEST_F(HttpsTest, CertificateForAnotherHostFails) {
    const int tlsPort = sim_.startHttps(otherCert_, otherKey_, 0);
    ASSERT_GT(tlsPort, 0);
    EXPECT_EQ(-1, exchange("127.0.0.1", tlsPort, pki_->caFile().c_str()));
    // An empty list shows that the client gave up before any request reached the simulator.
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(HttpsTest, UnknownAuthorityFailsWithTheSystemStore) {
    const int tlsPort = sim_.startHttps(goodCert_, goodKey_, 0);
    ASSERT_GT(tlsPort, 0);
    // The same certificate passes in the first test; the only difference here is that no CA file
    // is set.
    EXPECT_EQ(-1, exchange("127.0.0.1", tlsPort, nullptr));
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(HttpsTest, HttpClientAgainstHttpsPortFails) {
    const int tlsPort = sim_.startHttps(goodCert_, goodKey_, 0);
    std::string token;  // automatic scheme: plain http on this port
    exchange("127.0.0.1", tlsPort, nullptr, &token, QZOPENAPI_SCHEME_AUTO);
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(sim_.requests().empty());
}

// Port 443 picks https by itself. It needs a private network namespace so the
// port is ours: the build runs this case under "unshare -rn" with
// QZ_NETNS_443=1; anywhere else it skips.
TEST_F(HttpsTest, Port443UsesHttpsInPrivateNamespace) {
    if (!std::getenv("QZ_NETNS_443")) GTEST_SKIP() << "runs only inside its own network namespace";
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // NUL-terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first because SIOCSIFFLAGS writes the whole set, and IFF_UP must
    // be added without clearing the others.
    ASSERT_EQ(0, ioctl(s, SIOCGIFFLAGS, &ifr));
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(0, ioctl(s, SIOCSIFFLAGS, &ifr));
    close(s);
    ASSERT_EQ(443, sim_.startHttps(goodCert_, goodKey_, 443));
    std::string token;
    EXPECT_EQ(0, exchange("127.0.0.1", 443, pki_->caFile().c_str(), &token, QZOPENAPI_SCHEME_AUTO));
    EXPECT_EQ("tls-token", token);
    ASSERT_EQ(1u, sim_.requests().size());
    EXPECT_TRUE(sim_.requests()[0].tls);
}

}  // namespace
