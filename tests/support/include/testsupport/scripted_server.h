// A scripted RTSP server on 127.0.0.1 for the client engine's tests: it reads
// requests off every connection it accepts, asks the test's script what to
// answer (by default the standard reply our response builder makes from a
// per-connection context), and lets the test push its own bytes (server
// requests, interleaved packets) at the connection. One thread polls.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"
#include "testsupport/wait.h"

namespace rtspclienttest {

using Korvex::StreamApp::CRtspInfo;
using Korvex::StreamApp::CRtspRspParser;

// Two media, video H.264 and audio PCMA, as a device describes them.
inline std::string twoMediaSdp(const std::string& sessionExtra = std::string()) {
    // sessionExtra lands before the first m= line, so SDP readers take it as session level.
    // Nothing is added after it: each line passed in must bring its own CRLF, for example
    // "a=range:npt=0-10\r\n".
    return "v=0\r\n"
           "o=- 1 1 IN IP4 127.0.0.1\r\n"
           "s=Session\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n" +
           sessionExtra +
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=control:trackID=0\r\n"
           "m=audio 0 RTP/AVP 8\r\n"
           "a=rtpmap:8 PCMA/8000\r\n"
           "a=control:trackID=1\r\n";
}

// One interleaved packet the client sent.
struct Packet {
    // Position of the connection in m_conns, counted from 0 in the order of acceptance.
    int connection = 0;
    int channel = 0;
    // The payload alone; the '$', channel and length bytes are cut off.
    std::string bytes;
};

struct Request {
    int connection = 0;
    int method = -1;  // 10 for a reply the client sent
    uint32_t cseq = 0;
    int status = 0;
    // The whole message as received, which standardReply() hands to the builder to parse again.
    std::string text;
};

// The server thread alone accepts, reads and parses; the test's thread sees the results through
// lists guarded by m_lock. That lock is not recursive and is released before the script is called,
// so a script may itself call requests(), count() or setSdp().
class ScriptedServer {
public:
    // What to send for a request: the default reply, a text of its own, or
    // nothing (an empty text).
    struct Answer {
        // Chooses which other field counts: status is used only when this is true, text only when
        // it is false.
        bool standard = true;
        int status = 200;
        std::string text;
        static Answer none() {
            Answer a;
            a.standard = false;
            return a;
        }
        static Answer raw(const std::string& t) {
            Answer a;
            a.standard = false;
            a.text = t;
            return a;
        }
        static Answer code(int s) {
            Answer a;
            a.status = s;
            return a;
        }
    };
    typedef std::function<Answer(const Request&)> Script;

    ScriptedServer() = default;
    ~ScriptedServer() { stop(); }

    // Listens on 127.0.0.1, port 0.
    bool start(const Script& script = Script()) {
        // Stored before the thread starts and not changed by it, so the server thread reads it
        // without the lock.
        m_script = script;
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listen < 0) return false;
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0) {
            return false;
        }
        // Port 0 let the system pick a free port; getsockname() tells which one, for port() and
        // url().
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Must be set before the thread starts, or run() could find it false and return at once.
        m_running = true;
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        // Joined before m_lock is taken: run() needs that lock to finish its round, so joining
        // while holding it could deadlock. A second call, such as the destructor's after an
        // explicit stop(), finds the flag false and the descriptors at -1 and does nothing more.
        if (m_running.exchange(false) && m_thread.joinable()) m_thread.join();
        std::lock_guard<std::mutex> g(m_lock);
        for (Conn& c : m_conns) {
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }
    int port() const { return m_port; }
    std::string url(const std::string& path = "/live") const {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + path;
    }
    void setSdp(const std::string& sdp) {
        // Read again for each DESCRIBE, so a new text applies from the next one on, also on
        // connections already open.
        std::lock_guard<std::mutex> g(m_lock);
        m_sdp = sdp;
    }
    // Whether the client's interleaved media carry private frames behind a
    // 32-bit length (the KX packetization) rather than RTP.
    void setKxFraming(bool on) { m_kxFraming = on; }
    // Session time-out written into the SETUP replies; -1 none.
    void setSessionTimeout(int seconds) { m_timeout = seconds; }

