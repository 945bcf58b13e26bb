// KAV, WAV and RTP output checked by other programs: OpenSSL decrypts the
// KAV region, ffprobe and sox read the WAV, and ffmpeg and GStreamer's
// depayloaders receive the RTP over UDP on 127.0.0.1 and decode what they
// got.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kwr_test_support.h"
#include "streampackage_kwr/kav_packager.h"
#include "streampackage_kwr/rtp_packager.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

using namespace kwr_test;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// Gives each peer test its own scratch directory and the programs it is checked against. The tests
// write their streams and logs there and compare what the other program read with what the
// packager was fed.
class KwrPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole set is required for each test, even for the KAV one, which runs openssl alone.
        for (const char* p : {"ffmpeg", "ffprobe", "gst-launch-1.0", "soxi", "openssl"}) {
            if (!testsupport::haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        ASSERT_TRUE(m_dir.make("kwr_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }

    // Returns the bytes ffmpeg made and leaves them under the name out in the scratch directory,
    // where a later command can read them again, as the WAV test does with tone.alaw.
    std::vector<uint8_t> ffmpeg(const std::vector<std::string>& args, const std::string& out) {
        return testsupport::ffmpegMake(dir(), args, out);
    }

    void expectCleanDecode(const fs::path& file) {
        const fs::path out = dir() / "decode.txt";
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, out));
        EXPECT_EQ("", readText(out)) << file;
    }

    testsupport::TempDir m_dir;
};

// ---- KAV ----

TEST_F(KwrPeer, KavRegionDecryptsWithOpenssl) {
    std::vector<uint8_t> key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> body(400);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13);
    Collector k(PACKAGE_KAV);
    ASSERT_EQ(0, static_cast<CKavPacket*>(k.handle)->setEncryptKey(0, key.data(), 16));
    SGFrameInfo f = video(body, 0);
    f.encryptOffset = 32;
    f.encryptLength = 100;
    ASSERT_EQ(0, k.feed(f));
    const std::vector<uint8_t>& out = k.outputs[0].bytes;
    // The region starts behind the 24-byte header, the extension area and the 32 clear bytes of
    // encryptOffset.
    const size_t start = 24 + out[22] + 32;
    // Of the 100 bytes asked for, 6 whole AES blocks are encrypted, which is 96 bytes. The same
    // range of the body, 32 to 127, is what openssl gets.
    const std::vector<uint8_t> cipher(out.begin() + start, out.begin() + start + 96);
    const std::vector<uint8_t> plain(body.begin() + 32, body.begin() + 128);
    // In ECB mode each block is encrypted on its own, without an initialisation vector, so key and
    // plain bytes are enough to make the same cipher text. It shows that the packager does not
    // merely agree with the kit's own parser.
    EXPECT_EQ(testsupport::opensslAesEcb(key, plain), cipher);
    // The last 4 bytes of the region, body bytes 128 to 131, do not fill a block and stay clear.
    EXPECT_EQ(0, std::memcmp(out.data() + start + 96, body.data() + 128, 4));
}

// ---- WAV ----

