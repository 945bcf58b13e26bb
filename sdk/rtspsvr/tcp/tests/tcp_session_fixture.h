// A TCP session on a real loopback connection: the test holds the client's
// end, the session the server's; a manager that records what collects itself.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsvr_tcp/rtsp_svr_session.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamApp {
namespace tcptest {

// Keeps bare pointers and deletes nothing, because the sessions in these tests are locals. A
// recorded pointer is good for comparing only once its session is gone.
class RecordingManager : public IRtspSessionManager {
public:
    int collect(IServerSession* session) override {
        std::lock_guard<std::mutex> guard(lock);
        collected.push_back(session);
        ++count;
        return 0;
    }
    // Guards collected, which must be read under it as well; count is atomic and can be polled
    // without it.
    std::mutex lock;
    std::vector<IServerSession*> collected;
    std::atomic<int> count{0};
};

// Handlers answer 200, so requests of every method are served.
class TestSession : public CRtspSvrSession {
public:
    explicit TestSession(IRtspSessionManager* manager) : CRtspSvrSession(manager) {}
    // Requests must stop while this class's overrides still exist. A derived class with overrides
    // or members of its own has to call stop_requests in its own destructor too, since this one
    // runs after those are gone.
    ~TestSession() override { stop_requests(); }

    // SETUP is answered below with a bare 200 and fills in nothing, so a test writes the track's
    // transport here itself before it calls update_transport.
    MediaTransportEntry& entry(int track) { return m_media_entries[track]; }
    void setUrlType(int type) { m_url_info.urlType = type; }
    void setStream(int channel, int subtype) {
        m_url_info.channel = channel;
        m_url_info.subtype = subtype;
    }
    void setPlaying(bool on) { m_playing = on; }
    void setBackChannel(bool on) { m_back_channel = on; }
    using CRtspSvrSession::udp_channel;
    int transportType() const { return m_transport_type; }
    int authType() const { return m_auth_type; }
    using CRtspSvrSession::interleave_channel;
    using CRtspSvrSession::media_sender;
    // Counts the six methods overridden below; OPTIONS is not among them and leaves it unchanged.
    std::atomic<int> handled{0};

protected:
    int answer(uint32_t cseq, int method) {
        // Counted before the answer goes out, so a test that has read the answer also sees the new
        // count.
        ++handled;
        answerRequest(cseq, method, 200, true);
        return 0;
    }
    int deal_describe_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_DESCRIBE); }
    int deal_setup_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SETUP); }
    int deal_play_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PLAY); }
    int deal_pause_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PAUSE); }
    int deal_teardown_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_TEARDOWN); }
    int deal_setparameter_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SET_PARAMETER); }
};

// A UDP socket bound to 127.0.0.1 on a free port; -1 on failure.
inline int boundUdp() {
    // The port stays 0, so the system picks a free one, which localPort then tells. A failed
    // socket call needs no check of its own, as bind fails on -1.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Gives 0 for a descriptor that has no address, because the struct starts zeroed.
    return ntohs(a.sin_port);
}

// A connected loopback pair: client descriptor and the server's socket.
struct Connection {
    // Owned by this struct, but open to the tests, which may close it and put another connected
    // descriptor in its place.
    int client = -1;
    std::shared_ptr<VarEdovuradi::CSock> server;

