// Real peers read what the frame encoder writes: ffmpeg receives our RTP
// through an SDP the test writes and decodes every frame as it decodes the
// elementary stream itself; the same packets through our RTP decoder give the
// frames back byte for byte; ffprobe and GStreamer read our PS and TS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "streamsvr_streamparser/streamenc.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"

namespace {

namespace fs = std::filesystem;
using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;
using testsupport::capture;

// Asks ffmpeg for the encoder's help text and looks for its heading, so the answer rests on the
// output and not on an exit code. If ffmpeg prints no such heading, the encoder counts as missing.
bool haveEncoder(const std::string& name)
{
    return capture("ffmpeg -hide_banner -h encoder=" + name + " 2>/dev/null").find("Encoder " + name) !=
           std::string::npos;
}

// The same stream in two forms: the frames go into our encoder, the file is what ffmpeg decodes
// for reference.
struct Es {
    std::vector<Bytes> frames;
    std::string path;
};

// Frames of an elementary stream made by ffmpeg, cut where ffprobe's parser
// cuts its packets.
Es makeEs(const fs::path& dir, const std::string& name, const std::string& args, const std::string& format)
{
    Es es;
    es.path = (dir / name).string();
    // An existing file is overwritten, so a test may make the same name twice. The error output is
    // captured too and shown if the file turns out empty.
    const std::string log = capture("ffmpeg -nostdin -v error -y " + args + " '" + es.path + "' 2>&1");
    const Bytes all = testsupport::readFile(es.path);
    EXPECT_FALSE(all.empty()) << log;
    // One line per packet, such as pos=0|size=1234. An empty format leaves the choice of demuxer
    // to ffprobe.
    std::istringstream lines(capture("ffprobe -v error " + (format.empty() ? "" : "-f " + format) +
                                     " -show_entries packet=pos,size -of compact=p=0 '" + es.path + "'"));
    for (std::string line; std::getline(lines, line);) {
        // -1 marks a field the line did not have. The fields are found by their prefix, so their
        // order does not matter.
        long size = -1, pos = -1;
        std::istringstream fields(line);
        for (std::string kv; std::getline(fields, kv, '|');) {
            if (kv.rfind("size=", 0) == 0) size = std::stol(kv.substr(5));
            if (kv.rfind("pos=", 0) == 0) pos = std::stol(kv.substr(4));
        }
        // Lines without both fields, or reaching beyond the file that was read, are skipped; the
        // cut below therefore stays inside the buffer.
        if (size > 0 && pos >= 0 && static_cast<size_t>(pos + size) <= all.size()) {
            es.frames.emplace_back(all.begin() + pos, all.begin() + pos + size);
        }
    }
    EXPECT_FALSE(es.frames.empty()) << name;
    return es;
}

// Decoded frames as "size, md5" lines.
std::vector<std::string> decoded(const std::string& input)
{
    // Each framemd5 line ends in size and hash, after stream, time and duration columns. Only the
    // last two columns are kept, since times differ between a file and a live RTP input while the
    // pictures must not. Lines starting with # are the format's own header.
    std::vector<std::string> out;
    std::istringstream lines(capture("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t hash = line.rfind(',');
        // Searches backwards from the last comma for the one before it: "0, 1, 1, 1, 460800, ab"
        // gives " 460800, ab". The leading space stays, as it does in lines(), so the two results
        // compare equal.
        const size_t size = hash == std::string::npos ? std::string::npos : line.rfind(',', hash - 1);
        if (size != std::string::npos) out.push_back(line.substr(size + 1));
    }
    return out;
}

// The reassembly writes the units that travel alone (those before the first
// picture unit) behind 4-byte start codes; the picture unit and everything
// after it travel as one and come back as they were.
Bytes longStartCodes(const Bytes& frame, bool h265)
{
    // Copies byte by byte and adds a zero where a start code has three bytes. 00 00 01 67 becomes
    // 00 00 00 01 67; with 00 00 00 01 67 the match comes at index 1, after a zero, and nothing is
    // added. The first picture unit gets the same long start code, then the rest of the frame is
    // appended untouched and the scan ends.
    Bytes out;
    for (size_t i = 0; i < frame.size(); ++i) {
        // Needs a fourth byte because the unit type is read from it; a start code at the very end
        // is copied as plain bytes.
        if (i + 3 < frame.size() && frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            // H.265 keeps the type in the six bits above the lowest one, so 0x26 is type 19; H.264
            // has it in the low five bits, so 0x65 is type 5.
            const int type = h265 ? (frame[i + 3] >> 1) & 0x3F : frame[i + 3] & 0x1F;
            const bool picture = h265 ? (type <= 21) : (type == 1 || type == 5);
            // The test for index 0 comes first, so the byte before the frame is never read.
            if (i == 0 || frame[i - 1] != 0) out.push_back(0);
            if (picture) {
                out.insert(out.end(), frame.begin() + static_cast<long>(i), frame.end());
                return out;
            }
        }
        out.push_back(frame[i]);
    }
    return out;
}

// One description feeds three users: the send state of our encoder, the SDP that ffmpeg reads and
// the parameters of our decoder. Payload type and clock therefore agree on all sides.
struct RtpTrack {
    int encodeType;
    int payloadType;
    int clock;
    int letter;        // of every frame; 0: 'I' for the first, then 'P'
    double frameMs;    // frame duration
    std::string media;  // m= line kind
    std::string rtpmap;  // empty for a static payload type
    std::string fmtp;
};

std::vector<CMediaFrame> encodeRtp(const RtpTrack& t, const std::vector<Bytes>& frames)
{
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_RTP);
    // 0x51525354 is the SSRC of the packets; the BYE that ffmpegReceives sends names the same four
    // bytes and has to be changed along with it.
    enc.SetParam(CRtpSendState(t.encodeType, static_cast<uint8_t>(t.payloadType), 1000, 12345, 0x51525354,
                               static_cast<uint32_t>(t.clock), 0, 0, nullptr));
    std::vector<CMediaFrame> packets;
    for (size_t i = 0; i < frames.size(); ++i) {
        CMediaFrame f(static_cast<int>(frames[i].size()), MEDIA_MEMORY_PACKET);
        f.putBuffer(frames[i].data(), static_cast<int>(frames[i].size()));
        f.setType(t.letter != 0 ? t.letter : (i == 0 ? 'I' : 'P'));
        // The time is worked out from the index each time and then cut to whole milliseconds, so
        // the error does not add up. AAC frame 100 at 23.22 ms gets 1000 + 2321; adding a rounded
        // 23 each time would give 1000 + 2300.
        f.setTimeStamp(1000 + static_cast<uint64_t>(i * t.frameMs), 0);
        EXPECT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY) << "frame " << i;
        // The encoder is emptied after each frame, since one frame can give several packets. The
        // loop ends when Output leaves the frame invalid.
        for (CMediaFrame out; enc.Output(out).valid();) packets.push_back(out);
    }
    return packets;
}

