// An echo server and its clients, all on CNetHandler, over 2000 loopback
// connections whose descriptors go well past 1024: every byte comes back
// intact and every handler is closed exactly once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "reactor_test_util.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex::VarEdovuradi;
using reactortest::waitFor;

namespace {

const int kConnections = 2000;
// With kChunk 1000 a client needs at least nine sends: eight full pieces and one of 192 bytes.
const size_t kPayload = 8192;
const int kChunk = 1000;  // the clients send in pieces, one per writable event
const int kBatch = 250;   // connections opened before waiting for their accepts

// Shared by the test thread and the handlers' callbacks, hence the atomics. It has to outlive the
// handlers, which keep a reference to it.
struct Totals {
    std::atomic<int> accepted{0};
    std::atomic<int> serverClosed{0};
    std::atomic<int> clientsDone{0};
    std::atomic<int> clientsClosed{0};
    std::atomic<int> failures{0};
    std::atomic<int> maxHandle{0};
    std::mutex lock;
    std::vector<std::string> reasons;

    void fail(const std::string& why) {
        failures++;
        std::lock_guard<std::mutex> g(lock);
        // Keeps the first ten reasons so that a mass failure stays readable; failures still counts
        // them all.
        if (reasons.size() < 10) reasons.push_back(why);
    }
    void sawHandle(int h) {
        int cur = maxHandle.load();
        // A failed exchange reloads cur, so the loop ends once h is stored or another thread has
        // stored a value at least as high.
        while (h > cur && !maxHandle.compare_exchange_weak(cur, h)) {
        }
    }
};

// Echoes what it reads; what the socket does not take at once waits for the
// next writable event.
class EchoConn : public CNetHandler {
public:
    EchoConn(CSockStream* sock, Totals& totals) : m_sock(sock), m_totals(totals) {}
    // The connection owns the socket that Accept handed out.
    ~EchoConn() override { delete m_sock; }

    void start() {
        // Input may arrive as soon as the socket is registered. The lock makes that callback wait,
        // so it cannot reach Close while start is still running.
        std::lock_guard<std::mutex> g(m_lock);
        if (RegisterSock(*m_sock, NET_MASK_READ, 0) != 0) m_totals.fail("server register");
    }

    int handle_input(int) override {
        std::lock_guard<std::mutex> g(m_lock);
        char buf[16384];
        int n = m_sock->Recv(buf, sizeof(buf));
        if (n < 0) {  // the client is done
            Close();
            return -1;
        }
        if (n == 0) return 0;
        // Older bytes are still waiting, so new ones queue behind them; sending them directly
        // would break the order of the echo.
        if (!m_pending.empty()) {
            m_pending.append(buf, static_cast<size_t>(n));
            return 0;
        }
        int sent = m_sock->Send(buf, n);
        if (sent < 0) {
            m_totals.fail("server send");
            Close();
            return -1;
        }
        // If 600 of 1000 bytes were taken, the other 400 are kept here and handle_output sends
        // them on the next writable event.
        if (sent < n) {
            m_pending.assign(buf + sent, static_cast<size_t>(n - sent));
            EXPECT_EQ(0, RegisterSock(*m_sock, NET_MASK_WRITE, 0));
        }
        return 0;
    }

    int handle_output(int) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_pending.empty()) return 0;
        int sent = m_sock->Send(m_pending.data(), static_cast<int>(m_pending.size()));
        if (sent < 0) {
            m_totals.fail("server flush");
            Close();
            return -1;
        }
        // Drops just what was taken; a partial send leaves the rest for another writable event.
        m_pending.erase(0, static_cast<size_t>(sent));
        if (m_pending.empty()) {
            // Only reading from here on: drop the entry and watch reads again.
            RemoveSock(*m_sock);
            EXPECT_EQ(0, RegisterSock(*m_sock, NET_MASK_READ, 0));
        }
        return 0;
    }

    int handle_close(CNetHandler*) override {
        // Counted before the delete, because m_totals is a member and cannot be used afterwards.
        m_totals.serverClosed++;
        delete this;
        return 0;
    }

