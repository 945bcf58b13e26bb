/*
 * Runs the STUN client against small servers on loopback UDP sockets and checks what its handler
 * reports. A test configures the client, starts a binding, takes the request from the server
 * socket, builds a reply from it with answer() and then reads the BindingOutcome. Synchronous
 * bindings need the server in a second thread, because the request call returns only once there is
 * a result; asynchronous ones can be driven from the test's own thread, with a CTestClock moved by
 * hand. Configuration has to precede the request, and the outcome has to outlive the binding that
 * reports to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "infra/clock.h"
#include "p2p_nat/stun_client.h"
#include "p2p_reactor/nat_event_driver.h"
#include "p2p_natsock/nyx_log.h"
#include "stun_test_util.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using Korvex::Ravud::CTestClock;

namespace {

// The handler is bound to the address of outcome, not to a copy, so outcome must stay alive until
// the client has reported or been destroyed.
StunClientConfig makeConfig(int fd, int serverPort, bool async, int timeoutMs, BindingOutcome& outcome, uint8_t invert = 0)
{
    StunClientConfig c{};
    c.fd = fd;
    std::snprintf(c.serverIp, sizeof(c.serverIp), "127.0.0.1");
    c.serverPort = serverPort;
    c.async = async;
    c.timeoutMs = timeoutMs;
    c.handler = StunBindingHandler(&BindingOutcome::onResult, &outcome);
    c.invert = invert;
    return c;
}

// Answer to request: a Binding Success with its id (or another) carrying
// the given attributes.
std::vector<uint8_t> answer(const std::vector<uint8_t>& request, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs,
                            bool otherId = false)
{
    // The transaction id is bytes 8 to 19 of the header, after type, length and cookie, so request
    // must hold at least 20 bytes.
    uint8_t id[12];
    std::memcpy(id, &request[8], 12);
    // Flipping one bit is enough to guarantee an id that differs from the one requested.
    if (otherId) id[0] ^= 0x01;
    MessageBuilder b(0x0101, id);
    for (const auto& a : attrs) b.attribute(a.first, a.second);
    return b.bytes();
}

// Gives each test its own server socket, client socket, outcome and client. The client is ended
// with destroy() in TearDown, which runs before the members are destructed, so the sockets and the
// outcome are still there while it shuts down.
struct ClientFixture : ::testing::Test {
    LoopbackUdp server;
    LoopbackUdp local;
    BindingOutcome outcome;
    CStunClient* client = new CStunClient;
    void TearDown() override
    {
        if (client != nullptr) client->destroy();
    }
};

TEST_F(ClientFixture, RefusesWithoutHandlerOrSocket)
{
    // No configuration has been set yet, so there is nothing to send to. Descriptor 0 and a null
    // configuration are then refused too, and none of the three attempts may move the state away
    // from stunIdle.
    EXPECT_FALSE(client->sendBindingRequest());
    StunClientConfig c = makeConfig(0, server.port(), false, 3000, outcome);
    EXPECT_FALSE(client->setConfig(&c));
    EXPECT_FALSE(client->setConfig(nullptr));
    EXPECT_EQ(stunIdle, client->state());
    EXPECT_STREQ("StunClient", client->getVersion().name);
}

// A forged success (wrong transaction id, or the right id from another
// address) is ignored; the server's own answer wins.
TEST_F(ClientFixture, SyncBindingIgnoresForgedAnswers)
{
    StunClientConfig c = makeConfig(local.fd(), server.port(), false, 10000, outcome);
    ASSERT_TRUE(client->setConfig(&c));
    LoopbackUdp forger;
    // The server needs its own thread because sendBindingRequest() blocks here. A failed ASSERT
    // inside the lambda leaves only the lambda; the client then runs into its time-out and the
    // checks below fail as well.
    std::thread serverThread([&] {
        sockaddr_in from{};
        const std::vector<uint8_t> request = server.receive(&from);
        ASSERT_GE(request.size(), 20u);
        EXPECT_EQ(0x0001, read16At(request, 0));
        // The first attribute starts right after the 20-byte header: type at 20, length at 22,
        // then the 16 characters of the software name at 24 to 39.
        EXPECT_EQ(0x8022, read16At(request, 20));
        EXPECT_EQ("korvexstunclient", std::string(request.begin() + 24, request.begin() + 40));
        // Both forgeries claim port 9 and are sent before the true answer, so a client that
        // accepted either would report 9 instead of local.port().
        sockaddr_in fake = loopbackAddress(9);
        server.sendTo(answer(request, {{stunMappedAddress, addressValue(fake)}}, true), from);
        forger.sendTo(answer(request, {{stunMappedAddress, addressValue(fake)}}), from);
        server.sendTo(answer(request, {{stunMappedAddress, addressValue(from)}}), from);
    });
    EXPECT_TRUE(client->sendBindingRequest());
    serverThread.join();
    // No wait is needed: a synchronous call has already run the handler when it returns.
    ASSERT_EQ(1, outcome.count());
    EXPECT_TRUE(outcome.success);
    EXPECT_STREQ("127.0.0.1", outcome.result.ip);
    EXPECT_EQ(local.port(), outcome.result.port);
    EXPECT_EQ(local.fd(), outcome.result.fd);
    EXPECT_EQ(stunIdle, client->state());
}

// An answer to an earlier request of the same binding still counts.
TEST_F(ClientFixture, AnswerToAnEarlierRequestCounts)
{
    CTestClock clock;
    StunClientConfig c = makeConfig(local.fd(), server.port(), true, 3000, outcome);
    ASSERT_TRUE(client->setConfig(&c));
    ASSERT_TRUE(client->sendBindingRequest());
    sockaddr_in from{};
    const std::vector<uint8_t> first = server.receive(&from);
    ASSERT_FALSE(first.empty());
    // With a time-out of 3000, 301 ms is enough to bring the next request, and still far from the
    // failure.
    clock.advanceMillis(301);
    const std::vector<uint8_t> second = server.receive(&from);
    ASSERT_FALSE(second.empty());
    // Each of the two requests has its own id, so the client has to remember the earlier one to
    // accept the answer sent below.
    EXPECT_NE(0, std::memcmp(&first[8], &second[8], 12));
    server.sendTo(answer(first, {{stunMappedAddress, addressValue(from)}}), from);
    ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(local.port(), outcome.result.port);
}

// What the client does with answers it cannot use: the binding goes on
// until its time-out, then fails once with "0.0.0.0".
TEST_F(ClientFixture, UnusableAnswersTimeOut)
{
    struct Case {
        const char* name;
        uint8_t invert;
        bool invertAnswer;
        int family;  // 1 IPv4 MAPPED-ADDRESS, 2 IPv6, 0 none
    };
    const Case cases[] = {
        {"ipv6 mapped", 0, false, 2},
        {"no address", 0, false, 0},
        {"plain answer to an inverting client", 1, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Clock, outcome and client are new for each case, while the two sockets are shared by all
        // of them.
        CTestClock clock;
        BindingOutcome out;
        CStunClient* one = new CStunClient;
        StunClientConfig c = makeConfig(local.fd(), server.port(), true, 1000, out, k.invert);
        ASSERT_TRUE(one->setConfig(&c));
        ASSERT_TRUE(one->sendBindingRequest());
        sockaddr_in from{};
        std::vector<uint8_t> request = server.receive(&from);
        ASSERT_GE(request.size(), 20u);
        // The request is restored first so that the answer carries the right id. The reply then
        // goes out plain, and that alone makes it unusable to the inverting client.
        if (k.invert == 1) request = inverted(request);
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs;
        if (k.family == 1) attrs.push_back({stunMappedAddress, addressValue(from)});
        if (k.family == 2) {
            // A well-formed IPv6 value: reserved byte, family 2, two port bytes and the 16 address
            // bytes of ::1.
            std::vector<uint8_t> v6(20, 0);
            v6[1] = 2;
            v6[19] = 1;
            attrs.push_back({stunMappedAddress, v6});
        }
        std::vector<uint8_t> reply = answer(request, attrs);
        if (k.invertAnswer) reply = inverted(reply);
        server.sendTo(reply, from);
        // Read by the client, and still binding.
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(local.port()) == 0; }));
        // 50 ms gives the client some time to act on the reply but stays well below the time-out
        // of 1000, so it must still be binding with nothing reported.
        clock.advanceMillis(50);
        ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(local.port()) == 0; }));
        EXPECT_EQ(stunBinding, one->state());
        EXPECT_EQ(0, out.count());
        // The clock now stands at 1050, past the time-out of 1000.
        clock.advanceMillis(1000);
        ASSERT_TRUE(testsupport::waitUntil([&] { return out.count() == 1; }));
        EXPECT_FALSE(out.success);
        EXPECT_STREQ("0.0.0.0", out.result.ip);
        EXPECT_EQ(local.fd(), out.result.fd);
        one->destroy();
        // Drain the requests it repeated.
        while (!server.receive(&from, 0).empty()) {
        }
    }
}

// Both sides complement every byte: the binding works.
TEST_F(ClientFixture, InvertedExchange)
{
    StunClientConfig c = makeConfig(local.fd(), server.port(), false, 10000, outcome, 1);
    ASSERT_TRUE(client->setConfig(&c));
    std::thread serverThread([&] {
        sockaddr_in from{};
        // The complement covers the whole datagram, header included, so the request is turned back
        // before its id can be copied, and the finished answer is turned as a whole.
        const std::vector<uint8_t> request = inverted(server.receive(&from));
        ASSERT_GE(request.size(), 20u);
        EXPECT_EQ(0x0001, read16At(request, 0));
        server.sendTo(inverted(answer(request, {{stunMappedAddress, addressValue(from)}})), from);
    });
    EXPECT_TRUE(client->sendBindingRequest());
    serverThread.join();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(local.port(), outcome.result.port);
}

// 25000 is taken as 10000: requests every 1000 ms, failure after 10000.
TEST_F(ClientFixture, TimeoutIsClampedOnTheTestClock)
{
    CTestClock clock;
    StunClientConfig c = makeConfig(local.fd(), server.port(), true, 25000, outcome);
    ASSERT_TRUE(client->setConfig(&c));
    ASSERT_TRUE(client->sendBindingRequest());
    // Refused while the binding runs.
    EXPECT_FALSE(client->setConfig(&c));
    EXPECT_FALSE(client->sendBindingRequest());
    sockaddr_in from{};
    ASSERT_FALSE(server.receive(&from).empty());
    // The first request went out at 0. Nine steps of 1001 ms bring requests 2 to 10 and leave the
    // clock at 9009. Receiving after each step keeps the steps and the requests in pairs.
    for (int i = 1; i < 10; ++i) {
        clock.advanceMillis(1001);
        ASSERT_FALSE(server.receive(&from).empty()) << "request " << i + 1;
    }
    EXPECT_EQ(0, outcome.count());
    // 10001 - 9009 = 992 ms, which puts the clock just past the clamped time-out. The empty
    // receive at the end shows that no eleventh request was sent.
    clock.advanceMillis(10001 - 9 * 1001);
    ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(server.receive(&from, 0).empty());
}

// The handler destroys its client, asynchronous and synchronous.
TEST(StunClient, HandlerMayDestroyTheClient)
{
    for (bool async : {true, false}) {
        SCOPED_TRACE(async);
        LoopbackUdp server;
        LoopbackUdp local;
        BindingOutcome outcome;
        // A bare pointer instead of the fixture, whose TearDown would destroy the client a second
        // time.
        CStunClient* client = new CStunClient;
        outcome.destroyInHandler = client;
        StunClientConfig c = makeConfig(local.fd(), server.port(), async, 10000, outcome);
        ASSERT_TRUE(client->setConfig(&c));
        std::thread serverThread([&] {
            sockaddr_in from{};
            const std::vector<uint8_t> request = server.receive(&from);
            server.sendTo(answer(request, {{stunMappedAddress, addressValue(from)}}), from);
        });
        // In the synchronous round the handler destroys the client while this call is still
        // running, so the call must be able to return true without its object.
        EXPECT_TRUE(client->sendBindingRequest());
        serverThread.join();
        ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));
        EXPECT_TRUE(outcome.success);
    }
}

TEST(StunClient, ReachedThroughTheComponentRegistry)
{
    // The factory has to be registered before an object can be created by its interface. The new
    // client has no configuration, so its request is refused.
    registerStunClientFactory();
    auto client = Korvex::Component::createComponentObject<IStunClient>();
    ASSERT_TRUE(client);
    EXPECT_STREQ("StunClient", client->getVersion().name);
    EXPECT_FALSE(client->sendBindingRequest());
}

}  // namespace
