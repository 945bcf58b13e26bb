/*
 * Terminates TLS with OpenSSL and relays each connection to a local plain TCP socket handed to the
 * settings' callback. Connections arrive from the accept thread, as raw handles, or as streams
 * whose TLS is already established; each runs on a worker thread of its own. A raw connection
 * completes the handshake, then gets a loopback pair, the hand-off and the copy loop; an
 * established one skips the handshake and first delivers the bytes already read. The waiting
 * threads share one wake pipe, so a stop reaches them wherever they poll. Descriptors and the SSL
 * context they use are released only after those threads are joined.
 */
#include "sslsvr/ssl_svr_standin.h"

#include "sslsvr/openssl_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qzplatform {

namespace {

// OpenSSL writes with write(), which raises SIGPIPE once the client has
// gone; its default would end the program the library lives in. Blocked on
// the connection's own thread, the signal stays pending there and dies
// with the thread, and the write just fails with EPIPE.
void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void setNonBlocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected TCP pair on 127.0.0.1: the plain side the server gets is an
// ordinary TCP connection with a peer address.
bool loopbackPair(int& ours, int& theirs) {
    // Both outputs are -1 unless the whole pair was made, so a caller may test them before
    // closing.
    ours = theirs = -1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Binding to port 0 lets the kernel choose a free port; getsockname writes it back into a,
    // which is then the address to connect to.
    bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    if (ok) {
        // Connecting before accepting on the same thread does not deadlock: the kernel completes
        // the connection into the listen backlog, and accept4 then picks it up.
        ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = ours >= 0 && ::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (ok) {
        theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ok = theirs >= 0;
    }
    if (listener >= 0) ::close(listener);
    if (!ok) {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
        ours = theirs = -1;
    }
    return ok;
}

}  // namespace

struct CSslSvrStandIn::Impl {
    SslSvrSettings settings;
    // Guards running, the worker list and the set-up and teardown of the descriptors. port and
    // live are atomic so that the getters need no lock.
    std::mutex lock;
    // Workers read this without the lock. That holds because it is set before the acceptor starts
    // and freed after every worker is joined.
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    int wake[2] = {-1, -1};  // written once by stop: every thread ends
    std::thread acceptor;
    struct Worker {
        std::thread thread;
        // Shared by the list entry and the thread, and set as the thread's last step, so joining a
        // worker marked done does not wait for a connection.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    std::atomic<uint16_t> port{0};
    std::atomic<int> live{0};
    bool running = false;

