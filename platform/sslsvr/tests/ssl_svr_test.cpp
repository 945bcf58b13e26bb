// The TLS stand-in: openssl s_client, checking the chain against a CA made
// for the test, talks through it to a plain echo behind the hand-off; a
// refused hand-off closes the client; stop ends live connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sslsvr/openssl_session.h"
#include "sslsvr/ssl_svr_standin.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

// A CA and a server certificate for 127.0.0.1 signed by it.
bool makeCertificates(const std::string& d) {
    testsupport::writeFile(d + "ext.cnf", {'s', 'u', 'b', 'j', 'e', 'c', 't', 'A', 'l', 't', 'N', 'a', 'm', 'e',
                                           '=', 'I', 'P', ':', '1', '2', '7', '.', '0', '.', '0', '.', '1', '\n'});
    return testsupport::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key", "-out",
                                    d + "ca.pem", "-days", "1", "-subj", "/CN=qz test CA"}) &&
           testsupport::runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", d + "srv.key", "-out", d + "srv.csr", "-subj",
                                    "/CN=127.0.0.1"}) &&
           testsupport::runProgram({"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey",
                                    d + "ca.key", "-CAcreateserial", "-out", d + "srv.pem", "-days", "1",
                                    "-extfile", d + "ext.cnf"});
}

// The plain side: echoes what it reads, upper-cased, on a thread per
// connection; refuses every connection while refuse is set.
class Echo {
public:
    ~Echo() {
        for (std::thread& t : m_threads) t.join();
    }
    int take(int handle) {
        if (refuse.load()) {
            ::close(handle);
            return -1;
        }
        std::lock_guard<std::mutex> g(m_lock);
        ++taken;
        m_threads.emplace_back([handle] {
            char buf[256];
            for (;;) {
                const ssize_t n = ::recv(handle, buf, sizeof buf, 0);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
                if (::send(handle, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(handle);
        });
        return 0;
    }
    std::atomic<bool> refuse{false};
    std::atomic<int> taken{0};

private:
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
};

class SslSvrTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveProgram("openssl")) {
            QZ_SKIP_WITHOUT_PEER("openssl not installed");
        }
        ASSERT_TRUE(m_dir.make("sslsvr"));
        m_d = m_dir.path().string() + "/";
        ASSERT_TRUE(makeCertificates(m_d));
        m_settings.certificateFile = m_d + "srv.pem";
        m_settings.keyFile = m_d + "srv.key";
        m_settings.handOff = [this](int handle) { return m_echo.take(handle); };
    }
    std::vector<std::string> client(int port) {
        return {"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                m_d + "ca.pem", "-verify_return_error", "-verify_ip", "127.0.0.1"};
    }

    testsupport::TempDir m_dir;
    std::string m_d;
    Echo m_echo;
    qzplatform::SslSvrSettings m_settings;
};

TEST_F(SslSvrTest, PlainBytesBothWaysAndStopEndsLiveConnections) {
    qzplatform::CSslSvrStandIn server(m_settings);
    ASSERT_EQ(0, server.start(nullptr, "127.0.0.1", 0));
    ASSERT_NE(0, server.port());
    testsupport::ChildProcess a, b;
    ASSERT_TRUE(a.start(client(server.port()), testsupport::ChildProcess::kStdout, true));
    ASSERT_TRUE(b.start(client(server.port()), testsupport::ChildProcess::kStdout, true));
    ASSERT_TRUE(a.writeInput("hello from a\n"));
    ASSERT_TRUE(b.writeInput("and b\n"));
    EXPECT_NE("", a.readUntil("HELLO FROM A")) << a.output();
    EXPECT_NE("", b.readUntil("AND B")) << b.output();
    EXPECT_EQ(2, server.connections());
    // Both clients are still connected: stop ends them and returns when no
    // thread of the server runs.
    server.stop(true);
    EXPECT_EQ(0, server.connections());
    EXPECT_EQ(0, server.port());
    a.readUntil("\x01");
    b.readUntil("\x01");
    EXPECT_GE(a.wait(), 0);
    EXPECT_GE(b.wait(), 0);
    // Started again on the same object.
    ASSERT_EQ(0, server.start(nullptr, "127.0.0.1", 0));
    testsupport::ChildProcess c;
    ASSERT_TRUE(c.start(client(server.port()), testsupport::ChildProcess::kStdout, true));
    ASSERT_TRUE(c.writeInput("again\n"));
    EXPECT_NE("", c.readUntil("AGAIN")) << c.output();
    c.closeInput();
    c.readUntil("\x01");
    EXPECT_EQ(0, c.wait());
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.connections() == 0; }));
}

// What a device's web server does with a TLS connection on a port it shares:
// it accepts and completes TLS itself, reads the first bytes to see whose
// they are, and hands the connection, TLS session and all, to the TLS server.
class TlsAcceptor {
public:
    bool start(const std::string& cert, const std::string& key) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || m_fd < 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return false;
        }
        port = ntohs(a.sin_port);
        return true;
    }
    ~TlsAcceptor() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
    }
    // One connection, its TLS done, with what was read before a newline.
    std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream> accept(std::string& first) {
        if (!testsupport::waitReadable(m_fd, 20000)) return nullptr;
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return nullptr;
        SSL* ssl = SSL_new(m_ctx);
        if (ssl == nullptr || SSL_set_fd(ssl, c) != 1 || SSL_accept(ssl) != 1) {
            if (ssl != nullptr) SSL_free(ssl);
            ::close(c);
            return nullptr;
        }
        std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream> stream = qzplatform::makeOpenSslStream(c, ssl);
        char buf[256];
        while (first.find('\n') == std::string::npos) {
            // The handshake may have read the line already.
            if (SSL_has_pending(ssl) != 1 && !testsupport::waitReadable(c, 20000)) return nullptr;
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return nullptr;
            first.append(buf, static_cast<size_t>(n));
        }
        return stream;
    }
    int port = 0;