// Gives each test a directory of its own and the two halves of the comparison: ffmpeg as receiver
// and our decoder as receiver of the same packets.
class EncoderPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
        }
        ASSERT_TRUE(tmp.make("enc_peer"));
        CSvrLog::instance()->setConsoleOutput(false);
    }

    // ffmpeg receives the packets through an SDP and decodes them; its
    // decoded frames.
    static std::vector<std::string> lines(const std::string& path)
    {
        // Also called while ffmpeg is still writing the file, to see how far it has come. Cuts the
        // lines like decoded() does, but keeps a line without two commas whole, which the md5
        // format of the L16 test needs: its single line has no columns.
        std::vector<std::string> frames;
        std::istringstream text(testsupport::readText(path));
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t hash = line.rfind(',');
            const size_t size = hash == std::string::npos ? std::string::npos : line.rfind(',', hash - 1);
            frames.push_back(size != std::string::npos ? line.substr(size + 1) : line);
        }
        return frames;
    }

    // The order matters: ffmpeg needs the SDP file before it starts, and it must have bound its
    // ports before the first packet is sent, because UDP has no way to get an early packet again.
    // Packets are then sent in small groups, followed by BYE, and the result is read once more
    // after ffmpeg has been stopped.
    std::vector<std::string> ffmpegReceives(const RtpTrack& t, const std::vector<CMediaFrame>& packets,
                                            size_t expected, const std::string& format = "framemd5")
    {
        // Two neighbouring ports, RTP on the first and RTCP on the one above it, as ffmpeg assumes
        // from the single port in the m= line.
        const int port = testsupport::freeUdpPortPair();
        EXPECT_NE(port, 0);
        std::ostringstream sdp;
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=qz\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            << "m=" << t.media << " " << port << " RTP/AVP " << t.payloadType << "\r\n";
        // A static payload type such as 14 or 26 is known without a mapping, so its track leaves
        // rtpmap empty and the line is not written.
        if (!t.rtpmap.empty()) sdp << "a=rtpmap:" << t.payloadType << " " << t.rtpmap << "\r\n";
        if (!t.fmtp.empty()) sdp << "a=fmtp:" << t.payloadType << " " << t.fmtp << "\r\n";
        const std::string sdpPath = (tmp.path() / "ours.sdp").string();
        const std::string sdpText = sdp.str();
        testsupport::writeFile(sdpPath, Bytes(sdpText.begin(), sdpText.end()));
        const std::string out = (tmp.path() / ("received." + format)).string();
        testsupport::ChildProcess ffmpeg;
        // The SDP is a local file that leads to network input, so the file, udp and rtp protocols
        // must all be allowed. Flushing after each packet lets the wait below see the lines as
        // they are decoded.
        EXPECT_TRUE(ffmpeg.start({"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                                  "-threads", "1", "-i", sdpPath, "-flush_packets", "1", "-f", format, "-y", out},
                                 testsupport::ChildProcess::kInherit));
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) >= 0 && testsupport::udpReceiveQueue(port + 1) >= 0; }))
            << "ffmpeg did not bind " << port;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        for (size_t i = 0; i < packets.size(); ++i) {
            sendto(fd, packets[i].getBuffer(), packets[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // Let ffmpeg drain its socket now and then, so that none is dropped.
            if (i % 16 == 15) {
                // Reached after packets 16, 32 and so on. A negative value passes as well: the
                // wait above takes 0 or more as a bound socket, so this one also ends when the
                // socket has gone.
                EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) <= 0; }));
            }
        }
        // RTCP has a port of its own, so BYE could overtake packets still queued on the RTP port;
        // the queue has to be empty first.
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::udpReceiveQueue(port) <= 0; }));
        // RTCP BYE ends ffmpeg's input, unless its probing took it; then the
        // expected lines in the output tell that everything has been decoded.
        const uint8_t bye[8] = {0x81, 203, 0, 1, 0x51, 0x52, 0x53, 0x54};
        // The BYE packet says version 2 with one source, type 203, one more word and then the SSRC
        // of encodeRtp. It goes to the RTCP port, hence the changed address.
        to.sin_port = htons(static_cast<uint16_t>(port + 1));
        sendto(fd, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(fd);
        // The result is ignored on purpose. After a timeout the caller finds fewer lines than it
        // expects and reports that with its own message.
        testsupport::waitUntil([&] { return lines(out).size() >= expected; }, std::chrono::seconds(20));
        ffmpeg.stop();
        return lines(out);
    }

    // Our RTP decoder on the same packets: raw frames.
    static std::vector<Bytes> decodeOurs(const RtpTrack& t, std::vector<CMediaFrame>& packets, int channels,
                                         int rateCode)
    {
        // Fields left out of the parameters stay zero, so a loss would not drop the frame here.
        // The rate code and channel count are used for audio; video tracks pass the defaults.
        CStreamDecRtp dec(PACKET_TYPE_RTP, PACKET_TYPE_RAW_FRAME);
        RtpDecodeParam p = {};
        p.encodeType = t.encodeType;
        p.payloadType = static_cast<uint8_t>(t.payloadType);
        p.video.clockRate = static_cast<uint32_t>(t.clock);
        p.audio.pairs[0].channels = static_cast<uint8_t>(channels);
        p.audio.pairs[0].sampleRateCode = static_cast<uint8_t>(rateCode);
        dec.SetParam(p);
        std::vector<Bytes> frames;
        for (CMediaFrame& packet : packets) {
            // A packet that ends no frame gives nothing to fetch. After one that does, Output is
            // called until it is empty, and the bytes are copied out so that they do not depend on
            // the decoder.
            if (dec.Input(packet) != STREAM_PARSER_INPUT_READY) continue;
            for (CMediaFrame f; dec.Output(f).valid();) frames.emplace_back(f.getBuffer(), f.getBuffer() + f.size());
        }
        return frames;
    }

    // Encodes the frames once and checks the same packets twice: ffmpeg must decode them to the
    // pictures or samples it gets from the file itself, and our decoder must return the frames
    // byte for byte. esInput holds the ffmpeg input options for that file.
    void checkRtp(const RtpTrack& t, const Es& es, const std::string& esInput, bool lastKeptBack = false,
                  int channels = 1, int rateCode = 2)
    {
        std::vector<CMediaFrame> packets = encodeRtp(t, es.frames);
        // A loose lower bound that stops the test early if the encoder gave next to nothing,
        // before ffmpeg is started and waited for.
        ASSERT_GT(packets.size(), es.frames.size() / 2);
        const std::vector<std::string> reference = decoded(esInput);
        // Without this check two empty lists would compare equal and the test would pass with
        // nothing decoded.
        ASSERT_FALSE(reference.empty());
        const std::vector<std::string> received = ffmpegReceives(t, packets, reference.size());
        EXPECT_EQ(received.size(), reference.size());
        // Compared as a whole with one message, so a difference does not print two long lists of
        // hashes.
        EXPECT_TRUE(received == reference) << "ffmpeg decodes our RTP differently";
        const std::vector<Bytes> ours = decodeOurs(t, packets, channels, rateCode);
        // A frame ends with the next one's first packet unless it had the
        // marker; ours all have it.
        ASSERT_EQ(ours.size(), es.frames.size() - (lastKeptBack ? 1 : 0));
        for (size_t i = 0; i < ours.size(); ++i) {
            // H.264 and H.265 start codes may come back longer than they went in, so the expected
            // frame is put through longStartCodes first. Other formats have to match as they are.
            const bool nal = t.encodeType == RTP_ENCODE_H264 || t.encodeType == RTP_ENCODE_H265;
            EXPECT_EQ(ours[i], nal ? longStartCodes(es.frames[i], t.encodeType == RTP_ENCODE_H265) : es.frames[i])
                << "frame " << i << " differs after the round trip";
        }
    }

    // Builds the input options that decoded() expects. The format is named outright, so that
    // ffmpeg does not have to guess it from a bare elementary stream.
    std::string in(const std::string& format, const Es& es) const { return "-f " + format + " -i '" + es.path + "'"; }

    testsupport::TempDir tmp;
};

