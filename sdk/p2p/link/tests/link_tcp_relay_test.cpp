// The TCP relay link attempt against the P2P server simulator and the TCP
// relay agent of sim/p2p, on the test clock: resends at the offered times,
// the bind and its refusals, the deadline; the agent's token rules.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_tcp_relay.h"
#include "p2p_link/tcp_relay_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/tcp_relay_agent_sim.h"
#include "testsupport/log_capture.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;
using testsupport::waitUntil;

namespace {

// QZ_TUNNEL_LOG=1 prints the tunnel's log while a test runs.
void printLine(int level, const char* base, int line, const char* message)
{
    // The format adds no line end, so the output relies on the one in the message.
    if (std::getenv("QZ_TUNNEL_LOG") != nullptr) std::fprintf(stderr, "%d %s:%d %s", level, base, line, message);
}
// The global g_log runs this constructor before main, so the sink is in place for the first test.
// The variable has to be set before the program starts, and any value turns the log on, since only
// its presence is checked.
struct LogToStderr {
    LogToStderr()
    {
        if (std::getenv("QZ_TUNNEL_LOG") != nullptr) {
            setNyxLogSink(&printLine);
            setNyxLogLevel(5);
        }
    }
} g_log;

// One P2P server and one relay agent, both running by the end of the constructor. The server's
// user, password and realm must match what target() and the link use. The issuer below captures
// this, so a World has to stay where it was built.
struct World {
    qzsim::P2PServerSim server{[] {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        o.realm = getP2PDigestRealm();
        return o;
    }()};
    qzsim::TcpRelayAgentSim agent{qzsim::TcpRelayAgentSim::Options()};
    // Guards issued and agentOverride, which the server's thread and the test both touch. The
    // ignore and refuse values are set before the issuer is installed and not changed after that.
    std::mutex issuedLock;
    std::vector<std::string> issued;  // by the server's thread
    // How many agent requests the server lets pass without an answer; with 2, the third is the
    // first to be answered.
    int ignore = 0;
    bool refuse = false;
    std::string agentOverride;  // another agent address to hand out

    explicit World(int ignoreRequests = 0, bool refuseAgent = false) : ignore(ignoreRequests), refuse(refuseAgent)
    {
        EXPECT_TRUE(server.start());
        EXPECT_TRUE(agent.start());
        server.setTcpRelayIssuer(
            [this](const std::string& device, std::string& address, std::string& token) {
                // Returning false makes the server answer 404, which the refusal test looks for in
                // the log.
                if (refuse) return false;
                {
                    std::lock_guard<std::mutex> g(issuedLock);
                    address = agentOverride.empty() ? agent.address() : agentOverride;
                }
                // The lock is released before the call into the agent and taken again to store the
                // token, so it is not held while the agent works.
                token = agent.issue(device);
                std::lock_guard<std::mutex> g(issuedLock);
                issued.push_back(token);
                return true;
            },
            ignore);
    }
    // The server's thread calls into this world: it ends first.
    ~World()
    {
        server.stop();
        agent.stop();
    }
    // Returns a copy made under the lock, so the caller can read it while the server's thread goes
    // on adding.
    std::vector<std::string> issuedTokens()
    {
        std::lock_guard<std::mutex> g(issuedLock);
        return issued;
    }
    P2PServerInfo target() const
    {
        P2PServerInfo info;
        info.address = "127.0.0.1";
        // The port is known only once the server has started, which the constructor sees to.
        info.port = server.udpPort();
        info.user = "P2PClient";
        info.password = "key";
        return info;
    }
};

}  // namespace

