/*
 * Tests the simulated P2P server's request signing checks, replay refusal, path table and TCP
 * framing. signedRequest() produces the text of a signed request and statusOf() parses the reply.
 * The first three tests pass that text straight to answer() with a made-up sender address, while
 * the last one starts the server and uses a real socket. The fixture is built anew for each test,
 * so devices and used requests do not carry over.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2psim/p2p_server_sim.h"

using namespace Korvex::Nyx;

namespace {

// offset shifts the signed creation time in seconds, which is how a stale or early request is
// made. Returns an empty string if the request cannot be set up or does not fit.
std::string signedRequest(const std::string& url, const std::string& user, const std::string& password,
                          int64_t offset, int cseq = 11)
{
    P2PRequest request;
    request.cseq = cseq;
    request.url = url;
    request.needAuth = true;
    request.user = user;
    request.password = password;
    P2PMessage message;
    std::string body;
    if (!initP2PRequest(request, message, body, offset)) {
        return std::string();
    }
    // The buffer has the maximum size and is then cut to the length actually built; a negative
    // result is cut to nothing.
    std::string out(kP2PMessageMax, '\0');
    int n = buildP2PMessage(&message, &out[0], kP2PMessageMax);
    return out.substr(0, static_cast<size_t>(n < 0 ? 0 : n));
}

// Returns -1 for a reply that does not parse, and then leaves out untouched.
int statusOf(const std::string& reply, P2PMessage* out = nullptr)
{
    P2PMessage message;
    if (parseP2PMessage(&message, reply.data(), static_cast<int>(reply.size())) < 0) {
        return -1;
    }
    if (out != nullptr) {
        *out = message;
    }
    return message.status;
}

class P2PSimTest : public ::testing::Test {
protected:
    P2PSimTest() : m_sim(options()) {}
    // Static because it is called while m_sim, the only member, is still being constructed.
    static qzsim::P2PServerSim::Options options()
    {
        qzsim::P2PServerSim::Options o;
        o.user = "alice";
        o.password = "pw";
        // The offsets 29 and 31 in the digest test lie on either side of this value, so change
        // them together.
        o.createdWindow = 30;
        return o;
    }
    qzsim::P2PServerSim m_sim;
};

TEST_F(P2PSimTest, EveryDigestIsChecked)
{
    // A still clock, so that the window's edges are exact.
    Korvex::Ravud::CTestClock clock;
    clock.setWallSeconds(1772337605);
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        int64_t offset;
        int status;
    };
    // Each refused row differs from the accepted first row in one respect, so a failure points at
    // one check. An offset of exactly 30 is not covered.
    const Case cases[] = {
        {"right", "alice", "pw", 0, 200},
        {"wrong password", "alice", "pW", 0, 401},
        {"other user", "bob", "pw", 0, 401},
        {"created too old", "alice", "pw", 31, 401},
        {"created in the future", "alice", "pw", -31, 401},
        {"created inside the window", "alice", "pw", 29, 200},
    };
    for (const Case& c : cases) {
        std::string reply = m_sim.answer(signedRequest("/probe/p2psrv", c.user, c.password, c.offset), "127.0.0.1", 1);
        P2PMessage message;
        EXPECT_EQ(statusOf(reply, &message), c.status) << c.name;
        if (c.status == 401) {
            // 20 is the length of a UTC stamp written as YYYY-MM-DDThh:mm:ssZ.
            EXPECT_EQ(std::string(message.date).size(), 20u) << "a 401 carries the server's Date";
            EXPECT_NE(reply.find("WWW-Authenticate: WSSE realm=\"wenlor\""), std::string::npos);
        }
    }
    // No token at all.
    EXPECT_EQ(statusOf(m_sim.answer("KXGET /probe/p2psrv HTTP/1.1\r\nCSeq: 1\r\n\r\n", "127.0.0.1", 1)), 401);
}

TEST_F(P2PSimTest, ReplayedRequestNeverPasses)
{
    // Signed once and sent three times, so the bytes are identical. The last call changes address
    // and port to show that a replay is refused whoever sends it.
    std::string request = signedRequest("/probe/p2psrv", "alice", "pw", 0);
    EXPECT_EQ(statusOf(m_sim.answer(request, "127.0.0.1", 1)), 200);
    EXPECT_EQ(statusOf(m_sim.answer(request, "127.0.0.1", 1)), 401);
    EXPECT_EQ(statusOf(m_sim.answer(request, "127.0.0.2", 9)), 401);
}

TEST_F(P2PSimTest, TableOfPaths)
{
    qzsim::P2PSimDevice device;
    device.us = ":37777";
    device.info = "<info>x</info>";
    m_sim.setDevice("DEV1", device);
    qzsim::P2PSimDevice offline;
    offline.us = "127.0.0.1:5";
    // An offline device is still registered, yet probing it must give the same 404 as an unknown
    // one.
    offline.online = false;
    m_sim.setDevice("DEV2", offline);
    struct Case {
        std::string url;
        int status;
        std::string body;
    };
    // An unknown device or path gives 404, while a device name with an extra segment, such as
    // "a/b", gives 400.
    const Case cases[] = {
        {"/online/p2psrv/DEV1", 200, "<body><US>:37777</US></body>"},
        {"/probe/device/DEV1", 200, ""},
        {"/probe/device/DEV2", 404, ""},
        {"/info/device/DEV1", 200, "<info>x</info>"},
        {"/online/p2psrv/NOPE", 404, ""},
        {"/online/p2psrv/a/b", 400, ""},
        {"/device/DEV9/p2p-channel", 404, ""},
        {"/somewhere", 404, ""},
    };
    for (const Case& c : cases) {
        P2PMessage message;
        // Each row is signed afresh; reusing one signed request would be refused as a replay and
        // hide the path's own status.
        std::string reply = m_sim.answer(signedRequest(c.url, "alice", "pw", 0), "127.0.0.1", 1);
        // Stops the test on a mismatch, because the body comparison below relies on a parsed
        // message.
        ASSERT_EQ(statusOf(reply, &message), c.status) << c.url;
        // The body is a bare pointer, so contentLength bounds the comparison and reply stays in
        // scope until it is done.
        EXPECT_EQ(std::string(message.body, static_cast<size_t>(message.contentLength)), c.body) << c.url;
    }
}

TEST_F(P2PSimTest, TcpCarriesSeveralMessagesInOneStream)
{
    ASSERT_TRUE(m_sim.start());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(m_sim.tcpPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Two requests joined into one send, numbered 1 and 2, so the server has to find the boundary
    // between them itself.
    std::string two = signedRequest("/probe/p2psrv", "alice", "pw", 0, 1) +
                      signedRequest("/probe/p2psrv", "alice", "pw", 0, 2);
    ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    std::string got;
    char buffer[4096];
    int replies = 0;
    while (replies < 2) {
        // A missing reply makes recv() fail after ten seconds, so the test ends with an error
        // instead of hanging.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
        P2PMessage message;
        int whole = 0;
        // One read may bring half a reply or both. Each whole reply is cut from the front, and a
        // partial one stays in got until more bytes arrive.
        while ((whole = parseP2PMessage(&message, got.data(), static_cast<int>(got.size()))) > 0) {
            EXPECT_EQ(message.status, 200);
            // Checks order as well as number: the first reply must carry 1 and the second 2.
            EXPECT_EQ(message.cseq, replies + 1);
            ++replies;
            got.erase(0, static_cast<size_t>(whole));
        }
    }
    ::close(fd);
}

}  // namespace
