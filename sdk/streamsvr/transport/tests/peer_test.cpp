// The transports against real peers on 127.0.0.1: gst-rtsp-server playing
// interleaved RTP into our channel, ffprobe reading the transport stream our
// independent channel sends, and ffmpeg sending RTP to our UDP port.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/process.h"
#include "transport_test_util.h"

using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// True once the child has ended (reaped).
bool ended(testsupport::ChildProcess& child)
{
    if (child.running()) {
        // A zero timeout reaps a child that has exited without blocking, so this can be asked
        // between rounds of sending.
        child.wait(std::chrono::milliseconds(0));
    }
    return !child.running();
}

// Collects what the channel's callbacks deliver while the test polls the counters through waitFor.
// The lock covers both sides, and the session has to outlive the channel because the callbacks are
// bound to its address.
class RtspSession {
public:
    void onCommand(CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_replies.emplace_back(reinterpret_cast<const char*>(frame.getBuffer()));
    }
    void onMedia(int channel, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> g(m_lock);
        const uint8_t* p = frame.getBuffer();
        // The length field excludes the 4-byte header and is big-endian: 24 00 05 DC announces
        // 1500 bytes, so the frame must measure 1504. A split or merged packet fails this and is
        // counted as malformed.
        const size_t n = frame.size();
        // Each frame is one whole '$' packet: header, then RTP or RTCP.
        if (n < 4 || p[0] != '$' || p[1] != channel || size_t((p[2] << 8) | p[3]) + 4 != n) {
            ++m_malformed;
            return;
        }
        // 16 bytes are the '$' header plus the 12-byte RTP header. The top two bits of p[4] are
        // the RTP version, and the mask drops the marker bit, so 0x60 and 0xE0 both read as
        // payload type 96.
        if (channel == 0 && n >= 16 && (p[4] >> 6) == 2 && (p[5] & 0x7f) == 96) {
            ++m_rtp;
        } else if (channel == 1 && n >= 8 && (p[4] >> 6) == 2 && p[5] == 200) {
            // RTCP type 200 is a sender report. Other RTCP packets and payload types are neither
            // counted nor treated as malformed.
            ++m_sr;
        }
    }
    void onException(int) { ++m_exceptions; }

    // An index that has not arrived yet gives an empty string, so a search in it fails the check
    // instead of reading out of range.
    std::string reply(size_t i)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return i < m_replies.size() ? m_replies[i] : std::string();
    }
    size_t replies()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_replies.size();
    }
    int rtp()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_rtp;
    }
    int sr()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sr;
    }
    int malformed()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_malformed;
    }
    // Atomic because it is counted outside the lock.
    std::atomic<int> m_exceptions{0};

private:
    std::mutex m_lock;
    std::vector<std::string> m_replies;
    int m_rtp = 0;
    int m_sr = 0;
    int m_malformed = 0;
};

// Keeps a copy of each frame's bytes in arrival order, so they stay readable after the callback
// returns. frames() hands out a copy too, which lets the test walk it without the lock.
class Received {
public:
    void onMedia(int, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.emplace_back(frame.getBuffer(), frame.getBuffer() + frame.size());
    }
    std::vector<Bytes> frames()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    Bytes last()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames.empty() ? Bytes() : m_frames.back();
    }

private:
    std::mutex m_lock;
    std::vector<Bytes> m_frames;
};

// Wraps the request text, without a terminating zero, in a packet frame and passes on
// sendCommand's result; the callers take 0 or more as success.
int sendText(CTransportChannelInterleave* ch, const std::string& text)
{
    CMediaFrame f(static_cast<int>(text.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(text.data(), static_cast<int>(text.size()));
    return ch->sendCommand(f);
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { quietLog(); }
    // The live count is polled rather than read once, so a transport may finish closing after
    // destroy() has returned. One that stays alive fails the test.
    void TearDown() override { EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; })); }
};

