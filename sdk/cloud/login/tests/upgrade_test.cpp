// The device upgrade client against the upgrade simulator, which recomputes
// the device form of the X-WSSE value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "login/client_interface.h"
#include "login/upgrade_http_client.h"
#include "servicesim/service_simulators.h"
#include "testsupport/kit_log_capture.h"
#include "webutil/wsse_token.h"

using namespace Korvex::QZCommon;

namespace {

class Upgrade : public ::testing::Test {
    // What the kit logs while a test runs.
    testsupport::KitLogCapture kitLog;

protected:
    void SetUp() override
    {
        // The prefix goes into the digest and must equal the one given to the simulator below;
        // otherwise even the right password would be refused.
        CWsseToken::setLoginRealmPrefix(":TestRealm");
        ASSERT_TRUE(sim.start());
    }
    // Runs after each test, so failed upgrades are covered too: neither the device password nor
    // the digest sent may show up in the log.
    void TearDown() override
    {
        const std::string log = kitLog.text();
        EXPECT_EQ(log.find("dev-pass-55"), std::string::npos);
        for (const auto& r : sim.requests()) {
            const auto w = r.headers.find("x-wsse");
            if (w != r.headers.end()) {
                // Compares only a 60-character piece starting at the digest's name, so a token
                // logged without the rest of its header is still found.
                EXPECT_EQ(log.find(w->second.substr(w->second.find("PasswordDigest"), 60)), std::string::npos);
            }
        }
    }
    // On entry len holds the buffer's capacity, and on success it holds the reply's length. The
    // client is made anew for each call.
    bool upgrade(const char* user, const char* password, char* buf, int* len)
    {
        ClientInterface client("127.0.0.1", sim.port(), 0);
        return client.upgradeDevice("DEV-7", user, password, buf, len);
    }

    qzsim::UpgradeSimulator sim{qzsim::UpgradeSimulator::Options{"admin", "dev-pass-55", ":TestRealm", "{}"}};
};

}  // namespace

TEST_F(Upgrade, ReplyFitsOnlyWithRoomForTheTerminator)
{
    // The sizes sit on both sides of the limit for a 1024-byte buffer: 1023 bytes and the
    // terminator just fit, 1024 bytes leave no room for it.
    const struct {
        size_t size;
        bool ok;
    } cases[] = {{2, true}, {1023, true}, {1024, false}};
    for (const auto& c : cases) {
        const std::string body(c.size, 'r');
        sim.setReplyBody(body);
        char buf[1024];
        // Filled with a non-zero byte so that the zero found after the reply must have been
        // written by the client.
        memset(buf, 'x', sizeof buf);
        int len = sizeof buf;
        EXPECT_EQ(upgrade("admin", "dev-pass-55", buf, &len), c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ(len, static_cast<int>(c.size));
            EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), body);
            EXPECT_EQ(buf[len], '\0');
        } else {
            // A refused reply leaves the capacity in place, so the caller could use the same
            // variable again.
            EXPECT_EQ(len, 1024);
        }
    }
    const auto requests = sim.requests();
    // The oversized reply counts as well: it is refused only after the request has been sent and
    // answered.
    ASSERT_EQ(requests.size(), 3u);
    const auto& r = requests[0];
    EXPECT_TRUE(r.authOk) << r.error;
    EXPECT_EQ(r.headers.at("x-sequence"), "1");
    EXPECT_EQ(r.headers.at("user-agent"), "Korvex Upgrade Client");
    EXPECT_EQ(r.headers.at("authorization"), "WSSE profile=UsernameToken");
    EXPECT_NE(r.body.find("\"did\" : \"DEV-7\""), std::string::npos) << r.body;
}

TEST_F(Upgrade, WrongPasswordGets401AndFails)
{
    char buf[64];
    int len = sizeof buf;
    EXPECT_FALSE(upgrade("admin", "wrong", buf, &len));
    EXPECT_EQ(len, 64);
    // Exactly one request shows that a 401 is not retried.
    ASSERT_EQ(sim.requestCount(), 1u);
    EXPECT_FALSE(sim.requests()[0].authOk);
    CHttpClient client;
    client.setWsseInfo(true, "admin", "wrong", "DEV-7", 2);
    HttpResponse response;
    // The upgrade call reports just true or false, so the HTTP client is used directly here to see
    // the error code that a 401 gives.
    EXPECT_EQ(client.sendPostRequest(sim.base() + "/upgrade-service/upgrade", "{\"did\":\"DEV-7\"}", &response), -22);
}

TEST_F(Upgrade, LongOrBrokenUserNamesAreRefusedBeforeAnyRequest)
{
    char buf[64];
    int len = sizeof buf;
    // Three names that cannot go into the header: one too long, one whose quote would end the
    // quoted value early, and one whose line break would begin a header of its own.
    const std::string longUser(600, 'u');
    EXPECT_FALSE(upgrade(longUser.c_str(), "dev-pass-55", buf, &len));
    EXPECT_FALSE(upgrade("adm\"in", "dev-pass-55", buf, &len));
    EXPECT_FALSE(upgrade("admin\r\nX-Other: 1", "dev-pass-55", buf, &len));
    // No request has arrived, so the names were refused on the client's side and not by the
    // simulator.
    EXPECT_EQ(sim.requestCount(), 0u);
    EXPECT_FALSE(upgrade(nullptr, "p", buf, &len));
    EXPECT_FALSE(upgrade("admin", "p", nullptr, &len));
    EXPECT_FALSE(upgrade("admin", "p", buf, nullptr));
}

TEST_F(Upgrade, NothingListeningIsAFailure)
{
    // Port 1 normally has no listener, so the connection itself fails; the fixture's simulator
    // runs but is not addressed.
    ClientInterface client("127.0.0.1", 1, 0);
    char buf[64];
    int len = sizeof buf;
    EXPECT_FALSE(client.upgradeDevice("DEV-7", "admin", "dev-pass-55", buf, &len));
}