// Two seconds at 25 frames, so 50 pictures of 640x480. The space at the end is needed, as the
// tests append their codec options directly.
const char kVideo[] = "-f lavfi -i testsrc=size=640x480:rate=25 -t 2 -pix_fmt yuv420p ";

// Without B-frames the decoding order is the display order, which encodeRtp relies on when it
// gives frame i the time i * 40 ms. FU-A is allowed for the receiver by packetization-mode=1.
TEST_F(EncoderPeerTest, H264SingleUnitsAndFuA)
{
    if (!haveEncoder("libx264")) {
        QZ_SKIP_WITHOUT_PEER("no libx264");
    }
    const Es es = makeEs(tmp.path(), "es.h264", std::string(kVideo) + "-c:v libx264 -g 25 -bf 0 -f h264", "h264");
    checkRtp({RTP_ENCODE_H264, 96, 90000, 0, 40, "video", "H264/90000", "packetization-mode=1"}, es, in("h264", es));
}

TEST_F(EncoderPeerTest, H264MultiSlice)
{
    if (!haveEncoder("libx264")) {
        QZ_SKIP_WITHOUT_PEER("no libx264");
    }
    // Four slices make several picture units per frame. They have to stay in one frame, and after
    // the first of them the start codes are expected back unchanged.
    const Es es = makeEs(tmp.path(), "es.h264",
                         std::string(kVideo) + "-c:v libx264 -g 25 -bf 0 -x264-params slices=4 -f h264", "h264");
    checkRtp({RTP_ENCODE_H264, 96, 90000, 0, 40, "video", "H264/90000", "packetization-mode=1"}, es, in("h264", es));
}

