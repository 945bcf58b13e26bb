// Socket objects against socat on 127.0.0.1 and [::1].
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "testsupport/net.h"
#include "varedovuradi/sock.h"

using namespace Korvex::VarEdovuradi;

namespace {

// One parameter row. The listen strings ask for port 0, so the system picks a free one; the
// connect and send strings end in a colon because the test appends the port.
struct Family {
    bool v6;
    const char* name;
    const char* tcpListen;  // socat address prefixes
    const char* tcpConnect;
    const char* udpListen;
    const char* udpSendTo;
    const char* host;  // as socat writes it
};

const Family kFamilies[] = {
    {false, "IPv4", "TCP4-LISTEN:0,bind=127.0.0.1", "TCP4:127.0.0.1:", "UDP4-LISTEN:0,bind=127.0.0.1",
     "UDP4-SENDTO:127.0.0.1:", "127.0.0.1"},
    {true, "IPv6", "TCP6-LISTEN:0,bind=[::1]", "TCP6:[::1]:", "UDP6-LISTEN:0,bind=[::1]", "UDP6-SENDTO:[::1]:",
     "::1"},
};

class Socat : public testing::TestWithParam<Family> {
protected:
    // Returned as the base type so the tests need not know the family. Port 0 is used for binding,
    // a real port for reaching a peer. INADDR_LOOPBACK is in host order, as the IPv4 constructor
    // expects.
    std::unique_ptr<CSockAddr> peerAddr(uint16_t port) const {
        if (GetParam().v6) {
            auto a = std::make_unique<CSockAddrIPv6>();
            EXPECT_EQ(0, a->SetIp("::1"));
            a->SetPort(port);
            return a;
        }
        return std::make_unique<CSockAddrIPv4>(INADDR_LOOPBACK, port);
    }
};

// Collects until want bytes are in, a 5-second wait passes with nothing readable, or recv fails.
// It can return more than want, since each read takes up to 4096 bytes, and a shortfall is left
// for the caller's comparison to show.
std::string readFor(CSock& s, size_t want, int (*recv)(CSock&, char*, int)) {
    std::string got;
    char buf[4096];
    while (got.size() < want && testsupport::waitReadable(s.GetHandle(), 5000)) {
        int n = recv(s, buf, sizeof(buf));
        if (n < 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The casts are unchecked, so each adapter must be paired with a socket of its own class.
int streamRecv(CSock& s, char* b, int n) { return static_cast<CSockStream&>(s).Recv(b, n); }
int dgramRecv(CSock& s, char* b, int n) { return static_cast<CSockDgram&>(s).Recv(b, n); }

TEST_P(Socat, StreamConnectsToEchoServer) {
    testsupport::SocatPeer echo;
    ASSERT_TRUE(echo.start({"socat", "-d", "-d", GetParam().tcpListen, "PIPE"}));
    CSockStream s;
    ASSERT_EQ(0, s.Connect(*peerAddr(static_cast<uint16_t>(echo.port()))));
    // Writable only says that the connection attempt has finished; GetConnectStatus then tells
    // whether it succeeded.
    ASSERT_TRUE(testsupport::waitWritable(s.GetHandle(), 5000));
    ASSERT_EQ(0, s.GetConnectStatus());

    std::string body(100000, 'q');
    // The three pieces add up to 9 + 100000 + 2 = 100011 bytes. The const_casts are needed because
    // iovec has no const pointer; sending only reads the data.
    struct iovec parts[3] = {{const_cast<char*>("DESCRIBE "), 9}, {&body[0], body.size()}, {const_cast<char*>("\r\n"), 2}};
    size_t total = 9 + body.size() + 2, sent = 0;
    std::string got;
    // Keep draining the echo so the gathered send always finds room eventually.
    int first = s.WriteV(parts, 3);
    ASSERT_GT(first, 0);
    // WriteV may take only part. If it took 60000 bytes, the loop goes on from offset 60000 of
    // expected, the same bytes in one flat string.
    sent = static_cast<size_t>(first);
    std::string expected = "DESCRIBE " + body + "\r\n";
    while (sent < total) {
        int n = s.Send(expected.data() + sent, static_cast<int>(total - sent));
        ASSERT_GE(n, 0);
        sent += static_cast<size_t>(n);
        // Send may return 0 when there is no room. Reading here lets the echo move on; otherwise
        // both directions could fill up and stall.
        got += readFor(s, 1, streamRecv);
    }
    got += readFor(s, total - got.size(), streamRecv);
    EXPECT_EQ(total, got.size());
    EXPECT_TRUE(got == expected);
}

TEST_P(Socat, AcceptsClientAndSeesItsClose) {
    CSockAcceptor acc;
    ASSERT_EQ(0, acc.Open(*peerAddr(0)));
    CSockAddrStorage local;
    // The acceptor was opened on port 0, so the real port has to be read back before the client
    // can be told where to connect.
    ASSERT_EQ(0, acc.GetLocalAddr(local));
    testsupport::SocatPeer client;
    ASSERT_TRUE(client.run({"socat", "-u", "STDIN", std::string(GetParam().tcpConnect) + std::to_string(local.GetPort())},
                           "hello from the peer"));
    ASSERT_TRUE(testsupport::waitReadable(acc.GetHandle(), 5000));
    CSockAddrStorage peer;
    // The caller owns the accepted stream.
    std::unique_ptr<CSockStream> s(acc.Accept(&peer));
    ASSERT_TRUE(s);
    char host[48];
    ASSERT_NE(nullptr, peer.GetIpStr(host, sizeof(host)));
    EXPECT_STREQ(GetParam().host, host);
    EXPECT_NE(0, peer.GetPort());

    EXPECT_EQ("hello from the peer", readFor(*s, 19, streamRecv));
    EXPECT_EQ(0, client.wait(10000));
    ASSERT_TRUE(testsupport::waitReadable(s->GetHandle(), 5000));
    char buf[8];
    errno = 0;
    // An orderly close is reported as -1 with ECONNRESET, not as 0. readFor relies on this: it
    // stops on a negative result but keeps waiting after 0.
    EXPECT_EQ(-1, s->Recv(buf, sizeof(buf)));
    EXPECT_EQ(ECONNRESET, errno);
}

TEST_P(Socat, DatagramsBothWays) {
    testsupport::SocatPeer echo;
    ASSERT_TRUE(echo.start({"socat", "-d", "-d", GetParam().udpListen, "PIPE"}));
    CSockDgram d;
    ASSERT_EQ(0, d.Open(peerAddr(0).get()));
    auto remote = peerAddr(static_cast<uint16_t>(echo.port()));
    // With the remote set, WriteV needs no address. The pieces, 4 + 7 bytes, must come back as 11.
    ASSERT_EQ(0, d.SetRemote(remote.get()));
    struct iovec parts[2] = {{const_cast<char*>("RTP "), 4}, {const_cast<char*>("payload"), 7}};
    ASSERT_EQ(11, d.WriteV(parts, 2));
    EXPECT_EQ("RTP payload", readFor(d, 11, dgramRecv));

    // socat sends one datagram to our socket; the sender's address comes back.
    CSockDgram rx;
    ASSERT_EQ(0, rx.Open(peerAddr(0).get()));
    CSockAddrStorage bound;
    ASSERT_EQ(0, rx.GetLocalAddr(bound));
    testsupport::SocatPeer sender;
    ASSERT_TRUE(sender.run({"socat", "-u", "STDIN", std::string(GetParam().udpSendTo) + std::to_string(bound.GetPort())},
                           "from socat"));
    ASSERT_TRUE(testsupport::waitReadable(rx.GetHandle(), 5000));
    char buf[64];
    CSockAddrStorage from;
    // Recv returns the datagram's length and fills in the sender. No terminator is counted in
    // those 10 bytes, hence memcmp.
    ASSERT_EQ(10, rx.Recv(buf, sizeof(buf), &from));
    EXPECT_EQ(0, std::memcmp(buf, "from socat", 10));
    char host[48];
    ASSERT_NE(nullptr, from.GetIpStr(host, sizeof(host)));
    EXPECT_STREQ(GetParam().host, host);
    EXPECT_NE(0, from.GetPort());
    sender.wait(10000);
}

// The row's name becomes the test's suffix, as in Loopback/Socat.DatagramsBothWays/IPv6, so it
// must be unique and limited to characters that googletest allows.
INSTANTIATE_TEST_SUITE_P(Loopback, Socat, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

}  // namespace