TEST_F(PeerTest, GstRtspServerPlaysInterleavedIntoOurChannel)
{
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    // The server offers H.264 video as payload type 96 and audio as type 8. The test sets up just
    // stream=0, the video, which is why RtspSession counts type 96.
    options.launch =
        "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc tune=zerolatency "
        "! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )";
    options.shared = true;
    ASSERT_TRUE(server.start(options)) << "gst-rtsp-server did not start";
    const int port = server.port();
    const std::string portText = std::to_string(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

    // Declared before the channel and still alive at destroy(), since the callbacks below point
    // into it.
    RtspSession s;
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ASSERT_EQ(ch->setInterleaveChannelSock(fd, true), 0);
    ASSERT_EQ(ch->setCommandCallback(ChannelCommandProc(&RtspSession::onCommand, &s)), 0);
    ASSERT_EQ(ch->setMediaCallback(ChannelMediaProc(&RtspSession::onMedia, &s)), 0);
    ASSERT_EQ(ch->setExceptionCallback(ChannelExceptionProc(&RtspSession::onException, &s)), 0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    ASSERT_EQ(ch->addInterleaveChannel(0), 0);

    const std::string url = "rtsp://127.0.0.1:" + portText + "/test";
    // Requests go out one at a time, each waiting for its reply, so reply(i) answers CSeq i + 1.
    ASSERT_GE(sendText(ch, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"), 0);
    ASSERT_TRUE(waitFor([&] { return s.replies() >= 1; }, 60000));
    ASSERT_EQ(s.reply(0).find("RTSP/1.0 200"), 0u) << s.reply(0);
    ASSERT_GE(sendText(ch, "SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"),
              0);
    ASSERT_TRUE(waitFor([&] { return s.replies() >= 2; }, 60000));
    const std::string setup = s.reply(1);
    ASSERT_EQ(setup.find("RTSP/1.0 200"), 0u) << setup;
    const size_t at = setup.find("Session: ");
    ASSERT_NE(at, std::string::npos);
    // Skips the 9 characters of "Session: " and stops at a semicolon or the line end: "Session:
    // abc;timeout=60" gives "abc". Later requests must carry the bare identifier.
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    ASSERT_GE(sendText(ch, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"), 0);
    // Packets arrive between the replies, each whole on its channel. (The
    // server's RTCP reports on channel 1 are counted when they come; their
    // timing is the server's.)
    ASSERT_TRUE(waitFor([&] { return s.rtp() >= 20; }, 120000)) << s.rtp();
    // A command goes out while media flows in; its reply is still found.
    ASSERT_GE(sendText(ch, "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n"), 0);
    ASSERT_TRUE(waitFor([&] { return s.replies() >= 4; }, 60000));
    // The fourth reply has index 3. Matching its CSeq shows that the separator picked it out of
    // the interleaved media and did not take media bytes for a reply.
    EXPECT_NE(s.reply(3).find("CSeq: 4"), std::string::npos) << s.reply(3);
    EXPECT_EQ(s.malformed(), 0);
    sendText(ch, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return s.replies() >= 5; }, 60000));
    ch->destroy();
    EXPECT_EQ(s.m_exceptions.load(), 0);
}

// Looks for the port in the kernel's table of UDP sockets, which shows sockets of other processes
// too; this is how the test learns that the child is listening.
bool udpPortBound(uint16_t port)
{
    std::ifstream in("/proc/net/udp");
    char hex[8];
    // The table prints ports as four uppercase hex digits: 5004 becomes ":138C". With the
    // terminating zero that takes 6 of the 8 bytes.
    snprintf(hex, sizeof(hex), ":%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        // local_address is the second column: "0100007F:PORT".
        if (line.find(hex) != std::string::npos && line.find(hex) < 30) {
            return true;
        }
    }
    return false;
}

// Binds a socket to learn a port, then closes it at once so that ffprobe can bind the same number.
uint16_t freeUdpPort()
{
    int fd = udpSocket();
    uint16_t port = localPort(fd);
    close(fd);
    return port;
}

TEST_F(PeerTest, FfprobeReadsTheTransportStreamWeSendOverUdp)
{
    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("qz_transport"));
    const std::string ts = (tmp.path() / "in.ts").string();
    const std::string make = "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=2 "
                             "-c:v mpeg2video -f mpegts -y " + ts;
    ASSERT_EQ(system(make.c_str()), 0);
    std::ifstream in(ts, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(data.size(), 188u * 10);
    // Cuts the file to whole 188-byte transport stream packets, 1000 bytes to 940 for instance, so
    // that going round from the end to the start keeps the packet alignment.
    data.resize(data.size() / 188 * 188);

    const uint16_t port = freeUdpPort();
    testsupport::ChildProcess probe;
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                             "compact", "udp://127.0.0.1:" + std::to_string(port) + "?timeout=30000000"},
                            testsupport::ChildProcess::kStdout, true));
    // Sending waits until ffprobe is bound; a datagram to a closed port would be refused and end
    // the send loop at once.
    ASSERT_TRUE(waitFor([&] { return udpPortBound(port); }, 60000)) << "ffprobe did not listen";

    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    int v = 188;
    ASSERT_EQ(ch->setOption("PKTSIZE", &v, 4), 0);
    v = 0;
    ASSERT_EQ(ch->setOption("PKTHDR", &v, 4), 0);
    // Seven transport stream packets, 1316 bytes, fit in 1460; an eighth would need 1504.
    v = 1460;
    ASSERT_EQ(ch->setOption("MTU", &v, 4), 0);
    ASSERT_EQ(ch->addDataChannel(0, 0, "127.0.0.1", port, true), 0);
    // The stream goes round until ffprobe has seen enough; a frame per
    // 1316 bytes keeps the reader's socket from overflowing.
    bool refused = false;
    // Ends after 200 rounds, at the first failed send or when ffprobe has exited, whichever comes
    // first, so a reader that finds nothing cannot hold the test forever.
    for (int round = 0; round < 200 && !refused && !ended(probe); ++round) {
        for (size_t at = 0; at < data.size() && !refused; at += 1316 * 4) {
            // A full step is 5264 bytes, 28 transport stream packets or four datagrams' worth; the
            // last step of a round takes what is left.
            const size_t n = std::min<size_t>(1316 * 4, data.size() - at);
            CMediaFrame f(static_cast<int>(n), MEDIA_MEMORY_PACKET);
            f.putBuffer(data.data() + at, static_cast<int>(n));
            // Once ffprobe has gone the port refuses datagrams.
            refused = ch->sendMedia(f, 0, 1) != 0;
            // poll ignores a negative descriptor, so the call below does nothing but wait out its
            // 1 ms timeout.
            pollfd none{-1, 0, 0};
            poll(&none, 0, 1);  // pacing of a live sender, not a wait for a result
        }
    }
    probe.readUntil("codec_name=");
    const std::string out = probe.output();
    ch->destroy();
    EXPECT_NE(out.find("codec_name=mpeg2video|width=320|height=240"), std::string::npos) << out;
}

TEST_F(PeerTest, FfmpegRtpReachesOurPortAndTheSsrcFilterSelectsIt)
{
    // 0x12345678 is 305419896, the SSRC given to ffmpeg below; the second value belongs to none of
    // ffmpeg's packets, so the same run covers both passing and rejecting.
    for (uint32_t filter : {0x12345678u, 0x0BADF00Du}) {
        Received rec;
        int fd = udpSocket();
        const uint16_t port = localPort(fd);
        CTransportChannelIndepent* ch = CTransportChannelIndepent::create(0);
        ASSERT_EQ(ch->setMediaCallback(ChannelMediaProc(&Received::onMedia, &rec)), 0);
        ASSERT_EQ(ch->addDataChannel(fd, 0, nullptr, 0, true), 0);
        ASSERT_EQ(ch->setChannelOption(0, 1, 1 << 20), 0);
        // The option takes an int; the cast keeps the 32 bits of the SSRC. It is set before ffmpeg
        // starts, so no packet gets in unfiltered.
        ASSERT_EQ(ch->setChannelOption(0, 6, static_cast<int>(filter)), 0);
        const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
                                "-c:v mpeg4 -ssrc 305419896 -f rtp rtp://127.0.0.1:" + std::to_string(port) +
                                " > /dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // ffmpeg has ended: what it sent is in our socket. A marker from us
        // with the filter's SSRC ends the run.
        int marker = udpSocket();
        sendTo(marker, port, rtpPacket(4, filter, 0xffff));
        // The marker is 12 header bytes plus 4 of payload, and its sequence number 0xffff puts
        // 0xff in byte 2. It was sent after ffmpeg's packets to the same socket, so once it shows
        // up they have been handled.
        ASSERT_TRUE(waitFor([&] { return rec.last().size() == 16 && rec.last()[2] == 0xff; }));
        const std::vector<Bytes> got = rec.frames();
        if (filter == 0x12345678u) {
            EXPECT_GT(got.size(), 10u);
            // Stops one short of the end, because the last frame is the marker and not ffmpeg's.
            for (size_t i = 0; i + 1 < got.size(); ++i) {
                ASSERT_GE(got[i].size(), 12u);
                EXPECT_EQ(got[i][0] >> 6, 2);
                EXPECT_EQ(got[i][1] & 0x7f, 96) << "dynamic payload type";
            }
        } else {
            EXPECT_EQ(got.size(), 1u) << "only the marker passes";
        }
        // Destroyed inside the loop body, before rec, which its media callback points to, goes out
        // of scope.
        ch->destroy();
        close(marker);
    }
}

}  // namespace