// The SDP carries no parameter sets, so ffmpeg has to find them in the packets. B-frames are off
// for the same reason as with H.264.
TEST_F(EncoderPeerTest, H265)
{
    if (!haveEncoder("libx265")) {
        QZ_SKIP_WITHOUT_PEER("no libx265");
    }
    const Es es = makeEs(tmp.path(), "es.hevc",
                         std::string(kVideo) + "-c:v libx265 -x265-params keyint=25:bframes=0:log-level=error -f hevc",
                         "hevc");
    checkRtp({RTP_ENCODE_H265, 96, 90000, 0, 40, "video", "H265/90000", ""}, es, in("hevc", es));
}

TEST_F(EncoderPeerTest, Jpeg)
{
    // RTP/JPEG does not send the Huffman tables and the receiver puts in the standard ones, so the
    // pictures must be coded with those. The later pixel format option replaces the one in kVideo.
    const Es es = makeEs(tmp.path(), "es.mjpeg",
                         std::string(kVideo) + "-c:v mjpeg -pix_fmt yuvj420p -huffman default -f mjpeg", "mjpeg");
    // checkRtp is not used here: a receiver of RTP/JPEG rebuilds the JPEG headers from the payload
    // header, so the bytes of a frame need not come back the same. Only the decoded pictures are
    // compared.
    std::vector<CMediaFrame> packets = encodeRtp({RTP_ENCODE_JPEG, 26, 90000, 'J', 40, "video", "", ""}, es.frames);
    const std::vector<std::string> reference = decoded(in("mjpeg", es));
    const std::vector<std::string> received =
        ffmpegReceives({RTP_ENCODE_JPEG, 26, 90000, 'J', 40, "video", "", ""}, packets, reference.size());
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(received.size(), reference.size());
    EXPECT_TRUE(received == reference) << "ffmpeg decodes our RTP/JPEG differently";
}

