// The request channel over UDP and TCP on 127.0.0.1: against the P2P server
// simulator, and against sockets the test drives itself where the exact
// bytes, their timing or their sender matter.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/socket.h"
#include "p2p_tunnel/p2psdk_channel_client.h"
#include "p2psim/p2p_server_sim.h"
#include "tunnel_log.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using Korvex::Nyx::P2PSDK::CP2PSDKChannelClient;
using Korvex::Nyx::P2PSDK::P2PReply;
using Korvex::Nyx::P2PSDK::P2PRequestTarget;
using Korvex::Nyx::P2PSDK::kP2PSDKTcpBufferSize;
typedef Korvex::Nyx::P2PSDK::P2PRequest ChannelRequest;
using testsupport::waitUntil;

namespace {

// One pair of credentials for the requests and for the simulator's options, so that what the
// channel signs is what the simulator checks.
const char* const kUser = "tunnel";
const char* const kPassword = "s3cret-Key";

// A UDP socket on a loopback address that plays the server or a stranger.
struct UdpPeer {
    // True makes a datagram socket, false a stream socket.
    Socket socket{true};
    Address address;
    explicit UdpPeer(const char* ip = "127.0.0.1")
    {
        // Port 0 lets the system choose a free port, so tests do not collide; the address read
        // back afterwards is the one requests are aimed at.
        EXPECT_EQ(socket.bind(Address(ip, 0)), 0);
        socket.getLocalAddress(address);
    }
    // Gives one datagram, or an empty string when none came in time. The sender goes into from,
    // which is how a test learns where to send its answer.
    std::string receive(Address& from)
    {
        std::vector<char> buffer(kP2PMessageMax);
        const int n = socket.recvFrom(buffer.data(), buffer.size(), from, 10000);
        return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
    }
    void sendTo(const std::string& text, const Address& to) { EXPECT_GT(socket.sendTo(text.data(), text.size(), to), 0); }
};

std::string replyText(int cseq, int status, const char* reason, const std::string& date = "",
                      const std::string& body = "")
{
    P2PMessage m;
    // Cleared first, so fields not set here count as absent when the text is built.
    std::memset(&m, 0, sizeof(m));
    m.method = P2P_RESPONSE;
    m.status = status;
    std::snprintf(m.reason, sizeof(m.reason), "%s", reason);
    m.cseq = cseq;
    std::snprintf(m.date, sizeof(m.date), "%s", date.c_str());
    // Only a borrowed pointer into the argument, good because the text is built before this
    // function returns.
    m.body = body.c_str();
    m.contentLength = static_cast<int>(body.size());
    std::vector<char> text(kP2PMessageMax);
    const int n = buildP2PMessage(&m, text.data(), kP2PMessageMax);
    return std::string(text.data(), static_cast<size_t>(n));
}

// The body is a pointer field, so the test that reads it keeps the received text in a variable.
// Calls that pass a temporary use the other fields only.
P2PMessage parsed(const std::string& text)
{
    P2PMessage m;
    EXPECT_GT(parseP2PMessage(&m, text.data(), static_cast<int>(text.size())), 0) << text;
    return m;
}

std::string startLine(const std::string& text)
{
    // Without a line end, find gives npos and the whole text comes back, which makes a failed
    // comparison show what really arrived.
    return text.substr(0, text.find("\r\n"));
}

P2PRequestTarget targetAt(uint16_t port)
{
    P2PRequestTarget t;
    t.address = "127.0.0.1";
    t.port = port;
    t.user = kUser;
    t.password = kPassword;
    return t;
}

// Bound before the channel gets it, so the socket has a loopback address from the start, which one
// test reads to send to it.
std::shared_ptr<Socket> udpSocket()
{
    std::shared_ptr<Socket> s = std::make_shared<Socket>(true);
    EXPECT_EQ(s->bind(Address("127.0.0.1", 0)), 0);
    return s;
}

// Nothing reads the socket in the background here, so each try has to poll before it pops. One
// call takes one reply; a second reply read by the same poll stays queued for the next call.
bool waitUdpReply(CP2PSDKChannelClient& channel, P2PReply& reply)
{
    return waitUntil([&] {
        channel.pollUdp();
        return channel.popReply(reply);
    });
}

qzsim::P2PServerSim::Options simOptions(int skew = 0)
{
    qzsim::P2PServerSim::Options o;
    o.user = kUser;
    o.password = kPassword;
    // The realm goes into the digest, so both sides have to use the same one or valid credentials
    // would be turned down.
    o.realm = getP2PDigestRealm();
    // The number of seconds a request's creation time may differ from the simulator's clock; a
    // skew beyond it makes the first request fail.
    o.createdWindow = 20;
    o.clockSkew = skew;
    return o;
}

}  // namespace

