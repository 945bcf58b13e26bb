// ffmpeg sends H.264 (FU-A at a small packet size) and AAC over RTP to UDP
// sockets on 127.0.0.1; each datagram is fed to our RTP parser on its own,
// and the frames must be the source's: count, key frames and times.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mpeg2_peer_util.h"
#include "streamparser/logic_data.h"
#include "streamparser/rtp_stream.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

using namespace Korvex::StreamParser;

namespace {

// A UDP socket on 127.0.0.1 with a receive buffer large enough for the
// whole clip, so the sender can run to its end before anything is read.
struct UdpSocket {
    // -1 means not open, which is how the destructor knows whether there is something to close.
    int fd = -1;
    int port = 0;
    bool Open()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            return false;
        }
        int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // Zeroed, so the port is 0 and the kernel picks a free one. getsockname then reads it back
        // for the URL given to ffmpeg; no fixed port can clash with another process.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port = ntohs(a.sin_port);
        // Without this, Drain would block in recv once the last datagram has been read.
        return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
    }
    // Every datagram waiting, in arrival order.
    std::vector<std::vector<uint8_t>> Drain() const
    {
        std::vector<std::vector<uint8_t>> out;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            // Only an error, normally "nothing waiting", ends the loop. A result of 0 is an empty
            // datagram and is kept.
            if (n < 0) {
                break;
            }
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }
    // The struct owns fd, so it must not be copied: both copies would close the same descriptor.
    ~UdpSocket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct Sink : IFrameCallBack {
    struct Frame {
        SPFrameInfo info;
        std::vector<uint8_t> bytes;
    };
    int OnFrame(SPFrameInfo* info) override
    {
        // The bytes are copied because info->frame points at memory the sink does not own. Later
        // checks read bytes and not the pointer in the stored info.
        Frame f{*info, std::vector<uint8_t>(info->frame, info->frame + info->frameLength)};
        frames.push_back(f);
        return 0;
    }
    std::vector<Frame> frames;
};