TEST_F(EncoderPeerTest, Aac)
{
    const Es es = makeEs(tmp.path(), "es.aac",
                         "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -f adts", "aac");
    // An AAC frame has 1024 samples, 23.22 ms at 44100 Hz, and the RTP clock is the sample rate.
    // The config value must describe the same rate and the one channel, as ffmpeg sets up its
    // decoder from it. Size and index lengths of 13 and 3 bits make a 16-bit header per frame.
    checkRtp({RTP_ENCODE_AAC, 97, 44100, 'A', 1024 * 1000.0 / 44100, "audio", "MPEG4-GENERIC/44100/1",
              "streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1208; SizeLength=13; IndexLength=3; "
              "IndexDeltaLength=3"},
             es, in("aac", es), false, 1, sdp_sample_rate_to_code(44100));
}

TEST_F(EncoderPeerTest, MpegAudio)
{
    const Es es = makeEs(tmp.path(), "es.mp2",
                         "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a mp2 -f mp2", "mp3");
    // MPEG audio with payload type 14 runs on a 90 kHz clock whatever its sample rate, so the
    // clock and the 44100 in the frame duration differ on purpose. A Layer II frame has 1152
    // samples, 26.12 ms.
    checkRtp({RTP_ENCODE_MPA, 14, 90000, 'A', 1152 * 1000.0 / 44100, "audio", "", ""}, es, in("mp3", es));
}

TEST_F(EncoderPeerTest, L16)
{
    const std::string path = (tmp.path() / "es.s16le").string();
    capture("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -f s16le -ac 1 '" +
            path + "'");
    const Bytes all = testsupport::readFile(path);
    // Two seconds of 8000 samples with two bytes each. The cut below takes 320 bytes at a time
    // without looking for a shorter rest, so the exact size is asserted before it.
    ASSERT_EQ(all.size(), 32000u);
    Es es;
    es.path = path;
    // 320 bytes are 160 samples or 20 ms, the frame duration given in the track; 100 frames in
    // all.
    for (size_t at = 0; at < all.size(); at += 320) es.frames.emplace_back(all.begin() + at, all.begin() + at + 320);
    const RtpTrack t = {RTP_ENCODE_L16, 97, 8000, 'A', 20, "audio", "L16/8000/1", ""};
    std::vector<CMediaFrame> packets = encodeRtp(t, es.frames);
    // ffmpeg groups samples into frames of its own: compare all the samples.
    const std::string reference =
        capture("ffmpeg -nostdin -v error -f s16le -ar 8000 -ac 1 -i '" + path + "' -f md5 - 2>/dev/null");
    // The md5 format writes one line for the whole stream when its input ends, so one line is
    // expected, and it appears only after ffmpeg has seen the end.
    const std::vector<std::string> received = ffmpegReceives(t, packets, 1, "md5");
    ASSERT_EQ(received.size(), 1u);
    // The captured reference still has its line end, which lines() has removed from the received
    // text.
    EXPECT_EQ(received[0] + "\n", reference);
    // The file is little-endian and L16 on the wire is big-endian, so equal frames show that the
    // encoder and the decoder swap the bytes both ways.
    const std::vector<Bytes> back = decodeOurs(t, packets, 1, 2);
    ASSERT_EQ(back.size(), es.frames.size());
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], es.frames[i]) << i;
}

