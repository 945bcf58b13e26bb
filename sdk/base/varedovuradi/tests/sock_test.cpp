// Socket objects against each other and plain sockets on 127.0.0.1 / [::1].
// Multicast joins and sends run only inside a private network namespace.
#include "varedovuradi/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/error.h"
#include "testsupport/log_capture.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_errors.h"

using namespace Korvex::VarEdovuradi;

namespace {

// Needs an open descriptor: fcntl returns -1 for a bad one, and -1 has the O_NONBLOCK bit set, so
// the answer would be true.
bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Port 0 lets the kernel pick a free port on bind, which localPort then reads back. A dereferenced
// or .get() result used inside a call lives only until that full statement ends.
std::unique_ptr<CSockAddr> loopback(bool v6, uint16_t port) {
    if (v6) {
        auto a = std::make_unique<CSockAddrIPv6>();
        EXPECT_EQ(0, a->SetIp("::1"));
        a->SetPort(port);
        return a;
    }
    return std::make_unique<CSockAddrIPv4>(INADDR_LOOPBACK, port);
}

// 0 can stand for failure because a bound IP socket does not report port 0; callers check for it
// before connecting.
uint16_t localPort(const CSock& s) {
    CSockAddrStorage a;
    return s.GetLocalAddr(a) == 0 ? a.GetPort() : 0;
}

// A connected pair on loopback through our acceptor and stream.
struct Pair {
    CSockAcceptor acceptor;
    CSockStream client;
    // Empty until makePair stores the object that Accept returns. Pair owns it, so resetting the
    // pointer ends the server side of the connection.
    std::unique_ptr<CSockStream> server;
};

// Returns nothing because the ASSERT macros need a void function, hence the out pointer. The order
// matters: the listener must be open before its port can be read, and the connection must be
// pending before Accept, which does not wait on a non-blocking socket.
void makePair(bool v6, Pair* p) {
    ASSERT_EQ(0, p->acceptor.Open(*loopback(v6, 0)));
    uint16_t port = localPort(p->acceptor);
    ASSERT_NE(0, port);
    // A result of 0 means only that the connect was started or done; whether it succeeded is known
    // after the writable wait and GetConnectStatus below.
    ASSERT_EQ(0, p->client.Connect(*loopback(v6, port)));
    ASSERT_TRUE(testsupport::waitReadable(p->acceptor.GetHandle(), 5000));
    CSockAddrStorage peer;
    p->server.reset(p->acceptor.Accept(&peer));
    ASSERT_TRUE(p->server);
    // A non-blocking connect reports its end, good or bad, by making the socket writable. Asking
    // for the status earlier could meet a connect still in progress.
    ASSERT_TRUE(testsupport::waitWritable(p->client.GetHandle(), 5000));
    ASSERT_EQ(0, p->client.GetConnectStatus());
    // Accept reports the far end as the server sees it, so its port has to be the client's own
    // local port.
    EXPECT_EQ(localPort(p->client), peer.GetPort());
    EXPECT_EQ(v6 ? SOCKADDR_TYPE_IPV6 : SOCKADDR_TYPE_IPV4, peer.GetRealType());
}

// Collects at least want bytes, since TCP may deliver one send in several pieces. Recv gives 0
// when nothing is there, which just loops back to the wait, and -1 at the end of the stream, which
// stops with a failure. Each read takes whatever has arrived, so out can end up longer than want.
int recvAll(CSockStream& s, std::string* out, size_t want) {
    char buf[65536];
    while (out->size() < want) {
        if (!testsupport::waitReadable(s.GetHandle(), 5000)) return -1;
        int n = s.Recv(buf, sizeof(buf));
        if (n < 0) return -1;
        out->append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// Follows one object through attach, refused attach, detach, re-attach and close, to pin who owns
// the descriptor at each step. The blocking flag belongs to the object: it outlives Detach and is
// applied to the next descriptor.
TEST(Sock, HandleLifecycle) {
    CSock none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(SOCK_TYPE_PLAIN, none.GetType());
    // Closing without a handle is reported as -1, while setting the blocking option without one
    // succeeds.
    EXPECT_EQ(-1, none.Close());
    EXPECT_EQ(0, none.set_block_opt());

    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    CSock s;
    ASSERT_EQ(0, s.Attach(a));
    EXPECT_TRUE(isNonBlocking(a));  // sockets are non-blocking by default
    EXPECT_EQ(-1, s.Attach(b));     // already holds one: both left alone
    EXPECT_EQ(a, s.GetHandle());
    EXPECT_FALSE(isNonBlocking(b));
    EXPECT_EQ(0, s.SetBlockOpt(true));
    EXPECT_FALSE(isNonBlocking(a));
    // Detach hands ownership back without closing, so a is still open here and has to be closed by
    // hand at the end.
    EXPECT_EQ(a, s.Detach());
    EXPECT_FALSE(s.IsValid());
    ASSERT_EQ(0, s.Attach(b));
    EXPECT_FALSE(isNonBlocking(b));  // the stored blocking flag applies
    EXPECT_EQ(0, s.Close());
    EXPECT_EQ(-1, s.Close());
    // F_GETFD fails only if the descriptor is no longer open, which proves that Close reached the
    // system and did not merely forget the number.
    EXPECT_EQ(-1, ::fcntl(b, F_GETFD));  // really closed
    ::close(a);
}

// With standard input closed, the next socket is descriptor 0: still a socket.
TEST(Sock, DescriptorZeroIsASocket) {
    // Standard input is kept in a duplicate so that it can be put back. POSIX hands out the lowest
    // free number, so the socket made after closing 0 becomes descriptor 0.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    CSock s;
    // Results are kept in variables and checked only after standard input is restored; an ASSERT
    // returning earlier would leave the whole test program without it.
    int attached = s.Attach(fd);
    bool nonBlocking = isNonBlocking(fd);
    s.Close();
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_EQ(0, fd);
    EXPECT_EQ(0, attached);
    EXPECT_TRUE(nonBlocking);
}

class StreamFamilies : public testing::TestWithParam<bool> {};

TEST_P(StreamFamilies, ConnectAcceptExchange) {
    Pair p;
    makePair(GetParam(), &p);
    EXPECT_EQ(SOCK_TYPE_STREAM, p.server->GetType());
    EXPECT_TRUE(isNonBlocking(p.server->GetHandle()));

    char buf[16];
    EXPECT_EQ(0, p.server->Recv(buf, sizeof(buf)));  // nothing yet: would block
    // The lengths leave out the terminating zeros: 8 + 2 + 8 = 18 bytes, the count WriteV must
    // return. iov_base is a non-const pointer even for sending, hence the casts.
    struct iovec parts[3] = {{const_cast<char*>("OPTIONS "), 8},
                             {const_cast<char*>("* "), 2},
                             {const_cast<char*>("RTSP/1.0"), 8}};
    EXPECT_EQ(18, p.client.WriteV(parts, 3));
    std::string got;
    ASSERT_EQ(0, recvAll(*p.server, &got, 18));
    EXPECT_EQ("OPTIONS * RTSP/1.0", got);

    EXPECT_EQ(2, p.server->Send("ok", 2));
    got.clear();
    ASSERT_EQ(0, recvAll(p.client, &got, 2));
    EXPECT_EQ("ok", got);

    CSockAddrStorage remote;
    // The remote address of the client is the listener's address, as accepted connections share
    // the listening port.
    ASSERT_EQ(0, p.client.GetRemoteAddr(remote));
    EXPECT_EQ(localPort(p.acceptor), remote.GetPort());
}

// The end of the stream must not look like "nothing yet", which is the 0 result, so Recv turns it
// into -1 with ECONNRESET.
TEST_P(StreamFamilies, PeerCloseIsAFailureWithConnectionReset) {
    Pair p;
    makePair(GetParam(), &p);
    p.server->Close();
    // An orderly close makes the other end readable; without this wait Recv could run before the
    // close arrives and return 0.
    ASSERT_TRUE(testsupport::waitReadable(p.client.GetHandle(), 5000));
    char buf[16];
    // Both error stores are cleared first, so the values checked below can only come from this
    // Recv.
    errno = 0;
    Korvex::Ravud::setLastError(0);
    testsupport::LogCapture log;
    EXPECT_EQ(-1, p.client.Recv(buf, sizeof(buf)));
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_EQ(errNetClosed, Korvex::Ravud::getLastError());
    EXPECT_EQ(ECONNRESET, lastNetErrorDetail());
    EXPECT_EQ("", log.text());  // an orderly close is not logged
}

// Sending into a closed connection fails with -1 and never raises SIGPIPE
// (the default action would end this test program).
TEST_P(StreamFamilies, SendAfterPeerCloseFailsWithoutSignal) {
    Pair p;
    makePair(GetParam(), &p);
    p.server.reset();
    std::vector<char> block(4096, 'x');
    struct iovec one = {block.data(), block.size()};
    // Starting at 0 keeps both calls running. The first sends after the close can still succeed,
    // because the kernel accepts the data before the peer's reset comes back. Once a call has
    // returned -1 it is not repeated, so each failure is seen by itself.
    int send = 0, writev = 0;
    // Each call fails once the peer's reset has arrived.
    testsupport::waitUntil([&] {
        if (send != -1) send = p.client.Send(block.data(), static_cast<int>(block.size()));
        if (writev != -1) writev = p.client.WriteV(&one, 1);
        return send == -1 && writev == -1;
    });
    EXPECT_EQ(-1, send);
    EXPECT_EQ(-1, writev);
    // Which of the two codes appears depends on timing: a pending reset is reported as ECONNRESET,
    // later writes on the dead connection as EPIPE.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_EQ(errNetClosed, Korvex::Ravud::getLastError());
    EXPECT_EQ(errno, lastNetErrorDetail());
}

// A full send buffer takes part of a gathered send, then nothing; what went
// out is exactly the prefix of the vector.
TEST_P(StreamFamilies, PartialWriteV) {
    Pair p;
    makePair(GetParam(), &p);
    // Small buffers on both ends, together with a server that does not read during the loop, make
    // sure that 3 MiB cannot all be taken.
    ASSERT_EQ(0, p.client.SetSockSendBuf(4096));
    ASSERT_EQ(0, p.server->SetSockRecvBuf(4096));
    // Checked only for being positive, because the kernel may round or enlarge the requested size.
    EXPECT_GT(p.client.GetSockSendBuf(), 0);
    EXPECT_GT(p.server->GetSockRecvBuf(), 0);

    std::string data;
    // The pattern repeats every 23 bytes, which does not divide 1 MiB. The three parts therefore
    // start with different letters, 'a', 'g' and 'm', and a swapped or repeated part shows up in
    // the comparison.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) data.push_back(static_cast<char>('a' + i % 23));
    const size_t third = data.size() / 3;
    size_t sent = 0;
    bool sawPartial = false, sawWouldBlock = false;
    // Ends at the first call that takes nothing. Reaching the end of the data instead would fail
    // the checks after the loop.
    while (sent < data.size() && !sawWouldBlock) {
        std::vector<struct iovec> vec;
        for (size_t at = sent; at < data.size();) {
            // Moves to the next multiple of third, so that a resumed send keeps the original part
            // borders. With third = 1048576 and sent = 1500000, 1500000 / third is 1 and end is
            // 2097152, giving entries of 597152 and 1048576 bytes. An offset exactly on a border
            // moves a full third on, so no entry is empty.
            size_t end = (at / third + 1) * third;
            vec.push_back({&data[at], end - at});
            at = end;
        }
        int n = p.client.WriteV(vec.data(), static_cast<int>(vec.size()));
        ASSERT_GE(n, 0);
        // 0 means the send buffer is full, not an error; errors are negative and already stopped
        // the test above.
        if (n == 0) sawWouldBlock = true;
        if (n > 0 && sent + static_cast<size_t>(n) < data.size()) sawPartial = true;
        sent += static_cast<size_t>(n);
    }
    EXPECT_TRUE(sawPartial);
    EXPECT_TRUE(sawWouldBlock);
    // Data must be left over, otherwise the buffers took everything and the full-buffer case was
    // not exercised.
    ASSERT_LT(sent, data.size());
    std::string got;
    ASSERT_EQ(0, recvAll(*p.server, &got, sent));
    EXPECT_EQ(sent, got.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print strings that can be megabytes
    // long.
    EXPECT_TRUE(got == data.substr(0, sent));
}

TEST_P(StreamFamilies, ClosedPortConnectsInProgressThenFails) {
    bool v6 = GetParam();
    // A bound, non-listening socket holds the port so nobody else takes it.
    int holder = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // sockaddr_storage has room for either family, while the length given to bind must be that of
    // the family in use.
    struct sockaddr_storage ss;
    loopback(v6, 0)->GetAddr(reinterpret_cast<struct sockaddr*>(&ss));
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<struct sockaddr*>(&ss), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
    // Wrapping the raw descriptor lets localPort read back the port that the kernel picked for it.
    CSock held(holder, SOCK_TYPE_PLAIN);

    CSockStream s;
    // Nobody listens on the port, yet Connect returns 0: a non-blocking connect only starts here,
    // and the refusal is collected later.
    ASSERT_EQ(0, s.Connect(*loopback(v6, localPort(held))));
    // A refused connect also makes the socket writable, so this wait ends for failure just as it
    // does for success.
    ASSERT_TRUE(testsupport::waitWritable(s.GetHandle(), 5000));
    // Created after Connect, so the text checked below comes from GetConnectStatus alone.
    testsupport::LogCapture log;
    // A failed connect is -2 here, unlike the -1 that the other calls return for their failures.
    EXPECT_EQ(-2, s.GetConnectStatus());
    EXPECT_EQ(errNetConnect, Korvex::Ravud::getLastError());
    EXPECT_EQ(ECONNREFUSED, lastNetErrorDetail());
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_TRUE(log.contains("error: " + std::to_string(ECONNREFUSED))) << log.text();
    EXPECT_TRUE(log.contains("GetConnectStatus")) << log.text();
}

// The name function turns false into "IPv4" and true into "IPv6", so a failing case reads
// Loopback/StreamFamilies.PartialWriteV/IPv6 rather than ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Loopback, StreamFamilies, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "IPv6" : "IPv4"; });

// Each refusal: its result, the library's code as the last error, and the
// system's reason in errno and as the detail.
struct Refusal {
    const char* name;
    // The lambdas capture the test's locals by reference, so a case must run while those objects
    // are alive; the tables are built and used within one call.
    std::function<int()> call;
    int result;
    uint32_t code;
    // Compared with both errno and lastNetErrorDetail, which must agree after a refusal.
    int detail;
};

// Runs the cases in order on shared objects, so an earlier case can affect a later one. Both error
// stores are cleared before each call; otherwise a value left by the previous case could pass for
// this one's.
void expectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        Korvex::Ravud::setLastError(0);
        errno = 0;
        EXPECT_EQ(c.result, c.call()) << c.name;
        EXPECT_EQ(c.code, Korvex::Ravud::getLastError()) << c.name;
        EXPECT_EQ(c.detail, lastNetErrorDetail()) << c.name;
        EXPECT_EQ(c.detail, errno) << c.name;
        std::string text;
        EXPECT_TRUE(Korvex::Ravud::getErrorMessage(c.code, text)) << c.name;
        // Position 0 means the message starts with this prefix; a text that merely contains it
        // elsewhere fails.
        EXPECT_EQ(0u, text.find("Network error: ")) << c.name << ": " << text;
    }
}

// The null buffer cases run without a handle and still expect EINVAL, so arguments are checked
// before the handle. EBADF appears only once the arguments are good. The last two cases also rely
// on the refused connects having left no handle behind.
TEST(SockStream, BadArguments) {
    CSockStream s;
    // A complete, usable address, so that the IPv6 local address is the only thing wrong in the
    // second case.
    CSockAddrIPv4 v4(INADDR_LOOPBACK, 9);
    CSockAddrStorage unset;
    auto v6 = loopback(true, 0);
    char buf[4];
    expectRefusals({
        {"unset remote", [&] { return s.Connect(unset); }, -1, errNetAddressFamily, EAFNOSUPPORT},
        {"local of another family", [&] { return s.Connect(v4, v6.get()); }, -1, errNetAddressFamily,
         EAFNOSUPPORT},
        {"send null", [&] { return s.Send(nullptr, 3); }, -1, errNetInvalidArgument, EINVAL},
        {"writev null", [&] { return s.WriteV(nullptr, 1); }, -1, errNetInvalidArgument, EINVAL},
        {"recv null", [&] { return s.Recv(nullptr, 3); }, -1, errNetInvalidArgument, EINVAL},
        {"status without handle", [&] { return s.GetConnectStatus(); }, -2, errNetSocketOption, EBADF},
        {"recv without handle", [&] { return s.Recv(buf, sizeof(buf)); }, -1, errNetReceive, EBADF},
    });
    EXPECT_FALSE(s.IsValid());

    CSockAcceptor acc;
    EXPECT_EQ(-1, acc.Open(unset));
    EXPECT_EQ(errNetAddressFamily, Korvex::Ravud::getLastError());
    EXPECT_EQ(nullptr, acc.Accept(nullptr));  // not open
    EXPECT_EQ(errNetAccept, Korvex::Ravud::getLastError());
    EXPECT_EQ(EBADF, lastNetErrorDetail());
}

// errno must still say EADDRINUSE when Open returns, whatever Open does after the failed bind. The
// first acceptor stays open throughout, which keeps the port taken.
TEST(SockStream, BindToABusyPortKeepsTheReason) {
    CSockAcceptor held;
    ASSERT_EQ(0, held.Open(*loopback(false, 0)));
    CSockAcceptor second;
    expectRefusals({
        {"port in use", [&] { return second.Open(*loopback(false, localPort(held))); }, -1, errNetBind,
         EADDRINUSE},
    });
}

TEST(SockAcceptor, AcceptIntoHeldSocketKeepsBoth) {
    Pair p;
    makePair(false, &p);
    CSockStream second;
    // Leaves a second connection waiting on the listener, while p.server still holds the first
    // one.
    ASSERT_EQ(0, second.Connect(*loopback(false, localPort(p.acceptor))));
    ASSERT_TRUE(testsupport::waitReadable(p.acceptor.GetHandle(), 5000));
    int before = p.server->GetHandle();
    // This overload fills an existing object. As that one already has a handle, the call fails and
    // must not replace it, or the first connection would be lost.
    EXPECT_EQ(-1, p.acceptor.Accept(*p.server));
    EXPECT_EQ(errNetHandleBusy, Korvex::Ravud::getLastError());
    EXPECT_EQ(before, p.server->GetHandle());
    // The refused connection was closed, not leaked: the client sees the end.
    ASSERT_TRUE(testsupport::waitReadable(second.GetHandle(), 5000));
    char buf[4];
    // The end of the stream is reported as -1; a connection still open would give 0.
    EXPECT_EQ(-1, second.Recv(buf, sizeof(buf)));
}

// The peer address is only extra information: if its object cannot hold the family, Accept still
// succeeds and delivers the connection, logs a warning and leaves the address object alone.
TEST(SockAcceptor, IPv6PeerIntoIPv4ObjectLeavesItUntouched) {
    CSockAcceptor acc;
    ASSERT_EQ(0, acc.Open(*loopback(true, 0)));
    CSockStream c;
    ASSERT_EQ(0, c.Connect(*loopback(true, localPort(acc))));
    ASSERT_TRUE(testsupport::waitReadable(acc.GetHandle(), 5000));
    CSockAddrIPv4 peer(0x01020304, 5);
    CSock out;
    testsupport::LogCapture log;
    EXPECT_EQ(0, acc.Accept(out, &peer));
    EXPECT_TRUE(log.contains("warn") && log.contains("a ipv6 address can't be put into CSockAddrIPv4!\n"))
        << log.text();
    EXPECT_TRUE(out.IsValid());
    EXPECT_EQ(0x01020304u, peer.GetIp());
    EXPECT_EQ(5, peer.GetPort());
}

// ---- datagrams

TEST(SockDgram, OpenArguments) {
    CSockDgram d;
    EXPECT_TRUE(d.IsIPv4());
    EXPECT_EQ(-1, d.Open(nullptr, true));  // reuse needs a local address
    EXPECT_FALSE(d.IsValid());
    ASSERT_EQ(0, d.Open(nullptr));  // unbound IPv4
    EXPECT_TRUE(d.IsValid());
    ASSERT_EQ(0, d.Open(loopback(true, 0).get(), true));
    EXPECT_FALSE(d.IsIPv4());
    // The given port was 0, so a nonzero port shows that the socket was bound; reuse is accepted
    // because a local address was given.
    EXPECT_NE(0, localPort(d));
    CSockAddrStorage unset;
    EXPECT_EQ(-1, d.Open(&unset));
}

// Two datagram sockets on loopback; *toB addresses the second.
void openDgramPair(bool v6, CSockDgram* a, CSockDgram* b, std::unique_ptr<CSockAddr>* toB) {
    // Port 0 gives each socket its own free port. The address for *toB can be built only after b
    // is open, because its port is not known before.
    ASSERT_EQ(0, a->Open(loopback(v6, 0).get()));
    ASSERT_EQ(0, b->Open(loopback(v6, 0).get()));
    *toB = loopback(v6, localPort(*b));
}

class DgramFamilies : public testing::TestWithParam<bool> {};

// Covers both ways to address a datagram: a destination passed with one Send, then a remote stored
// by SetRemote and used by later sends.
TEST_P(DgramFamilies, ExchangeThroughRemoteAndDestination) {
    bool v6 = GetParam();
    CSockDgram a, b;
    std::unique_ptr<CSockAddr> toB;
    openDgramPair(v6, &a, &b, &toB);

    EXPECT_EQ(5, a.Send("hello", 5, toB.get()));
    ASSERT_TRUE(testsupport::waitReadable(b.GetHandle(), 5000));
    char buf[64];
    CSockAddrStorage from;
    EXPECT_EQ(5, b.Recv(buf, sizeof(buf), &from));
    EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
    EXPECT_EQ(localPort(a), from.GetPort());
    EXPECT_EQ(0, b.Recv(buf, sizeof(buf)));  // nothing left: would block

    // A unicast remote is connected: gathered sends reach it.
    ASSERT_EQ(0, a.SetRemote(toB.get()));
    CSockAddrStorage peer;
    // Asking for the peer address succeeds only on a connected socket, so this shows that
    // SetRemote connected it.
    EXPECT_EQ(0, a.GetRemoteAddr(peer));
    struct iovec parts[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cde"), 3}};
    EXPECT_EQ(5, a.WriteV(parts, 2));
    EXPECT_EQ(3, a.Send("xyz", 3));  // to the stored remote
    ASSERT_TRUE(testsupport::waitReadable(b.GetHandle(), 5000));
    // Datagram borders are kept: the two sends arrive as 5 and 3 bytes, although b.Recv has room
    // for all 8 at once. The two parts of the gathered send form a single datagram.
    EXPECT_EQ(5, b.Recv(buf, sizeof(buf)));
    EXPECT_EQ(0, std::memcmp(buf, "abcde", 5));
    ASSERT_TRUE(testsupport::waitReadable(b.GetHandle(), 5000));
    EXPECT_EQ(3, b.Recv(buf, sizeof(buf)));

    // An empty datagram reads as 0 bytes.
    ASSERT_EQ(0, ::send(a.GetHandle(), "", 0, 0));
    ASSERT_TRUE(testsupport::waitReadable(b.GetHandle(), 5000));
    // The result equals that of "would block"; only the readable wait before it tells an empty
    // datagram from no datagram.
    EXPECT_EQ(0, b.Recv(buf, sizeof(buf), &from));
}

INSTANTIATE_TEST_SUITE_P(Loopback, DgramFamilies, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "IPv6" : "IPv4"; });

TEST(SockDgram, SendAndRecvArguments) {
    CSockDgram d;
    ASSERT_EQ(0, d.Open(loopback(false, 0).get()));
    char buf[8];
    CSockAddrIPv4 invalid(0xffffffff, 0);
    struct iovec one = {buf, 1};
    auto v6 = loopback(true, 9);
    // The failed SetRemote calls must store nothing, and d joins no group, so the interface cases
    // at the end meet a socket without one. Where a remote is missing, the buffer and length are
    // valid, which leaves the remote as the only reason to refuse.
    expectRefusals({
        {"send null", [&] { return d.Send(nullptr, 3); }, -1, errNetInvalidArgument, EINVAL},
        {"send empty", [&] { return d.Send("x", 0); }, -1, errNetInvalidArgument, EINVAL},
        {"send without remote", [&] { return d.Send("x", 1); }, -1, errNetNoRemote, EDESTADDRREQ},
        {"send to invalid", [&] { return d.Send("x", 1, &invalid); }, -1, errNetInvalidArgument, EINVAL},
        {"writev null", [&] { return d.WriteV(nullptr, 1); }, -1, errNetInvalidArgument, EINVAL},
        {"writev without remote", [&] { return d.WriteV(&one, 1); }, -1, errNetNoRemote, EDESTADDRREQ},
        {"recv null", [&] { return d.Recv(nullptr, 8); }, -1, errNetInvalidArgument, EINVAL},
        {"recv empty", [&] { return d.Recv(buf, 0); }, -1, errNetInvalidArgument, EINVAL},
        {"null remote", [&] { return d.SetRemote(nullptr); }, -1, errNetAddressFamily, EAFNOSUPPORT},
        {"IPv6 remote on IPv4", [&] { return d.SetRemote(v6.get()); }, -1, errNetAddressFamily, EAFNOSUPPORT},
        {"interface without group", [&] { return d.SetMulticastIF(INADDR_LOOPBACK); }, -1,
         errNetInvalidArgument, EINVAL},
        {"interface text without group", [&] { return d.SetMulticastIF("127.0.0.1"); }, -1,
         errNetInvalidArgument, EINVAL},
    });
}

// The payload counts more than the sender's address: all 4 bytes are delivered even though the
// IPv6 sender cannot be stored, and from keeps its marker values.
TEST(SockDgram, IPv4SenderObjectOnIPv6SocketIsLeftUnchanged) {
    CSockDgram a, b;
    std::unique_ptr<CSockAddr> toB;
    openDgramPair(true, &a, &b, &toB);
    ASSERT_EQ(4, a.Send("ping", 4, toB.get()));
    ASSERT_TRUE(testsupport::waitReadable(b.GetHandle(), 5000));
    CSockAddrIPv4 from(0x01020304, 5);
    char buf[8];
    testsupport::LogCapture log;
    EXPECT_EQ(4, b.Recv(buf, sizeof(buf), &from));
    EXPECT_TRUE(log.contains("a ipv6 address can not put into CSockAddrIPv4!")) << log.text();
    EXPECT_EQ(0x01020304u, from.GetIp());
    EXPECT_EQ(5, from.GetPort());
}

// The broadcast guess switches the option on and leaves the socket
// unconnected. Nothing is sent.
TEST(SockDgram, BroadcastRemoteIsStoredNotConnected) {
    CSockDgram d;
    ASSERT_EQ(0, d.Open(nullptr));
    // This is the broadcast address of a /28 network but an ordinary host in a /24. The address
    // alone cannot settle that, which is why it is a guess.
    CSockAddrIPv4 remote(0xc0a8010f, 9);  // 192.168.1.15
    ASSERT_EQ(0, d.SetRemote(&remote));
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(0, ::getsockopt(d.GetHandle(), SOL_SOCKET, SO_BROADCAST, &on, &len));
    EXPECT_EQ(1, on);
    CSockAddrStorage peer;
    // Fails because the socket has no connected peer; the remote lives only in the object, where
    // GetRemote finds it.
    EXPECT_EQ(-1, d.GetRemoteAddr(peer));
    ASSERT_NE(nullptr, d.GetRemote());
    EXPECT_EQ(SOCKADDR_TYPE_IPV4, d.GetRemote()->GetType());
}

TEST(SockDgram, MulticastRemoteIsStoredNotConnected) {
    for (bool v6 : {false, true}) {
        CSockDgram d;
        ASSERT_EQ(0, d.Open(loopback(v6, 0).get()));
        std::unique_ptr<CSockAddr> group;
        if (v6) {
            auto g = std::make_unique<CSockAddrIPv6>();
            EXPECT_EQ(0, g->SetIp("ff15::1:2"));
            g->SetPort(5000);
            group = std::move(g);
        } else {
            group = std::make_unique<CSockAddrIPv4>(0xef010203, 5000);  // 239.1.2.3
        }
        ASSERT_EQ(0, d.SetRemote(group.get()));
        CSockAddrStorage peer;
        EXPECT_EQ(-1, d.GetRemoteAddr(peer));
        char byte = 'x';
        struct iovec one = {&byte, 1};
        EXPECT_EQ(-1, d.WriteV(&one, 1));  // unconnected: gathered sends cannot reach it
        int on = 0;
        socklen_t len = sizeof(on);
        ::getsockopt(d.GetHandle(), SOL_SOCKET, SO_BROADCAST, &on, &len);
        // Multicast needs no broadcast permission, so the option stays off, unlike for the
        // broadcast remote above.
        EXPECT_EQ(0, on);
    }
}

TEST(SockDgram, MulticastTimeToLive) {
    CSockDgram v4;
    ASSERT_EQ(0, v4.Open(nullptr));
    ASSERT_EQ(0, v4.SetMulticastTTL(5));
    // The IPv4 option is read into a single byte and the IPv6 one below into an int, each with its
    // matching length.
    unsigned char ttl = 0;
    socklen_t len = sizeof(ttl);
    ASSERT_EQ(0, ::getsockopt(v4.GetHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len));
    EXPECT_EQ(5, ttl);

    CSockDgram v6;
    ASSERT_EQ(0, v6.Open(loopback(true, 0).get()));
    // 0x120 is 288, more than a hop count can hold; keeping the low byte gives 0x20, which is 32.
    ASSERT_EQ(0, v6.SetMulticastTTL(0x120));  // the low byte counts
    int hops = 0;
    // The earlier getsockopt used len for the size of one byte, so it must be set again before
    // reading an int.
    len = sizeof(hops);
    ASSERT_EQ(0, ::getsockopt(v6.GetHandle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, &len));
    EXPECT_EQ(0x20, hops);
}

// ---- inside a private network namespace only

// One datagram from tx to its stored group arrives at rx, from tx's port.
template <class Addr>
void sendToStoredGroup(CSockDgram& tx, CSockDgram& rx, Addr* from) {
    // No destination is passed, so tx must already have its group set by SetRemote. The type of
    // from has to match the family of rx, otherwise it stays unchanged and the port check fails.
    EXPECT_EQ(5, tx.Send("group", 5));
    ASSERT_TRUE(testsupport::waitReadable(rx.GetHandle(), 5000));
    char buf[16];
    EXPECT_EQ(5, rx.Recv(buf, sizeof(buf), from));
    EXPECT_EQ(0, std::memcmp(buf, "group", 5));
    EXPECT_EQ(localPort(tx), from->GetPort());
}

TEST(SockDgramNetns, JoinSendAndMoveInterface) {
    RUN_IN_PRIVATE_NETNS();
    CSockAddrIPv4 group(0xef010203, 5000);  // 239.1.2.3:5000
    CSockDgram rx;
    // Opening on a group address does two things: it binds to the group's port and joins the
    // group, as the checks below show.
    ASSERT_EQ(0, rx.Open(&group, true));
    CSockAddrIPv4 bound;
    ASSERT_EQ(0, rx.GetLocalAddr(bound));
    EXPECT_EQ(0u, bound.GetIp());  // the any-address with the group's port
    EXPECT_EQ(5000, bound.GetPort());
    ASSERT_NE(nullptr, rx.GetGroup());

    CSockDgram tx;
    ASSERT_EQ(0, tx.Open(nullptr));
    ASSERT_EQ(0, tx.SetRemote(&group));
    char byte = 'x';
    struct iovec one = {&byte, 1};
    // The stored group is not connected, so a gathered send has no destination, while the plain
    // Send in sendToStoredGroup passes.
    EXPECT_EQ(-1, tx.WriteV(&one, 1));
    CSockAddrIPv4 from;
    sendToStoredGroup(tx, rx, &from);
    char buf[16];

    // Text that is no address is refused, and the group stays in place so that the next call can
    // still move it.
    EXPECT_EQ(-1, rx.SetMulticastIF("not-an-address"));
    EXPECT_EQ(0, rx.SetMulticastIF("127.0.0.1"));
    struct in_addr iface;
    socklen_t len = sizeof(iface);
    ASSERT_EQ(0, ::getsockopt(rx.GetHandle(), IPPROTO_IP, IP_MULTICAST_IF, &iface, &len));
    // The system returns the address in network byte order, hence the htonl on the constant.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), iface.s_addr);
    // tx is unchanged, so this datagram arriving shows that rx still belongs to the group after
    // the move.
    EXPECT_EQ(5, tx.Send("again", 5));
    ASSERT_TRUE(testsupport::waitReadable(rx.GetHandle(), 5000));
    EXPECT_EQ(5, rx.Recv(buf, sizeof(buf)));
}

// Whether plain sockets see their own IPv6 group traffic on this system.
bool ipv6MulticastLoops() {
    int rx = ::socket(AF_INET6, SOCK_DGRAM, 0), tx = ::socket(AF_INET6, SOCK_DGRAM, 0);
    CSock hold1(rx, SOCK_TYPE_PLAIN), hold2(tx, SOCK_TYPE_PLAIN);
    struct sockaddr_in6 a;
    std::memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5003);
    struct ipv6_mreq req;
    // The zeroed request also leaves the interface index at 0, which lets the kernel choose the
    // interface.
    std::memset(&req, 0, sizeof(req));
    ::inet_pton(AF_INET6, "ff15::1:3", &req.ipv6mr_multiaddr);
    if (::bind(rx, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 ||
        ::setsockopt(rx, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof(req)) != 0)
        return false;
    // The same structure now serves as the destination: the port stays and the any-address used
    // for bind is replaced by the group.
    a.sin6_addr = req.ipv6mr_multiaddr;
    if (::sendto(tx, "p", 1, 0, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 1) return false;
    // Silence is a valid answer here, so the wait is shorter than the others.
    return testsupport::waitReadable(rx, 1000);
}

TEST(SockDgramNetns, IPv6GroupJoinAndSend) {
    RUN_IN_PRIVATE_NETNS();
    CSockAddrIPv6 group;
    ASSERT_EQ(0, group.SetIp("ff15::1:2"));
    group.SetPort(5002);
    CSockDgram rx;
    ASSERT_EQ(0, rx.Open(&group, true));
    CSockAddrIPv6 bound;
    ASSERT_EQ(0, rx.GetLocalAddr(bound));
    EXPECT_EQ(5002, bound.GetPort());
    // The text is not parsed for an IPv6 group, so even a string that is no address succeeds.
    EXPECT_EQ(0, rx.SetMulticastIF("any text: IPv6 uses the default interface"));

    ASSERT_NE(nullptr, rx.GetGroup());

    // Placed after the join checks, so those run everywhere and only the delivery part is skipped.
    if (!ipv6MulticastLoops()) GTEST_SKIP() << "IPv6 group traffic is not looped back on this system";
    CSockDgram tx;
    ASSERT_EQ(0, tx.Open(loopback(true, 0).get()));
    ASSERT_EQ(0, tx.SetRemote(&group));
    CSockAddrIPv6 from;
    sendToStoredGroup(tx, rx, &from);
}

// A failed lookup leaves the IPv4 and IPv6 objects as they were, but makes a CSockAddrStorage
// unset.
TEST(SockAddrNetns, UnknownNamesFail) {
    RUN_IN_PRIVATE_NETNS();
    // No resolver is reachable in here, so these are quick failures.
    CSockAddrIPv4 v4(0x01020304, 5);
    Korvex::Ravud::setLastError(0);
    EXPECT_EQ(-1, v4.SetAddr("no-such-host.invalid", 80));
    EXPECT_EQ(errNetAddressLookup, Korvex::Ravud::getLastError());
    // Only checked for being nonzero, because the exact getaddrinfo code depends on the system.
    EXPECT_NE(0, lastNetErrorDetail()) << "getaddrinfo's code";
    EXPECT_EQ(0x01020304u, v4.GetIp());
    EXPECT_EQ(5, v4.GetPort());
    CSockAddrIPv6 v6;
    ASSERT_EQ(0, v6.SetIp("::1"));
    EXPECT_EQ(-1, v6.SetIp("no-such-host.invalid"));
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6.GetRecord().sin6_addr));
    CSockAddrStorage s("127.0.0.1", 554);
    EXPECT_EQ(-1, s.SetIp("1::2::3"));
    EXPECT_FALSE(s.IsValid());
    EXPECT_EQ(-1, s.SetAddr("no-such-host.invalid", 554));
    EXPECT_EQ(0, s.GetRealType());
}

}  // namespace
