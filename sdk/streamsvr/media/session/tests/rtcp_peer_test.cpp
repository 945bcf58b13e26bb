// Real peers: tshark dissects the compounds we build without complaint, and
// the RTCP that ffmpeg and GStreamer send passes our compound check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "streamsvr_mediasession/data_sink.h"
#include "streamsvr_mediasession/rtcp_parser.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/peer_required.h"

namespace Korvex {
namespace StreamSvr {
namespace {

// Kind 0 builds an SR compound, 1 an RR compound and any other value a BYE compound. The builder
// replaces the capacity in length with the size it wrote, and the buffer is cut to that.
std::vector<uint8_t> compound(CRtcpParser& parser, int kind) {
    std::vector<uint8_t> buffer(1500);
    int length = static_cast<int>(buffer.size());
    uint8_t* out = kind == 0   ? parser.buildSR(buffer.data(), length)
                   : kind == 1 ? parser.buildRR(buffer.data(), length)
                               : parser.buildBye(buffer.data(), length, "End of Stream", 13);
    EXPECT_NE(nullptr, out);
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

TEST(RtcpPeer, TsharkDissectsOurCompounds) {
    // Both programs are needed: text2pcap turns a hex dump into a capture file, and tshark
    // dissects that file.
    if (!testsupport::haveProgram("tshark") || !testsupport::haveProgram("text2pcap")) {
        QZ_SKIP_WITHOUT_PEER("no tshark");
    }
    CRtcpParser sender(0x5EED0001);
    RtcpSenderBlock sent;
    // A count above zero also decides the BYE compound of this parser: it opens with an SR, while
    // the one from the receiver, which sent nothing, opens with an RR.
    sent.packetCount = 250;
    sent.octetCount = 300000;
    sent.rtpTimestamp = 123456789;
    sender.setSenderInfo(&sent);
    CRtcpParser receiver(0x5EED0002);
    RtpHeaderInfo counts = {};
    counts.packets = 10;
    counts.lostRecent = 2;
    RtcpReceiverBlock block;
    block.sourceSsrc = 0x5EED0001;
    // 2 lost out of 12 expected gives 2 * 256 / 12 = 42, the number looked for in the dissection.
    block.fractionLost = CDataSink::fractionLost(counts);
    block.cumulativeLost = 7;
    // 70000 is one wrap of 65536 plus 4464, so the check fails if only 16 bits go out.
    block.extendedHighestSequence = 70000;
    receiver.setReceiverInfo(&block);
    const std::vector<std::vector<uint8_t>> packets = {compound(sender, 0), compound(receiver, 1),
                                                       compound(sender, 2), compound(receiver, 2)};
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtcp_peer"));
    const std::string hex = (dir.path() / "rtcp.txt").string();
    {
        // The stream lives in its own block so that the file is flushed and closed before
        // text2pcap opens it.
        std::ofstream out(hex);
        for (const auto& p : packets) {
            for (size_t i = 0; i < p.size(); ++i) {
                // text2pcap wants a hex offset at the start of each line and takes an offset of 0
                // as the start of a new packet. That is how the four compounds become four packets
                // in one file.
                if (i % 16 == 0) {
                    char offset[32];
                    std::snprintf(offset, sizeof(offset), "%s%06zx", i == 0 ? "" : "\n", i);
                    out << offset;
                }
                char byte[8];
                std::snprintf(byte, sizeof(byte), " %02x", p[i]);
                out << byte;
            }
            out << "\n";
        }
    }
    const std::string pcap = (dir.path() / "rtcp.pcap").string();
    // The dump holds only RTCP bytes, so text2pcap is told to put UDP headers in front, from port
    // 5004 to port 5005.
    ASSERT_TRUE(testsupport::runProgram({"text2pcap", "-q", "-u", "5004,5005", hex, pcap}));
    const std::filesystem::path dissection = dir.path() / "rtcp.dissected";
    // Port 5005 is mapped to RTCP by hand so that tshark does not have to recognise the protocol;
    // -V prints every field, which the text searches below need.
    ASSERT_EQ(0, testsupport::runProgram({"tshark", "-r", pcap, "-d", "udp.port==5005,rtcp", "-V"}, dissection));
    const std::string text = testsupport::readText(dissection);
    // tshark exits with 0 even for packets it objects to, so the objections have to be looked for
    // in its output.
    EXPECT_EQ(std::string::npos, text.find("Malformed")) << text;
    EXPECT_EQ(std::string::npos, text.find("Expert Info")) << text;
    EXPECT_NE(std::string::npos, text.find("Packet type: Sender Report (200)")) << text;
    EXPECT_NE(std::string::npos, text.find("Packet type: Receiver Report (201)")) << text;
    EXPECT_NE(std::string::npos, text.find("Fraction lost: 42 / 256")) << text;
    EXPECT_NE(std::string::npos, text.find("Extended highest sequence number received: 70000")) << text;
    EXPECT_NE(std::string::npos, text.find("Sender's packet count: 250")) << text;
    EXPECT_NE(std::string::npos, text.find("Text: End of Stream")) << text;
    EXPECT_NE(std::string::npos, text.find("Type: CNAME (user and domain) (1)")) << text;
}

// A pair of UDP sockets on 127.0.0.1: RTP on an even port, RTCP above it.
class RtcpReceiver {
public:
    // The kernel picks a free port for RTP, and the next one up is tried for RTCP. If that one is
    // taken, the first socket is closed and a new pair is tried, up to 50 times. The members are
    // set only when both sockets are bound, so a failed open leaves nothing for the destructor to
    // close.
    bool open() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int rtp = bindPort(0);
            if (rtp < 0) return false;
            const int port = boundPort(rtp);
            const int rtcp = bindPort(port + 1);
            if (rtcp >= 0) {
                m_rtp = rtp;
                m_rtcp = rtcp;
                m_port = port;
                return true;
            }
            ::close(rtp);
        }
        return false;
    }
    ~RtcpReceiver() {
        if (m_rtp >= 0) ::close(m_rtp);
        if (m_rtcp >= 0) ::close(m_rtcp);
    }
    int port() const { return m_port; }
    // The next datagram on the RTCP socket; empty after timeoutMs.
    std::vector<uint8_t> next(int timeoutMs) {
        pollfd p = {m_rtcp, POLLIN, 0};
        // Only a result of 1 means there is something to read; 0 is the timeout and -1 an error,
        // and both give an empty vector.
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<uint8_t> d(2048);
        const ssize_t n = ::recv(m_rtcp, d.data(), d.size(), 0);
        // A failed recv and a datagram without content also come out empty, which checkPeer takes
        // as the end of the stream.
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }

private:
    // Port 0 lets the kernel choose. The result is a socket bound to loopback, which the caller
    // must close, or -1 with nothing left open.
    static int bindPort(int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }
    // Asks the kernel which port it chose, in host byte order.
    static int boundPort(int fd) {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // The RTP socket is bound and held but not read; it keeps the port occupied while the peer
    // sends there. -1 marks a socket that is not open.
    int m_rtp = -1, m_rtcp = -1, m_port = 0;
};

// Every RTCP datagram the peer sends passes the strict check whole.
void checkPeer(const std::vector<std::string>& argv, RtcpReceiver& receiver, int minPackets) {
    testsupport::ChildProcess peer;
    ASSERT_TRUE(peer.start(argv, testsupport::ChildProcess::kStderr));
    int datagrams = 0;
    // The first datagram may take up to 30 s, since the peer has to start up. After that, 3 s of
    // silence end the loop.
    for (std::vector<uint8_t> d = receiver.next(30000); !d.empty(); d = receiver.next(datagrams > 0 ? 3000 : 30000)) {
        bool bye = false;
        const int count = CRtcpParser::parseData(d.data(), static_cast<int>(d.size()), bye, true);
        // The packets' own lengths, walked here: the check must accept all.
        int packets = 0;
        // Each step reads the length field, in words less one: a value of 6 moves on 28 bytes. The
        // step is at least 4 bytes, so the walk ends on any input, and the loop condition keeps
        // the four header bytes inside the datagram.
        for (size_t at = 0; at + 4 <= d.size(); at += (static_cast<size_t>(d[at + 2] << 8 | d[at + 3]) + 1) * 4) {
            ++packets;
            // parseData reads nothing after a BYE, so this count has to stop there too.
            if (d[at + 1] == 203) break;
        }
        EXPECT_EQ(packets, count) << "datagram " << datagrams;
        EXPECT_GE(count, minPackets);
        EXPECT_EQ(200, d[1]) << "an SR first";
        ++datagrams;
    }
    // Without this a peer that sent no RTCP at all would pass.
    EXPECT_GE(datagrams, 1);
    peer.stop();
}

TEST(RtcpPeer, FfmpegSenderReportsPass) {
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("no ffmpeg");
    }
    testsupport::SvrLogCapture quiet;
    RtcpReceiver receiver;
    ASSERT_TRUE(receiver.open());
    // ffmpeg's RTP output sends its RTCP to the port above the one in the URL, which is where the
    // second socket listens. A minimum of 1 accepts an SR on its own.
    checkPeer({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1",
               "-c:v", "libx264", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(receiver.port())},
              receiver, 1);
}

TEST(RtcpPeer, GstreamerCompoundsPass) {
    if (!testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer");
    }
    testsupport::SvrLogCapture quiet;
    RtcpReceiver receiver;
    ASSERT_TRUE(receiver.open());
    const std::string port = std::to_string(receiver.port());
    const std::string rtcpPort = std::to_string(receiver.port() + 1);
    // Unlike ffmpeg, rtpbin has a separate RTCP pad that needs its own udpsink on the second port.
    // That sink has sync and async off, so sparse reports neither wait for the clock nor hold up
    // the start of the pipeline. The live source runs in real time, which keeps the session going
    // long enough to report. The minimum of 2 asks for another packet after the SR.
    checkPeer({"gst-launch-1.0", "-q", "rtpbin", "name=rb", "audiotestsrc", "is-live=true", "num-buffers=150", "!",
               "alawenc", "!", "rtppcmapay", "!", "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink",
               "host=127.0.0.1", "port=" + port, "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1",
               "port=" + rtcpPort, "sync=false", "async=false"},
              receiver, 2);
}

}  // namespace
}  // namespace StreamSvr
}  // namespace Korvex