// Our packets as a capture file (Ethernet, IPv4, UDP to port 5000), for
// GStreamer's pcapparse.
Bytes pcapOf(const std::vector<CMediaFrame>& packets)
{
    // The file header begins with the little-endian form of the pcap magic number, so the fields
    // of each record have to be written by le32. The network headers below are big-endian as on
    // the wire.
    Bytes out = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        // Each layer's length counts its own header: 1000 bytes of RTP give 1008 for UDP, 1028 for
        // IPv4 and 1042 for the whole Ethernet frame.
        const uint32_t udp = 8 + packets[i].size();
        const uint32_t total = 14 + 20 + udp;
        // Packets are placed 10 ms apart, as seconds and microseconds: packet 250 gets 2 and
        // 500000.
        le32(static_cast<uint32_t>(i / 100));
        le32(static_cast<uint32_t>((i % 100) * 10000));
        // Captured length and original length are the same, as no packet is cut short.
        le32(total);
        le32(total);
        const uint8_t eth[14] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00};
        out.insert(out.end(), eth, eth + 14);
        const uint32_t ipLength = 20 + udp;
        const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(ipLength >> 8), static_cast<uint8_t>(ipLength), 0, 0,
                                0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        out.insert(out.end(), ip, ip + 20);
        // 0x1388 is port 5000, used for source and destination. A UDP checksum of zero means none
        // was computed, which IPv4 allows.
        const uint8_t h[8] = {0x13, 0x88, 0x13, 0x88, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0};
        out.insert(out.end(), h, h + 8);
        out.insert(out.end(), packets[i].getBuffer(), packets[i].getBuffer() + packets[i].size());
    }
    return out;
}

// No SDP is involved: the caps in the pipeline tell GStreamer the clock, encoding and payload
// type, so the track leaves those texts empty. Run with one slice and with four per picture.
TEST_F(EncoderPeerTest, GStreamerDepayloadsOurH264)
{
    if (!haveEncoder("libx264") || !testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("no libx264 or GStreamer");
    }
    for (const char* slices : {"1", "4"}) {
        SCOPED_TRACE(slices);
        const Es es = makeEs(tmp.path(), "es.h264",
                             std::string(kVideo) + "-c:v libx264 -g 25 -bf 0 -x264-params slices=" + slices +
                                 " -f h264",
                             "h264");
        const std::vector<CMediaFrame> packets =
            encodeRtp({RTP_ENCODE_H264, 96, 90000, 0, 40, "video", "", ""}, es.frames);
        const fs::path pcap = tmp.path() / "ours.pcap";
        const fs::path out = tmp.path() / "gst.h264";
        testsupport::writeFile(pcap, pcapOf(packets));
        const std::string log = capture(
            "gst-launch-1.0 -q filesrc location='" + pcap.string() +
            "' ! pcapparse ! 'application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96' ! "
            "rtph264depay ! h264parse ! 'video/x-h264,stream-format=byte-stream,alignment=au' ! filesink location='" +
            out.string() + "' 2>&1");
        // Both files are decoded by ffmpeg and compared as pictures, because h264parse may write
        // other start codes than the original stream has.
        const std::vector<std::string> reference = decoded(in("h264", es));
        const std::vector<std::string> theirs = decoded("-f h264 -i '" + out.string() + "'");
        EXPECT_EQ(theirs.size(), reference.size()) << log;
        EXPECT_TRUE(theirs == reference) << "GStreamer depayloads our RTP differently\n" << log;
    }
}

// ---------------------------------------------------------------- PS and TS

struct Muxed {
    // The muxed stream and how many frames of each kind went into it, for comparing with what a
    // reader counts.
    Bytes bytes;
    size_t video = 0;
    size_t audio = 0;
};

