/*
 * Tests the query functions and the client object over UDP sockets on the loopback net. The other
 * side is either a simulated server or device that answers by itself, or a TestPeer whose
 * datagrams the test reads and writes by hand to control sender, CSeq and order. Blocking queries
 * are judged by their return value and response. Answers to sendRequest arrive through the Owner's
 * callbacks, so those tests wait until the stored responses reach the expected number. The fixture
 * makes a client for each of its tests, closes it afterwards and checks which events the Owner
 * got.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/print_log.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_query.h"
#include "p2p_natsock/nyx_log.h"
#include "p2psim/lan_device_sim.h"
#include "p2psim/p2p_server_sim.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

const char* const kUser = "alice";
const char* const kPassword = "Pa55word!";

// With a skew of -100 a fresh Created lies 100 s off the simulated clock, outside the window of
// 30, so the first signed request is turned down; with 0 it passes. The realm is read from the
// client code so that both sides hash the same text.
qzsim::P2PServerSim::Options simOptions(int skew = 0)
{
    qzsim::P2PServerSim::Options o;
    o.user = kUser;
    o.password = kPassword;
    o.realm = getP2PDigestRealm();
    o.createdWindow = 30;
    o.clockSkew = skew;
    return o;
}

P2PServerInfo serverOf(const qzsim::P2PServerSim& sim)
{
    P2PServerInfo server;
    server.address = "127.0.0.1";
    server.port = sim.udpPort();
    server.user = kUser;
    server.password = kPassword;
    return server;
}

// A UDP socket on 127.0.0.1 that the test drives itself.
struct TestPeer {
    Socket socket{true};
    Address address;
    TestPeer()
    {
        // Port 0 lets the system pick a free port; getLocalAddress then reads back the one that
        // was given, for the tests to aim at.
        EXPECT_EQ(socket.bind(Address("127.0.0.1", 0)), 0);
        socket.getLocalAddress(address);
    }
    // Returns one datagram and leaves its sender in from, so that a test can answer it. A timeout
    // or an error gives an empty string, which cseqOf turns into 0.
    std::string receive(Address& from)
    {
        char buffer[kP2PMessageMax];
        int n = socket.recvFrom(buffer, sizeof(buffer) - 1, from, 10000);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    int count()
    {
        int n = 0;
        char buffer[kP2PMessageMax];
        Address from;
        // With a wait of 0 this takes what is already queued and stops at the first call that
        // yields nothing. It empties the queue, so a second count starts anew.
        while (socket.recvFrom(buffer, sizeof(buffer), from, 0) > 0) {
            ++n;
        }
        return n;
    }
};

// Writes a reply with the client's own builder. The zeroed message leaves unset fields empty, and
// contentLength is taken from the body, so the length header fits the text. The message borrows
// the body's characters, which is fine as the text is built before the function returns.
std::string replyText(int cseq, int status, const char* reason, const char* date = "", const std::string& body = "")
{
    P2PMessage m;
    std::memset(&m, 0, sizeof(m));
    m.method = P2P_RESPONSE;
    m.status = status;
    std::snprintf(m.reason, sizeof(m.reason), "%s", reason);
    m.cseq = cseq;
    std::snprintf(m.date, sizeof(m.date), "%s", date);
    m.body = body.c_str();
    m.contentLength = static_cast<int>(body.size());
    char text[kP2PMessageMax];
    int n = buildP2PMessage(&m, text, sizeof(text));
    return std::string(text, static_cast<size_t>(n));
}

int cseqOf(const std::string& text)
{
    P2PMessage m;
    return parseP2PMessage(&m, text.data(), static_cast<int>(text.size())) >= 0 ? m.cseq : 0;
}

// Records what the client reports. The callbacks need not run on the test's thread, so the vectors
// are guarded by m_lock and the getters hand out copies, which a test can read while further
// responses come in.
class Owner : public INotify {
public:
    void onEvent(unsigned event) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
    }
    void onRequest(const P2PRequestDescription&) override {}
    void onResponse(const P2PResponse& response) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_responses.push_back(response);
    }
    std::vector<P2PResponse> responses()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_responses;
    }
    std::vector<unsigned> events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock;
    std::vector<P2PResponse> m_responses;
    std::vector<unsigned> m_events;
};

// Gives a test its own client and Owner. A test may point the LAN target at a simulated device, so
// TearDown sets it back to the default that SetUp uses; otherwise later queries would go to a port
// that has since been closed.
class P2PClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LAN queries stay on the loopback net in every test.
        setP2PLanTarget("127.255.255.255", 9);
        m_client = createP2PClient(&m_owner);
        ASSERT_NE(m_client, nullptr);
    }
    void TearDown() override
    {
        if (m_client != nullptr) {
            m_client->close();
            // Compares the whole list: the client must have reported exactly one event, with value
            // 0, from its creation to the end of close().
            EXPECT_EQ(m_owner.events(), std::vector<unsigned>{0u});
        }
        setP2PLanTarget("127.255.255.255", 9);
    }
    Owner m_owner;
    CP2PClientImpl* m_client = nullptr;
};

TEST(P2PQuery, ThreeSendsInOneSecondWithoutReply)
{
    TestPeer silent;
    P2PRequest request;
    request.url = "/probe/p2psrv";
    P2PResponse response;
    // The peer never answers, so the query runs out its 1000 ms. The datagrams wait in the peer's
    // socket until count() reads them afterwards.
    EXPECT_FALSE(HttpQuery(nullptr, request, "127.0.0.1", silent.address.getPort(), response, 1000));
    EXPECT_EQ(silent.count(), 3);
}

TEST(P2PQuery, RetriesA401WithTheServersDate)
{
    // The server's clock is 100 s behind: the first Created is outside its
    // window, the retry carries the server's own Date.
    qzsim::P2PServerSim sim(simOptions(-100));
    ASSERT_TRUE(sim.start());
    P2PRequest request;
    request.url = "/probe/p2psrv";
    request.needAuth = true;
    request.user = kUser;
    request.password = kPassword;
    P2PResponse response;
    // For a client time T the server reads T - 100, which is outside its window of 30, so the
    // first try gets a 401. The second try takes its Created from the Date in that reply and
    // passes, which gives one rejected and one accepted request.
    ASSERT_TRUE(HttpQuery(nullptr, request, "127.0.0.1", sim.udpPort(), response, 3000));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.cseq, request.cseq);
    EXPECT_EQ(sim.rejected(), 1);
    EXPECT_EQ(sim.accepted(), 1);
}

TEST(P2PQuery, OnlyTheAnswerToThisRequestCounts)
{
    TestPeer server;
    TestPeer rogue;
    // Plays the server on a second thread because HttpQuery blocks this one until it has an
    // answer.
    std::thread peer([&] {
        Address from;
        std::string request = server.receive(from);
        int cseq = cseqOf(request);
        // Same CSeq from another address, then another CSeq from the server.
        rogue.socket.sendTo(replyText(cseq, 200, "Rogue").data(), replyText(cseq, 200, "Rogue").size(), from);
        std::string wrong = replyText(cseq + 1, 200, "Wrong");
        server.socket.sendTo(wrong.data(), wrong.size(), from);
        std::string right = replyText(cseq, 404, "Right");
        server.socket.sendTo(right.data(), right.size(), from);
    });
    P2PRequest request;
    request.url = "/probe/p2psrv";
    P2PResponse response;
    bool ok = HttpQuery(nullptr, request, "127.0.0.1", server.address.getPort(), response, 5000);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    peer.join();
    ASSERT_TRUE(ok);
    // The query succeeds on a 404 too: its return value tells that the matching answer came, and
    // the status is left to the caller.
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "Right");
}

TEST(P2PQuery, ResolverCopiesLiteralsAndTakesIpv4)
{
    char out[64] = {};
    ASSERT_TRUE(getDomainIP("192.168.1.5", out, sizeof(out)));
    EXPECT_STREQ(out, "192.168.1.5");
    ASSERT_TRUE(getDomainIP("fe80::1", out, sizeof(out)));
    EXPECT_STREQ(out, "fe80::1");
    ASSERT_TRUE(getDomainIP("localhost", out, sizeof(out)));
    EXPECT_STREQ(out, "127.0.0.1");
    char small[4];
    // The address has 11 characters plus the terminator, so 4 bytes can't hold it and the call
    // fails instead of cutting the text.
    EXPECT_FALSE(getDomainIP("192.168.1.5", small, sizeof(small)));
    // The .invalid domain is reserved and never resolves, so this fails on a network with working
    // DNS as well.
    EXPECT_FALSE(getDomainIP("no-such-host.invalid", out, sizeof(out)));
}

TEST_F(P2PClientTest, ServerOnlineAndWrongPassword)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    P2PServerInfo server = serverOf(sim);
    EXPECT_TRUE(m_client->isServerOnline(server, 2000));
    server.password = "wrong";
    EXPECT_FALSE(m_client->isServerOnline(server, 1000));
}

// The first server does not decide whether the device is online; its US value names a second
// server that does. Each row sets another US value and checks both the result and whether the
// second server was asked.
TEST_F(P2PClientTest, DeviceOnlineThroughASecondServer)
{
    qzsim::P2PServerSim first(simOptions());
    qzsim::P2PServerSim second(simOptions());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    qzsim::P2PSimDevice there;
    there.online = true;
    second.setDevice("DEV1", there);
    qzsim::P2PSimDevice down;
    down.online = false;
    second.setDevice("DEV2", down);
    // The us field is the address the first server hands out, and secondHops is how many requests
    // the second server should see for this row. An address that starts with the colon keeps the
    // host of the first server and changes just the port.
    struct Case {
        std::string id;
        std::string us;
        bool online;
        size_t secondHops;
    };
    const std::string port = std::to_string(second.udpPort());
    const Case cases[] = {
        {"DEV1", ":" + port, true, 1},           // same host as the server
        {"DEV1", "127.0.0.1:" + port, true, 1},
        {"DEV2", ":" + port, false, 1},
        {"DEV1", "127.0.0.1", false, 0},         // no colon: no second query
        {"DEV1", "", false, 0},
        {"DEV1", ":0x10", false, 0},
    };
    // The second server's list of URLs keeps growing, so each row compares against the length
    // after the row before. A row with a usable address adds 1; one with no colon, or with a port
    // that is not decimal such as 0x10, adds 0.
    size_t seen = 0;
    for (const Case& c : cases) {
        qzsim::P2PSimDevice entry;
        entry.us = c.us.empty() ? std::string() : c.us;
        first.setDevice(c.id, entry);
        EXPECT_EQ(m_client->isDeviceOnline(serverOf(first), c.id, 2000), c.online) << c.us;
        EXPECT_EQ(second.urls().size() - seen, c.secondHops) << c.us;
        seen = second.urls().size();
    }
}

// The ids hold blanks, slashes, line breaks or control characters. As the id becomes part of the
// request URL, a line break in it would begin a header of the caller's choosing. The check has to
// come before a send, which the empty URL list at the end shows.
TEST_F(P2PClientTest, BadDeviceIdsNeverReachTheServer)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    P2PServerInfo server = serverOf(sim);
    char buffer[64];
    for (const char* id : {"a b", "a/b", "a\r\nX-WSSE: x", "", "a\x01"}) {
        EXPECT_FALSE(m_client->isDeviceOnline(server, id, 500)) << id;
        EXPECT_FALSE(m_client->getFromServer(server, id, sizeof(buffer), buffer, 500)) << id;
        P2PRequestDescription description;
        description.path = "p2p-channel";
        description.deviceId = id;
        // A request without a device id is valid for sendRequest: it goes to the server itself, as
        // the /probe/p2psrv requests in other tests do. For that reason the empty id is left out
        // here.
        if (*id != '\0') {
            EXPECT_FALSE(m_client->sendRequest(server, description, true)) << id;
        }
    }
    EXPECT_TRUE(sim.urls().empty());
}

TEST_F(P2PClientTest, InformationFromServerWithInclusiveSizeAndClearedBuffer)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    qzsim::P2PSimDevice device;
    // The address points back at the same simulator, so it plays both the server that is asked
    // first and the one that holds the information.
    device.us = ":" + std::to_string(sim.udpPort());
    device.info = "0123456789";
    sim.setDevice("DEV1", device);
    P2PServerInfo server = serverOf(sim);

    char buffer[20];
    // The fill byte makes writes visible: a Z that is still there was not touched by the call.
    std::memset(buffer, 'Z', sizeof(buffer));
    ASSERT_TRUE(m_client->getFromServer(server, "DEV1", 10, buffer, 2000)) << "a body as large as the buffer fits";
    // Ten bytes fill the given size of 10 completely and no terminator is added, so the length has
    // to be passed here.
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(buffer[10], 'Z') << "never written past size";

    std::memset(buffer, 'Z', sizeof(buffer));
    // One byte less than the body needs: the call fails as a whole and does not return the first 9
    // bytes.
    EXPECT_FALSE(m_client->getFromServer(server, "DEV1", 9, buffer, 2000));
    EXPECT_EQ(buffer[0], 'Z') << "an overflowing body is never copied";

    std::memset(buffer, 'Z', sizeof(buffer));
    ASSERT_TRUE(m_client->getFromServer(server, "DEV1", sizeof(buffer), buffer, 2000));
    EXPECT_EQ(std::string(buffer), "0123456789") << "the rest of the buffer is cleared";
    EXPECT_FALSE(m_client->getDeviceInfo(server, "DEV1", sizeof(buffer), nullptr, 100));
}

TEST_F(P2PClientTest, LanAnswerOnlyWhenTheServerHasNone)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    qzsim::P2PSimDevice device;
    device.us = ":" + std::to_string(sim.udpPort());
    device.info = "server says";
    sim.setDevice("DEV1", device);
    qzsim::LanDeviceSim lan("DEV1", "lan");
    qzsim::LanDeviceSim other("DEV9", "not mine");
    // Port 0 lets the simulated device pick its port, so the LAN target can be set only after the
    // start.
    ASSERT_TRUE(lan.start("127.255.255.255", 0));
    setP2PLanTarget("127.255.255.255", lan.port());
    P2PServerInfo server = serverOf(sim);

    char buffer[64];
    std::memset(buffer, 'Z', sizeof(buffer));
    // Both sides know DEV1 and have different texts, so the text in the buffer tells which of them
    // answered.
    ASSERT_TRUE(m_client->getDeviceInfo(server, "DEV1", sizeof(buffer), buffer, 2000));
    EXPECT_EQ(std::string(buffer), "server says");
    EXPECT_EQ(lan.queries(), 0) << "the LAN is not asked when the server answered";

    std::memset(buffer, 'Z', sizeof(buffer));
    // Asks the LAN directly and skips the server, which proves that the simulated device does
    // answer; without this the zero queries above would show little.
    ASSERT_TRUE(m_client->getFromDevice("DEV1", sizeof(buffer), buffer, 1000));
    EXPECT_EQ(std::string(buffer), "lan");

    // A device the server does not know: the LAN answer is the fallback.
    qzsim::LanDeviceSim lan2("DEV2", "from the lan");
    ASSERT_TRUE(lan2.start("127.255.255.255", 0));
    setP2PLanTarget("127.255.255.255", lan2.port());
    std::memset(buffer, 'Z', sizeof(buffer));
    ASSERT_TRUE(m_client->getDeviceInfo(server, "DEV2", sizeof(buffer), buffer, 1000));
    EXPECT_EQ(std::string(buffer), "from the lan");
}

TEST_F(P2PClientTest, RequestsForwardedToTheDeviceAndRepliesToTheOwner)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    TestPeer device;
    sim.registerDevice("DEV1", "127.0.0.1", device.address.getPort());
    P2PRequestDescription description;
    description.path = "p2p-channel";
    description.deviceId = "DEV1";
    description.body["Type"] = "1";
    description.body["version"] = "x<y";
    // The path p2p-channel has no leading slash and comes with a device id, so it goes out as
    // /device/DEV1/p2p-channel.
    ASSERT_TRUE(m_client->sendRequest(serverOf(sim), description, true));
    EXPECT_NE(description.cseq, 0) << "the drawn CSeq is written back";

    Address from;
    std::string forwarded = device.receive(from);
    P2PMessage message;
    ASSERT_GT(parseP2PMessage(&message, forwarded.data(), static_cast<int>(forwarded.size())), 0);
    EXPECT_STREQ(message.url, "/device/DEV1/p2p-channel");
    EXPECT_EQ(message.method, P2P_KXPOST);
    // The element names come in sorted order, where the capital T of Type precedes the small v of
    // version, and the < in the value is escaped to keep the markup whole.
    EXPECT_EQ(std::string(message.body, static_cast<size_t>(message.contentLength)),
              "<body><Type>1</Type><version>x&lt;y</version></body>");
    // Answers with the CSeq of the forwarded message and to its sender, so the reply takes the
    // same way back to the client.
    std::string answer = replyText(message.cseq, 200, "OK", "", "<body><NatValueT>7</NatValueT></body>");
    device.socket.sendTo(answer.data(), answer.size(), from);

    ASSERT_TRUE(testsupport::waitUntil([&] { return m_owner.responses().size() == 1; }));
    P2PResponse response = m_owner.responses()[0];
    EXPECT_EQ(response.cseq, description.cseq);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.keys["NatValueT"], "7");
}

// Unlike HttpQuery, sendRequest does not try again after a 401: the Owner gets that reply, and the
// client keeps the time difference for later requests.
TEST_F(P2PClientTest, ClockOffsetFromA401)
{
    Korvex::Ravud::CTestClock clock;
    clock.setWallSeconds(1772337605 + 100);  // 2026-03-01T04:01:45Z
    qzsim::P2PServerSim sim(simOptions(-100));
    ASSERT_TRUE(sim.start());
    P2PRequestDescription probe;
    probe.path = "/probe/p2psrv";
    ASSERT_TRUE(m_client->sendRequest(serverOf(sim), probe, true));
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_owner.responses().size() == 1; }));
    EXPECT_EQ(m_owner.responses()[0].status, 401);
    // Client time minus server time: 1772337705 - 1772337605 = 100. The second request subtracts
    // it, so its Created is 04:00:05, inside the server's window.
    EXPECT_EQ(m_client->timeOffset(), 100);

    P2PRequestDescription again;
    again.path = "/probe/p2psrv";
    ASSERT_TRUE(m_client->sendRequest(serverOf(sim), again, true));
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_owner.responses().size() == 2; }));
    EXPECT_EQ(m_owner.responses()[1].status, 200) << "Created is now on the server's clock";
}

TEST_F(P2PClientTest, StrangersChangeNothing)
{
    TestPeer server;
    TestPeer rogue;
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.port = server.address.getPort();
    P2PRequestDescription description;
    description.path = "/probe/p2psrv";
    ASSERT_TRUE(m_client->sendRequest(info, description, false));
    Address client;
    std::string request = server.receive(client);
    ASSERT_FALSE(request.empty());
    // If one of the forged 401 replies were accepted, this date would move the client's offset by
    // many years, so an offset of 0 at the end proves that neither was used.
    const char* farDate = "2000-01-01T00:00:00Z";
    std::string fromRogue = replyText(description.cseq, 401, "Rogue", farDate);
    rogue.socket.sendTo(fromRogue.data(), fromRogue.size(), client);
    std::string otherCseq = replyText(description.cseq + 1, 401, "Other", farDate);
    server.socket.sendTo(otherCseq.data(), otherCseq.size(), client);
    // Breaks off inside the status line, with no CR LF, so it does not parse as a message.
    std::string garbage = "HTTP/1.1 200";
    server.socket.sendTo(garbage.data(), garbage.size(), client);
    std::string right = replyText(description.cseq, 200, "OK");
    server.socket.sendTo(right.data(), right.size(), client);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !m_owner.responses().empty(); }));
    // Datagrams are read in order: the three before the right one were dropped.
    std::vector<P2PResponse> responses = m_owner.responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].reason, "OK");
    EXPECT_EQ(m_client->timeOffset(), 0);
}

TEST_F(P2PClientTest, NoSecretInAnyLogLine)
{
    // Both log levels are raised so that the detailed lines are written too. The level kept here
    // is put back before the checks.
    int saved = Korvex::Ravud::getPrintLogLevel();
    Korvex::Ravud::setPrintLogLevel(Korvex::Ravud::logLevelDebug);
    setNyxLogLevel(5);
    testsupport::LogCapture capture;
    // A server behind our clock (a 401 and a retry) and one in step.
    qzsim::P2PServerSim behind(simOptions(-100));
    ASSERT_TRUE(behind.start());
    // The 401 and the retry make the client sign twice, so the log covers that path as well as the
    // plain one below.
    EXPECT_TRUE(m_client->isServerOnline(serverOf(behind), 3000));
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    qzsim::P2PSimDevice device;
    device.us = ":" + std::to_string(sim.udpPort());
    device.info = "i";
    sim.setDevice("DEV1", device);
    char buffer[8];
    EXPECT_TRUE(m_client->getDeviceInfo(serverOf(sim), "DEV1", sizeof(buffer), buffer, 3000));
    Korvex::Ravud::setPrintLogLevel(saved);
    const std::string text = capture.text();
    // Proves that the capture holds request lines; on an empty log the searches below would pass
    // without testing a thing.
    EXPECT_NE(text.find("Send Request["), std::string::npos) << "the queries were logged";
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("PasswordDigest"), std::string::npos);
    EXPECT_EQ(text.find("Nonce"), std::string::npos);
}

}  // namespace