TEST_F(KwrPeer, WavOfALawReadsBackAsEightKilohertzPcm) {
    const std::vector<uint8_t> alaw = ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-ac", "1", "-f", "alaw"},
        "tone.alaw");
    // One second at 8000 Hz with one byte for each A-law sample. 8000 is also 50 times 160, so the
    // slices below end exactly at the end of the data.
    ASSERT_EQ(8000u, alaw.size());
    std::vector<uint8_t> file;
    Collector w(PACKAGE_WAV);
    ASSERT_EQ(0, stream_package_open(w.handle, nullptr));
    // 20 ms a frame; the first one counts too.
    for (size_t at = 0; at < alaw.size(); at += 160) {
        const std::vector<uint8_t> part(alaw.begin() + at, alaw.begin() + at + 160);
        ASSERT_EQ(0, w.feed(audio(part, SG_ENC_G711A, 8000)));
    }
    // Finish has to come before the file is put together, so that records it writes are among the
    // outputs.
    ASSERT_EQ(0, w.finish());
    for (const Piece& o : w.outputs) {
        // The records are placed by their position, not simply joined: a record may go back over
        // bytes that are already there, and the later one wins. The file grows when a record
        // reaches past its end.
        if (file.size() < o.position + o.bytes.size()) file.resize(o.position + o.bytes.size());
        std::memcpy(file.data() + o.position, o.bytes.data(), o.bytes.size());
    }
    const fs::path path = dir() / "tone.wav";
    testsupport::writeFile(path, file);
    auto a = testsupport::probeStream(path, "a:0", "codec_name,sample_rate,channels,duration,nb_read_packets",
                                      dir() / "probe.txt", "-count_packets");
    EXPECT_EQ("pcm_s16le", a["codec_name"]);
    EXPECT_EQ("8000", a["sample_rate"]);
    EXPECT_EQ("1", a["channels"]);
    // The duration comes from the lengths in the finished WAV: 8000 samples at 8000 Hz are exactly
    // one second, so a dropped first frame would show up as 0.98.
    EXPECT_EQ("1.000000", a["duration"]);
    const fs::path soxOut = dir() / "soxi.txt";
    // soxi gives the number of samples with -s, the sample rate with -r and the bits of a sample
    // with -b. The first two are both 8000 here, because the tone lasts one second.
    ASSERT_EQ(0, runProgram({"soxi", "-s", path.string()}, soxOut));
    EXPECT_EQ("8000\n", readText(soxOut));
    ASSERT_EQ(0, runProgram({"soxi", "-r", path.string()}, soxOut));
    EXPECT_EQ("8000\n", readText(soxOut));
    ASSERT_EQ(0, runProgram({"soxi", "-b", path.string()}, soxOut));
    EXPECT_EQ("16\n", readText(soxOut));
    // The samples are what ffmpeg makes of the same A-law.
    const std::vector<uint8_t> theirs =
        ffmpeg({"-f", "alaw", "-ar", "8000", "-ac", "1", "-i", (dir() / "tone.alaw").string(), "-f", "s16le"},
               "tone.s16");
    // The samples start behind a 44-byte header. Comparing up to the end of the file also shows
    // that nothing follows them.
    EXPECT_EQ(theirs, std::vector<uint8_t>(file.begin() + 44, file.end()));
}

// ---- RTP ----

// A UDP port on 127.0.0.1 whose next one is free too (RTP and RTCP).
int freePortPair() {
    // The system picks a free port, and clearing the lowest bit makes it even, as is usual for RTP
    // with RTCP on the next one: 40001 becomes 40000 and 40001. Both are then tried by binding.
    // After 50 failed tries the result is 0, which the callers check.
    for (int tries = 0; tries < 50; ++tries) {
        const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
        const int port = ntohs(addr.sin_port) & ~1;
        ::close(a);
        // The first socket is closed by now; left open, it would hold one of the two ports and
        // make the test bind fail. The trial sockets are closed too, since the receiver has to
        // bind the ports itself.
        bool free = true;
        for (int p : {port, port + 1}) {
            const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            addr.sin_port = htons(static_cast<uint16_t>(p));
            free = free && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(s);
        }
        if (free && port > 1024) {
            return port;
        }
    }
    return 0;
}

// Whether a program holds the UDP port on 127.0.0.1 (a bind fails).
bool portTaken(int port) {
    // This serves as the sign that a receiver is ready. UDP has no connection to wait for, and
    // packets sent before the receiver has bound its port would be lost.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
    ::close(s);
    return taken;
}

// Bytes waiting in the receive queue of the UDP socket on the port.
long receiveQueue(int port) {
    // Linux lists its UDP sockets here, one to a line under a heading line, with addresses and
    // queue sizes in hexadecimal.
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char want[16];
    // The local address ends in a colon and the port as four hexadecimal digits, so port 40000 is
    // looked up as :9C40.
    std::snprintf(want, sizeof(want), ":%04X", port);
    long most = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state, queues;
        s >> slot >> local >> remote >> state >> queues;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) {
            // The field holds the send queue and the receive queue with a colon between them:
            // 00000000:00000A00 means 2560 bytes waiting to be read. The largest value of the
            // matching sockets counts, and without a match the result stays 0.
            const size_t colon = queues.find(':');
            most = std::max(most, std::stol(queues.substr(colon + 1), nullptr, 16));
        }
    }
    return most;
}

// One codec as both receivers need it described. The SDP lines and the GStreamer caps must agree
// with each other and with payloadType, because send puts that number into the packets. The name
// also goes into file names and test names.
struct RtpCase {
    const char* name;
    bool videoKind;
    int32_t encode;
    int payloadType;
    std::string sdpMedia;  // rtpmap and fmtp lines
    std::string gstCaps;
    std::string gstChain;   // from the depayloader to the counting point
    std::string gstDecode;  // after the counting point
};