TEST(P2PSDKChannelClient, UdpMethodPathAndOneCseqAcrossResends)
{
    UdpPeer server;
    CP2PSDKChannelClient channel(udpSocket());
    const P2PRequestTarget target = targetAt(server.address.getPort());

    // A path with a leading slash is used as it stands; any other is placed under /device/ and the
    // device name. The method depends on the keys: none gives KXGET, one or more give KXPOST with
    // the keys as an XML body.
    struct Case {
        const char* path;
        const char* device;
        P2PKeys keys;
        const char* line;
    } cases[] = {
        {"/probe/p2psrv", "", {}, "KXGET /probe/p2psrv HTTP/1.1"},
        {"tcprelay-channel", "ABC", {}, "KXGET /device/ABC/tcprelay-channel HTTP/1.1"},
        {"relay-channel", "ABC", {{"Agent", "1.2.3.4:5"}}, "KXPOST /device/ABC/relay-channel HTTP/1.1"},
        {"/online/relay", "", {{"Type", "1"}}, "KXPOST /online/relay HTTP/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChannelRequest request;
        request.path = c.path;
        request.device = c.device;
        request.keys = c.keys;
        ASSERT_TRUE(channel.sendUdpRequest(target, request, true));
        // The send writes the number it chose into the request. Zero means none chosen yet, which
        // is why the second send below keeps the same one.
        EXPECT_NE(request.cseq, 0);
        Address from;
        const std::string first = server.receive(from);
        EXPECT_EQ(startLine(first), c.line);
        // The same record again: a resend of the same request.
        ASSERT_TRUE(channel.sendUdpRequest(target, request, true));
        const std::string second = server.receive(from);
        const P2PMessage a = parsed(first);
        const P2PMessage b = parsed(second);
        EXPECT_EQ(a.cseq, request.cseq);
        EXPECT_EQ(b.cseq, request.cseq);
        // Same request, new nonce: the cseq lets the answer be matched to either copy, while the
        // signature is made afresh for each send.
        EXPECT_STRNE(a.nonce, b.nonce);
        EXPECT_EQ(a.contentLength > 0, !c.keys.empty());
        if (!c.keys.empty()) {
            P2PKeys body;
            // Cut to contentLength first, so the parser gets a terminated string with the body and
            // nothing else.
            onXmlParse(std::string(a.body, static_cast<size_t>(a.contentLength)).c_str(), body);
            EXPECT_EQ(body, c.keys);
        }
    }
    // A given cseq is used as it is.
    ChannelRequest fixed;
    fixed.path = "/probe/p2psrv";
    fixed.cseq = 4242;
    ASSERT_TRUE(channel.sendUdpRequest(target, fixed, false));
    Address from;
    const P2PMessage m = parsed(server.receive(from));
    EXPECT_EQ(m.cseq, 4242);
    // False as the last argument sends the request without the WSSE header.
    EXPECT_EQ(m.wssePresent, 0);
}

TEST(P2PSDKChannelClient, RequestsThatMayNotGo)
{
    tunneltest::TunnelLog log;
    CP2PSDKChannelClient channel(udpSocket());
    const P2PRequestTarget target = targetAt(9);
    std::string text;
    // Each of these would change the request line: a space ends the path early, a slash adds a
    // path level, and a line break starts a header of its own. The request is refused instead of
    // being escaped.
    for (const char* device : {"A B", "a/b", "x\r\nHost: evil"}) {
        ChannelRequest request;
        request.path = "p2p-channel";
        request.device = device;
        EXPECT_FALSE(channel.buildRequest(target, request, true, P2P_KXGET, text)) << device;
    }
    ChannelRequest longest;
    // With the slash this is 255 characters, the longest path accepted; the next one has 256.
    longest.path = "/" + std::string(254, 'p');
    EXPECT_TRUE(channel.buildRequest(target, longest, true, P2P_KXGET, text));
    ChannelRequest tooLong;
    tooLong.path = "/" + std::string(255, 'p');
    EXPECT_FALSE(channel.buildRequest(target, tooLong, true, P2P_KXGET, text));
    // No nonce, no request.
    {
        // Random bytes cannot be had while this object lives, so the block limits the failure to
        // the one send. The request must not go out with an empty or repeated nonce.
        Korvex::Ravud::CRandomBytesFailure noRandom;
        ChannelRequest request;
        request.path = "/probe/p2psrv";
        EXPECT_FALSE(channel.sendUdpRequest(target, request, true));
    }
}

TEST(P2PSDKChannelClient, UdpAgainstTheSimulator)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    UdpPeer device;
    // The simulator forwards requests for ABC to this address, where the test itself plays the
    // device.
    sim.registerDevice("ABC", "127.0.0.1", device.address.getPort());
    CP2PSDKChannelClient channel(udpSocket());
    const P2PRequestTarget target = targetAt(sim.udpPort());

    ChannelRequest probe;
    probe.path = "/probe/p2psrv";
    ASSERT_TRUE(channel.sendUdpRequest(target, probe, true));
    P2PReply reply;
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.cseq, probe.cseq);
    EXPECT_EQ(reply.status, 200);

    // Forwarded to the device, whose answer comes back with its keys.
    ChannelRequest relay;
    relay.device = "ABC";
    relay.path = "tcprelay-channel";
    relay.keys = {{"Identify", "1 2 3 4 5 6 7 8"}};
    ASSERT_TRUE(channel.sendUdpRequest(target, relay, true));
    Address simAddress;
    const std::string forwarded = device.receive(simAddress);
    // The same path is a KXPOST here because the request carries keys; the simulator passes the
    // method and path on.
    EXPECT_EQ(startLine(forwarded), "KXPOST /device/ABC/tcprelay-channel HTTP/1.1");
    // The device answers with the cseq it was asked under. The reply must still reach the channel
    // under the number of the original request, which is checked below.
    const P2PMessage asked = parsed(forwarded);
    device.sendTo(replyText(asked.cseq, 200, "OK", "", buildXmlBody({{"Agent", "127.0.0.1:7000"}, {"Token", "tk"}})),
                  simAddress);
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.cseq, relay.cseq);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.keys, (P2PKeys{{"Agent", "127.0.0.1:7000"}, {"Token", "tk"}}));

    ChannelRequest unknown;
    // Never registered, so the simulator has nobody to forward to and answers 404 itself, under
    // the request's own cseq.
    unknown.device = "NOPE";
    unknown.path = "tcprelay-channel";
    ASSERT_TRUE(channel.sendUdpRequest(target, unknown, true));
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.cseq, unknown.cseq);
    // The complete list in order: it also shows that no request was sent twice.
    EXPECT_EQ(sim.urls(), (std::vector<std::string>{"/probe/p2psrv", "/device/ABC/tcprelay-channel",
                                                     "/device/NOPE/tcprelay-channel"}));
    EXPECT_EQ(sim.rejected(), 0);
}