    // Bytes to the newest connection.
    bool send(const std::string& bytes) {
        int fd;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_conns.empty()) return false;
            // Only the descriptor is taken under the lock. The write happens outside it, so a
            // write held up by a full socket buffer does not block the server thread's access to
            // the lists.
            fd = m_conns.back().fd;
        }
        return writeAll(fd, bytes);
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    // Requests of a method received so far.
    int count(int method) {
        int n = 0;
        for (const Request& r : requests()) n += r.method == method ? 1 : 0;
        return n;
    }
    bool waitFor(int method, int n = 1, int limitMs = 60000) {
        // The count runs from the server's start, not from this call: to await a second request of
        // the same method, pass n = 2.
        return testsupport::waitUntil([&] { return count(method) >= n; }, limitMs);
    }
    // Interleaved packets received on a channel so far.
    std::vector<Packet> packets(int channel) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<Packet> out;
        for (const Packet& p : m_packets) {
            if (p.channel == channel) out.push_back(p);
        }
        return out;
    }
    int connections() {
        std::lock_guard<std::mutex> g(m_lock);
        // Connections the client has closed still count, since entries are not removed.
        return static_cast<int>(m_conns.size());
    }
    // Whether the newest connection was closed by the client.
    bool peerClosed() {
        std::lock_guard<std::mutex> g(m_lock);
        // Turns false again when a further connection is accepted, as that one is then the newest.
        return !m_conns.empty() && m_conns.back().closed;
    }

