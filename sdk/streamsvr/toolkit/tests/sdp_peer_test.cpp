// SDP against the real tools: a description written by ffmpeg at test time,
// and a description built by the kit read by ffprobe while ffmpeg streams to
// it. Everything stays on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sdp_test_util.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

using namespace Korvex::StreamSvr;
using namespace sdptest;
namespace fs = std::filesystem;

namespace {

// A UDP socket bound on 127.0.0.1 at an ephemeral port; with pair, the port
// is even and the next one is free too (RTP and RTCP).
class UdpPort {
public:
    // Leaves port() at 0 when no suitable port was found, so callers must check it before use. The
    // sockets stay bound until release() or destruction.
    explicit UdpPort(bool pair)
    {
        // Each try starts by closing the sockets of the last one. In pair mode an odd port such as
        // 40001 is given up; with 40002 the constructor also binds 40003 and accepts only if that
        // works.
        for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
            closeAll();
            m_fd[0] = bindTo(0);
            const int port = portOf(m_fd[0]);
            if (!pair) {
                m_port = port;
                break;
            }
            if (port % 2 != 0) {
                continue;
            }
            m_fd[1] = bindTo(port + 1);
            if (m_fd[1] >= 0) {
                m_port = port;
            }
        }
    }
    ~UdpPort() { closeAll(); }
    // Still answers after release(), as closing the sockets does not clear the number; the tests
    // build their command lines from it then.
    int port() const { return m_port; }
    // Lets another process bind the ports (a small window, retried by callers).
    void release() { closeAll(); }

private:
    // Port 0 lets the kernel choose a free one. The descriptor belongs to the caller, and -1 means
    // that the bind failed.
    static int bindTo(int port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Asks the kernel which port it assigned. If the query fails, the zeroed address gives 0,
    // which the constructor treats as no port.
    static int portOf(int fd)
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    void closeAll()
    {
        // Resetting each slot to -1 makes a second call harmless: after release() the destructor
        // must not close a number the process may have reused.
        for (int& fd : m_fd) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    int m_fd[2] = {-1, -1};
    int m_port = 0;
};

class SdpPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/sdppeerXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        CSvrLog::instance()->setConsoleOutput(false);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        CSvrLog::instance()->setConsoleOutput(true);
    }
    // Returns the raw status from system(), where 0 means that the shell command succeeded.
    int run(const std::string& command) { return system(command.c_str()); }
    fs::path dir;
};