TEST(P2PSDKChannelClient, SimulatorAheadAnswers401AndTheResendPasses)
{
    // The test clock is installed before anything is signed, so the offsets below can be compared
    // as exact numbers.
    Korvex::Ravud::CTestClock clock;
    // 100 seconds ahead against a window of 20, so the first request looks too old and is
    // rejected.
    qzsim::P2PServerSim sim(simOptions(100));
    ASSERT_TRUE(sim.start());
    CP2PSDKChannelClient channel(udpSocket());
    const P2PRequestTarget target = targetAt(sim.udpPort());
    ChannelRequest probe;
    probe.path = "/probe/p2psrv";
    ASSERT_TRUE(channel.sendUdpRequest(target, probe, true));
    P2PReply reply;
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.status, 401);
    // The offset is the local time minus the server's Date: now - (now + 100) = -100. Later
    // creation times are the local time minus the offset, which lands on the server's clock.
    EXPECT_EQ(channel.timeOffset(), -100);
    // The channel does not resend by itself. The 401 is handed to the owner, who sends the same
    // request again, now with the corrected time and the old cseq.
    ASSERT_TRUE(channel.sendUdpRequest(target, probe, true));
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.cseq, probe.cseq);
    EXPECT_EQ(sim.rejected(), 1);
    EXPECT_EQ(sim.accepted(), 1);
}

