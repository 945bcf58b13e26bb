/*
 * Walks CP2PLinkThroughRelay through its exchange: ask for a relay server, ask that for an agent,
 * bind with the agent's token, then send the device request. ScriptedRelay plays all the remote
 * parts on one socket, so the addresses it hands out lead back to itself. RelayAttempt ties clock,
 * peer, recorder and link together, and its throughBind brings a fresh link to the point where the
 * bind is sent but not yet answered. From there a test answers with the saved cseq and checks the
 * link's state or the recorded result. Time stands still unless a test moves the clock.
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
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_relay.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

// Keeps the kind and type of each report and drops the result itself, which these tests do not
// look at.
struct RelayRecorder {
    std::vector<int> kinds;
    std::vector<int> types;
    void onResult(int kind, const LinkResult&, int type)
    {
        kinds.push_back(kind);
        types.push_back(type);
    }
};

// One UDP socket that plays the P2P server, the relay server and the agent:
// every address it hands out is its own.
class ScriptedRelay {
public:
    ScriptedRelay()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t length = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
    }
    ~ScriptedRelay() { ::close(m_fd); }
    uint16_t port() const { return m_port; }
    // The host:port text that goes into the Address and Agent keys of the replies.
    std::string here() const { return "127.0.0.1:" + std::to_string(m_port); }

    // The request queued now (sends are done when heartbeat returns).
    bool take(P2PMessage& message, P2PKeys& keys)
    {
        // The sender is stored in m_client, which is where reply sends. An empty queue leaves it
        // unchanged.
        socklen_t length = sizeof(m_client);
        ssize_t n = ::recvfrom(m_fd, m_text, sizeof(m_text) - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&m_client),
                               &length);
        if (n <= 0 || parseP2PMessage(&message, m_text, static_cast<int>(n)) <= 0) {
            return false;
        }
        keys.clear();
        if (message.body != nullptr) {
            // The body is parsed as a C string, so it needs a terminator; the read stops one byte
            // short of the buffer to leave room for it. message.body points into m_text, so it
            // holds good only until the next take.
            m_text[n] = '\0';
            onXmlParse(message.body, keys);
        }
        return true;
    }
    void reply(int cseq, int status, const P2PKeys& keys = P2PKeys())
    {
        P2PMessage message;
        std::memset(&message, 0, sizeof(message));
        message.method = P2P_RESPONSE;
        message.status = status;
        std::snprintf(message.reason, sizeof(message.reason), "%s", status == 200 ? "OK" : "No");
        message.cseq = cseq;
        // message.body will point into this string, so it has to live until buildP2PMessage has
        // run. Without a body the type and length stay zero from the memset.
        std::string body = buildXmlBody(keys);
        if (!body.empty()) {
            std::snprintf(message.contentType, sizeof(message.contentType), "text/xml");
            message.body = body.c_str();
            message.contentLength = static_cast<int>(body.size());
        }
        char out[kP2PMessageMax];
        int n = buildP2PMessage(&message, out, sizeof(out));
        ::sendto(m_fd, out, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&m_client), sizeof(m_client));
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    sockaddr_in m_client = {};
    char m_text[kP2PMessageMax];
};

P2PServerInfo serverAt(uint16_t port)
{
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.port = port;
    info.user = "P2PClient";
    info.password = "key";
    return info;
}

// Runs the steps up to the device request: relay server, agent, bind.
struct RelayAttempt {
    Ravud::CTestClock clock;
    ScriptedRelay peer;
    RelayRecorder recorder;
    CP2PLinkThroughRelay link;
    explicit RelayAttempt(int mediaType)
        : link("DEV-1", serverAt(peer.port()), LinkResultCallback(&RelayRecorder::onResult, &recorder), mediaType,
               9100)
    {
    }
    // One step: heartbeat, the request it sent.
    bool step(P2PMessage& message, P2PKeys& keys)
    {
        // Two calls give the link one heartbeat to take in the last answer and another to send
        // what follows from it. Sends that are not due stay away, so a false return means that
        // nothing was asked.
        link.heartbeat();
        link.heartbeat();
        return peer.take(message, keys);
    }
    // A failed ASSERT in here leaves only this method, not the test that called it. The answer to
    // the bind is left to the caller, which needs m_startCseq for it.
    void throughBind()
    {
        P2PMessage m;
        P2PKeys keys;
        ASSERT_TRUE(step(m, keys));
        EXPECT_STREQ(m.url, "/online/relay");
        peer.reply(m.cseq, 200, {{"Address", peer.here()}});
        ASSERT_TRUE(step(m, keys));
        EXPECT_STREQ(m.url, "/relay/agent");
        peer.reply(m.cseq, 200, {{"Agent", peer.here()}, {"Token", "ab12"}});
        ASSERT_TRUE(step(m, keys));
        // The token from the agent's answer becomes the last segment of the path.
        EXPECT_STREQ(m.url, "/relay/start/ab12");
        EXPECT_EQ(keys.size(), 0u);  // "Client" is no key a reply carries; its text is checked below
        EXPECT_NE(std::string(m.body != nullptr ? m.body : "").find("<Client>:0</Client>"), std::string::npos);
        m_startCseq = m.cseq;
    }
    int m_startCseq = 0;
};

TEST(LinkRelay, DeviceRequestByVersionAndMediaType)
{
    // A known version leads to relay-channel with a Type that follows the media type, 2 for video
    // and 1 for audio. The last row expects p2p-channel and no Type at all.
    struct Case {
        const char* version;
        int mediaType;
        const char* path;
        const char* type;  // null: no key
    } const cases[] = {
        {"5.0.1", 2, "/device/DEV-1/relay-channel", "video"},
        {"5.0.1", 1, "/device/DEV-1/relay-channel", "audio"},
        {"", 0, "/device/DEV-1/p2p-channel", nullptr},
    };
    for (const Case& c : cases) {
        RelayAttempt attempt(c.mediaType);
        attempt.throughBind();
        attempt.peer.reply(attempt.m_startCseq, 200);
        P2PMessage m;
        // The bind has been accepted, yet without a version the link cannot choose between the two
        // paths, so it stays in relayChannelBound and sends nothing.
        P2PKeys keys;
        // No version yet: the attempt waits.
        EXPECT_FALSE(attempt.step(m, keys));
        EXPECT_EQ(attempt.link.getState(), relayChannelBound);
        attempt.link.setPeerVersion(c.version);
        ASSERT_TRUE(attempt.step(m, keys));
        EXPECT_STREQ(m.url, c.path);
        std::string body = m.body != nullptr ? m.body : "";
        EXPECT_NE(body.find("<agentAddr>" + attempt.peer.here() + "</agentAddr>"), std::string::npos) << body;
        if (c.type != nullptr) {
            EXPECT_NE(body.find(std::string("<Type>") + c.type + "</Type>"), std::string::npos) << body;
        } else {
            EXPECT_EQ(body.find("<Type>"), std::string::npos) << body;
        }
        // 100 leaves it pending; 200 to relay-channel ends it with success.
        attempt.peer.reply(m.cseq, 100);
        attempt.link.heartbeat();
        EXPECT_EQ(attempt.link.getState(), relayChannelIceWaitConfig);
        // Only the relay-channel rows go on to a final 200; the p2p-channel row ends here with its
        // request still pending.
        if (*c.version != '\0') {
            attempt.peer.reply(m.cseq, 200);
            attempt.link.heartbeat();
            attempt.link.heartbeat();
            ASSERT_EQ(attempt.recorder.kinds.size(), 1u);
            EXPECT_EQ(attempt.recorder.kinds[0], linkResultSuccess);
            EXPECT_EQ(attempt.recorder.types[0], linkTypeRelay);
        }
    }
}

TEST(LinkRelay, ARefusedBindEndsTheAttempt)
{
    RelayAttempt attempt(1);
    attempt.throughBind();
    // The 403 carries the cseq of the bind, so it counts as its answer and ends the attempt with a
    // single failure.
    attempt.peer.reply(attempt.m_startCseq, 403);
    attempt.link.heartbeat();
    attempt.link.heartbeat();
    ASSERT_EQ(attempt.recorder.kinds.size(), 1u);
    EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
    EXPECT_EQ(attempt.link.getState(), relayChannelIceFail);
}

TEST(LinkRelay, ATokenThatCannotGoIntoAPathEndsTheAttempt)
{
    // The token goes into the path of the bind request. A space would end the URL early, a line
    // break would start a header of its own, and a slash would add a segment.
    for (const char* token : {"ab cd", "ab\r\nX-Evil: 1", "a/b", ""}) {
        RelayAttempt attempt(1);
        P2PMessage m;
        P2PKeys keys;
        ASSERT_TRUE(attempt.step(m, keys));
        attempt.peer.reply(m.cseq, 200, {{"Address", attempt.peer.here()}});
        ASSERT_TRUE(attempt.step(m, keys));
        attempt.peer.reply(m.cseq, 200, {{"Agent", attempt.peer.here()}, {"Token", token}});
        // No bind request may leave, and the failure is reported within the same two heartbeats.
        EXPECT_FALSE(attempt.step(m, keys)) << token;
        ASSERT_EQ(attempt.recorder.kinds.size(), 1u) << token;
        EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
    }
}

TEST(LinkRelay, AnAnswerToNothingSentChangesNothing)
{
    RelayAttempt attempt(1);
    P2PMessage m;
    P2PKeys keys;
    ASSERT_TRUE(attempt.step(m, keys));
    // Status and Address are those that would move the attempt on; only the cseq is wrong. The
    // state must therefore still be the wait for the relay server.
    attempt.peer.reply(12345, 200, {{"Address", attempt.peer.here()}});
    attempt.link.heartbeat();
    EXPECT_EQ(attempt.link.getState(), relayChannelGetRelayStart);
    EXPECT_TRUE(attempt.recorder.kinds.empty());
}

TEST(LinkRelay, EachStepIsResentWithItsCseqUntilTheDeadline)
{
    RelayAttempt attempt(1);
    P2PMessage first;
    P2PKeys keys;
    ASSERT_TRUE(attempt.step(first, keys));
    const uint64_t start = attempt.clock.monotonicMillis();
    uint64_t at = start;
    // Each interval runs from the previous send and has to be exceeded, so the resends come at
    // 101, 302, 703, 1504, 3105 and 6306 ms. Another doubling would give 6306 + 6400 + 1 = 12707
    // ms, after the deadline at 10000.
    for (uint64_t interval : {100u, 200u, 400u, 800u, 1600u, 3200u}) {
        attempt.clock.setMonotonicMillis(at + interval);
        P2PMessage again;
        EXPECT_FALSE(attempt.step(again, keys)) << interval;
        attempt.clock.setMonotonicMillis(at + interval + 1);
        ASSERT_TRUE(attempt.step(again, keys)) << interval;
        // A resend repeats the cseq here, unlike the local link, which takes a fresh one for every
        // send.
        EXPECT_EQ(again.cseq, first.cseq);
        at += interval + 1;
    }
    attempt.clock.setMonotonicMillis(start + 10000);
    attempt.link.heartbeat();
    attempt.link.heartbeat();
    ASSERT_EQ(attempt.recorder.kinds.size(), 1u);
    EXPECT_EQ(attempt.recorder.kinds[0], linkResultFailure);
}

}  // namespace