TEST_F(SdpPeer, DescriptionWrittenByFfmpegRoundTrips)
{
    // The receiving ports stay bound, so ffmpeg's packets land nowhere else.
    UdpPort video(false), audio(false);
    ASSERT_NE(video.port(), 0);
    ASSERT_NE(audio.port(), 0);
    const fs::path sdp = dir / "av.sdp";
    const std::string command =
        "timeout 60 ffmpeg -nostdin -v error -f lavfi -t 0.2 -i testsrc2=size=320x240:rate=25 "
        "-f lavfi -t 0.2 -i sine -map 0:v -c:v libx264 -f rtp rtp://127.0.0.1:" +
        std::to_string(video.port()) + " -map 1:a -c:a pcm_alaw -ar 8000 -ac 1 -f rtp rtp://127.0.0.1:" +
        std::to_string(audio.port()) + " -sdp_file " + sdp.string();
    // With -sdp_file, ffmpeg describes both RTP outputs in one file, in the order they appear in
    // the command: video first, then audio.
    ASSERT_EQ(run(command), 0);
    const std::string text = readText(sdp.string());
    ASSERT_NE(text.find("m=video"), std::string::npos);

    const std::string out = roundTrip(text);
    // Holds only while ffmpeg writes its lines in the same order as the kit's writer.
    EXPECT_EQ(splitLines(out), expectedLines(text));

    CSdpParser p;
    ASSERT_EQ(p.attach(text.c_str()), 0);
    ASSERT_EQ(p.getMediaCount(), 2);
    EXPECT_EQ(p.getMediaPort(0), video.port());
    EXPECT_EQ(p.getMediaPort(1), audio.port());
    // Starts at -1, so reading 0 afterwards proves that the call filled it in.
    int index = -1;
    EXPECT_EQ(p.getVideoEncodeType(&index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(p.getClockRate(0), 90000);
    // 8 is the static RTP payload type for PCMA at 8000 Hz, which matches the audio options above.
    EXPECT_EQ(p.getPayloadType(1), 8);
    std::vector<SdpConnection> connections;
    ASSERT_EQ(p.getMediaConnections(0, connections), 0);
    EXPECT_STREQ(connections[0].address, "127.0.0.1");
}

TEST_F(SdpPeer, DescriptionBuiltByTheKitIsReadByFfprobe)
{
    std::string probed;
    // The port is free only between our release and ffprobe's bind: retry a
    // few times when another process takes it in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Pairs this time, because ffprobe receives RTP on the even port and RTCP on the next.
        // Every attempt asks for new ports.
        UdpPort video(true), audio(true);
        ASSERT_NE(video.port(), 0);
        ASSERT_NE(audio.port(), 0);

        CSdpParser p;
        ASSERT_EQ(p.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1"), 0);
        ASSERT_EQ(p.setSessionName("qz"), 0);
        ASSERT_EQ(p.setConnection("127.0.0.1", 0, 0), 0);
        ASSERT_EQ(p.addMedia("video", video.port(), 1, "RTP/AVP", "96", 0), 0);
        ASSERT_EQ(p.addMediaAttribute(0, "rtpmap", "96 H264/90000"), 0);
        ASSERT_EQ(p.addMediaAttribute(0, "fmtp", "96 packetization-mode=1"), 0);
        ASSERT_EQ(p.addMedia("audio", audio.port(), 1, "RTP/AVP", "8", 1), 0);
        ASSERT_EQ(p.addMediaAttribute(1, "rtpmap", "8 PCMA/8000"), 0);
        const fs::path sdp = dir / "kit.sdp";
        {
            // The inner block closes the file, so the whole text is on disk before ffprobe opens
            // it.
            std::ofstream out(sdp, std::ios::binary);
            out << p.getSdpText();
        }
        const fs::path result = dir / "probe.txt";
        // Released as late as possible, just before the command, to keep the time in which the
        // ports are free short.
        video.release();
        audio.release();
        // ffprobe runs in the background and gets one second to bind before ffmpeg starts sending.
        // It analyses for up to 3 seconds (3000000 microseconds) while ffmpeg sends 5 seconds in
        // real time. A keyframe every 5 frames, 0.2 seconds at 25 fps, lets it pick up the picture
        // size soon after joining. The final wait makes sure that its output is complete.
        const std::string command =
            "timeout 60 sh -c '"
            "ffprobe -v error -protocol_whitelist file,udp,rtp -analyzeduration 3000000 "
            "-show_entries stream=codec_name,width,height,sample_rate -of default=nw=1 " +
            sdp.string() + " > " + result.string() +
            " 2>&1 & probe=$!; sleep 1; "
            "ffmpeg -nostdin -v error -re -f lavfi -t 5 -i testsrc2=size=320x240:rate=25 "
            "-f lavfi -t 5 -i sine -map 0:v -c:v libx264 -g 5 -f rtp rtp://127.0.0.1:" +
            std::to_string(video.port()) +
            " -map 1:a -c:a pcm_alaw -ar 8000 -ac 1 -f rtp rtp://127.0.0.1:" +
            std::to_string(audio.port()) + "; wait $probe'";
        // The status is ignored because the probe's output decides whether the attempt worked.
        run(command);
        probed = readText(result.string());
        if (probed.find("codec_name=h264") != std::string::npos) {
            break;
        }
    }
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
    // The description above gives no picture size, so ffprobe can only learn 320 from the stream
    // itself.
    EXPECT_NE(probed.find("width=320"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=pcm_alaw"), std::string::npos) << probed;
    EXPECT_NE(probed.find("sample_rate=8000"), std::string::npos) << probed;
}

}  // namespace