TEST(P2PSDKChannelClient, DateThirtySecondsBehindShiftsTheNextCreationTime)
{
    Korvex::Ravud::CTestClock clock;
    UdpPeer server;
    CP2PSDKChannelClient channel(udpSocket());
    const P2PRequestTarget target = targetAt(server.address.getPort());
    ChannelRequest request;
    request.path = "/probe/p2psrv";
    ASSERT_TRUE(channel.sendUdpRequest(target, request, true));
    Address client;
    const P2PMessage first = parsed(server.receive(client));
    const int64_t now = p2pNowSeconds();
    char created[32];
    formatCreated(created, sizeof(created), now);
    // No 401 has come yet, so the offset is zero and the creation time is plain local time.
    EXPECT_STREQ(first.created, created);

    char behind[32];
    formatCreated(behind, sizeof(behind), now - 30);
    // Sent to the address the request came from and with its cseq; otherwise the channel would
    // drop the answer and learn nothing from its Date.
    server.sendTo(replyText(first.cseq, 401, "Unauthorized", behind), client);
    P2PReply reply;
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.status, 401);
    // now - (now - 30) = 30; a server that is behind gives a positive offset.
    EXPECT_EQ(channel.timeOffset(), 30);

    ASSERT_TRUE(channel.sendUdpRequest(target, request, true));
    const P2PMessage second = parsed(server.receive(client));
    // The new creation time is now - 30, the very text the server sent as its Date.
    EXPECT_STREQ(second.created, behind);

    // A Date that reads as no time leaves the offset alone.
    server.sendTo(replyText(second.cseq, 401, "Unauthorized", "yesterday"), client);
    // The reply itself is still handed over; only its Date is ignored, and the earlier correction
    // is kept.
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(channel.timeOffset(), 30);
}

// Only the server asked may answer, and a 401 moves the clock only for the
// request outstanding.
TEST(P2PSDKChannelClient, StrangersAndStale401sChangeNothing)
{
    Korvex::Ravud::CTestClock clock;
    UdpPeer server;
    // Same address as the server with a different port, while the next peer differs in the
    // address. Both parts of the sender have to match.
    UdpPeer otherPort;
    UdpPeer otherHost("127.0.0.2");
    CP2PSDKChannelClient channel(udpSocket());
    const P2PRequestTarget target = targetAt(server.address.getPort());

    ChannelRequest request;
    request.path = "/probe/p2psrv";
    ASSERT_TRUE(channel.sendUdpRequest(target, request, true));
    Address client;
    const int cseq = parsed(server.receive(client)).cseq;
    char behind[32];
    // Far enough off that a single wrongly accepted 401 would show as an offset of 500 at the end.
    formatCreated(behind, sizeof(behind), p2pNowSeconds() - 500);

    otherHost.sendTo(replyText(cseq, 401, "Unauthorized", behind), client);
    otherPort.sendTo(replyText(cseq, 401, "Unauthorized", behind), client);
    otherPort.sendTo(replyText(cseq, 200, "OK"), client);
    // The right sender but a cseq that was never sent, so this 401 is dropped too.
    server.sendTo(replyText(cseq + 1, 401, "Unauthorized", behind), client);
    // The valid answer goes last: once it has been popped, the four before it have been through
    // the channel and left nothing.
    server.sendTo(replyText(cseq, 200, "OK"), client);

    P2PReply reply;
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.cseq, cseq);
    EXPECT_EQ(reply.status, 200);
    // One more poll, to show that the first reply was also the only one.
    channel.pollUdp();
    EXPECT_FALSE(channel.popReply(reply));
    EXPECT_EQ(channel.timeOffset(), 0);

    // Replies of another cseq from the server are still handed over (the
    // owner skips them); the answer to the request outstanding moves the clock.
    server.sendTo(replyText(cseq + 7, 200, "OK"), client);
    server.sendTo(replyText(cseq, 401, "Unauthorized", behind), client);
    ASSERT_TRUE(waitUdpReply(channel, reply));
    // A 200 for a foreign cseq passes where a 401 did not, because only a 401 can change the
    // clock.
    EXPECT_EQ(reply.cseq, cseq + 7);
    ASSERT_TRUE(waitUdpReply(channel, reply));
    EXPECT_EQ(reply.status, 401);
    // The very same text was ignored when it came from the strangers; the sender and the cseq now
    // fit, so its Date counts, even after a 200 for this request.
    EXPECT_EQ(channel.timeOffset(), 500);
}