private:
    std::mutex m_lock;
    CSockStream* m_sock;
    Totals& m_totals;
    std::string m_pending;
};

// Turns each accepted socket into an EchoConn. Unlike the connections it does not delete itself:
// handle_close sets a flag, and the test deletes it after seeing that.
class EchoServer : public CNetHandler {
public:
    explicit EchoServer(Totals& totals) : m_totals(totals) {}

    uint16_t open() {
        // Port 0 lets the system choose a free one, which GetLocalAddr then reads back. A return
        // of 0 means failure.
        CSockAddrIPv4 any(INADDR_LOOPBACK, 0);
        if (m_acceptor.Open(any) != 0) return 0;
        CSockAddrStorage local;
        if (m_acceptor.GetLocalAddr(local) != 0) return 0;
        if (RegisterSock(m_acceptor, NET_MASK_READ, 0) != 0) return 0;
        return local.GetPort();
    }

    int handle_input(int) override {
        // Takes all waiting connections in one event, until Accept has no more to give.
        for (;;) {
            CSockStream* s = m_acceptor.Accept(nullptr);
            if (s == nullptr) break;
            // Read before the handler starts: from then on the EchoConn owns the socket and may
            // delete it at any time.
            m_totals.sawHandle(s->GetHandle());
            m_totals.accepted++;
            (new EchoConn(s, m_totals))->start();
        }
        return 0;
    }

    int handle_close(CNetHandler*) override {
        m_closed = true;
        return 0;
    }
    std::atomic<bool> m_closed{false};

private:
    CSockAcceptor m_acceptor;
    Totals& m_totals;
};

class EchoClient : public CNetHandler {
public:
    EchoClient(int index, Totals& totals) : m_totals(totals) {
        m_payload.resize(kPayload);
        // The odd multiplier gives each index a different seed, so bytes that cross over between
        // connections show up as a difference.
        uint32_t x = 2654435761u * static_cast<uint32_t>(index + 1);
        for (char& c : m_payload) {
            x = x * 1103515245u + 12345u;
            // Takes the top byte because the low bits of such a generator repeat after short
            // periods.
            c = static_cast<char>(x >> 24);
        }
    }

    // Holds the lock until registration is done, so the callbacks wait. The outcome of the connect
    // is checked on the first writable event.
    bool start(uint16_t port) {
        std::lock_guard<std::mutex> g(m_lock);
        CSockAddrIPv4 server(INADDR_LOOPBACK, port);
        if (m_sock.Connect(server) != 0) return false;
        m_totals.sawHandle(m_sock.GetHandle());
        return RegisterSock(m_sock, NET_MASK_READ | NET_MASK_WRITE, 0) == 0;
    }

    int handle_output(int) override {
        std::lock_guard<std::mutex> g(m_lock);
        // Asked until the first bytes have gone out; after that the connection is known to be up.
        if (m_sent == 0 && m_sock.GetConnectStatus() != 0) {
            m_totals.fail("connect");
            RemoveSock(m_sock);
            return -1;
        }
        if (m_sent == kPayload) return 0;
        const int piece = static_cast<int>(std::min<size_t>(kChunk, kPayload - m_sent));
        int n = m_sock.Send(m_payload.data() + m_sent, piece);
        if (n < 0) {
            m_totals.fail("client send");
            RemoveSock(m_sock);
            return -1;
        }
        // A send that took nothing leaves m_sent as it was, and the same piece is tried on the
        // next event.
        m_sent += static_cast<size_t>(n);
        if (m_sent == kPayload) {
            // With nothing left to send, an idle socket would stay writable and keep calling
            // handle_output, so just reads are watched from here.
            RemoveSock(m_sock);
            EXPECT_EQ(0, RegisterSock(m_sock, NET_MASK_READ, 0));
        }
        return 0;
    }