private:
    struct Conn {
        int fd = -1;
        bool closed = false;
        // Bytes received but not yet consumed; a message may arrive in pieces over several reads.
        std::string buffer;
        // Kept for the life of the connection, so that what one request leaves in it is there for
        // the next. Copying a Conn shares the same object.
        std::shared_ptr<CRtspInfo> info;
    };

    static bool writeAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return instead of a SIGPIPE that would end the
            // test process.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    std::string standardReply(Conn& c, const Request& r, int status) {
        CRtspRspParser builder;
        CRtspInfo& info = *c.info;
        if (r.method == Korvex::StreamApp::RTSP_METHOD_DESCRIBE) {
            std::lock_guard<std::mutex> g(m_lock);
            info.describeReply.contentType = "application/sdp";
            info.describeReply.body = m_sdp;
        }
        int parsed = builder.parseRequestHeaders(r.cseq, r.text.c_str(), r.method, &info);
        // The time-out goes into the newest SETUP entry after parsing and before the reply text is
        // built from it.
        if (r.method == Korvex::StreamApp::RTSP_METHOD_SETUP && !info.setupReplies.empty()) {
            info.setupReplies.back().sessionTimeout = m_timeout;
        }
        // A parse result other than 200 replaces only a status of 200. With a result of 400, a
        // script's 200 becomes 400, but a script's 454 stays 454.
        if (status == 200 && parsed != 200) status = parsed;
        Korvex::StreamApp::RtspText text = status == 200 ? builder.getReply(status, r.cseq, r.method, &info)
                                                         : builder.buildError(status, r.cseq, &info);
        return text ? std::string(text.get()) : std::string();
    }

    void onText(Conn& c, int index) {
        // Takes complete messages off the front of the buffer until it is empty or holds only the
        // start of one; the rest waits for the next read.
        for (;;) {
            if (c.buffer.empty()) return;
            if (c.buffer[0] == '$') {
                // Media the client sends: '$', channel, 16-bit length (RTP)
                // or 32-bit length (private frames).
                const size_t head = m_kxFraming ? 6 : 4;
                if (c.buffer.size() < head) return;
                size_t length = 0;
                // Big-endian length. In RTP framing 24 00 01 02 gives 1 * 256 + 2 = 258, so the
                // packet is complete at 4 + 258 = 262 bytes. The cast keeps bytes from 0x80 up
                // from being sign-extended.
                for (size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<uint8_t>(c.buffer[i]);
                if (c.buffer.size() < head + length) return;
                Packet p;
                p.connection = index;
                p.channel = static_cast<uint8_t>(c.buffer[1]);
                p.bytes = c.buffer.substr(head, length);
                c.buffer.erase(0, head + length);
                std::lock_guard<std::mutex> g(m_lock);
                m_packets.push_back(p);
                continue;
            }
            int length = static_cast<int>(c.buffer.size());
            Korvex::StreamApp::RtspMessageHead head = {};
            Korvex::StreamApp::CRtspParser parser;
            // length goes in as the number of bytes buffered and is used afterwards as the size of
            // the message to cut off.
            const int kind = parser.preParse(c.buffer.c_str(), length, head);
            if (kind == Korvex::StreamApp::RTSP_PREPARSE_INCOMPLETE) return;
            // A length of zero or less would remove nothing and keep the loop on the same bytes
            // forever, so the buffer is dropped as for a malformed message.
            if (kind == Korvex::StreamApp::RTSP_PREPARSE_MALFORMED || length <= 0) {
                c.buffer.clear();
                return;
            }
            Request r;
            r.connection = index;
            r.method = head.method;
            r.cseq = head.cseq;
            r.status = head.status;
            r.text = c.buffer.substr(0, static_cast<size_t>(length));
            c.buffer.erase(0, static_cast<size_t>(length));
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Recorded before the answer is sent, so a test that has seen the reply also finds
                // its request in requests().
                m_requests.push_back(r);
            }
            // The client's replies to requests pushed with send() are recorded but neither reach
            // the script nor get an answer.
            if (kind == Korvex::StreamApp::RTSP_PREPARSE_REPLY) continue;
            Answer a = m_script ? m_script(r) : Answer();
            const std::string out = a.standard ? standardReply(c, r, a.status) : a.text;
            if (!out.empty()) writeAll(c.fd, out);
        }
    }

    void run() {
        while (m_running) {
            std::vector<pollfd> fds;
            // Maps each polled entry to its place in m_conns, -1 for the listening socket. The two
            // differ once a connection has closed: with connection 0 closed and 1 open, index
            // holds -1, 1.
            std::vector<int> index;
            {
                std::lock_guard<std::mutex> g(m_lock);
                fds.push_back({m_listen, POLLIN, 0});
                index.push_back(-1);
                for (size_t i = 0; i < m_conns.size(); ++i) {
                    if (m_conns[i].fd >= 0 && !m_conns[i].closed) {
                        fds.push_back({m_conns[i].fd, POLLIN, 0});
                        index.push_back(static_cast<int>(i));
                    }
                }
            }
            // The 20 ms limit lets the loop notice stop() when no traffic comes, and pick up
            // connections accepted in the round before.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                // Hang-ups and errors go on to recv() too, whose result then marks the connection
                // closed.
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                if (index[k] < 0) {
                    const int fd = ::accept(m_listen, nullptr, nullptr);
                    if (fd >= 0) {
                        Conn c;
                        c.fd = fd;
                        c.info = std::make_shared<CRtspInfo>();
                        std::lock_guard<std::mutex> g(m_lock);
                        m_conns.push_back(c);
                    }
                    continue;
                }
                char buf[65536];
                const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
                Conn* c;
                {
                    std::lock_guard<std::mutex> g(m_lock);
                    // The pointer stays valid after the lock is released because only this thread
                    // adds to m_conns, and stop() joins it before touching the entries.
                    c = &m_conns[static_cast<size_t>(index[k])];
                    if (n <= 0) {
                        // Only marked, so it is no longer polled; the descriptor stays open until
                        // stop() and the indexes of the other connections do not shift.
                        c->closed = true;
                        continue;
                    }
                }
                c->buffer.append(buf, static_cast<size_t>(n));
                onText(*c, index[k]);
            }
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    // Atomic, like the two settings below, because the test's thread changes it while the server
    // thread reads it without the lock.
    std::atomic<bool> m_running{false};
    std::atomic<int> m_timeout{-1};
    std::atomic<bool> m_kxFraming{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Conn> m_conns;  // grows only on the server thread
    std::vector<Request> m_requests;
    std::vector<Packet> m_packets;
    std::string m_sdp = twoMediaSdp();
};

}  // namespace rtspclienttest
