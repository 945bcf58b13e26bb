/*
 * Drives CP2PLinkThroughLocal over loopback sockets, with no real device. Where a request is
 * expected, a LanTargetGuard points it at a LanPeer; the test calls heartbeat, takes the queued
 * request, answers with its cseq and calls heartbeat again so that the link reads the answer. What
 * the link reports through its callback gathers in a LanRecorder. The guard has to exist before
 * the first heartbeat, since that call already sends. The resend test moves a CTestClock by hand,
 * so its two seconds pass without waiting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_local.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

// The three vectors grow together, so one index picks out one report in all of them, and their
// size is the number of reports.
struct LanRecorder {
    std::vector<int> kinds;
    std::vector<int> types;
    std::vector<LinkResult> results;
    void onResult(int kind, const LinkResult& result, int type)
    {
        kinds.push_back(kind);
        types.push_back(type);
        results.push_back(result);
    }
};

// A UDP socket on 127.0.0.1 that plays the LAN: it sees each request and
// answers from itself or from another socket.
struct LanPeer {
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in asker = {};
    explicit LanPeer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // The bind asks for port 0, so the system picks a free port and getsockname reads back
        // which one it was.
        socklen_t length = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~LanPeer() { ::close(fd); }
    // A request already queued, without waiting; false when there is none.
    bool take(int& cseq, std::string* url = nullptr)
    {
        char buffer[kP2PMessageMax];
        socklen_t length = sizeof(asker);
        ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&asker),
                               &length);
        // With nothing queued recvfrom returns -1 and leaves asker as it was, so a later reply
        // still goes to the last host that asked.
        if (n <= 0) {
            return false;
        }
        P2PMessage message;
        if (parseP2PMessage(&message, buffer, static_cast<int>(n)) <= 0) {
            // The gtest ASSERT macros need a void function; this one returns bool, so it records
            // the failure and returns by itself.
            ADD_FAILURE() << "unreadable request";
            return false;
        }
        if (url != nullptr) {
            *url = message.url;
        }
        // The link is built without credentials, so the user name checked here comes from the
        // sending code.
        EXPECT_EQ(message.wssePresent, 1);
        EXPECT_STREQ(message.username, "P2PClient");
        cseq = message.cseq;
        return true;
    }
    // Answers the last asker. With from at -1 the answer leaves through this peer's own socket;
    // another socket's fd makes it arrive from that socket's port.
    void reply(int cseq, int status, int from = -1)
    {
        P2PMessage message;
        std::memset(&message, 0, sizeof(message));
        message.method = P2P_RESPONSE;
        message.status = status;
        std::snprintf(message.reason, sizeof(message.reason), "%s", status == 200 ? "OK" : "No");
        message.cseq = cseq;
        char out[kP2PMessageMax];
        int n = buildP2PMessage(&message, out, sizeof(out));
        ASSERT_GT(n, 0);
        ::sendto(from >= 0 ? from : fd, out, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&asker),
                 sizeof(asker));
    }
};

// The target is set through a free function and outlives the test, so the destructor puts the
// broadcast address back. Declare the guard after its LanPeer: it is then destroyed first, before
// the port closes.
struct LanTargetGuard {
    explicit LanTargetGuard(uint16_t port) { setP2PLanTarget("127.0.0.1", port); }
    ~LanTargetGuard() { setP2PLanTarget("255.255.255.255", kP2PLanPort); }
};

// Each send when the attempt's own resend time has passed: about 0, 100,
// 300, 700 and 1500 ms, one fresh cseq each; failure at 2000 ms, once. A 401
// and an answer to a cseq never sent change nothing.
TEST(LinkLocal, SendsAtDoublingIntervalsAndFailsAtTwoSeconds)
{
    Ravud::CTestClock clock;
    LanPeer peer;
    LanTargetGuard target(peer.port);
    LanRecorder recorder;
    CP2PLinkThroughLocal link("DEV-1", LinkResultCallback(&LanRecorder::onResult, &recorder), 2, 7000);
    const uint64_t start = link.startTime();

    link.heartbeat();
    std::string url;
    int cseq = 0;
    ASSERT_TRUE(peer.take(cseq, &url));
    EXPECT_EQ(url, "/device/DEV-1/local-channel");
    std::vector<int> seqs = {cseq};
    std::vector<uint64_t> sentAt = {0};
    for (;;) {
        uint64_t due = link.resendTime();
        // The resend goes out one millisecond after resendTime, so due + 1 is its send time. After
        // the send at 1504 the next would come at 1504 + 1600 + 1 = 3105, past the limit, and the
        // loop ends.
        if (due + 1 - start >= kLocalLinkWaitMs) {
            break;
        }
        // At exactly the due time nothing may go out yet, even after two heartbeats.
        clock.setMonotonicMillis(due);
        link.heartbeat();
        link.heartbeat();
        int early = 0;
        EXPECT_FALSE(peer.take(early)) << "early at " << due - start;
        // Answers that do not count.
        peer.reply(cseq, 401);
        // The 401 has the right cseq and the wrong status, this one the right status and the wrong
        // cseq, so the two rules are tested apart.
        peer.reply(cseq + 7, 200);
        clock.setMonotonicMillis(due + 1);
        link.heartbeat();
        link.heartbeat();
        ASSERT_TRUE(peer.take(cseq));
        seqs.push_back(cseq);
        sentAt.push_back(due + 1 - start);
    }
    EXPECT_EQ(sentAt, (std::vector<uint64_t>{0, 101, 302, 703, 1504}));
    for (size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_NE(seqs[i], seqs[i - 1]);
    }
    EXPECT_EQ(link.getState(), localChannelWait);
    // One millisecond short of the limit there is no report; at exactly 2000 ms there is.
    clock.setMonotonicMillis(start + 1999);
    link.heartbeat();
    EXPECT_TRUE(recorder.kinds.empty());
    clock.setMonotonicMillis(start + 2000);
    link.heartbeat();
    ASSERT_EQ(recorder.kinds.size(), 1u);
    EXPECT_EQ(recorder.kinds[0], linkResultFailure);
    EXPECT_EQ(recorder.types[0], linkTypeLocal);
    EXPECT_EQ(recorder.results[0].localPort, 7000);
    link.heartbeat();
    EXPECT_EQ(recorder.kinds.size(), 1u);
}

// The device that answers 200 to a request sent is the path: its answer's
// sender, even when another host sent something after it.
TEST(LinkLocal, TheAnswersSenderIsThePath)
{
    LanPeer peer;
    LanPeer device;
    LanTargetGuard target(peer.port);
    LanRecorder recorder;
    CP2PLinkThroughLocal link("DEV-1", LinkResultCallback(&LanRecorder::onResult, &recorder), 1, 7001);
    link.heartbeat();
    int cseq = 0;
    ASSERT_TRUE(peer.take(cseq));
    // The answer carries the cseq of the request but leaves from the second socket, so the port in
    // the result tells whether the link took the sender of the answer or the address it had asked.
    peer.reply(cseq, 200, device.fd);
    peer.reply(cseq + 1, 200);  // another cseq from another host
    link.heartbeat();
    ASSERT_EQ(recorder.kinds.size(), 1u);
    EXPECT_EQ(recorder.kinds[0], linkResultSuccess);
    EXPECT_EQ(recorder.types[0], linkTypeLocal);
    const LinkResult& result = recorder.results[0];
    EXPECT_STREQ(result.connInfo.remote.ip, "127.0.0.1");
    EXPECT_EQ(result.connInfo.remote.port, device.port);
    ASSERT_TRUE(result.socket);
    EXPECT_EQ(result.connInfo.fd, result.socket->fd());
    EXPECT_EQ(result.deviceId, "DEV-1");
    EXPECT_EQ(result.mediaType, 1);
    EXPECT_EQ(link.getState(), localChannelSuccess);
    link.heartbeat();
    EXPECT_EQ(recorder.kinds.size(), 1u);
}

TEST(LinkLocal, ADeviceIdThatCannotGoIntoAPathFailsAtOnce)
{
    LanRecorder recorder;
    // The slash would add a segment to the request path. No peer is set up, because the failure is
    // expected on the first heartbeat without any answer.
    CP2PLinkThroughLocal link("bad/id", LinkResultCallback(&LanRecorder::onResult, &recorder), 0, 7002);
    link.heartbeat();
    ASSERT_EQ(recorder.kinds.size(), 1u);
    EXPECT_EQ(recorder.kinds[0], linkResultFailure);
    EXPECT_EQ(link.getState(), localChannelFail);
}

}  // namespace