// GoogleTest finds this by name and prints the case with it; otherwise it would show the raw bytes
// of the struct.
void PrintTo(const RtpCase& c, std::ostream* out) { *out << c.name; }

// Runs one codec through the RTP packager to a real receiver. source has ffmpeg make a stream and
// cuts it into frames with times, and send packs them and sends the packets by UDP. The tests
// start the receiver in between, since it must hold the port before the first packet leaves.
class RtpPeer : public KwrPeer, public ::testing::WithParamInterface<RtpCase> {
protected:
    // Frames of the case's kind: payloads and their times (ms).
    struct Source {
        // The three lists run in parallel, with one entry in each for a frame.
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint32_t> times;
        std::vector<bool> key;
    };

    Source source(const RtpCase& c) {
        Source s;
        if (c.encode == SG_ENC_H264 || c.encode == SG_ENC_H265) {
            const bool hevc = c.encode == SG_ENC_H265;
            // ffmpeg's defaults: B frames in both.
            std::vector<std::string> args = {
                "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt", "yuv420p"};
            if (hevc) {
                args.insert(args.end(),
                            {"-c:v", "libx265", "-x265-params", "aud=1:log-level=error", "-f", "hevc"});
            } else {
                // The aud option puts a delimiter in front of each access unit, and the stream is
                // cut into access units right after. The H.265 branch asks for the same.
                args.insert(args.end(), {"-c:v", "libx264", "-x264-params", "aud=1", "-f", "h264"});
            }
            s.frames = testsupport::splitAccessUnits(ffmpeg(args, hevc ? "v.h265" : "v.h264"), hevc);
        } else if (c.encode == SG_ENC_MJPEG) {
            // RTP for JPEG does not carry the Huffman tables, and the receiver puts in the
            // standard ones. The encoder therefore has to use those too; tables fitted to the
            // picture would be lost on the way and the picture would not decode.
            const std::vector<uint8_t> all =
                ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-pix_fmt",
                        "yuvj420p", "-c:v", "mjpeg", "-huffman", "default", "-f", "mjpeg"},
                       "v.mjpeg");
            size_t start = 0;
            // A picture starts with FF D8 followed by the FF of the next marker. The search begins
            // at 2 to pass over the start of the first picture. Each hit closes the picture before
            // it, so the last one is added after the loop.
            for (size_t i = 2; i + 2 < all.size(); ++i) {
                if (all[i] == 0xFF && all[i + 1] == 0xD8 && all[i + 2] == 0xFF) {
                    s.frames.emplace_back(all.begin() + start, all.begin() + i);
                    start = i;
                }
            }
            s.frames.emplace_back(all.begin() + start, all.end());
        } else if (c.encode == SG_ENC_AAC) {
            s.frames = testsupport::splitAdts(
                ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "1",
                        "-c:a", "aac", "-f", "adts"},
                       "a.aac"));
        } else {
            const std::vector<uint8_t> all =
                ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "1",
                        "-c:a", "mp2", "-b:a", "192k", "-f", "mp2"},
                       "a.mp2");
            // 144 x 192000 / 48000 bytes a frame.
            for (size_t at = 0; at + 576 <= all.size(); at += 576) {
                // At 48000 Hz the frame length comes out whole and needs no padding, so a fixed
                // step of 576 stays on the frame starts. The sync byte confirms it for each frame.
                EXPECT_EQ(0xFF, all[at]);
                s.frames.emplace_back(all.begin() + at, all.begin() + at + 576);
            }
        }
        for (size_t i = 0; i < s.frames.size(); ++i) {
            // Video frames are 40 ms apart at 25 a second. Audio times are worked out from the
            // start of the stream, so rounding does not add up: AAC frame 1 is at 1024 * 1000 /
            // 48000 = 21 ms, and frame 3 at exactly 64 ms. An MPEG audio frame of 1152 samples
            // lasts 24 ms.
            s.times.push_back(c.videoKind ? static_cast<uint32_t>(i * 40)
                                          : static_cast<uint32_t>(i * (c.encode == SG_ENC_AAC ? 1024 : 1152) *
                                                                  1000 / 48000));
            s.key.push_back(i == 0);
        }
        return s;
    }

    // Packs the frames and sends every packet to 127.0.0.1:port, keeping the
    // receiver's queue short.
    void send(const RtpCase& c, const Source& s, int port) {
        Collector r(PACKAGE_RTP);
        auto* rtp = static_cast<CRtpPacket*>(r.handle);
        rtp->setPayloadType(c.payloadType);
        rtp->setAudioPayloadType(c.payloadType);
        // MPEG audio in RTP runs on a 90000 Hz clock whatever its sample rate, whereas AAC uses
        // its own rate here. The values must match the rtpmap lines and the caps, or the receiver
        // would misread the times.
        rtp->setAudioSampleRate(c.encode == SG_ENC_MPEG_AUDIO ? 90000 : 48000);
        // Except for H.265 and MJPEG, the packager's records have two bytes in front of the RTP
        // header. They do not belong in the datagram and are skipped when sending.
        const bool prefixed = c.encode != SG_ENC_H265 && c.encode != SG_ENC_MJPEG;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        for (size_t i = 0; i < s.frames.size(); ++i) {
            // Without this the packets of earlier frames would be sent again with each new one.
            r.outputs.clear();
            SGFrameInfo f = c.videoKind ? video(s.frames[i], s.key[i] ? 0 : 1, 320, 240, 25, c.encode)
                                        : audio(s.frames[i], c.encode, 48000);
            f.timeStamp = s.times[i];
            ASSERT_EQ(0, r.feed(f)) << i;
            for (const Piece& o : r.outputs) {
                const size_t skip = prefixed ? 2 : 0;
                // Each output record is one RTP packet and goes out as one datagram, so the
                // receiver sees the packet limits the packager chose.
                ASSERT_EQ(static_cast<ssize_t>(o.bytes.size() - skip),
                          ::sendto(fd, o.bytes.data() + skip, o.bytes.size() - skip, 0,
                                   reinterpret_cast<sockaddr*>(&to), sizeof(to)));
            }
            // UDP drops what does not fit into the receiver's buffer, and the frames are sent much
            // faster than real time. Waiting until fewer than 100000 bytes are queued keeps well
            // below the 4000000 both receivers ask for.
            ASSERT_TRUE(testsupport::waitUntil([&] { return receiveQueue(port) < 100000; }, 20000));
        }
        ::close(fd);
    }
};