    // Binds a listener to a free port, connects to it and accepts, all on one thread. That works
    // because the system completes the handshake from the listen queue before accept is called.
    // Any failure leaves server null, so a test has to check ok() first.
    Connection() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // getsockname writes the port the system chose back into a, and the connect below uses it.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(listener);
            return;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        auto stream = std::make_shared<VarEdovuradi::CSockStream>();
        if (fd >= 0 && stream->Attach(fd) == 0) {
            server = stream;
        }
    }
    ~Connection() {
        // Only the client's end is closed here; the server's socket goes with the last shared
        // pointer to it, which a session may still hold.
        if (client >= 0) ::close(client);
    }
    bool ok() const { return client >= 0 && server != nullptr; }
    void send(const std::string& bytes) const {
        size_t at = 0;
        while (at < bytes.size()) {
            // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error instead of a signal that would kill the test
            // run. The error is not reported; it shows when the expected answer fails to arrive.
            const ssize_t n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Reads until text holds count answers ("RTSP/1.0 " lines followed by
    // their empty line) or the peer closes; what was read.
    std::string readAnswers(int count, int limitMs = 30000) const {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (countAnswers(text) < count && std::chrono::steady_clock::now() < end) {
            pollfd p{client, POLLIN, 0};
            // Waits in steps of 100 ms so that the time limit is checked even when nothing
            // arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        // May hold more than the count asked for, or less after a close or a timeout. Extra bytes
        // are not kept for the next call, which starts from an empty text.
        return text;
    }
    // Reads until needle has arrived (true) or the peer closes or the limit
    // passes; everything read goes to *out when given.
    bool readUntil(const std::string& needle, std::string* out = nullptr, int limitMs = 30000) const {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        // Searches all the text so far, so a needle split over two reads is found. Bytes that came
        // with it but lie behind it are consumed too, and are lost when out is null.
        while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        // Replaces what out held, so a caller that reads in several steps has to join the parts
        // itself.
        if (out != nullptr) *out = text;
        return text.find(needle) != std::string::npos;
    }
    // Reads (into *out when given) until the peer closes the connection:
    // true then, false when the limit passed first.
    bool waitClosed(std::string* out = nullptr, int limitMs = 60000) const {
        std::string text;
        bool closed = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!closed && std::chrono::steady_clock::now() < end) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            // A reset counts as closed just as an orderly end does, since recv returns -1 for one
            // and 0 for the other.
            if (n <= 0) {
                closed = true;
            } else {
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        if (out != nullptr) *out = text;
        return closed;
    }
    // Counts status lines up to the first one with no empty line after it. With two status lines
    // but only the first header finished, the second search for the empty line fails and the
    // result is 1.
    static int countAnswers(const std::string& text) {
        int n = 0;
        for (size_t at = text.find("RTSP/1.0 "); at != std::string::npos;
             at = text.find("RTSP/1.0 ", at + 1)) {
            if (text.find("\r\n\r\n", at) == std::string::npos) break;
            ++n;
        }
        return n;
    }
};

inline std::string options(uint32_t cseq) {
    return "OPTIONS rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: " +
           std::to_string(cseq) + "\r\nUser-Agent: tcp test\r\n\r\n";
}

inline std::string describe(uint32_t cseq) {
    return "DESCRIBE rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: " +
           std::to_string(cseq) + "\r\nAccept: application/sdp\r\n\r\n";
}

// '$', channel, 16-bit length, payload.
inline std::string interleaved(int channel, const std::string& payload, int claimed = -1) {
    // A claimed length of 0 or more goes into the header in place of the real one, so a test can
    // build a packet whose header and payload disagree; the payload is still appended whole.
    const int length = claimed >= 0 ? claimed : static_cast<int>(payload.size());
    std::string out = "$";
    out += static_cast<char>(channel);
    // High byte first: a payload of 300 bytes (0x012c) gives 0x01, then 0x2c. Only 16 bits fit, so
    // 65536 would be written as 0.
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
    return out + payload;
}

// The CSeq values of the answers in text, in order.
inline std::vector<int> answerCSeqs(const std::string& text) {
    std::vector<int> out;
    for (size_t at = text.find("CSeq: "); at != std::string::npos; at = text.find("CSeq: ", at + 1)) {
        // Skips the six characters of the name, colon and space; atoi then stops at the line end,
        // so "CSeq: 12" gives 12.
        out.push_back(std::atoi(text.c_str() + at + 6));
    }
    return out;
}

}  // namespace tcptest
}  // namespace StreamApp
}  // namespace Korvex
