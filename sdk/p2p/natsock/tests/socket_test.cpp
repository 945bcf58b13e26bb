/*
 * Exercises addresses and sockets against the real system, using loopback traffic and no mocks.
 * The address tests cover literals, lookups, the default family and interface listing. The socket
 * tests mostly bind to port 0, read the chosen port back with getLocalAddress and aim a client at
 * it, so no port number is fixed in advance. Across the receive tests a positive result is a byte
 * count, 0 means nothing arrived in the allowed time, and -1 means the socket is not connected or
 * the peer has closed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p_natsock/address.h"
#include "p2p_natsock/socket.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

TEST(NatAddress, Ipv4AndIpv6Literals)
{
    Address v4("127.0.0.1", 8000);
    EXPECT_EQ(v4.kind(), Address::kindIpv4);
    EXPECT_STREQ(v4.getIp(), "127.0.0.1");
    EXPECT_EQ(v4.getPort(), 8000);
    EXPECT_EQ(v4.length(), 16u);

    Address v6("::1", 80);
    EXPECT_EQ(v6.kind(), Address::kindIpv6);
    // For IPv6 the port and text getters give 0 and null even though 80 was passed in, so callers
    // must check kind() before using either.
    EXPECT_EQ(v6.getPort(), 0);
    EXPECT_EQ(v6.getIp(), nullptr);
    EXPECT_EQ(v6.length(), 28u);
}

TEST(NatAddress, HostNameAndBadTextKeepOrReplace)
{
    Address a("localhost", 1);
    // The system's resolver decides which family localhost yields, so both outcomes are accepted.
    if (a.kind() == Address::kindIpv4) {
        EXPECT_STREQ(a.getIp(), "127.0.0.1");
    } else {
        EXPECT_EQ(a.kind(), Address::kindIpv6);
    }
    Address b("127.0.0.2", 9);
    b.setIp(nullptr);
    EXPECT_STREQ(b.getIp(), "127.0.0.2");
    b.setIp("no such host.invalid");
    EXPECT_STREQ(b.getIp(), "127.0.0.2") << "a failed lookup changes nothing";
}

TEST(NatAddress, DefaultKindFollowsTheIpv6Switch)
{
    EXPECT_EQ(Address().kind(), Address::kindIpv4);
    // The switch outlives this test and changes every later default-made Address, so it must be
    // turned off again. The check in between is an EXPECT, which lets the reset run even when it
    // fails.
    setIpv6Mode(true);
    EXPECT_EQ(Address().kind(), Address::kindIpv6);
    setIpv6Mode(false);
}

TEST(NatAddress, AddressTextIsPerThread)
{
    // Two threads converting at once each see their own text.
    std::atomic<int> wrong{0};
    // With one text buffer shared by both threads, a conversion in one could overwrite the text
    // the other is comparing. The counter is atomic because both threads may raise it.
    auto work = [&wrong](const char* ip) {
        Address a(ip, 1);
        for (int i = 0; i < 2000; ++i) {
            if (std::strcmp(a.getIp(), ip) != 0) {
                ++wrong;
            }
        }
    };
    std::thread t1(work, "127.0.0.1");
    std::thread t2(work, "127.0.0.3");
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(NatAddress, LocalAddressesComeFromTheInterfaces)
{
    // The leftover entry proves that the call replaces the set's content instead of adding to it.
    std::set<std::string> out{"stale"};
    ASSERT_TRUE(Address::getLocalIP(out));
    EXPECT_EQ(out.count("stale"), 0u);
    EXPECT_EQ(out.count("127.0.0.1"), 1u);
}

TEST(NatSocket, OptionTable)
{
    Socket udp(true);
    EXPECT_EQ(udp.setOption(optReuseAddr, 1), -1) << "no descriptor yet";
    EXPECT_EQ(udp.getOption(optReuseAddr), -1);
    ASSERT_GE(udp.createSocket(Address("127.0.0.1", 0)), 0);
    EXPECT_EQ(udp.getOption(optSocketType), SOCK_DGRAM);
    EXPECT_EQ(udp.setOption(optReuseAddr, 1), 0);
    // Tested against 0 and not 1, because a system may report an enabled flag as some other
    // nonzero value.
    EXPECT_NE(udp.getOption(optReuseAddr), 0);
    EXPECT_EQ(udp.setOption(optReusePort, 1), 0);
    EXPECT_NE(udp.getOption(optReusePort), 0);
    EXPECT_EQ(udp.setOption(optBroadcast, 1), 0);
    EXPECT_NE(udp.getOption(optBroadcast), 0);
    EXPECT_EQ(udp.setOption(optTtl, 7), 0);
    EXPECT_EQ(udp.getOption(optTtl), 7);
    // Milliseconds in and out (the kernel keeps whole ticks, so whole seconds).
    EXPECT_EQ(udp.setOption(optRecvTimeout, 3000), 0);
    EXPECT_EQ(udp.getOption(optRecvTimeout), 3000);
    EXPECT_EQ(udp.setOption(optSendTimeout, 2000), 0);
    EXPECT_EQ(udp.getOption(optSendTimeout), 2000);
    EXPECT_GE(udp.getOption(optRecvBuffer), 262144) << "new sockets get the large receive buffer";
    // Non-blocking mode can be set but not read back: the getter gives -1 whatever the mode is.
    EXPECT_EQ(udp.getOption(optNonBlocking), -1);
    EXPECT_EQ(udp.setOption(optNonBlocking, 1), 0);
    // This option accepts a value and reports success, yet reading it fails; the unknown numbers
    // below fail on setting as well.
    EXPECT_EQ(udp.setOption(optNoEffect, 5), 0);
    EXPECT_EQ(udp.getOption(optNoEffect), -1);
    EXPECT_EQ(udp.setOption(9, 1), -1);
    EXPECT_EQ(udp.getOption(10), -1);
    // The socket type is fixed when the descriptor is made, so it can only be read.
    EXPECT_EQ(udp.setOption(optSocketType, 1), -1);
    EXPECT_EQ(udp.setOption(42, 1), -1);

    Socket tcp(false);
    ASSERT_GE(tcp.createSocket(Address("127.0.0.1", 0)), 0);
    EXPECT_EQ(tcp.getOption(optSocketType), SOCK_STREAM);
    EXPECT_NE(tcp.getOption(optTcpNoDelay), 0) << "stream sockets start without delay";
}

// Binding to port 0 must give a port between kRandomPortLow and kRandomPortHigh. Both sockets stay
// bound while their ports are compared, so the second cannot simply inherit a port the first gave
// up.
TEST(NatSocket, RandomBindStaysInRangeAndMoves)
{
    Socket a(true);
    Socket b(true);
    ASSERT_EQ(a.bind(Address("127.0.0.1", 0)), 0);
    ASSERT_EQ(b.bind(Address("127.0.0.1", 0)), 0);
    Address la;
    Address lb;
    ASSERT_EQ(a.getLocalAddress(la), 0);
    ASSERT_EQ(b.getLocalAddress(lb), 0);
    for (int port : {int(la.getPort()), int(lb.getPort())}) {
        EXPECT_GE(port, kRandomPortLow);
        EXPECT_LE(port, kRandomPortHigh);
    }
    EXPECT_NE(la.getPort(), lb.getPort());
}

TEST(NatSocket, DatagramsBothWaysAndIpv6Loopback)
{
    for (const char* ip : {"127.0.0.1", "::1"}) {
        Socket server(true);
        Socket client(true);
        Address bindAt(ip, 0);
        ASSERT_EQ(server.bind(bindAt), 0) << ip;
        Address where;
        ASSERT_EQ(server.getLocalAddress(where), 0);
        // The client is never bound: the first send makes its descriptor and the system assigns a
        // port, which the server learns through from and uses for the reply.
        EXPECT_EQ(client.sendTo("ping", 4, where), 4) << ip;
        char buf[16] = {};
        Address from;
        ASSERT_EQ(server.recvFrom(buf, sizeof(buf), from, 5000), 4) << ip;
        EXPECT_EQ(std::string(buf, 4), "ping");
        EXPECT_EQ(server.sendTo("pong", 4, from), 4);
        // A datagram client makes no connect call, so it is marked connected by hand before using
        // recv, which takes no address.
        client.setConnected(true);
        ASSERT_EQ(client.recv(buf, sizeof(buf), 5000), 4);
        EXPECT_EQ(std::string(buf, 4), "pong");
        EXPECT_EQ(server.recvFrom(buf, sizeof(buf), from, 0), 0) << "nothing there: try again";
    }
}

TEST(NatSocket, StreamConnectSendRecvAndPeerClose)
{
    Socket listener(false);
    ASSERT_EQ(listener.bind(Address("127.0.0.1", 0)), 0);
    ASSERT_EQ(listener.listen(), 0);
    Address where;
    ASSERT_EQ(listener.getLocalAddress(where), 0);

    Socket client(false);
    char buf[64];
    EXPECT_EQ(client.recv(buf, sizeof(buf), 0), -1) << "never connected";
    EXPECT_EQ(client.fd(), -1) << "and no descriptor was made for it";
    ASSERT_EQ(client.connect(where, 5000), 0);
    EXPECT_TRUE(client.isConnected());
    Address peer;
    int fd = listener.accept(peer, 5000);
    ASSERT_GE(fd, 0);
    // accept hands back a bare descriptor, wrapped here. The second argument is not the datagram
    // flag of the one-argument constructor: the socket type still reads as SOCK_STREAM.
    Socket accepted(fd, true);
    EXPECT_EQ(accepted.getOption(optSocketType), SOCK_STREAM);
    accepted.setConnected(true);

    std::string first = "first piece ";
    std::string second = "second";
    iovec pieces[2] = {{&first[0], first.size()}, {&second[0], second.size()}};
    // sendv uses up the caller's pieces: after all 12 + 6 = 18 bytes are sent both lengths are 0,
    // so the array cannot be sent again without being refilled.
    EXPECT_EQ(client.sendv(pieces, 2, 1000), int(first.size() + second.size()));
    EXPECT_EQ(pieces[0].iov_len, 0u);
    EXPECT_EQ(pieces[1].iov_len, 0u);
    std::string got;
    // A stream keeps no message boundaries, so the 18 bytes may arrive over several reads.
    while (got.size() < first.size() + second.size()) {
        int n = accepted.recv(buf, sizeof(buf), 5000);
        ASSERT_GT(n, 0);
        got.append(buf, n);
    }
    EXPECT_EQ(got, "first piece second");
    EXPECT_EQ(client.send("abc", 3, 0), 3);
    client.close();
    EXPECT_FALSE(client.isConnected());
    // The peer closed: after the three bytes, recv gives -1.
    int n = 0;
    std::string tail;
    // The loop also ends on 0, a timeout; the check on n below tells that apart from the -1 of a
    // closed peer.
    while ((n = accepted.recv(buf, sizeof(buf), 5000)) > 0) {
        tail.append(buf, n);
    }
    EXPECT_EQ(tail, "abc");
    EXPECT_EQ(n, -1);
}

TEST(NatSocket, ConnectFailures)
{
    // A port bound but not listening: refused. It stays bound through the
    // connect, so neither another test nor the client's own ephemeral port
    // (a connection to itself) can take it.
    Socket probe(false);
    ASSERT_EQ(probe.bind(Address("127.0.0.1", 0)), 0);
    Address closed;
    ASSERT_EQ(probe.getLocalAddress(closed), 0);
    Socket client(false);
    EXPECT_EQ(client.connect(closed, 2000), -1);
    EXPECT_FALSE(client.isConnected());
}

TEST(NatSocket, ConnectTimesOutWhenThePeerNeverAnswers)
{
    // A listener that never accepts, with its queue full: the system drops
    // further SYNs, so a new connection stays in progress.
    Socket listener(false);
    ASSERT_EQ(listener.bind(Address("127.0.0.1", 0)), 0);
    // Calls the system directly to choose a backlog of 0, so that very few connections fill the
    // queue.
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    Address where;
    ASSERT_EQ(listener.getLocalAddress(where), 0);
    std::vector<std::unique_ptr<Socket>> fillers;
    bool timedOut = false;
    // How many connections fit a backlog of 0 depends on the system, so clients are added until
    // one fails, eight at most, each waiting up to 300 ms.
    for (int i = 0; i < 8 && !timedOut; ++i) {
        std::unique_ptr<Socket> client(new Socket(false));
        if (client->connect(where, 300) == -1) {
            EXPECT_FALSE(client->isConnected());
            timedOut = true;
        }
        // Every client is kept until the test ends, so none is torn down while the queue is
        // filling.
        fillers.push_back(std::move(client));
    }
    EXPECT_TRUE(timedOut) << "a full queue never answered";
}

TEST(NatSocket, ConnectWithoutWaitIsMinusOneWhileInProgress)
{
    Socket listener(false);
    ASSERT_EQ(listener.bind(Address("127.0.0.1", 0)), 0);
    ASSERT_EQ(listener.listen(), 0);
    Address where;
    ASSERT_EQ(listener.getLocalAddress(where), 0);
    Socket client(false);
    // With no wait the result depends on timing: loopback may finish at once or still be in
    // progress, and both are valid.
    int r = client.connect(where, 0);
    if (r == -1) {
        // In progress: the caller waits itself and the connection completes.
        EXPECT_FALSE(client.isConnected());
        // 1 means the descriptor became ready; 0 would mean the wait ran out.
        EXPECT_EQ(client.select(2, 5, 0), 1);
    } else {
        EXPECT_TRUE(client.isConnected());
    }
}

// An fd_set normally covers descriptors 0 to 1023, so a wait built on one cannot handle number
// 1500.
TEST(NatSocket, WaitsWorkOnDescriptorsAbove1023)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur <= 1500) {
        // Raises the soft limit to 2048 or to the hard limit if that is lower. The limit is then
        // read again, so with a hard limit of 1024, for example, the test is skipped.
        limit.rlim_cur = limit.rlim_max < 2048 ? limit.rlim_max : 2048;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur <= 1500) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    Socket server(true);
    ASSERT_EQ(server.bind(Address("127.0.0.1", 0)), 0);
    Address where;
    ASSERT_EQ(server.getLocalAddress(where), 0);
    // dup2 forces the number 1500 for a second descriptor of the same socket, so a datagram sent
    // to the server's address can be read through wrapped.
    int high = dup2(server.fd(), 1500);
    ASSERT_EQ(high, 1500);
    Socket wrapped(high, true);
    EXPECT_EQ(wrapped.select(1, 0, 20000), 0) << "nothing to read yet";
    Socket client(true);
    ASSERT_EQ(client.sendTo("x", 1, where), 1);
    char buf[4];
    Address from;
    EXPECT_EQ(wrapped.recvFrom(buf, sizeof(buf), from, 5000), 1);
}

}  // namespace