    void acceptLoop();
    void serve(int fd);
    void serveTaken(const std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream>& stream, const std::string& first);
    bool handshake(SSL* ssl, int fd);
    void pump(SSL* ssl, int tls, int plain);
    bool stopping() const {
        pollfd p = {wake[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    void spawn(int fd) {
        spawnBody([this, fd] { serve(fd); }, [fd] { ::close(fd); });
    }
    // body on a thread of its own; refused (run instead) once stopped.
    template <class Body, class Refused>
    void spawnBody(Body body, Refused refused) {
        std::lock_guard<std::mutex> g(lock);
        // Checked under the same lock in which stop clears running, so no worker can join the list
        // after stop has taken it. refused runs before this call returns, with the lock held, so
        // it must not call back into spawnBody, start or stop.
        if (!running) {
            refused();
            return;
        }
        // Threads of ended connections are joined here, so a long-running
        // server does not keep them.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread([body, done] {
                               blockSigpipe();
                               body();
                               done->store(true);
                           }),
                           done});
    }
};

// Only copies the settings; files are read and sockets opened in start, so a bad certificate shows
// up there.
CSslSvrStandIn::CSslSvrStandIn(const SslSvrSettings& settings) : m_impl(new Impl) { m_impl->settings = settings; }

CSslSvrStandIn::~CSslSvrStandIn() { stop(true); }

Korvex::Ravud::CVersion CSslSvrStandIn::getVersion() const {
    return Korvex::Ravud::CVersion("CSslSvrStandIn", 1, 0, 0, "1", __DATE__);
}

uint16_t CSslSvrStandIn::port() const { return m_impl->port.load(); }

int CSslSvrStandIn::connections() const { return m_impl->live.load(); }

// Accepts any record without reading it; certificate, key and hand-off come from the constructor's
// settings.
bool CSslSvrStandIn::setConfig(const void*) { return true; }

// Returns 0 once listening and -1 otherwise, releasing what it had opened. address must be a
// numeric IPv4 or IPv6 address, since inet_pton resolves no host names. A second start while
// running is refused.
int CSslSvrStandIn::start(const int32_t*, const char* address, uint16_t port) {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> g(d.lock);
    if (d.running || address == nullptr || !d.settings.handOff) return -1;
    sockaddr_storage ss{};
    socklen_t length = 0;
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded before the key so that the two can be checked against each other;
    // a key belonging to another certificate fails here rather than in each handshake.
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, d.settings.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, d.settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        std::fprintf(stderr, "sslsvr: certificate or key refused\n");
        // OpenSSL's error queue belongs to the calling thread. Entries left in it could mislead a
        // later SSL_get_error on that thread.
        ERR_clear_error();
        if (ctx != nullptr) SSL_CTX_free(ctx);
        return -1;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // pipe2 comes last in the chain, so when any step fails there is no pipe to close, only fd and
    // ctx.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || ::listen(fd, 128) != 0 ||
        ::pipe2(d.wake, O_CLOEXEC) != 0) {
        if (fd >= 0) ::close(fd);
        SSL_CTX_free(ctx);
        return -1;
    }
    // With port 0 the kernel picks the port, so the real one is read back from the socket for
    // port() to report.
    socklen_t got = sizeof ss;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
    d.port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    // A client may vanish between poll and accept4; on a blocking listener accept4 would then hang
    // and miss the wake pipe.
    setNonBlocking(fd);
    d.ctx = ctx;
    d.listener = fd;
    d.running = true;
    // Started last, since the loop reads listener and wake without taking the lock.
    d.acceptor = std::thread([&d] { d.acceptLoop(); });
    return 0;
}

// Does nothing unless running, which makes a repeated call harmless. It blocks until the acceptor
// and all workers have ended, so it must not be called from one of those threads, the hand-off
// callback included.
void CSslSvrStandIn::stop(bool) {
    Impl& d = *m_impl;
    std::list<Impl::Worker> workers;
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (!d.running) return;
        d.running = false;
        // The byte is never read back, so the pipe stays readable and this one write wakes every
        // poller, including those that reach poll later.
        const char c = 'x';
        (void)::write(d.wake[1], &c, 1);
    }
    // Joined without the lock, because the acceptor may be waiting for it in spawnBody; holding it
    // here would deadlock.
    if (d.acceptor.joinable()) d.acceptor.join();
    {
        std::lock_guard<std::mutex> g(d.lock);
        workers.swap(d.workers);
    }
    // Workers still poll the wake pipe and use the context, so the closing and freeing below must
    // wait for these joins.
    for (Impl::Worker& w : workers) w.thread.join();
    std::lock_guard<std::mutex> g(d.lock);
    ::close(d.listener);
    ::close(d.wake[0]);
    ::close(d.wake[1]);
    d.listener = d.wake[0] = d.wake[1] = -1;
    SSL_CTX_free(d.ctx);
    d.ctx = nullptr;
    d.port = 0;
}

// Takes the handle over whatever the outcome: it is closed here on refusal, closed by spawn when
// the server is not running, and otherwise closed by serve.
int CSslSvrStandIn::addNewConnect(int handle, const char*, int length) {
    // Bytes already read from the connection cannot be given back to the
    // handshake here.
    if (handle < 0 || length > 0) {
        if (handle >= 0) ::close(handle);
        return -1;
    }
    m_impl->spawn(handle);
    return 0;
}

