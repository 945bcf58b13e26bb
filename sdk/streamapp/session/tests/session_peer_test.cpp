// Real peers on 127.0.0.1: gst-rtsp-server's Basic and Digest challenges
// answered (its 401, then the retried request accepted), and the opening
// GET and POST of ffmpeg's RTSP over HTTP read as they arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "infra/base64.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/http_parser.h"
#include "streamapp_session/rtsp_client_auth.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/peer_required.h"

namespace Korvex {
namespace StreamApp {
namespace {

const int kIoLimitMs = 30000;

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connect(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // A listener on 127.0.0.1, port 0; its port.
    int listen() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return 0;
        }
        return ntohs(a.sin_port);
    }
    int accept() {
        pollfd p = {m_fd, POLLIN, 0};
        return ::poll(&p, 1, kIoLimitMs) == 1 ? ::accept(m_fd, nullptr, nullptr) : -1;
    }
    bool send(const std::string& text) {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Up to size bytes once readable; 0 at the end or the deadline.
    int receive(char* out, int size) {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, kIoLimitMs) != 1) return 0;
        const ssize_t n = ::recv(m_fd, out, static_cast<size_t>(size), 0);
        return n > 0 ? static_cast<int>(n) : 0;
    }
    // One RTSP reply, framed by the message layer.
    std::string reply(RtspMessageHead& head) {
        CRtspParser framing;
        while (true) {
            int length = static_cast<int>(m_pending.size());
            const int result = framing.preParse(m_pending.c_str(), length, head);
            if (result == RTSP_PREPARSE_REPLY && length > 0 && length <= static_cast<int>(m_pending.size())) {
                const std::string text = m_pending.substr(0, static_cast<size_t>(length));
                m_pending.erase(0, static_cast<size_t>(length));
                return text;
            }
            if (result == RTSP_PREPARSE_MALFORMED || result == RTSP_PREPARSE_REQUEST) return "";
            char buf[4096];
            const int n = receive(buf, sizeof(buf));
            if (n <= 0) return "";
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
    std::string m_pending;
};

std::string describe(const std::string& url, int cseq, const std::string& authorization) {
    std::string text = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nAccept: application/sdp\r\n";
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    return text + "\r\n";
}

class GstAuthTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
        }
        testsupport::GstRtspServer::Options options;
        options.authMethods = GetParam();
        options.authUser = "admin";
        options.authPassword = "Pa55word";
        ASSERT_TRUE(server.start(options));
    }

    // DESCRIBE without credentials, then again with the value made for the
    // 401's challenge; the second status.
    int describeWith(const std::string& password, std::string* challengeOut = nullptr) {
        Socket s;
        EXPECT_TRUE(s.connect(server.port()));
        RtspMessageHead head = {};
        EXPECT_TRUE(s.send(describe(server.url(), 1, "")));
        const std::string first = s.reply(head);
        EXPECT_EQ(401, head.status) << first;
        std::string challenge;
        EXPECT_TRUE(CRtspClientAuth::pickChallenge(first.c_str(), challenge)) << first;
        if (challengeOut != nullptr) *challengeOut = challenge;
        CRtspClientAuth auth;
        auth.username = "admin";
        auth.password = password;
        auth.uri = server.url();
        auth.setMethod(RTSP_METHOD_DESCRIBE);
        auth.setChallenge(challenge);
        std::string value;
        EXPECT_TRUE(auth.getAuthorization(value));
        EXPECT_TRUE(s.send(describe(server.url(), 2, value)));
        const std::string second = s.reply(head);
        EXPECT_EQ(2u, head.cseq);
        if (head.status == 200) {
            EXPECT_NE(std::string::npos, second.find("m=video")) << second;
        }
        return head.status;
    }

    testsupport::GstRtspServer server;
};

TEST_P(GstAuthTest, ChallengeAnsweredAndTheRetryAccepted) {
    testsupport::SvrLogCapture log;
    std::string challenge;
    EXPECT_EQ(200, describeWith("Pa55word", &challenge));
    const bool digest = std::string(GetParam()) == "digest";
    EXPECT_EQ(0u, challenge.find(digest ? "Digest " : "Basic ")) << challenge;
    EXPECT_FALSE(log.contains("Pa55word"));
}

TEST_P(GstAuthTest, WrongPasswordIsRefusedAgain) {
    EXPECT_EQ(401, describeWith("wrong"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, GstAuthTest, ::testing::Values("digest", "basic"));

// Reads one connection's opener; its result.
int readOpener(int fd, CHttpParser& parser) {
    Socket s(fd);
    int result = CHttpParser::kIncomplete;
    while (result == CHttpParser::kIncomplete) {
        int size = 0;
        char* free = parser.getFreeSpace(size);
        if (free == nullptr) break;
        const int n = s.receive(free, size);
        if (n <= 0) break;
        parser.addLength(n);
        result = parser.parse();
    }
    return result;
}

TEST(FfmpegHttpTunnel, OpeningGetAndPostShareTheCookie) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("no ffmpeg");
    }
    testsupport::SvrLogCapture quiet(StreamSvr::SVR_LOG_ERR);
    Socket listener;
    const int port = listener.listen();
    ASSERT_GT(port, 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/ch1";
    testsupport::ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "http", "-timeout", "30000000",
                              "-i", url, "-f", "null", "-"},
                             testsupport::ChildProcess::kStderr));

    const int getFd = listener.accept();
    ASSERT_GE(getFd, 0);
    CHttpParser get;
    Socket getConnection(::dup(getFd));
    ASSERT_EQ(CHttpParser::kParsed, readOpener(getFd, get));
    EXPECT_EQ("GET", get.method());
    EXPECT_EQ(16u, get.sessionCookie().size()) << get.sessionCookie();
    ASSERT_TRUE(getConnection.send("HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n"));

    const int postFd = listener.accept();
    ASSERT_GE(postFd, 0);
    Socket postConnection(::dup(postFd));
    CHttpParser post;
    ASSERT_EQ(CHttpParser::kParsed, readOpener(postFd, post));
    EXPECT_EQ("POST", post.method());
    EXPECT_EQ(get.sessionCookie(), post.sessionCookie());

    // The first RTSP request follows in Base64, in this read or the next.
    std::string body(post.data(), static_cast<size_t>(post.length()));
    std::string request;
    for (int reads = 0; reads < 50; ++reads) {
        std::string decoded(static_cast<size_t>(Utils::base64DecodeLen(body.c_str())), '\0');
        const int n = Utils::base64Decode(&decoded[0], body.c_str());
        request.assign(decoded.data(), n > 0 ? static_cast<size_t>(n) : 0);
        if (request.find("\r\n\r\n") != std::string::npos) break;
        char buf[1024];
        const int got = postConnection.receive(buf, sizeof(buf));
        if (got <= 0) break;
        body.append(buf, static_cast<size_t>(got));
    }
    EXPECT_EQ(0u, request.find("OPTIONS " + url + " RTSP/1.0\r\n")) << request;
    ffmpeg.stop();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
