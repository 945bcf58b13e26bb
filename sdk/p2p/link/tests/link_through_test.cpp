/*
 * Drives a CP2PLinkThroughClient one heartbeat at a time against a loopback UDP socket that plays
 * the P2P server. DirectAttempt ties the parts together: it starts the owner on that server's
 * port, builds the link with callbacks into a Recorder and hands it local NAT data, so that two
 * heartbeats put the first request on the wire. A test then takes the request off the server
 * socket, answers it by its CSeq and checks the link's state and the Recorder. Tests about timing
 * hold a CTestClock and move it by hand; it has to exist before the attempt, whose constructor
 * reads the time.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_through.h"
#include "p2p_link/nyx_state_names.h"
#include "p2p_tunnel/p2p_message_parser.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

// What an attempt reported.
struct Recorder {
    // Held by each method here. onResult fills its three vectors under one hold, so the same index
    // in kinds, types and results describes one report.
    std::mutex lock;
    std::vector<int> kinds;
    std::vector<int> types;
    std::vector<LinkResult> results;
    std::vector<std::string> versions;
    void onResult(int kind, const LinkResult& result, int type)
    {
        std::lock_guard<std::mutex> guard(lock);
        kinds.push_back(kind);
        types.push_back(type);
        results.push_back(result);
    }
    void onVersion(const std::string& version)
    {
        std::lock_guard<std::mutex> guard(lock);
        versions.push_back(version);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return kinds.size();
    }
};

// A P2P server the test speaks for: a UDP socket on 127.0.0.1.
class ScriptedServer {
public:
    ScriptedServer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // The bind asked for port 0, which lets the kernel pick a free one, so test runs side by
        // side do not collide. getsockname tells which port it took.
        socklen_t length = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
    }
    ~ScriptedServer() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

    // The next "p2p-channel" request already queued (sends are done when
    // heartbeat returns), without waiting; false when there is none.
    bool takeRequest(P2PMessage& message, std::string& text)
    {
        char buffer[kP2PMessageMax];
        for (;;) {
            sockaddr_in from = {};
            socklen_t length = sizeof(from);
            ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &length);
            // With MSG_DONTWAIT an empty queue gives -1 at once. An empty datagram would end the
            // search as well.
            if (n <= 0) {
                return false;
            }
            // Kept for reply, which takes no address: it answers the sender of the last datagram
            // read here, so a test must take a request before it replies.
            m_client = from;
            text.assign(buffer, static_cast<size_t>(n));
            if (text.find("p2p-channel") == std::string::npos) {
                continue;
            }
            // Parsed out of a member and not out of the local buffer, so that whatever the message
            // points to in the text lasts until the next request replaces it.
            m_text = text;
            return parseP2PMessage(&message, m_text.data(), static_cast<int>(m_text.size())) > 0;
        }
    }
    void reply(int cseq, int status, const char* reason, const P2PKeys& keys = P2PKeys())
    {
        P2PMessage message;
        // Zeroes the pointers and lengths too, so a reply without a body needs no further set-up.
        std::memset(&message, 0, sizeof(message));
        message.method = P2P_RESPONSE;
        message.status = status;
        std::snprintf(message.reason, sizeof(message.reason), "%s", reason);
        message.cseq = cseq;
        std::string body = buildXmlBody(keys);
        if (!body.empty()) {
            std::snprintf(message.contentType, sizeof(message.contentType), "text/xml");
            // The message borrows the string's text, so body has to stay alive and unchanged until
            // buildP2PMessage has run.
            message.body = body.c_str();
            message.contentLength = static_cast<int>(body.size());
        }
        char out[kP2PMessageMax];
        int n = buildP2PMessage(&message, out, sizeof(out));
        // A failed ASSERT returns from this function only: nothing is sent, and the calling test
        // goes on.
        ASSERT_GT(n, 0);
        ::sendto(m_fd, out, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&m_client),
                 sizeof(m_client));
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    sockaddr_in m_client = {};
    std::string m_text;
};

// A null argument leaves its key out of the reply, while an empty string sends the key with an
// empty value; the tests tell these two apart. The addresses are plain, not complemented as in the
// link's own request.
P2PKeys deviceCandidates(const char* version, const char* natValue)
{
    P2PKeys keys;
    keys["Identify"] = "1 2 3 4 5 6 7 8";
    keys["LocalAddr"] = "127.0.0.1:9";
    keys["PubAddr"] = "127.0.0.1:9";
    if (version != nullptr) {
        keys["version"] = version;
    }
    if (natValue != nullptr) {
        keys["NatValueT"] = natValue;
    }
    return keys;
}

// The callbacks hold a raw pointer to recorder, so recorder has to outlive link.
struct DirectAttempt {
    ScriptedServer server;
    std::shared_ptr<CProxyP2PClient> owner = std::make_shared<CProxyP2PClient>(1);
    Recorder recorder;
    std::unique_ptr<CP2PLinkThroughClient> link;
    uint64_t start = 0;

    explicit DirectAttempt(const char* device = "DEV-1")
    {
        P2PServerInfo info;
        info.address = "127.0.0.1";
        info.port = server.port();
        info.user = "P2PClient";
        info.password = "key";
        // EXPECT and not ASSERT, because gtest's fatal assertions do not compile in a constructor.
        EXPECT_TRUE(owner->start(info));
        // Deadlines in the tests are counted from here. Under a CTestClock no time passes between
        // this line and the first heartbeats, so the sums come out exact to the millisecond.
        start = Ravud::Clock::monotonicMillis();
        // The two zeros are the flags that NatValueForThePeerFollowsTheFlags varies. The last
        // argument, 5000, comes back as localPort in the failure report.
        link.reset(new CP2PLinkThroughClient(owner, device, LinkResultCallback(&Recorder::onResult, &recorder),
                                             PeerVersionCallback(&Recorder::onVersion, &recorder), 0, 0, 1, 5000));
        link->setLocalValueT(kIceNatUnknown);
        StunClientConfig stun = {};
        std::snprintf(stun.serverIp, sizeof(stun.serverIp), "127.0.0.1");
        stun.serverPort = 3478;
        stun.timeoutMs = 10000;
        // Without this call the link stays in directChannelWaitStun, as
        // WithoutNatInformationItWaits shows, and no request would go out.
        link->setLocalNatInfo(stun);
    }
    // Ends the link while the recorder, the owner and the server socket still exist.
    ~DirectAttempt() { link.reset(); }
};

TEST(LinkThrough, ComplementOfEveryBit)
{
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"192.168.1.100", "63.87.254.155"},
        {"127.0.0.1", "128.255.255.254"},
        {"0.0.0.0", "255.255.255.255"},
        {"255.255.255.255", "0.0.0.0"},
        {"1.2.3", ""},
        {"::1", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(complementIpv4(c.in), c.out) << c.in;
    }
}

TEST(LinkThrough, NatValueForThePeerFollowsTheFlags)
{
    std::shared_ptr<CProxyP2PClient> owner = std::make_shared<CProxyP2PClient>(1);
    Recorder recorder;
    // With flag0 clear, flag12 makes no difference and the peer is told 268435454. With flag0 set,
    // flag12 chooses between 268435453 and the link's own value, here 42.
    struct Case {
        int flag0;
        int flag12;
        int expected;
    } const cases[] = {{0, 0, 268435454}, {0, 1, 268435454}, {1, 0, 268435453}, {1, 1, 42}};
    for (const Case& c : cases) {
        CP2PLinkThroughClient link(owner, "DEV", LinkResultCallback(&Recorder::onResult, &recorder),
                                   PeerVersionCallback(), c.flag0, c.flag12, 0, 1);
        link.setLocalValueT(42);
        EXPECT_EQ(link.localValueTForPeer(), c.expected);
    }
}

// The request: one CSeq for every resend at 100, 200, 400 ... ms, the body's
// keys, and the wait that ends after 10000 ms with one failure report.
TEST(LinkThrough, ResendsDoubleWithOneCseqUntilTheDeadline)
{
    Ravud::CTestClock clock;
    DirectAttempt attempt;
    CP2PLinkThroughClient& link = *attempt.link;

    link.heartbeat();  // host candidate
    EXPECT_EQ(link.getState(), directChannelStunSuccess);
    link.heartbeat();  // first request
    EXPECT_EQ(link.getState(), directChannelWaitIce);

    P2PMessage first;
    std::string text;
    ASSERT_TRUE(attempt.server.takeRequest(first, text));
    EXPECT_STREQ(first.url, "/device/DEV-1/p2p-channel");
    EXPECT_EQ(first.method, P2P_KXPOST);
    EXPECT_EQ(first.wssePresent, 1);
    EXPECT_NE(first.cseq, 0);
    P2PKeys keys;
    onXmlParse(first.body, keys);
    // Both flags are 0 in DirectAttempt, so this is the fixed value from the flag table and not
    // the one given to setLocalValueT.
    EXPECT_EQ(keys["NatValueT"], "268435454");
    EXPECT_EQ(keys["version"], "6.0.0");
    EXPECT_NE(text.find("<IpEncrpt>true</IpEncrpt>"), std::string::npos);
    EXPECT_NE(text.find("<Type>1</Type>"), std::string::npos);
    // Complemented addresses, the link socket's port.
    EXPECT_NE(keys["LocalAddr"].find("128.255.255.254"), std::string::npos) << keys["LocalAddr"];
    EXPECT_EQ(keys["LocalAddr"].find("127.0.0.1"), std::string::npos);
    P2PPeerAddrInfo record = {};
    ASSERT_TRUE(CP2PMessageParser::string2Addr(keys["LocalAddr"], record, 12));
    Address linkAddress;
    ASSERT_EQ(link.linkSocket()->getLocalAddress(linkAddress), 0);
    EXPECT_EQ(record.entries[0].port, linkAddress.getPort());

    // The CSeq stays the same but the nonce must not, so each resend is compared with the send
    // just before it.
    std::string nonce = first.nonce;
    uint64_t last = attempt.start;
    // A resend is due strictly after the interval, so each step costs interval + 1 ms and the
    // sends fall at 101, 302, 703, 1504, 3105 and 6306 ms after the start.
    for (uint64_t interval : {100u, 200u, 400u, 800u, 1600u, 3200u}) {
        clock.setMonotonicMillis(last + interval);
        link.heartbeat();
        link.heartbeat();
        P2PMessage again;
        EXPECT_FALSE(attempt.server.takeRequest(again, text)) << "resent early at " << interval;
        clock.setMonotonicMillis(last + interval + 1);
        // takeRequest removes one request, so if the second heartbeat sent a duplicate, it would
        // turn up as an early resend in the next round, or in the last check of the test.
        link.heartbeat();
        link.heartbeat();
        ASSERT_TRUE(attempt.server.takeRequest(again, text)) << interval;
        EXPECT_EQ(again.cseq, first.cseq);
        EXPECT_EQ(link.requestSeq(), first.cseq);
        EXPECT_NE(std::string(again.nonce), nonce);
        nonce = again.nonce;
        last += interval + 1;
    }
    // The next resend would fall at 6306 + 6401 = 12707 ms, past the deadline, so the failure
    // comes first.
    EXPECT_EQ(link.resendInterval(), 6400u);
    clock.setMonotonicMillis(attempt.start + 9999);
    link.heartbeat();
    EXPECT_EQ(attempt.recorder.count(), 0u);
    // The deadline counts from the moment it is reached, unlike a resend, which waits one
    // millisecond more.
    clock.setMonotonicMillis(attempt.start + 10000);
    link.heartbeat();
    ASSERT_EQ(attempt.recorder.count(), 1u);
    EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
    EXPECT_EQ(attempt.recorder.types[0], linkTypeDirect);
    EXPECT_EQ(attempt.recorder.results[0].localPort, 5000);
    EXPECT_FALSE(attempt.recorder.results[0].socket);
    EXPECT_EQ(link.getState(), directChannelFinish);
    // Well past 12707 ms, when a resend still pending would have gone out. A finished link neither
    // sends nor reports again.
    clock.setMonotonicMillis(attempt.start + 20000);
    link.heartbeat();
    link.heartbeat();
    P2PMessage none;
    EXPECT_FALSE(attempt.server.takeRequest(none, text));
    EXPECT_EQ(attempt.recorder.count(), 1u);
}

TEST(LinkThrough, AHundredReplyPostponesTheResendButNotTheDeadline)
{
    Ravud::CTestClock clock;
    DirectAttempt attempt;
    CP2PLinkThroughClient& link = *attempt.link;
    link.heartbeat();
    link.heartbeat();
    P2PMessage request;
    std::string text;
    ASSERT_TRUE(attempt.server.takeRequest(request, text));

    // A 100 every 150 ms keeps the request from going again.
    for (uint64_t at = 50; at < 10000; at += 150) {
        clock.setMonotonicMillis(attempt.start + at);
        attempt.server.reply(request.cseq, 100, "Trying");
        link.heartbeat();
        link.heartbeat();
        P2PMessage again;
        ASSERT_FALSE(attempt.server.takeRequest(again, text)) << at;
    }
    // The last 100 went out at 9950 ms. Only 50 ms later the attempt still fails, so these replies
    // do not push the deadline back.
    clock.setMonotonicMillis(attempt.start + 10000);
    link.heartbeat();
    ASSERT_EQ(attempt.recorder.count(), 1u);
    EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
}

TEST(LinkThrough, OnlyAnswersToTheRequestSentCount)
{
    Ravud::CTestClock clock;
    DirectAttempt attempt;
    CP2PLinkThroughClient& link = *attempt.link;
    link.heartbeat();
    link.heartbeat();
    P2PMessage request;
    std::string text;
    ASSERT_TRUE(attempt.server.takeRequest(request, text));

    // Another cseq: candidates, a server error, a 100: none counts.
    attempt.server.reply(request.cseq + 1, 200, "OK", deviceCandidates("6.0.0", "268435454"));
    attempt.server.reply(request.cseq + 1, 500, "Internal Error");
    link.heartbeat();
    // The bit shows whether the link took a peer's candidates. It must stay clear although the
    // reply was a complete 200, since the CSeq was off by one.
    EXPECT_EQ(link.getStateWord() & CP2PLinkThrough::kPeerCandidatesBit, 0u);
    EXPECT_EQ(link.getState(), directChannelWaitIce);
    // A 401 for the request only logs; the resend goes on.
    attempt.server.reply(request.cseq, 401, "Unauthorized");
    link.heartbeat();
    EXPECT_EQ(link.getState(), directChannelWaitIce);
    // The first millisecond at which the 100 ms resend is due, so the 401 has neither cancelled
    // nor delayed it, whereas a 100 would have.
    clock.setMonotonicMillis(attempt.start + 101);
    link.heartbeat();
    link.heartbeat();
    ASSERT_TRUE(attempt.server.takeRequest(request, text));

    // A server error for it ends the attempt at once, reported once.
    attempt.server.reply(request.cseq, 404, "Not Found");
    link.heartbeat();
    ASSERT_EQ(attempt.recorder.count(), 1u);
    EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
    EXPECT_EQ(link.getState(), directChannelFinish);
    link.heartbeat();
    EXPECT_EQ(attempt.recorder.count(), 1u);
}

TEST(LinkThrough, CandidateReplyKeysAndDefaults)
{
    // A NatValueT that is missing or not a number is taken as 268435455. A missing version does
    // not hold the candidates up and is reported as an empty string.
    struct Case {
        const char* version;
        const char* natValue;
        int remote;
    } const cases[] = {
        {"6.0.0", "268435454", 268435454},
        {nullptr, nullptr, 268435455},
        {"", "12", 12},
        {"6.0.0", "bad", 268435455},
    };
    for (const Case& c : cases) {
        // No CTestClock here: this attempt runs on real time, and waitUntil repeats the heartbeat
        // until the state changes.
        DirectAttempt attempt;
        CP2PLinkThroughClient& link = *attempt.link;
        link.heartbeat();
        link.heartbeat();
        P2PMessage request;
        std::string text;
        ASSERT_TRUE(attempt.server.takeRequest(request, text));
        attempt.server.reply(request.cseq, 200, "OK", deviceCandidates(c.version, c.natValue));
        // The ICE agent starts on the candidates; its check never succeeds (port 9).
        ASSERT_TRUE(testsupport::waitUntil([&] {
            link.heartbeat();
            return link.getState() != directChannelWaitIce;
        }));
        // The wait above also ends if the attempt fails, so the state reached has to be checked by
        // name.
        EXPECT_EQ(link.getState(), directChannelIceStart);
        EXPECT_EQ(link.remoteValueT(), c.remote);
        ASSERT_EQ(attempt.recorder.versions.size(), 1u);
        EXPECT_EQ(attempt.recorder.versions[0], c.version != nullptr ? c.version : "");
    }
}

TEST(LinkThrough, ReplyWithoutPublicAddressIsDropped)
{
    Ravud::CTestClock clock;
    DirectAttempt attempt;
    CP2PLinkThroughClient& link = *attempt.link;
    link.heartbeat();
    link.heartbeat();
    P2PMessage request;
    std::string text;
    ASSERT_TRUE(attempt.server.takeRequest(request, text));
    // The other keys are good and the CSeq matches, so the missing PubAddr is the one reason to
    // drop this reply. The link goes on waiting and does not count it as a failure.
    P2PKeys keys = deviceCandidates("6.0.0", "1");
    keys.erase("PubAddr");
    attempt.server.reply(request.cseq, 200, "OK", keys);
    link.heartbeat();
    EXPECT_EQ(link.getState(), directChannelWaitIce);
    EXPECT_EQ(link.getStateWord() & CP2PLinkThrough::kPeerCandidatesBit, 0u);
}

TEST(LinkThrough, WithoutNatInformationItWaits)
{
    std::shared_ptr<CProxyP2PClient> owner = std::make_shared<CProxyP2PClient>(1);
    Recorder recorder;
    CP2PLinkThroughClient link(owner, "DEV", LinkResultCallback(&Recorder::onResult, &recorder),
                               PeerVersionCallback(), 0, 0, 0, 1);
    link.heartbeat();
    EXPECT_EQ(link.getState(), directChannelWaitStun);
    IceAgentConfig config;
    // There are no candidates to hand out either until the local NAT data is set.
    EXPECT_FALSE(link.getCandidateAddr(config));
}

TEST(LinkThrough, ADeviceIdThatCannotGoIntoAPathFailsAtOnce)
{
    // The id would become part of the url "/device/<id>/p2p-channel", and a space cannot stand
    // there. Three heartbeats take nowhere near 10000 ms, so the failure comes from the id and not
    // from the deadline.
    DirectAttempt attempt("bad id");
    attempt.link->heartbeat();
    attempt.link->heartbeat();
    attempt.link->heartbeat();
    ASSERT_EQ(attempt.recorder.count(), 1u);
    EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
}

}  // namespace