TEST(TcpRelayLink, AgentAfterTwoResendsThenOneBindWithANewCseq)
{
    Ravud::CTestClock clock;
    World w(2);
    // The first argument is false for the client end and true for the device end; the last two are
    // the local port and the media type, both handed back in the result.
    CLinkThroughTcpRelay link(false, "DEV-1", w.target(), 9200, 0);
    link.step();
    ASSERT_EQ(link.state(), tcpRelayWaitAgent);
    const int32_t agentSeq = link.cseq();
    // Each resend when the attempt offers it: after 100, then 200 ms.
    for (int sent = 1; sent <= 2; ++sent) {
        // The server runs on its own thread in real time while the link lives on the test clock.
        // Waiting for the count makes sure that the request has arrived before the clock moves.
        ASSERT_TRUE(waitUntil([&] { return w.server.tcpRelayRequests() == sent; }));
        link.step();
        EXPECT_EQ(link.state(), tcpRelayWaitAgent);
        const uint64_t at = link.resendAt();
        // resendAt is the first moment at which the resend goes out, so it lies one past the
        // interval: 101 ms after the first send, 201 ms after the second.
        EXPECT_EQ(at - clock.monotonicMillis(), (sent == 1 ? 100u : 200u) + 1);
        clock.advanceMillis(at - clock.monotonicMillis());
        link.step();  // the resend is due: state 0
        link.step();  // sent again, same cseq
        EXPECT_EQ(link.cseq(), agentSeq);
    }
    // The condition itself steps the link, which moves on only when it is called.
    ASSERT_TRUE(waitUntil([&] {
        link.step();
        return link.state() == tcpRelaySuccess || link.state() == tcpRelayFailed;
    }));
    EXPECT_EQ(link.state(), tcpRelaySuccess);
    EXPECT_EQ(link.agentRequests(), 3);
    EXPECT_EQ(w.server.tcpRelayRequests(), 3);
    ASSERT_EQ(link.bindRequests(), 1);
    // The bind is a new request with its own cseq, whereas the resends above kept theirs.
    EXPECT_NE(link.bindSeqs()[0], agentSeq);
    ASSERT_EQ(w.issuedTokens().size(), 1u);
    EXPECT_EQ(link.token(), w.issuedTokens()[0]);
    LinkResult result;
    ASSERT_EQ(link.getResult(result), tcpRelayLinked);
    EXPECT_EQ(result.localPort, 9200);
    EXPECT_EQ(result.connInfo.remote.port, w.agent.port());
    EXPECT_STREQ(result.connInfo.remote.ip, "127.0.0.1");
    ASSERT_TRUE(result.socket);
    EXPECT_TRUE(result.socket->isConnected());
    EXPECT_EQ(w.agent.bindsAccepted(), 1);
}

TEST(TcpRelayLink, Bind401IsSentAgainWithTheSameToken)
{
    Ravud::CTestClock clock;  // standing: the agent request is not sent again
    World w;
    // The script covers the first bind only; the second is judged by the agent's own rules and
    // accepted.
    w.agent.scriptBindReplies({401});
    CLinkThroughTcpRelay link(false, "DEV-1", w.target(), 9201, 0);
    // step returns false once the attempt has ended, whether in success or failure, so the state
    // has to be checked afterwards.
    ASSERT_TRUE(waitUntil([&] { return !link.step(); }));
    EXPECT_EQ(link.state(), tcpRelaySuccess);
    ASSERT_EQ(link.bindRequests(), 2);
    // Equal cseqs and a single issued token show that the bind was repeated as it was, without
    // going back to the P2P server.
    EXPECT_EQ(link.bindSeqs()[0], link.bindSeqs()[1]);
    EXPECT_EQ(w.agent.bindsAccepted(), 1);
    EXPECT_EQ(w.issuedTokens().size(), 1u);
}

