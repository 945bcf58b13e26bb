// A raw RTSP client for the server tests: DESCRIBE, SETUP of every track
// interleaved, PLAY; then it reads what it is asked to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {

// A client of our own that plays every track of a URL interleaved over its
// RTSP connection and reads only as far as it is told to.
class InterleavedClient {
public:
    // receiveBuffer > 0: the socket's receive buffer is made that small.
    explicit InterleavedClient(int receiveBuffer = 0) : m_receiveBuffer(receiveBuffer) {}
    InterleavedClient(const InterleavedClient&) = delete;
    InterleavedClient& operator=(const InterleavedClient&) = delete;
    ~InterleavedClient() { close(); }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Empty on success, else what went wrong.
    std::string play(int port, const std::string& url) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect";
        const std::string sdp = ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        if (sdp.compare(0, 12, "RTSP/1.0 200") != 0) return "DESCRIBE: " + sdp;
        // Track controls in the order of their media sections.
        std::vector<std::string> controls;
        std::istringstream lines(sdp.substr(sdp.find("\r\n\r\n")));
        std::string line;
        bool inMedia = false;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, 2, "m=") == 0) {
                inMedia = true;
                if (line.compare(0, 7, "m=video") == 0) m_videoChannel = static_cast<int>(2 * controls.size());
            }
            if (inMedia && line.compare(0, 10, "a=control:") == 0) controls.push_back(line.substr(10));
        }
        if (controls.empty()) return "no track in " + sdp;
        std::string session;
        int cseq = 2;
        for (size_t t = 0; t < controls.size(); ++t) {
            const std::string track =
                controls[t].compare(0, 7, "rtsp://") == 0 ? controls[t] : url + "/" + controls[t];
            const std::string reply = ask("SETUP " + track + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                          "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) +
                                          "-" + std::to_string(2 * t + 1) + "\r\n" +
                                          (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n");
            if (reply.compare(0, 12, "RTSP/1.0 200") != 0) return "SETUP: " + reply;
            std::smatch m;
            if (session.empty() && std::regex_search(reply, m, std::regex("Session: *([^;\r]+)"))) session = m[1];
        }
        // The PLAY answer is the last thing this client reads.
        const std::string reply = ask("PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                                      "\r\nSession: " + session + "\r\nRange: npt=0.000-\r\n\r\n");
        if (reply.compare(0, 12, "RTSP/1.0 200") != 0) return "PLAY: " + reply;
        return "";
    }
    // Reads on for the given number of pictures: the RTP timestamps of their
    // last packets; empty when the stream broke (a gap in the video's
    // sequence numbers, a stream that ended or stopped).
    std::vector<uint32_t> pictureStamps(int pictures) {
        std::vector<uint32_t> stamps;
        int lastSequence = -1;
        uint8_t head[4];
        std::vector<uint8_t> packet;
        while (static_cast<int>(stamps.size()) < pictures) {
            if (!readAll(head, 4) || head[0] != '$') return {};
            packet.resize(static_cast<size_t>(head[2] << 8 | head[3]));
            if (!readAll(packet.data(), packet.size())) return {};
            if (head[1] != m_videoChannel || packet.size() < 12) continue;
            const int sequence = packet[2] << 8 | packet[3];
            if (lastSequence >= 0 && sequence != ((lastSequence + 1) & 0xFFFF)) return {};
            lastSequence = sequence;
            if (packet[1] & 0x80) {
                stamps.push_back(static_cast<uint32_t>(packet[4]) << 24 | packet[5] << 16 | packet[6] << 8 | packet[7]);
            }
        }
        return stamps;
    }
    // Reads (and drops) everything until the server closes; false when it
    // did not close within the limit.
    bool drainUntilClosed(int limitMs) {
        char buffer[65536];
        for (;;) {
            if (!testsupport::waitReadable(m_fd, limitMs)) return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

private:
    bool readAll(uint8_t* to, size_t length) {
        while (length > 0) {
            if (!testsupport::waitReadable(m_fd, static_cast<int>(testsupport::kWaitLimit.count()))) return false;
            const ssize_t n = ::recv(m_fd, to, length, 0);
            if (n <= 0) return false;
            to += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    // One answer's head and body, read a byte at a time so that nothing
    // after it is taken from the socket.
    std::string ask(const std::string& request) {
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return "";
        }
        std::string got;
        size_t end = std::string::npos;
        size_t want = 0;
        while (end == std::string::npos || got.size() < want) {
            if (!testsupport::waitReadable(m_fd, static_cast<int>(testsupport::kWaitLimit.count()))) return got;
            char c;
            if (::recv(m_fd, &c, 1, 0) != 1) return got;
            got.push_back(c);
            if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
                const size_t at = got.find("Content-Length:");
                want = end + 4 + (at != std::string::npos && at < end ? std::stoul(got.substr(at + 15)) : 0);
            }
        }
        return got;
    }

    const int m_receiveBuffer;
    int m_fd = -1;
    int m_videoChannel = -1;
};

}  // namespace StreamApp
}  // namespace Korvex