// Makes the source files, lets ffmpeg send them to completion, then reads the sockets and parses
// video first and audio second. The order matters, since both go through the same parser and sink.
TEST(RtpPeer, FfmpegH264AndAacOnePacketPerCall)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_rtp"));
    std::string log;
    // No B pictures and no scene cuts, so key frames come at fixed steps of 10 and the picture
    // times rise in sending order.
    const auto video = mpeg2_peer::Make(dir.path(), "v.h264", "ffmpeg",
                                        "-f lavfi -i testsrc=size=640x480:rate=25 -frames:v 50 -pix_fmt yuv420p "
                                        "-c:v libx264 -bf 0 -g 10 -x264-params scenecut=0 -f h264",
                                        &log);
    ASSERT_FALSE(video.empty()) << log;
    const auto audio = mpeg2_peer::Make(dir.path(), "a.m4a", "ffmpeg",
                                        "-f lavfi -i sine=sample_rate=44100 -t 2 -c:a aac -b:a 64k -f mp4", &log);
    ASSERT_FALSE(audio.empty()) << log;
    const auto videoPackets = mpeg2_peer::Packets(dir.path() / "v.h264");
    const auto audioPackets = mpeg2_peer::Packets(dir.path() / "a.m4a");
    ASSERT_EQ(videoPackets.size(), 50u);

    // ffmpeg also sends RTCP reports. The rtcpport option directs them to vr and ar, which are not
    // read, instead of to the RTP port plus one, so v and a receive media packets only.
    UdpSocket v, vr, a, ar;
    ASSERT_TRUE(v.Open() && vr.Open() && a.Open() && ar.Open());
    const std::string videoUrl =
        "rtp://127.0.0.1:" + std::to_string(v.port) + "?pkt_size=300&rtcpport=" + std::to_string(vr.port);
    const std::string audioUrl = "rtp://127.0.0.1:" + std::to_string(a.port) + "?rtcpport=" + std::to_string(ar.port);
    // There are two outputs because the RTP muxer takes one stream each. The raw H.264 file
    // carries no packet times, so -framerate supplies them, and -nostdin keeps ffmpeg from waiting
    // on the terminal.
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-framerate", "25", "-f", "h264", "-i",
                                       (dir.path() / "v.h264").string(), "-i", (dir.path() / "a.m4a").string(),
                                       "-map", "0:v", "-c", "copy", "-f", "rtp", "-payload_type", "96", videoUrl,
                                       "-map", "1:a", "-c", "copy", "-f", "rtp", "-payload_type", "97", audioUrl},
                                      dir.path() / "ffmpeg.log"),
              0)
        << testsupport::readText(dir.path() / "ffmpeg.log");
    const auto videoDatagrams = v.Drain();
    const auto audioDatagrams = a.Drain();
    ASSERT_GT(videoDatagrams.size(), 50u);

    CRTPStream parser;
    // The payload types must match the -payload_type values in the command above, or the parser
    // cannot assign the packets.
    parser.SetParam("rtp_payload_type", 96);
    parser.SetParam("rtp_encode_type", 4);
    parser.SetParam("rtp_audio_payload_type", 97);
    parser.SetParam("rtp_audio_encode_type", 26);
    // Sample rate and channel count travel in the session description and not in the RTP packets,
    // so the parser has to be told.
    parser.SetParam("rtp_audio_sample", 44100);
    parser.SetParam("rtp_audio_channels", 1);
    CLogicData data;
    data.Init();
    Sink sink;
    size_t fuStarts = 0;
    for (const auto& d : videoDatagrams) {
        // The RTP header is 12 bytes, so d[12] is the first payload byte. Its low five bits are
        // the unit type, where 28 is FU-A, and the top bit of the next byte marks a first
        // fragment: 0x7C 0x85 gives 28 with the start bit set and counts one.
        fuStarts += d.size() > 13 && (d[12] & 0x1F) == 28 && (d[13] & 0x80) != 0;
        data.Attach(d.data(), static_cast<int32_t>(d.size()));
        EXPECT_EQ(parser.ParseData(&data, &sink), 0);
    }
    EXPECT_GT(fuStarts, 10u);  // the small packet size forces fragmentation
    // Taken before any audio is parsed, so the last picture must already have been delivered
    // without a later packet to push it out.
    std::vector<Sink::Frame> pictures = sink.frames;
    sink.frames.clear();
    for (const auto& d : audioDatagrams) {
        data.Attach(d.data(), static_cast<int32_t>(d.size()));
        EXPECT_EQ(parser.ParseData(&data, &sink), 0);
    }

    ASSERT_EQ(pictures.size(), videoPackets.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(pictures[i].info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
        EXPECT_EQ(pictures[i].info.frameSubType == 0, videoPackets[i].key);
        // Times count from the first picture in milliseconds. RTP video runs at 90 kHz, so one
        // picture at 25 per second is 3600 ticks, or 40 ms.
        EXPECT_EQ(pictures[i].info.timeStamp, static_cast<uint32_t>(i * 40));
        EXPECT_EQ(pictures[i].info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(pictures[i].info.streamType, static_cast<uint32_t>(SP_STREAM_RTP));
    }
    // The audio: one ADTS frame per AAC unit on the wire (ffmpeg does not
    // send the units still buffered at its end), each unit the size of the
    // source's packet, and times from the units' sample counts.
    size_t sent = 0;
    for (const auto& d : audioDatagrams) {
        ASSERT_GT(d.size(), 14u);
        // The payload starts with the total size of the unit headers in bits, and each header
        // takes 16. The bytes 00 30 are 48 bits, so that packet holds three units.
        sent += ((d[12] << 8) | d[13]) / 16;
    }
    // At most nine units may be missing at the end. The subtraction is unsigned and needs at least
    // ten source packets; two seconds at 44100 Hz give more than 80.
    ASSERT_GT(sent, audioPackets.size() - 10);
    ASSERT_LE(sent, audioPackets.size());
    size_t units = 0;
    for (const auto& f : sink.frames) {
        EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
        EXPECT_EQ(f.info.samplesPerSec, 44100);
        // At this point units counts what came in earlier frames, so the time is that of the first
        // unit in this one. Each unit is 1024 samples, and the division drops the fraction: the
        // second unit starts at 23.2 ms and is expected at 23.
        EXPECT_EQ(f.info.timeStamp, static_cast<uint32_t>(units * 1024 * 1000 / 44100));
        for (size_t at = 0; at + 7 <= f.bytes.size();) {
            ASSERT_EQ(f.bytes[at], 0xFF);
            ASSERT_EQ(f.bytes[at + 1] & 0xF0, 0xF0);
            // The ADTS length has 13 bits spread over three bytes and includes the 7-byte header.
            // Low bits 0, then 0x1A and 0xFF, give 208 + 7 = 215, so the unit itself is 208 bytes.
            const size_t length = ((f.bytes[at + 3] & 3u) << 11) | (f.bytes[at + 4] << 3) | (f.bytes[at + 5] >> 5);
            // Guards the index below and also ends the loop on a zero length, where at would stand
            // still while units goes on rising.
            ASSERT_LT(units, audioPackets.size());
            EXPECT_EQ(static_cast<long>(length) - 7, audioPackets[units].size);
            at += length;
            ASSERT_LE(at, f.bytes.size());
            ++units;
        }
    }
    // Every unit seen on the wire has come out of the parser exactly once.
    EXPECT_EQ(units, sent);
}

}  // namespace