// H.264 and AAC frames of two seconds interleaved by time through one encoder.
Muxed mux(int dst, const Es& video, const Es& audio)
{
    // Gets the parameters for both containers whatever dst is, so the same function serves PS and
    // TS. Output is collected after each input frame, in order, into one byte stream.
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, dst);
    enc.SetParam(PsMuxParam{RTP_ENCODE_H264, RTP_ENCODE_AAC, 65000, 2000000});
    enc.SetParam(TsMuxParam{RTP_ENCODE_H264, RTP_ENCODE_AAC, 7});
    enc.SetParam(PacketOutputParam{0, '$', 0, 1, 0});
    Muxed m;
    size_t v = 0, a = 0;
    while (v < video.frames.size() || a < audio.frames.size()) {
        const double vt = v * 40.0;
        const double at = a * 1024 * 1000.0 / 44100;
        // The frame with the earlier time goes next, video first when they are equal: video 0,
        // audio 0 and 23.2, then video 40, as the next audio is at 46.4. When one kind has run out
        // the other is taken, so neither index leaves its list.
        const bool takeVideo = a >= audio.frames.size() || (v < video.frames.size() && vt <= at);
        const Bytes& frame = takeVideo ? video.frames[v] : audio.frames[a];
        CMediaFrame f(static_cast<int>(frame.size()), MEDIA_MEMORY_PACKET);
        f.putBuffer(frame.data(), static_cast<int>(frame.size()));
        // Matches the key frame interval of 25 that the video is made with.
        f.setType(takeVideo ? (v % 25 == 0 ? 'I' : 'P') : 'A');
        f.setTimeStamp(static_cast<uint64_t>(1000 + (takeVideo ? vt : at)), 0);
        EXPECT_EQ(enc.Input(f), STREAM_PARSER_INPUT_READY);
        for (CMediaFrame out; enc.Output(out).valid();) m.bytes.insert(m.bytes.end(), out.getBuffer(), out.getBuffer() + out.size());
        (takeVideo ? v : a)++;
    }
    m.video = v;
    m.audio = a;
    return m;
}

// The streams are made once and muxed into each container. Every reader gets the finished file:
// ffprobe for the frame count, ffmpeg for errors and, where its Python bindings are present,
// GStreamer.
TEST_F(EncoderPeerTest, ProgramAndTransportStreamsAreRead)
{
    if (!haveEncoder("libx264")) {
        QZ_SKIP_WITHOUT_PEER("no libx264");
    }
    const Es video = makeEs(tmp.path(), "es.h264", std::string(kVideo) + "-c:v libx264 -g 25 -bf 0 -f h264", "h264");
    const Es audio = makeEs(tmp.path(), "es.aac",
                            "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -f adts", "aac");
    struct Case {
        int dst;
        const char* name;
        const char* format;
        const char* gstDemux;
    } cases[] = {{PACKET_TYPE_PS, "ours.ps", "mpeg", "mpegpsdemux"}, {PACKET_TYPE_TS, "ours.ts", "mpegts", "tsdemux"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Muxed m = mux(c.dst, video, audio);
        const fs::path file = tmp.path() / c.name;
        testsupport::writeFile(file, m.bytes);
        // Counting frames makes ffprobe decode the whole file, so the number compared is that of
        // decoded pictures and not one read from a header. Error output is merged in to show up in
        // the failure message.
        const std::string probed = capture(std::string("ffprobe -v error -f ") + c.format +
                                           " -count_frames -show_entries stream=codec_name,nb_read_frames,width "
                                           "-of compact=p=0 '" + file.string() + "' 2>&1");
        EXPECT_NE(probed.find("codec_name=h264|width=640|nb_read_frames=" + std::to_string(m.video)),
                  std::string::npos)
            << probed;
        // For audio the test asks only that the stream is recognised; the count is checked for
        // video.
        EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
        // At this log level ffmpeg is silent when all goes well, so any text at all is a failure.
        // The decoded output itself is thrown away.
        const std::string errors =
            capture(std::string("ffmpeg -nostdin -v error -f ") + c.format + " -i '" + file.string() +
                    "' -f null - 2>&1");
        EXPECT_EQ(errors, "") << errors;
        if (testsupport::haveGstPython()) {
            const std::string gst = capture(std::string(testsupport::kSystemPython) + " " +
                                            testsupport::peerScriptDir() + "/gst_demux_read.py " + c.gstDemux +
                                            " '" + file.string() + "' 2>&1");
            // The script has to report the video stream with the same number as went into the
            // muxer, name an audio stream and reach its end without a warning.
            EXPECT_NE(gst.find("stream video/x-h264 " + std::to_string(m.video)), std::string::npos) << gst;
            EXPECT_NE(gst.find("stream audio/mpeg"), std::string::npos) << gst;
            EXPECT_NE(gst.find("done"), std::string::npos) << gst;
            EXPECT_EQ(gst.find("warning"), std::string::npos) << gst;
        }
    }
}

}  // namespace
