// libcurl's RTSP client talks to a loopback server that answers with the
// reply builders; curl checks every reply's CSeq and Session.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "streamapp_rtsp/rtsp_rsp_parser.h"

namespace Korvex {
namespace StreamApp {
namespace {

// DESCRIBE returns this text and the test compares it as a whole. Its trackID=0 control is the
// path that the SETUP requests append to the base URL.
const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

// One connection, answered request by request until TEARDOWN or close.
class LoopbackServer {
public:
    LoopbackServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free one; getsockname then reads back which it was.
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 1);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started last, when the socket is listening and every member is constructed. In an
        // initializer list it could run before m_parser and m_info exist, as they are declared
        // after m_thread.
        m_thread = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // Waits for run() to return, which happens on TEARDOWN, on a closed connection or when a
        // poll times out after 20 seconds. The listening socket is closed only after that, since
        // run() uses it.
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }
    // Valid after the conversation ended.
    const std::vector<int>& methods() const { return m_methods; }
    const std::vector<int>& statuses() const { return m_statuses; }
    std::string sessionId() const { return m_info.sessionId; }
    std::string lastUrl() const { return m_info.url; }

private:
    void run() {
        pollfd p = {m_listen, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        m_info.userAgent = "qz test server";
        m_info.describeReply.contentType = "application/sdp";
        m_info.describeReply.body = kSdp;
        // Holds received bytes that have not been answered yet, as a request may arrive in pieces
        // or share a read with the next one.
        std::string pending;
        bool done = false;
        while (!done) {
            pollfd c = {fd, POLLIN, 0};
            if (::poll(&c, 1, 20000) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            while (!pending.empty()) {
                RtspMessageHead head = {};
                // Goes in as the number of bytes available and comes back as the length of the
                // first message, which is then cut off the front of pending.
                int length = static_cast<int>(pending.size());
                const int kind = m_parser.preParse(pending.c_str(), length, head);
                if (kind == RTSP_PREPARSE_INCOMPLETE) break;
                if (kind != RTSP_PREPARSE_REQUEST) {
                    done = true;
                    break;
                }
                // The parser takes a plain C string, so the message gets its own copy that ends
                // where the message does.
                const std::string text = pending.substr(0, static_cast<size_t>(length));
                pending.erase(0, static_cast<size_t>(length));
                // answer runs first, so a TEARDOWN still gets its reply before the connection
                // ends.
                done = answer(fd, head, text) || head.method == RTSP_METHOD_TEARDOWN;
            }
        }
        ::close(fd);
    }

    // true when the connection should end.
    bool answer(int fd, const RtspMessageHead& head, const std::string& text) {
        // The same m_info is used for the whole connection: parsing a request fills it and the
        // reply is built from it, which lets a later PLAY be checked against the session from
        // SETUP.
        const int status = m_parser.parseRequestHeaders(head.cseq, text.c_str(), head.method, &m_info);
        // Recorded before the reply is sent, so a client that has its reply can rely on the entry
        // being there.
        m_methods.push_back(head.method);
        m_statuses.push_back(status);
        // The reply details have to be added between parsing and getReply. back() relies on a
        // successful SETUP having left an entry in setupReplies.
        if (head.method == RTSP_METHOD_SETUP && status == 200) m_info.setupReplies.back().sessionTimeout = 60;
        if (head.method == RTSP_METHOD_PLAY && status == 200) m_info.playReply.rtpInfo.push_back({0, 3000, 17});
        RtspText reply = status == 200 ? m_parser.getReply(status, head.cseq, head.method, &m_info)
                                       : m_parser.buildError(status, head.cseq, &m_info);
        if (!reply) return true;
        const std::string out(reply.get());
        // A partial send also ends the connection. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would end the test process.
        return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size());
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    CRtspRspParser m_parser;
    CRtspInfo m_info;
    std::vector<int> m_methods;
    std::vector<int> m_statuses;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // curl treats any other count as a write error and aborts the transfer.
    return size * count;
}

// An RTSP handle on the server's base URL; the bodies it receives go to body.
CURL* openCurl(const std::string& base, std::string* body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, base.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    // Bounds each request to 30 seconds, so a server that stops answering fails the test instead
    // of hanging it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    return curl;
}

TEST(RtspCurlPeer, ConversationCompletes) {
    LoopbackServer server;
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    std::string body;
    // One handle carries the whole conversation, because the server accepts a single connection
    // and curl has to reuse it. body must outlive the transfers, as the handle keeps its address.
    CURL* curl = openCurl(base, &body);
    ASSERT_NE(nullptr, curl);

    curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, base.c_str());
    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_OPTIONS));
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));

    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_DESCRIBE));
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    EXPECT_EQ(kSdp, body);

    const std::string track = base + "/trackID=0";
    curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, track.c_str());
    curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT, "RTP/AVP/TCP;unicast;interleaved=0-1");
    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_SETUP));
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    char* session = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RTSP_SESSION_ID, &session);
    ASSERT_NE(nullptr, session);
    // The string belongs to the handle and goes away with curl_easy_cleanup, while the comparison
    // comes after that.
    const std::string curlSession = session;

    curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, base.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, "npt=0.000-");
    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_PLAY));
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    // Options persist on the handle, so the range is taken off again before TEARDOWN.
    curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);

    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_TEARDOWN));
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    long sent = 0, received = 0;
    curl_easy_getinfo(curl, CURLINFO_RTSP_CLIENT_CSEQ, &sent);
    curl_easy_getinfo(curl, CURLINFO_RTSP_CSEQ_RECV, &received);
    curl_easy_cleanup(curl);

    const std::vector<int> expected = {RTSP_METHOD_OPTIONS, RTSP_METHOD_DESCRIBE, RTSP_METHOD_SETUP, RTSP_METHOD_PLAY,
                                       RTSP_METHOD_TEARDOWN};
    EXPECT_EQ(expected, server.methods());
    EXPECT_EQ(std::vector<int>(5, 200), server.statuses());
    EXPECT_EQ(server.sessionId(), curlSession);
    // curl reports the next CSeq it would send and the last one it received: if the last reply
    // carried 5, the next request would be 6.
    EXPECT_EQ(received + 1, sent);
}

TEST(RtspCurlPeer, WrongSessionIsRefused) {
    LoopbackServer server;
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    std::string body;
    CURL* curl = openCurl(base, &body);
    ASSERT_NE(nullptr, curl);
    // The temporary string may go away after this call, since libcurl copies string options.
    curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, (base + "/trackID=0").c_str());
    curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT, "RTP/AVP;unicast;client_port=50000-50001");
    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_SETUP));
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));

    // Replaces the id that curl stored from the SETUP reply, so PLAY goes out under a session the
    // server did not issue.
    curl_easy_setopt(curl, CURLOPT_RTSP_SESSION_ID, "not-the-session");
    curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, base.c_str());
    curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_PLAY));
    // The 454 names the server's own session, which curl finds is not the
    // one it sent.
    EXPECT_EQ(CURLE_RTSP_SESSION_ERROR, curl_easy_perform(curl));
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // The code shows that the failure came with the server's refusal and not from a lost
    // connection.
    EXPECT_EQ(454, code);
    // No TEARDOWN is sent in this test; closing the connection is what lets the server thread
    // finish without waiting for its poll to time out.
    curl_easy_cleanup(curl);
    // Stops the test here if an entry is missing, before the indexing below.
    ASSERT_GE(server.statuses().size(), 2u);
    EXPECT_EQ(200, server.statuses()[0]);
    EXPECT_EQ(454, server.statuses()[1]);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