TEST(TcpRelayLink, RefusalsFailTheAttempt)
{
    // A refusal can come from the P2P server, in state 1, or from the agent, in state 5. The state
    // number in the log text tells which of the two ended the attempt.
    struct Case {
        const char* name;
        bool refuseAgent;
        std::vector<int> binds;
        const char* log;
    } cases[] = {
        {"agent 404", true, {}, "state[1] resp code:[404][Not Found]"},
        {"bind 404", false, {404}, "state[5] resp code:[404][Not Found]"},
        {"bind 403", false, {403}, "state[5] resp code:[403]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        World w(0, c.refuseAgent);
        w.agent.scriptBindReplies(c.binds);
        CLinkThroughTcpRelay link(false, "DEV-1", w.target(), 9202, 0);
        ASSERT_TRUE(waitUntil([&] { return !link.step(); }));
        EXPECT_EQ(link.state(), tcpRelayFailed);
        LinkResult result;
        EXPECT_EQ(link.getResult(result), tcpRelayLinkFailed);
        // The local port is filled in on failure too, so the receiver can tell which attempt
        // failed; the socket stays empty.
        EXPECT_EQ(result.localPort, 9202);
        EXPECT_FALSE(result.socket);
        EXPECT_TRUE(log.contains(c.log));
    }
}

TEST(TcpRelayLink, TenSecondsFromTheStartEndIt)
{
    // The two rows end in different waits. Ignoring 1000 requests is far more than the attempt
    // sends, so no agent is ever handed out; -1 in the script leaves the bind without a reply.
    struct Case {
        const char* name;
        int ignore;
        std::vector<int> binds;
        const char* log;
    } cases[] = {
        {"no agent reply", 1000, {}, "get tcp relay agent timeout!"},
        {"no bind reply", 0, {-1}, "Wait Agent Bind Timeout!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ravud::CTestClock clock;
        testsupport::LogCapture log;
        World w(c.ignore);
        w.agent.scriptBindReplies(c.binds);
        CLinkThroughTcpRelay link(false, "DEV-1", w.target(), 9203, 0);
        const uint64_t deadline = link.startTime() + kTcpRelayLinkWaitMs;
        if (c.ignore > 0) {
            // Every resend at its offered time, up to the deadline.
            while (link.state() != tcpRelayFailed) {
                const int before = link.agentRequests();
                link.step();
                // After a step that sent something, wait for the server to count it, so that its
                // count and the link's agree before the clock jumps.
                if (link.agentRequests() != before) {
                    ASSERT_TRUE(waitUntil([&] { return w.server.tcpRelayRequests() == link.agentRequests(); }));
                }
                if (link.state() == tcpRelayWaitAgent) {
                    // Jumps straight to the next resend or to the deadline, whichever is first.
                    // Without the minimum the last jump would overshoot the ten seconds.
                    const uint64_t next = std::min<uint64_t>(link.resendAt(), deadline);
                    if (next > clock.monotonicMillis()) clock.advanceMillis(next - clock.monotonicMillis());
                }
            }
            // 0, 100, 300, 700, 1500, 3100, 6300 ms.
            EXPECT_EQ(link.agentRequests(), 7);
        } else {
            // The test clock stands still here, so the real time spent on connecting uses up none
            // of the ten seconds.
            ASSERT_TRUE(waitUntil([&] {
                link.step();
                return w.agent.openConnections() == 1 && link.state() == tcpRelayWaitBind;
            }));
            clock.advanceMillis(deadline - clock.monotonicMillis());
            link.step();
            EXPECT_EQ(link.state(), tcpRelayWaitBind);  // at 10 s it still waits
            clock.advanceMillis(1);
            link.step();
        }
        EXPECT_EQ(link.state(), tcpRelayFailed);
        EXPECT_TRUE(log.contains(c.log));
    }
}

namespace {
// Keeps the last result whole, so its socket can still be used after the link has reported.
struct Recorder {
    void onResult(int kind, const LinkResult& r, int type)
    {
        ++results;
        lastKind = kind;
        lastType = type;
        result = r;
    }
    int results = 0;
    int lastKind = 0;
    int lastType = -1;
    LinkResult result;
};

// Takes any token text, so a test can also present one that the agent did not issue.
RelayAgentAddr agentRecord(const World& w, const std::string& token)
{
    RelayAgentAddr agent;
    agent.host = "127.0.0.1";
    agent.port = w.agent.port();
    agent.token = token;
    return agent;
}

// Runs one attempt that starts at the agent: startWithAgent hands over address and token, so the
// P2P server is not asked. Returns the final state, tcpRelaySuccess or tcpRelayFailed when the
// wait went well.
int bindOnly(World& w, bool device, const std::string& token)
{
    CLinkThroughTcpRelay other(device, "DEV-1", w.target(), 9205, 0);
    other.startWithAgent(agentRecord(w, token));
    EXPECT_TRUE(waitUntil([&] { return !other.step(); }));
    return other.state();
}
}  // namespace

// The token binds one client and one device, once each, within its
// lifetime; then the agent carries bytes between the two ends.
TEST(TcpRelayLink, ATokenBindsOneClientAndOneDeviceOnce)
{
    World w;
    CLinkThroughTcpRelay client(false, "DEV-1", w.target(), 9204, 0);
    ASSERT_TRUE(waitUntil([&] { return !client.step(); }));
    ASSERT_EQ(client.state(), tcpRelaySuccess);
    const std::string token = client.token();

    // The device was told the agent and the token (through the P2P server).
    Recorder recorder;
    // The device end uses the same token that the client has already bound. That works because the
    // agent counts the two sides separately.
    CLinkThroughTcpRelay device(true, "DEV-1", w.target(), 554, 7,
                                LinkResultCallback(&Recorder::onResult, &recorder));
    device.startWithAgent(agentRecord(w, token));
    ASSERT_TRUE(waitUntil([&] { return !device.step(); }));
    ASSERT_EQ(device.state(), tcpRelaySuccess);
    EXPECT_EQ(recorder.results, 1);
    EXPECT_EQ(recorder.lastKind, linkResultSuccess);
    EXPECT_EQ(recorder.lastType, kLinkTypeTcpRelay);
    EXPECT_EQ(recorder.result.mediaType, 7);
    EXPECT_EQ(recorder.result.localPort, 554);
    device.step();
    EXPECT_EQ(recorder.results, 1) << "reported once";

    // Shown again, on either side: refused.
    EXPECT_EQ(bindOnly(w, false, token), tcpRelayFailed);
    EXPECT_EQ(bindOnly(w, true, token), tcpRelayFailed);
    EXPECT_EQ(bindOnly(w, false, "not-issued"), tcpRelayFailed);
    // The two accepted binds are the client and the device above; the three refused are the
    // bindOnly calls.
    EXPECT_EQ(w.agent.bindsAccepted(), 2);
    EXPECT_EQ(w.agent.bindsRefused(), 3);

    // Bytes cross between the two bound ends, both ways.
    LinkResult c;
    ASSERT_EQ(client.getResult(c), tcpRelayLinked);
    // The descriptors belong to the sockets in c and recorder.result, so both results have to stay
    // alive until the last recv.
    const int a = c.socket->fd();
    const int b = recorder.result.socket->fd();
    ASSERT_EQ(::send(a, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(::send(b, "pong!", 5, MSG_NOSIGNAL), 5);
    char got[8] = {};
    ASSERT_TRUE(testsupport::waitReadable(b, 60000));
    EXPECT_EQ(::recv(b, got, sizeof(got), 0), 4);
    // got is reused and holds no terminator of its own for the second text, so the strings are
    // built with an explicit length.
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_TRUE(testsupport::waitReadable(a, 60000));
    EXPECT_EQ(::recv(a, got, sizeof(got), 0), 5);
    EXPECT_EQ(std::string(got, 5), "pong!");
}

TEST(TcpRelayLink, AnExpiredTokenIsRefused)
{
    Ravud::CTestClock clock;
    World w;
    const std::string token = w.agent.issue("DEV-1");
    // The agent measures a token's age on the test clock. At 31 s the first token is refused; the
    // fresh one, issued at that point, is 29 s old when it is shown and still binds. bindOnly
    // builds its link after the jump, so the link's own ten seconds start from there.
    clock.advanceMillis(31000);
    EXPECT_EQ(bindOnly(w, false, token), tcpRelayFailed);
    const std::string fresh = w.agent.issue("DEV-1");
    clock.advanceMillis(29000);
    EXPECT_EQ(bindOnly(w, false, fresh), tcpRelaySuccess);
}

// In a private network namespace nftables drops the SYNs to the agent's
// port: the connect stays pending, and the attempt ends at the deadline.
TEST(TcpRelayLink, AgentConnectStillPendingAtTenSecondsEndsIt)
{
    RUN_IN_PRIVATE_NETNS();
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft not installed";
    // A dropped SYN brings back no reset, so the connect neither succeeds nor fails. The rule
    // matches TCP only and leaves the UDP exchange with the P2P server alone.
    const char* rules = "add table inet tcprelayconnect\n"
                        "add chain inet tcprelayconnect out { type filter hook output priority 0; }\n"
                        "add rule inet tcprelayconnect out tcp dport 9 drop\n";
    // The rules serve as the format of a printf in single quotes, so they must contain neither a
    // quote nor a percent sign. The status is that of nft, the last command in the pipe.
    ASSERT_EQ(0, std::system((std::string("printf '") + rules + "' | nft -f - 2>&1").c_str()));
    Ravud::CTestClock clock;
    testsupport::LogCapture log;
    World w;
    {
        // The server's thread is already running and reads agentOverride under this lock.
        std::lock_guard<std::mutex> g(w.issuedLock);
        w.agentOverride = "127.0.0.1:9";
    }
    CLinkThroughTcpRelay link(false, "DEV-1", w.target(), 9206, 0);
    // Steps until the link has left the three states before the connect wait. A failed attempt
    // ends the loop too, which is why the state is asserted next.
    ASSERT_TRUE(waitUntil([&] {
        link.step();
        return link.state() != tcpRelayRequestAgent && link.state() != tcpRelayWaitAgent &&
               link.state() != tcpRelayConnectAgent;
    }));
    ASSERT_EQ(link.state(), tcpRelayWaitConnect);
    const uint64_t deadline = link.startTime() + kTcpRelayLinkWaitMs;
    clock.advanceMillis(deadline - clock.monotonicMillis());
    link.step();
    EXPECT_EQ(link.state(), tcpRelayWaitConnect);  // at 10 s it still waits
    // The limit has to be exceeded, not just reached, the same as for the bind wait.
    clock.advanceMillis(1);
    link.step();
    EXPECT_EQ(link.state(), tcpRelayFailed);
    EXPECT_TRUE(log.contains("Wait Connect Agent Timeout!"));
    EXPECT_EQ(w.agent.openConnections(), 0);
}