private:
    SSL_CTX* m_ctx = nullptr;
    int m_fd = -1;
};

// A TLS session established elsewhere goes on through the stand-in: the
// bytes read before the hand-off reach the plain side first, then both ways
// flow; a stream the stand-in cannot take is refused.
TEST_F(SslSvrTest, TakesOverASessionEstablishedElsewhere) {
    qzplatform::CSslSvrStandIn server(m_settings);
    TlsAcceptor web;
    ASSERT_TRUE(web.start(m_settings.certificateFile, m_settings.keyFile));
    // Streams it cannot take: none, or a session of another TLS library.
    {
        struct Other : Korvex::VarEdovuradi::ITlsSession {
            const char* Library() const override { return "other"; }
        };
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        auto other = std::make_shared<Korvex::VarEdovuradi::CSockTlsStream>(
            pair[0], std::unique_ptr<Korvex::VarEdovuradi::ITlsSession>(new Other));
        EXPECT_EQ(Korvex::VarEdovuradi::SOCK_TYPE_TLS_STREAM, other->GetType());
        EXPECT_EQ(-1, server.addNewConnect(std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream>(), "x", 1));
        EXPECT_EQ(-1, server.addNewConnect(other, "x", 1));
        ::close(pair[1]);
    }
    testsupport::ChildProcess a;
    ASSERT_TRUE(a.start(client(web.port), testsupport::ChildProcess::kStdout, true));
    ASSERT_TRUE(a.writeInput("first line\n"));
    std::string first;
    std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream> stream = web.accept(first);
    ASSERT_TRUE(stream);
    EXPECT_EQ("first line\n", first);
    EXPECT_EQ(-1, server.addNewConnect(stream, first.data(), static_cast<int>(first.size())));  // not started
    ASSERT_EQ(0, server.start(nullptr, "127.0.0.1", 0));
    EXPECT_EQ(-1, server.addNewConnect(stream, first.data(), -1));
    ASSERT_EQ(0, server.addNewConnect(stream, first.data(), static_cast<int>(first.size())));
    stream.reset();
    EXPECT_NE("", a.readUntil("FIRST LINE\n")) << a.output();
    ASSERT_TRUE(a.writeInput("second\n"));
    EXPECT_NE("", a.readUntil("SECOND\n")) << a.output();
    EXPECT_EQ(1, server.connections());
    a.closeInput();
    a.readUntil("\x01");
    EXPECT_EQ(0, a.wait());
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.connections() == 0; }));
    EXPECT_EQ(1, m_echo.taken.load());
}

// A client that goes away while the server is sending costs the process
// nothing: writing into the reset connection must not raise SIGPIPE, whose
// default ends the program the library lives in. The plain side floods;
// the client reads a little and closes with bytes unread, so its end resets.
TEST_F(SslSvrTest, AClientResettingMidStreamLeavesTheProcessRunning) {
    std::mutex lock;
    std::vector<std::thread> floods;
    m_settings.handOff = [&](int handle) {
        std::lock_guard<std::mutex> g(lock);
        floods.emplace_back([handle] {
            const std::string chunk(65536, 'v');
            while (::send(handle, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            ::close(handle);
        });
        return 0;
    };
    qzplatform::CSslSvrStandIn server(m_settings);
    ASSERT_EQ(0, server.start(nullptr, "127.0.0.1", 0));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, ctx);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        SSL* ssl = SSL_new(ctx);
        ASSERT_EQ(1, SSL_set_fd(ssl, fd));
        ASSERT_EQ(1, SSL_connect(ssl));
        char buf[4096];
        ASSERT_GT(SSL_read(ssl, buf, sizeof buf), 0);
        SSL_free(ssl);
        ::close(fd);
        EXPECT_TRUE(testsupport::waitUntil([&] { return server.connections() == 0; }));
    }
    SSL_CTX_free(ctx);
    server.stop(true);
    std::lock_guard<std::mutex> g(lock);
    for (std::thread& t : floods) t.join();
}

TEST_F(SslSvrTest, RefusedHandOffClosesTheClient) {
    m_echo.refuse = true;
    qzplatform::CSslSvrStandIn server(m_settings);
    ASSERT_EQ(0, server.start(nullptr, "127.0.0.1", 0));
    testsupport::ChildProcess a;
    ASSERT_TRUE(a.start(client(server.port()), testsupport::ChildProcess::kStdout, true));
    a.readUntil("\x01");  // closed by the server after the handshake
    a.wait();
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.connections() == 0; }));
    EXPECT_EQ(0, m_echo.taken.load());
}

TEST_F(SslSvrTest, StartRefusals) {
    struct Case {
        const char* what;
        std::string cert, key, address;
    } cases[] = {
        {"missing certificate", m_d + "none.pem", m_d + "srv.key", "127.0.0.1"},
        {"key of another certificate", m_d + "srv.pem", m_d + "ca.key", "127.0.0.1"},
        {"no address", m_d + "srv.pem", m_d + "srv.key", "not-an-address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qzplatform::SslSvrSettings s = m_settings;
        s.certificateFile = c.cert;
        s.keyFile = c.key;
        qzplatform::CSslSvrStandIn server(s);
        EXPECT_GT(0, server.start(nullptr, c.address.c_str(), 0));
        EXPECT_EQ(0, server.port());
    }
    // Without a hand-off nothing would take the connections.
    qzplatform::SslSvrSettings s = m_settings;
    s.handOff = nullptr;
    qzplatform::CSslSvrStandIn server(s);
    EXPECT_GT(0, server.start(nullptr, "127.0.0.1", 0));
}

}  // namespace