TEST(P2PSDKChannelClient, RepliesPopInArrivalOrder)
{
    UdpPeer server;
    CP2PSDKChannelClient channel(udpSocket());
    ChannelRequest request;
    request.path = "/probe/p2psrv";
    ASSERT_TRUE(channel.sendUdpRequest(targetAt(server.address.getPort()), request, false));
    Address client;
    const int cseq = parsed(server.receive(client)).cseq;
    // Several replies to one request are normal: none of them closes it, so the final status can
    // follow a 100.
    for (int status : {100, 200, 404}) {
        server.sendTo(replyText(cseq, status, "S"), client);
    }
    std::vector<int> statuses;
    ASSERT_TRUE(waitUntil([&] {
        channel.pollUdp();
        P2PReply r;
        // One poll may read more than one datagram, so the queue is emptied before the next poll,
        // and the vector keeps the order of arrival.
        while (channel.popReply(r)) {
            statuses.push_back(r.status);
        }
        return statuses.size() == 3;
    }));
    EXPECT_EQ(statuses, (std::vector<int>{100, 200, 404}));
}

TEST(P2PSDKChannelClient, PollFromTakesAnySenderWithoutKeysOrClock)
{
    UdpPeer stranger;
    std::shared_ptr<Socket> socket = udpSocket();
    Address local;
    socket->getLocalAddress(local);
    CP2PSDKChannelClient channel(socket);
    char date[32];
    // A Date 1000 seconds old, together with a body and status 401: everything that would change
    // state if this came through pollUdp.
    formatCreated(date, sizeof(date), p2pNowSeconds() - 1000);
    stranger.sendTo(replyText(5, 401, "Unauthorized", date, buildXmlBody({{"US", "x:1"}})), local);
    Address from;
    // No request was sent, so there is no server to compare with. This poll reports the sender,
    // and judging it is left to the caller.
    ASSERT_TRUE(waitUntil([&] { return channel.pollUdpFrom(from); }));
    EXPECT_TRUE(from.sameAs(stranger.address));
    P2PReply reply;
    ASSERT_TRUE(channel.popReply(reply));
    EXPECT_EQ(reply.status, 401);
    // The body carried a US key, but it is not parsed for a sender nobody has checked.
    EXPECT_TRUE(reply.keys.empty());
    EXPECT_EQ(channel.timeOffset(), 0);
}