// Payload types 14 and 26 are fixed for MPEG audio and JPEG in the RTP audio and video profile; 96
// and 97 are from the dynamic range and get their meaning from the rtpmap line. For AAC, the
// config and the header lengths are given twice and must be the same in the SDP and the caps.
const RtpCase kCases[] = {
    {"h264", true, SG_ENC_H264, 96, "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
     "rtph264depay ! h264parse", "avdec_h264"},
    {"h265", true, SG_ENC_H265, 96, "a=rtpmap:96 H265/90000\n",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265,payload=96",
     "rtph265depay ! h265parse", "avdec_h265"},
    {"jpeg", true, SG_ENC_MJPEG, 26, "a=rtpmap:26 JPEG/90000\n",
     "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26", "rtpjpegdepay",
     "jpegdec"},
    {"aac", false, SG_ENC_AAC, 97,
     "a=rtpmap:97 MPEG4-GENERIC/48000/1\na=fmtp:97 "
     "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
     "indexlength=3;indexdeltalength=3;config=1188\n",
     "application/x-rtp,media=audio,clock-rate=48000,encoding-name=MPEG4-GENERIC,payload=97,mode=AAC-hbr,"
     "config=(string)1188,sizelength=(string)13,indexlength=(string)3,indexdeltalength=(string)3,streamtype=("
     "string)5",
     "rtpmp4gdepay ! aacparse", "avdec_aac"},
    {"mpa", false, SG_ENC_MPEG_AUDIO, 14, "a=rtpmap:14 MPA/90000\n",
     "application/x-rtp,media=audio,clock-rate=90000,encoding-name=MPA,payload=14",
     "rtpmpadepay ! mpegaudioparse", "mpg123audiodec"},
};