int CSslSvrStandIn::addNewConnect(const std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream>& stream,
                                  const char* bytes, int length) {
    // The cast, not the Library() name, decides whether the session is usable, and it also makes
    // the later static_cast in serveTaken valid.
    const COpenSslSession* session =
        stream ? dynamic_cast<const COpenSslSession*>(stream->Session()) : nullptr;
    if (session == nullptr || session->ssl() == nullptr || !stream->IsValid() || length < 0 ||
        (length > 0 && bytes == nullptr)) {
        return -1;
    }
    // Copied because the worker uses the bytes after this call has returned. Null bytes with
    // length 0 are allowed and give an empty string.
    const std::string first(bytes != nullptr ? bytes : "", static_cast<size_t>(length));
    bool refused = false;
    // The captured stream keeps the connection and its session alive for the worker, so the caller
    // may drop its reference. On refusal the caller still holds the stream and can offer it again,
    // for instance after start.
    m_impl->spawnBody([d = m_impl.get(), stream, first] { d->serveTaken(stream, first); },
                      [&refused] { refused = true; });
    return refused ? -1 : 0;
}

COpenSslSession::~COpenSslSession() {
    if (m_ssl != nullptr) SSL_free(m_ssl);
}

std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream> makeOpenSslStream(int handle, ssl_st* ssl) {
    return std::make_shared<Korvex::VarEdovuradi::CSockTlsStream>(
        handle, std::unique_ptr<Korvex::VarEdovuradi::ITlsSession>(new COpenSslSession(ssl)));
}

void CSslSvrStandIn::Impl::acceptLoop() {
    for (;;) {
        // Rebuilt each round, so after an interrupted poll both revents are 0 and the loop simply
        // polls again.
        pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Looked at before the listener, so a stop wins over clients still queued.
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) spawn(fd);
    }
}

