// ffmpeg receives what the UDP stream sender sends to 127.0.0.1, through the
// same SDP the sender was set up with, and decodes every frame as it decodes
// the elementary stream itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr_quickmulticast/udpstreamsender.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"
#include "udp_test_util.h"

namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Bytes = std::vector<uint8_t>;
using testsupport::capture;

// Senders are given back through destroy(), so unique_ptr's default delete is replaced.
struct SenderDeleter {
    void operator()(CUdpStreamSender* s) const { s->destroy(); }
};

// Reduces framemd5 output to the size and hash of each frame by cutting at the last comma but one:
// "0, 0, 0, 1, 115200, abc" becomes " 115200, abc". The stream index and timestamps in front are
// dropped because they may differ between the RTP input and the plain file.
std::vector<std::string> md5Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t hash = line.rfind(',');
        const size_t size = hash == std::string::npos ? std::string::npos : line.rfind(',', hash - 1);
        if (size != std::string::npos) out.push_back(line.substr(size + 1));
    }
    return out;
}

TEST(UdpStreamSenderPeer, FfmpegDecodesH264WithOurSdp)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("no ffmpeg");
    }
    if (capture("ffmpeg -hide_banner -h encoder=libx264 2>/dev/null").find("Encoder libx264") == std::string::npos) {
        QZ_SKIP_WITHOUT_PEER("no libx264");
    }
    testsupport::SvrLogCapture log;
    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("udpsender_peer"));
    const std::string es = (tmp.path() / "es.h264").string();
    // Two seconds at 25 frames per second give the 50 frames asserted below. With -bf 0 there are
    // no B-frames, so file order is also display order and the timestamps can simply rise with the
    // index.
    capture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p "
            "-c:v libx264 -g 25 -bf 0 -f h264 '" + es + "' 2>&1");
    const Bytes all = testsupport::readFile(es);
    ASSERT_FALSE(all.empty());
    // Frames as ffprobe's parser cuts them.
    std::vector<std::pair<Bytes, bool>> frames;
    std::istringstream packets(capture("ffprobe -v error -f h264 -show_entries packet=pos,size,flags -of csv=p=0 '" +
                                       es + "'"));
    for (std::string line; std::getline(packets, line);) {
        // The fields are scanned as size, pos, flags although the command names pos first, because
        // ffprobe prints them in its own order. Two matches suffice; without flags the zeroed
        // buffer marks the frame as not key.
        long size = 0, pos = 0;
        char flags[8] = {0};
        if (std::sscanf(line.c_str(), "%ld,%ld,%7s", &size, &pos, flags) >= 2 && pos >= 0 && size > 0 &&
            static_cast<size_t>(pos + size) <= all.size()) {
            frames.emplace_back(Bytes(all.begin() + pos, all.begin() + pos + size), flags[0] == 'K');
        }
    }
    ASSERT_EQ(frames.size(), 50u);
    const std::vector<std::string> reference =
        md5Lines(capture("ffmpeg -nostdin -v error -f h264 -i '" + es + "' -f framemd5 - 2>/dev/null"));
    ASSERT_EQ(reference.size(), 50u);

    // Two ports are needed: RTP arrives on port and RTCP on port + 1, where the closing BYE is
    // sent.
    const int port = testsupport::freeUdpPortPair();
    ASSERT_NE(port, 0);
    // One string configures both ends: the sender parses it directly and ffmpeg reads it from a
    // file. Its m= port is the one ffmpeg binds and the one passed to Attach.
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=qz\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video " + std::to_string(port) + " RTP/AVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
    std::unique_ptr<CUdpStreamSender, SenderDeleter> sender(CUdpStreamSender::create(2));
    int indexes[8] = {};
    ASSERT_EQ(sender->setSdp(sdp.c_str(), indexes), 1);
    ASSERT_EQ(indexes[0], 0);
    ASSERT_TRUE(sender->Attach(0, 0, "127.0.0.1", port, true));

    const std::string sdpPath = (tmp.path() / "ours.sdp").string();
    testsupport::writeFile(sdpPath, Bytes(sdp.begin(), sdp.end()));
    const std::string out = (tmp.path() / "received.framemd5").string();
    testsupport::ChildProcess ffmpeg;
    // The whitelist is needed because the SDP file makes ffmpeg open rtp and udp inputs in turn.
    // Flushing after every packet lets the test watch the output file grow while ffmpeg is still
    // running.
    ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-threads",
                              "1", "-i", sdpPath, "-flush_packets", "1", "-f", "framemd5", "-y", out},
                             testsupport::ChildProcess::kInherit));
    // A queue length of zero or more shows that the port is bound. Both ports must be up before
    // the first put, since UDP datagrams sent earlier would be lost and the frame counts would
    // differ.
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) >= 0 && testsupport::udpReceiveQueue(port + 1) >= 0; }))
        << "ffmpeg did not bind " << port;
    for (size_t i = 0; i < frames.size(); ++i) {
        CMediaFrame f(static_cast<int>(frames[i].first.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
        f.putBuffer(frames[i].first.data(), static_cast<int>(frames[i].first.size()));
        f.setType(frames[i].second ? 'I' : 'P');
        // 40 ms per frame matches 25 frames per second: the first frame is at 1000 and the last at
        // 1000 + 40 * 49 = 2960.
        f.setTimeStamp(1000 + 40 * i, 0);
        ASSERT_TRUE(sender->put(0, f)) << "frame " << i;
        // Let ffmpeg drain its socket so that nothing is dropped.
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) <= 0; }));
    }
    // RTCP BYE ends ffmpeg's input.
    const int fd = udptest::bindUdp(INADDR_LOOPBACK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port + 1));
    // RTCP header and one source: version 2 with a count of one, packet type 203 (BYE), length 1
    // for the single 32-bit word after the header, then that word as the SSRC.
    const uint8_t bye[8] = {0x81, 203, 0, 1, 1, 2, 3, 4};
    sendto(fd, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
    // The result is not checked here: after a timeout the count comparison below fails and shows
    // how many frames arrived.
    testsupport::waitUntil([&] { return md5Lines(testsupport::readText(out)).size() >= reference.size(); },
                           std::chrono::seconds(20));
    ffmpeg.stop();
    const std::vector<std::string> received = md5Lines(testsupport::readText(out));
    // An EXPECT, so the content is compared as well; a wrong count points to lost frames, an equal
    // count with a mismatch to altered ones.
    EXPECT_EQ(received.size(), reference.size());
    EXPECT_TRUE(received == reference) << "ffmpeg decodes our datagrams differently";
}

}  // namespace