TEST_P(RtpPeer, FfmpegReceivesEveryFrameFromAnSdpFile) {
    {
        const RtpCase& c = GetParam();
        const Source s = source(c);
        // Guards against an empty or badly cut source, with which the count at the end would prove
        // little. The shortest source, one second of MJPEG, has 25 frames.
        ASSERT_GT(s.frames.size(), 20u);
        const int port = freePortPair();
        ASSERT_NE(0, port);
        const fs::path sdp = dir() / (std::string(c.name) + ".sdp");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before ffmpeg opens it.
        std::ofstream(sdp) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\nm="
                           << (c.videoKind ? "video " : "audio ") << port << " RTP/AVP " << c.payloadType
                           << "\n"
                           << c.sdpMedia;
        const fs::path out = dir() / (std::string(c.name) + ".crc");
        const fs::path log = dir() / (std::string(c.name) + "_ffmpeg.txt");
        testsupport::ChildProcess ff;
        // The whitelist is needed because the SDP file leads on to the udp and rtp protocols.
        // Passthrough keeps ffmpeg from repeating or dropping frames to hold a rate, so the lines
        // can be counted. With exec the shell gives way to ffmpeg, and the exit status is ffmpeg's
        // own.
        ASSERT_TRUE(ff.start({"sh", "-c",
                              "exec ffmpeg -v error -y -protocol_whitelist file,udp,rtp -buffer_size 4000000 "
                              "-listen_timeout 3 -analyzeduration 1000000 -i '" +
                                  sdp.string() + "' -fps_mode passthrough -f framecrc '" + out.string() +
                                  "' 2>'" + log.string() + "'"},
                             testsupport::ChildProcess::kInherit));
        ASSERT_TRUE(testsupport::waitUntil([&] { return portTaken(port); }, 20000));
        // A failed ASSERT inside send returns from send alone; this wrapper ends the test as well.
        ASSERT_NO_FATAL_FAILURE(send(c, s, port));
        // ffmpeg ends three seconds after the last packet.
        ASSERT_EQ(0, ff.wait(std::chrono::seconds(60))) << readText(log);
        // Decoded without a complaint (the line of the ending silence
        // aside); one line per decoded frame.
        std::string complaints = readText(log);
        // The line is cut from its start, found by the line break before it or else the start of
        // the log, through to the end of the log. Complaints printed before it stay and fail the
        // test.
        const size_t end = complaints.find(": Connection timed out\n");
        if (end != std::string::npos) {
            complaints.erase(
                complaints.rfind('\n', end) == std::string::npos ? 0 : complaints.rfind('\n', end) + 1);
        }
        EXPECT_EQ("", complaints);
        std::istringstream lines(readText(out));
        size_t decoded = 0;
        for (std::string line; std::getline(lines, line);) {
            // A framecrc line starts with the stream number, so the frames of the one stream begin
            // with 0 and a comma; the heading lines start with a hash sign and are not counted.
            decoded += line.rfind("0,", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(s.frames.size(), decoded);
    }
}

TEST_P(RtpPeer, GstreamerDepayloadsAndDecodesEveryFrame) {
    {
        const RtpCase& c = GetParam();
        const Source s = source(c);
        const int port = freePortPair();
        ASSERT_NE(0, port);
        // The identity element counts the frames behind the depayloader and its parser and ends
        // the stream after the expected number. If a frame is lost, the count is not reached, the
        // program keeps waiting and the 60-second limit below fails the test.
        const std::string pipeline = "udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                                     " buffer-size=4000000 caps=\"" + c.gstCaps + "\" ! " + c.gstChain +
                                     " ! identity eos-after=" + std::to_string(s.frames.size()) + " ! " +
                                     c.gstDecode + " ! fakesink";
        const fs::path log = dir() / (std::string(c.name) + "_gst.txt");
        testsupport::ChildProcess gst;
        ASSERT_TRUE(
            gst.start({"sh", "-c", "exec gst-launch-1.0 -q " + pipeline + " >'" + log.string() + "' 2>&1"},
                      testsupport::ChildProcess::kInherit));
        ASSERT_TRUE(testsupport::waitUntil([&] { return portTaken(port); }, 20000));
        ASSERT_NO_FATAL_FAILURE(send(c, s, port));
        // It ends by itself once every frame has passed the counting point.
        ASSERT_EQ(0, gst.wait(std::chrono::seconds(60))) << readText(log);
        // Warnings do not change the exit status, so the log, which takes both output streams, is
        // searched for them.
        EXPECT_EQ(std::string::npos, readText(log).find("WARNING")) << readText(log);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RtpCase>& info) {
                             // The case name becomes the end of the test name, so it must be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