bool CSslSvrStandIn::Impl::handshake(SSL* ssl, int fd) {
    // One deadline covers the whole handshake, not each wait: with 10000 ms allowed and 4000
    // already used, the next poll waits at most 6000. A client sending a byte at a time cannot
    // prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.handshakeMillis);
    for (;;) {
        const int r = SSL_accept(ssl);
        if (r == 1) return true;
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Waits for the direction OpenSSL asked for, since a handshake step may be blocked on
        // either reading or writing.
        pollfd p[2] = {{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        if (p[1].revents != 0) return false;
    }
}

void CSslSvrStandIn::Impl::serve(int fd) {
    // Counted from before the handshake, so connections() includes clients still negotiating. The
    // count drops after fd is closed.
    ++live;
    setNonBlocking(fd);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    int ours = -1;
    int theirs = -1;
    // The handshake comes before the pair is made, so a client that fails it never reaches the
    // hand-off.
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && handshake(ssl, fd) && loopbackPair(ours, theirs)) {
        // The server owns its side from the hand-off on, also when it refuses.
        if (settings.handOff(theirs) >= 0) {
            setNonBlocking(ours);
            pump(ssl, fd, ours);
            (void)SSL_shutdown(ssl);
        }
        ::close(ours);
    }
    ERR_clear_error();
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    --live;
}

// Unlike serve, neither closes fd nor frees ssl: both belong to the stream, whose session frees
// the SSL object.
void CSslSvrStandIn::Impl::serveTaken(const std::shared_ptr<Korvex::VarEdovuradi::CSockTlsStream>& stream,
                                      const std::string& first) {
    ++live;
    const int fd = stream->GetHandle();
    SSL* ssl = static_cast<const COpenSslSession*>(stream->Session())->ssl();
    // pump relies on SSL_read returning instead of blocking, and the accepting side may have left
    // the socket in blocking mode.
    setNonBlocking(fd);
    int ours = -1;
    int theirs = -1;
    if (loopbackPair(ours, theirs) && settings.handOff(theirs) >= 0) {
        // What the accepting side read already comes first; a fresh loopback
        // connection takes it at once.
        size_t at = 0;
        // ours is still blocking here, so a full socket buffer makes send wait and needs no retry
        // case. If sending fails, the copy loop is skipped, as the plain side would miss part of
        // the stream.
        while (at < first.size()) {
            const ssize_t n = ::send(ours, first.data() + at, first.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        if (at == first.size()) {
            setNonBlocking(ours);
            pump(ssl, fd, ours);
            (void)SSL_shutdown(ssl);
        }
    }
    if (ours >= 0) ::close(ours);
    ERR_clear_error();
    --live;
}

// Copies plain bytes into TLS and TLS records out as plain bytes until
// either side ends or the server stops.
void CSslSvrStandIn::Impl::pump(SSL* ssl, int tls, int plain) {
    // One buffer per direction, refilled only once it is empty. A slow receiver thus halts reading
    // from the other side instead of letting data pile up in memory.
    char in[16384];
    char out[16384];
    size_t outLength = 0;  // plain bytes waiting to go into TLS
    size_t outAt = 0;
    size_t inLength = 0;  // decrypted bytes waiting for the plain side
    size_t inAt = 0;
    bool tlsWantsWrite = false;
    for (;;) {
        // Decrypted bytes first: SSL may hold some without the socket being readable.
        while (inAt == inLength) {
            const int r = SSL_read(ssl, in, sizeof in);
            if (r > 0) {
                inLength = static_cast<size_t>(r);
                inAt = 0;
                break;
            }
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ) break;
            if (e == SSL_ERROR_WANT_WRITE) {
                tlsWantsWrite = true;
                break;
            }
            return;  // closed or broken
        }
        while (inAt < inLength) {
            const ssize_t n = ::send(plain, in + inAt, inLength - inAt, MSG_NOSIGNAL);
            if (n > 0) {
                inAt += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                return;
            }
        }
        if (outAt == outLength) {
            // Read only when out is empty, so by the time the end (0) is seen, everything read
            // earlier has already gone into SSL_write.
            const ssize_t n = ::recv(plain, out, sizeof out, 0);
            if (n == 0) return;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            if (n > 0) {
                outLength = static_cast<size_t>(n);
                outAt = 0;
            }
        }
        while (outAt < outLength) {
            // After a want-read or want-write result OpenSSL expects the same call again. out and
            // outAt stay untouched until then, so the retry passes the same bytes and length.
            const int r = SSL_write(ssl, out + outAt, static_cast<int>(outLength - outAt));
            if (r > 0) {
                outAt += static_cast<size_t>(r);
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                tlsWantsWrite = e == SSL_ERROR_WANT_WRITE;
                break;
            }
            return;
        }
        if (outAt == outLength) outAt = outLength = 0;
        // Bytes OpenSSL has already decrypted do not make the socket readable, so polling now
        // could sleep on data that is at hand.
        if (SSL_pending(ssl) > 0 && inAt == inLength) continue;
        short tlsEvents = 0;
        // Each side is polled for input only when its buffer has room and for output only when
        // bytes wait; asking for output all the time would make poll return at once and spin.
        if (inAt == inLength) tlsEvents |= POLLIN;
        if (tlsWantsWrite || outAt < outLength) tlsEvents |= POLLOUT;
        short plainEvents = 0;
        if (outAt == outLength) plainEvents |= POLLIN;
        if (inAt < inLength) plainEvents |= POLLOUT;
        pollfd p[3] = {{tls, tlsEvents, 0}, {plain, plainEvents, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR) return;
        if (p[2].revents != 0) return;
        if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) return;
        // Cleared after each wait; the next SSL call sets it again if it still needs to write.
        tlsWantsWrite = false;
    }
}

SslSvrRegistration::SslSvrRegistration(const SslSvrSettings& settings) : m_server(settings) {
    // Set before registering, so the factory has a server to return from its first lookup on. The
    // server is not started here; that is left to the user of server().
    m_factory.owner = &m_server;
    (void)m_factory.registerFactory(Korvex::Manager::ISslSvr::iid);
}

// Unregisters first, so the factory is no longer on offer while the server shuts down. The stop in
// the member's own destructor then finds nothing running.
SslSvrRegistration::~SslSvrRegistration() {
    (void)m_factory.unregisterFactory(Korvex::Manager::ISslSvr::iid);
    m_server.stop(true);
}

}  // namespace qzplatform