    int handle_input(int) override {
        std::lock_guard<std::mutex> g(m_lock);
        char buf[16384];
        int n = m_sock.Recv(buf, sizeof(buf));
        // The server keeps its side open until the client closes, so losing the connection here is
        // an error.
        if (n < 0) {
            m_totals.fail("client lost the connection");
            return -1;
        }
        // A wake-up with nothing to read (would-block) must not count the
        // finished echo a second time.
        if (n == 0) return 0;
        // The echo may arrive in several reads. As each one adds at least a byte, the size equals
        // kPayload once at most, and a client is counted done once.
        m_got.append(buf, static_cast<size_t>(n));
        if (m_got.size() > kPayload) {
            m_totals.fail("client got more than it sent");
        } else if (m_got.size() == kPayload) {
            // The connection stays open until the test closes every client,
            // so that all of them are open at once.
            if (m_got != m_payload)
                m_totals.fail("echo differs");
            else
                m_totals.clientsDone++;
        }
        return 0;
    }

    int handle_close(CNetHandler*) override {
        m_totals.clientsClosed++;
        delete this;
        return 0;
    }

private:
    std::mutex m_lock;
    Totals& m_totals;
    CSockStream m_sock;
    std::string m_payload;
    std::string m_got;
    size_t m_sent = 0;
};

TEST(EchoTest, TwoThousandConnectionsEchoEveryByte) {
    // Two descriptors per connection plus the process's own.
    const rlim_t need = 2 * kConnections + 256;
    struct rlimit lim;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
    // need is 4256. The soft limit is raised to 8192 or to the hard limit if that is lower; the
    // test is skipped when even that is too small.
    if (lim.rlim_cur < need) {
        struct rlimit want = lim;
        want.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(need, 8192), lim.rlim_max);
        if (want.rlim_cur < need || ::setrlimit(RLIMIT_NOFILE, &want) != 0)
            GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " below " << need;
    }
    reactortest::startPool();

    Totals totals;
    auto* server = new EchoServer(totals);
    const uint16_t port = server->open();
    ASSERT_NE(0, port);

    std::vector<EchoClient*> clients;
    for (int i = 0; i < kConnections; ++i) {
        auto* c = new EchoClient(i, totals);
        clients.push_back(c);
        if (!c->start(port)) totals.fail("client start");
        if ((i + 1) % kBatch == 0) {
            // After 250 connects at least 125 must be accepted, after 500 at least 375, so no more
            // than 125 are outstanding when the next batch starts.
            ASSERT_TRUE(waitFor([&] { return totals.accepted.load() >= i + 1 - kBatch / 2; }, 60000))
                << "accepted " << totals.accepted.load() << " of " << i + 1;
        }
    }
    // Failures count towards the target as well, so a broken client does not by itself hold the
    // test for the full timeout.
    EXPECT_TRUE(waitFor([&] { return totals.clientsDone.load() + totals.failures.load() >= kConnections; },
                        240000))
        << totals.clientsDone.load() << " clients done";
    // The system hands out the lowest free descriptor, so a number of 4000 or more shows that both
    // ends of the 2000 connections were open together.
    EXPECT_GE(totals.maxHandle.load(), 2 * kConnections) << "the connections were not open at once";
    // The clients do not close themselves, so these pointers are still valid. After Close a client
    // may be deleted at any moment and must not be touched.
    for (EchoClient* c : clients) c->Close();
    ASSERT_TRUE(waitFor([&] { return totals.clientsClosed.load() == kConnections; }, 240000))
        << totals.clientsClosed.load() << " clients closed";
    // Comes after the clients, because a server connection closes when its Recv reports that the
    // client has gone.
    ASSERT_TRUE(waitFor([&] { return totals.serverClosed.load() == kConnections; }, 60000))
        << totals.serverClosed.load() << " server connections closed";
    {
        std::lock_guard<std::mutex> g(totals.lock);
        for (const std::string& r : totals.reasons) ADD_FAILURE() << r;
    }
    EXPECT_EQ(0, totals.failures.load());
    EXPECT_EQ(kConnections, totals.clientsDone.load());
    EXPECT_EQ(kConnections, totals.accepted.load());

    server->Close();
    // Deleting the server before its handle_close has run would leave the callback with a dead
    // object.
    ASSERT_TRUE(waitFor([&] { return server->m_closed.load(); }, 10000));
    delete server;
}

}  // namespace