namespace {

// A listening TCP socket on 127.0.0.1 playing the relay agent; the test
// writes the stream itself.
struct TcpAgent {
    Socket listener{false};
    Address address;
    // The accepted connection as a bare descriptor, -1 until connectClient has run. No Socket owns
    // it, so the destructor closes it.
    int peer = -1;
    TcpAgent()
    {
        EXPECT_EQ(listener.bind(Address("127.0.0.1", 0)), 0);
        EXPECT_EQ(listener.listen(), 0);
        listener.getLocalAddress(address);
    }
    ~TcpAgent()
    {
        if (peer >= 0) {
            ::close(peer);
        }
    }
    std::shared_ptr<Socket> connectClient()
    {
        std::shared_ptr<Socket> s = std::make_shared<Socket>(false);
        // Can come before accept on the same thread, because the system completes the connection
        // in the listener's queue.
        EXPECT_EQ(s->connect(address, 5000), 0);
        Address from;
        peer = listener.accept(from, 5000);
        EXPECT_GE(peer, 0);
        return s;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the signal raised
    // otherwise would end the whole test program.
    void write(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    std::string readRequest()
    {
        std::string got;
        waitUntil([&] {
            char b[4096];
            // Does not block, so the waiting loop stays in charge of the time limit.
            const ssize_t n = ::recv(peer, b, sizeof(b), MSG_DONTWAIT);
            if (n > 0) {
                got.append(b, static_cast<size_t>(n));
            }
            P2PMessage m;
            // Done when the bytes so far parse as a whole message, since TCP may deliver a request
            // in several pieces. After a timeout the part received is returned and the comparison
            // shows it.
            return !got.empty() && parseP2PMessage(&m, got.data(), static_cast<int>(got.size())) > 0;
        });
        return got;
    }
};

// Asks the system how many bytes wait unread on a socket, without taking them. The -1 for a failed
// call can never equal an awaited size.
int pendingBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

TEST(P2PSDKChannelClient, TcpMethodsAndRepliesAcrossReads)
{
    TcpAgent agent;
    std::shared_ptr<Socket> socket = agent.connectClient();
    CP2PSDKChannelClient channel(socket);
    const P2PRequestTarget target = targetAt(agent.address.getPort());

    ChannelRequest get;
    get.path = "/relay/start/tk";
    ASSERT_TRUE(channel.sendTcpRequest(target, get, true));
    // On TCP the methods are plain GET and POST where UDP has KXGET and KXPOST; the rule that keys
    // make it a POST is the same.
    EXPECT_EQ(startLine(agent.readRequest()), "GET /relay/start/tk HTTP/1.1");
    ChannelRequest post;
    post.device = "ABC";
    post.path = "tcprelay-channel";
    post.keys = {{"Token", "tk"}};
    ASSERT_TRUE(channel.sendTcpRequest(target, post, true));
    EXPECT_EQ(startLine(agent.readRequest()), "POST /device/ABC/tcprelay-channel HTTP/1.1");

    // One reply in two pieces: nothing until the second arrives.
    const std::string whole = replyText(get.cseq, 200, "OK", "", buildXmlBody({{"Agent", "127.0.0.1:1"}}));
    // The headers are complete and name a longer body, so the channel has to count body bytes and
    // not stop at the blank line.
    const size_t cut = whole.size() - 9;  // inside the body
    agent.write(whole.substr(0, cut));
    ASSERT_TRUE(waitUntil([&] {
        channel.pollTcp();
        // Waits until the first piece has really been read. If the second were written sooner,
        // both could arrive in one read and the split would go untested.
        return channel.keptTcpBytes() == static_cast<int>(cut);
    }));
    P2PReply reply;
    EXPECT_FALSE(channel.popReply(reply));
    agent.write(whole.substr(cut));
    ASSERT_TRUE(waitUntil([&] {
        channel.pollTcp();
        return channel.popReply(reply);
    }));
    EXPECT_EQ(reply.cseq, get.cseq);
    EXPECT_EQ(reply.keys, (P2PKeys{{"Agent", "127.0.0.1:1"}}));
    // The finished reply is removed from the buffer, so the next one starts at its beginning.
    EXPECT_EQ(channel.keptTcpBytes(), 0);

    // Two replies and the start of a third in one read.
    const std::string third = replyText(post.cseq, 404, "Not Found");
    const std::string both = replyText(post.cseq, 100, "Trying") + replyText(post.cseq, 200, "OK") + third.substr(0, 10);
    agent.write(both);
    // Holds back until every byte has arrived, so that the single poll below meets all of them at
    // once.
    ASSERT_TRUE(waitUntil([&] { return pendingBytes(socket->fd()) == static_cast<int>(both.size()); }));
    channel.pollTcp();
    ASSERT_TRUE(channel.popReply(reply));
    EXPECT_EQ(reply.status, 100);
    ASSERT_TRUE(channel.popReply(reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(channel.popReply(reply));
    // Both whole replies are taken, and the 10 bytes of the third are kept for the next read.
    EXPECT_EQ(channel.keptTcpBytes(), 10);
    agent.write(third.substr(10));
    ASSERT_TRUE(waitUntil([&] {
        channel.pollTcp();
        return channel.popReply(reply);
    }));
    EXPECT_EQ(reply.status, 404);
}

TEST(P2PSDKChannelClient, TcpStreamThatCannotBeReadDoesNotStall)
{
    tunneltest::TunnelLog log;
    // No socket is needed: the bytes are handed straight to onTcpBytes, which makes the size of
    // each piece exact.
    CP2PSDKChannelClient channel(nullptr);
    P2PReply reply;
    // A header that ends but does not read is dropped with what follows it.
    const std::string bad = "NONSENSE\r\n\r\n";
    // The return value is the number of bytes taken, here all 12, although no reply came of them.
    // Keeping them would leave the parser at the same unreadable header for good.
    EXPECT_EQ(channel.onTcpBytes(bad.data(), static_cast<int>(bad.size())), static_cast<int>(bad.size()));
    EXPECT_EQ(channel.keptTcpBytes(), 0);
    EXPECT_TRUE(log.contains("invalid tcp reply"));
    // A reply longer than the buffer can never complete: dropped once the
    // buffer is full, and the stream goes on.
    const std::string huge = replyText(1, 200, "OK", "", buildXmlBody({{"Token", std::string(3000, 't')}}));
    const int taken = channel.onTcpBytes(huge.data(), static_cast<int>(huge.size()));
    // It takes at most one byte less than the buffer size in one go, and the caller learns from
    // the result that part of the input was left over.
    EXPECT_EQ(taken, kP2PSDKTcpBufferSize - 1);
    EXPECT_EQ(channel.keptTcpBytes(), 0);
    EXPECT_FALSE(channel.popReply(reply));
    const std::string ok = replyText(2, 200, "OK");
    // The rest of the long reply is deliberately not fed, so this one begins on an emptied buffer
    // and must read normally.
    channel.onTcpBytes(ok.data(), static_cast<int>(ok.size()));
    ASSERT_TRUE(channel.popReply(reply));
    EXPECT_EQ(reply.cseq, 2);
    // A 401 for a request never sent is not handed over over TCP either.
    const std::string stale = replyText(99, 401, "Unauthorized", "2026-01-01T00:00:00Z");
    channel.onTcpBytes(stale.data(), static_cast<int>(stale.size()));
    EXPECT_FALSE(channel.popReply(reply));
    EXPECT_EQ(channel.timeOffset(), 0);
}

TEST(P2PSDKChannelClient, TcpAgainstTheSimulator)
{
    qzsim::P2PServerSim sim(simOptions());
    ASSERT_TRUE(sim.start());
    std::shared_ptr<Socket> socket = std::make_shared<Socket>(false);
    ASSERT_EQ(socket->connect(Address("127.0.0.1", sim.tcpPort()), 5000), 0);
    CP2PSDKChannelClient channel(socket);
    const P2PRequestTarget target = targetAt(sim.tcpPort());
    // The TCP counterpart of waitUdpReply: poll, then pop one, until a reply is there or the wait
    // gives up.
    auto waitReply = [&](P2PReply& r) {
        return waitUntil([&] {
            channel.pollTcp();
            return channel.popReply(r);
        });
    };
    ChannelRequest probe;
    probe.path = "/probe/p2psrv";
    ASSERT_TRUE(channel.sendTcpRequest(target, probe, true));
    P2PReply reply;
    ASSERT_TRUE(waitReply(reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.cseq, probe.cseq);

    ChannelRequest post;
    post.device = "NOPE";
    post.path = "tcprelay-channel";
    post.keys = {{"Token", "abc"}};
    ASSERT_TRUE(channel.sendTcpRequest(target, post, true));
    ASSERT_TRUE(waitReply(reply));
    EXPECT_EQ(reply.status, 404);
    // The simulator's 404 comes back under the request's own number, which is what an owner has to
    // match by.
    EXPECT_EQ(reply.cseq, post.cseq);

    // Two requests back to back: both answers, in order, whatever the reads.
    ChannelRequest a;
    a.path = "/probe/p2psrv";
    ChannelRequest b;
    b.path = "/online/p2psrv/none";
    ASSERT_TRUE(channel.sendTcpRequest(target, a, true));
    // Sent without waiting for the first answer, so both replies may share a read or be split
    // anywhere.
    ASSERT_TRUE(channel.sendTcpRequest(target, b, true));
    ASSERT_TRUE(waitReply(reply));
    EXPECT_EQ(reply.cseq, a.cseq);
    ASSERT_TRUE(waitReply(reply));
    // Distinct numbers tell the two answers apart, and their order is that of the requests.
    EXPECT_EQ(reply.cseq, b.cseq);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(sim.urls(), (std::vector<std::string>{"/probe/p2psrv", "/device/NOPE/tcprelay-channel", "/probe/p2psrv",
                                                     "/online/p2psrv/none"}));
    EXPECT_EQ(sim.rejected(), 0);
}
