// The receive road with ffmpeg as the sender: H.264 and AAC over RTP into a
// media session, through the independent (UDP) channel and through the
// interleaved channel with RTSP replies between the '$' packets, out of the
// data sink as private frames. The frame counts are those of the file ffmpeg
// sends from.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_fakes.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_mediasession/rtcp_parser.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "testsupport/files.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"
#include "varedovuradi/net_handler.h"

namespace sessiontest {
namespace {

using testsupport::capture;

// Each tool is looked up through the shell, so empty output means it is not installed. ffmpeg can
// be built without libx264, hence the separate look at the encoder's help text.
bool haveTools()
{
    return !capture("command -v ffmpeg").empty() && !capture("command -v ffprobe").empty() &&
           capture("ffmpeg -hide_banner -h encoder=libx264 2>/dev/null").find("libx264") != std::string::npos;
}

int udpSocket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // 8 MiB of receive buffer, because ffmpeg at full speed sends in bursts that would overflow a
    // default buffer, and a lost datagram would make the frame counts wrong.
    int size = 8 << 20;
    // The forced form may exceed the system's limit but needs a privilege. Without it the plain
    // option is used, which the kernel caps at that limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose. Works for any bound IPv4 socket; tcpPair uses it on its
// listener too.
uint16_t portOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Sockets on an even port and the next (RTP and RTCP, as ffmpeg sends them).
struct PortPair {
    // Both descriptors stay -1 and the port stays 0 if no pair was found, so a test checks rtcp
    // before it goes on.
    int rtp = -1;
    int rtcp = -1;
    uint16_t port = 0;
    PortPair()
    {
        // Another process may hold either port, so the search starts afresh with a new probe, at
        // most 200 times.
        for (int attempt = 0; attempt < 200 && rtcp < 0; ++attempt) {
            const int probe = udpSocket(0);
            // Clearing the lowest bit gives the even port at or below the probe: 40001 becomes
            // 40000, and 40000 stays.
            const uint16_t p = static_cast<uint16_t>(portOf(probe) & ~1u);
            // The probe has to go first, since the even port is often the very one it holds.
            close(probe);
            rtp = udpSocket(p);
            if (rtp < 0) continue;
            rtcp = udpSocket(static_cast<uint16_t>(p + 1));
            if (rtcp < 0) {
                // An RTP socket without its RTCP neighbour is useless; closing it here keeps
                // failed attempts from piling up descriptors.
                close(rtp);
                rtp = -1;
                continue;
            }
            port = p;
        }
    }
    // There is no destructor, so a pair closes only on request. That lets a test hand the
    // descriptors to a channel instead. Resetting them to -1 makes a second call harmless.
    void closeBoth()
    {
        if (rtp >= 0) close(rtp);
        if (rtcp >= 0) close(rtcp);
        rtp = rtcp = -1;
    }
};

// Frames out of the data sink, per media index.
struct Frames {
    // The data proc. It parses before taking the lock and counts a frame even if parsing fails, so
    // a damaged frame shows up in broken and not as a missing one.
    int onFrame(int index, CMediaFrame& f)
    {
        KxFrameInfo info;
        const bool ok = kxframe_parse(f.getBuffer(), static_cast<int>(f.size()), &info) == KXFRAME_OK;
        std::lock_guard<std::mutex> g(lock);
        ++count[index];
        if (!ok) ++broken;
        if (ok && kxframe_frame_letter(info.header.type, info.header.subType) == 'I') ++keys[index];
        return 0;
    }
    // Polled by the test while frames still arrive, hence the lock. An index without frames reads
    // as 0.
    int of(int index)
    {
        std::lock_guard<std::mutex> g(lock);
        return count[index];
    }
    std::mutex lock;
    std::map<int, int> count;
    std::map<int, int> keys;
    int broken = 0;
};

// Collects the RTSP texts the interleaved channel splits off from the '$' packets.
struct Commands {
    void onCommand(CMediaFrame& f)
    {
        std::lock_guard<std::mutex> g(lock);
        // The last byte of the frame is left out of the text.
        texts.emplace_back(reinterpret_cast<const char*>(f.getBuffer()), f.size() - 1);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return texts.size();
    }
    std::mutex lock;
    std::vector<std::string> texts;
};

// A connected TCP pair on 127.0.0.1: [0] for the channel, [1] the peer's.
bool tcpPair(int out[2])
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No port is set, so bind picks a free one, which is read back below for the connect.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return false;
    }
    a.sin_port = htons(portOf(listener));
    out[1] = socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes against the listener's backlog, so connect and accept can follow
    // each other in one thread.
    const bool connected = connect(out[1], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    // accept would block for good if the connect had failed.
    out[0] = connected ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    return out[0] >= 0;
}

// ffmpeg's packets in the order they arrived: (channel, bytes).
typedef std::vector<std::pair<int, std::vector<uint8_t>>> Datagrams;

// Runs the command to its end while a second thread empties the four sockets. The position of a
// socket in fds becomes the channel number of its packets.
Datagrams collect(const std::string& command, const int fds[4])
{
    // Only the reader touches this until it is joined, so it needs no lock.
    std::vector<std::pair<int, std::vector<uint8_t>>> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        pollfd p[4];
        for (int i = 0; i < 4; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
        while (true) {
            // Read before the poll on purpose: the loop then ends only if a whole 20 ms wait that
            // began after ffmpeg's exit found nothing. Read afterwards, the flag could end the
            // loop with packets still queued.
            const bool ended = done.load();
            const int r = poll(p, 4, 20);
            if (r > 0) {
                for (int i = 0; i < 4; ++i) {
                    if ((p[i].revents & POLLIN) == 0) continue;
                    const ssize_t n = recv(fds[i], buf.data(), buf.size(), 0);
                    if (n > 0) got.emplace_back(i, std::vector<uint8_t>(buf.begin(), buf.begin() + n));
                }
            } else if (ended) {
                break;
            }
        }
    });
    // Blocks until ffmpeg exits.
    capture(command + " 2>&1");
    done = true;
    reader.join();
    return got;
}

// What ffmpeg sent: video frames (packets with the marker bit on channel 0)
// and AAC frames (AU headers of 16 bits on channel 2).
void countSent(const Datagrams& sent, int& video, int& audio)
{
    video = audio = 0;
    for (const auto& d : sent) {
        const std::vector<uint8_t>& b = d.second;
        // 12 bytes of RTP header and the 2 bytes that give the length of the AU headers.
        if (b.size() < 14) continue;
        // The marker is set on the last packet of a picture, so a picture split over several
        // packets counts once.
        if (d.first == 0 && (b[1] & 0x80) != 0) ++video;
        // The length is in bits: 0x0040 is 64 bits, so four headers of 16 bits and four AAC
        // frames.
        if (d.first == 2) audio += (b[12] << 8 | b[13]) / 16;
    }
}

// An RTCP BYE as a sender ends its stream with.
Bytes peerBye()
{
    CRtcpParser parser(0x5EED);
    uint8_t buffer[256];
    // Goes in as the room in the buffer and is used after the call as the length of the packet.
    int length = sizeof(buffer);
    const char reason[] = "done";
    // The text goes without its terminating zero, 4 bytes for "done".
    if (parser.buildBye(buffer, length, reason, sizeof(reason) - 1) == nullptr) return Bytes();
    return Bytes(buffer, buffer + length);
}

// Each test gets a new source file, a recording of what ffmpeg sends from it, and the matching
// SDP. The recorded packets give the frame counts to expect and serve as input for the relayed
// test.
class ReceiveRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTools()) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg with libx264 not installed");
        }
        ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, initStreamSvrParseCreaterComponent());
        ASSERT_TRUE(tmp.make("session_road"));
        // Two seconds of 320x240 H.264 (a key frame a second, no B frames)
        // and AAC, which ffmpeg then sends as it stands.
        const std::string log = capture(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 2 -map 0:v -map 1:a -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p "
            "-c:a aac -b:a 64k " + path("source.mkv") + " 2>&1");
        // ffmpeg's own output is shown if the file was not made.
        ASSERT_TRUE(std::filesystem::exists(tmp.path() / "source.mkv")) << log;
        videoFrames = countPackets("v:0");
        audioFrames = countPackets("a:0");
        // 2 s at 25 frames a second.
        ASSERT_EQ(videoFrames, 50);
        // 2 s of 44100 Hz in AAC frames of 1024 samples is about 86; the bound leaves some room.
        ASSERT_GT(audioFrames, 80);
        // ffmpeg's SDP and packets of the same streams, as it sends them at
        // full speed; the counts of what it sent are the frames to expect.
        PortPair v, a;
        // The same numbering as in openSession: video RTP and RTCP are 0 and 1, audio 2 and 3.
        const int fds[4] = {v.rtp, v.rtcp, a.rtp, a.rtcp};
        sent = collect(sendCommand(v.port, a.port, false, "session.sdp"), fds);
        v.closeBoth();
        a.closeBoth();
        const std::vector<uint8_t> b = testsupport::readFile(tmp.path() / "session.sdp");
        sdp.assign(b.begin(), b.end());
        countSent(sent, sentVideo, sentAudio);
        EXPECT_EQ(sentVideo, videoFrames);
        // ffmpeg's AAC packetiser keeps its last frame back.
        EXPECT_GE(sentAudio, audioFrames - 1);
        // With 87 frames in the file, 86 or 87 sent are both accepted.
        EXPECT_LE(sentAudio, audioFrames);
        ASSERT_NE(sdp.find("m=video"), std::string::npos) << sdp;
        ASSERT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
    }
    // The end of the captured log and the SDP are printed only for a failed test. The transports
    // may go away a little after the test body, so their count is waited for.
    void TearDown() override
    {
        if (HasFailure()) {
            const std::string text = quiet.all();
            std::cerr << text.substr(text.size() > 8000 ? text.size() - 8000 : 0) << "\n" << sdp << "\n";
        }
        EXPECT_TRUE(testsupport::waitUntil([] { return CTransport::liveCount() == 0; }));
    }

    // Quoted for the shell, as the result goes into command lines.
    std::string path(const std::string& name) const { return "'" + (tmp.path() / name).string() + "'"; }
    // ffprobe reads the whole stream and prints the bare number. Any other output becomes 0 or a
    // wrong number and fails the checks in SetUp.
    int countPackets(const std::string& stream)
    {
        const std::string out = capture("ffprobe -v error -select_streams " + stream +
                                        " -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
                                        path("source.mkv"));
        return std::atoi(out.c_str());
    }
    // Both streams are copied, not encoded again, so frames sent can be compared with frames in
    // the file. With realtime, -re paces the sending by the timestamps. Options bind to the output
    // that follows them, so -max_delay concerns the audio only.
    std::string sendCommand(uint16_t videoPort, uint16_t audioPort, bool realtime, const std::string& sdpName)
    {
        return std::string("ffmpeg -nostdin -v error -y ") + (realtime ? "-re " : "") + "-i " + path("source.mkv") +
               " -map 0:v -c copy -f rtp rtp://127.0.0.1:" + std::to_string(videoPort) +
               " -map 0:a -c copy -max_delay 0 -f rtp rtp://127.0.0.1:" + std::to_string(audioPort) +
               " -sdp_file " + path(sdpName);
    }
    // A receiving session on the channel: video on channels 0/1, audio on
    // 2/3, private frames out.
    CMediaSession* openSession(CTransportChannel* channel)
    {
        CMediaSession* session = CMediaSession::create(&observer);
        DataSourceInfo info;
        info.flags = DataSourceInfo::makeSink;
        EXPECT_EQ(session->setDataSource(info), 0);
        EXPECT_EQ(session->setTransport(channel, nullptr), 0);
        for (int i = 0; i < 2; ++i) {
            MediaConfigInfo c;
            c.mediaIndex = i;
            c.dataDirection = dataIn;
            // Track 0 gets channels 0 and 1, track 1 gets 2 and 3.
            c.rtpChannel = 2 * i;
            c.rtcpChannel = 2 * i + 1;
            c.pkttype = 2;
            c.sdp.set(sdp.c_str(), 0);
            c.sdp.valid = 1;  // mode 1: the description a client received
            EXPECT_EQ(session->configMedia(c, nullptr, nullptr), 0);
        }
        // One proc serves both tracks; the media index it is called with tells them apart. The
        // Frames object belongs to the fixture and outlives the session.
        EXPECT_EQ(session->attachDataProc(0, CDataSink::DataProc(&Frames::onFrame, &frames)), 0);
        MediaPlayRequest request;
        MediaPlayInfo response;
        EXPECT_EQ(session->playMedia(request, &response), 0);
        return session;
    }
    // Waits for at least the expected frames, then a little longer, so that the exact comparison
    // also catches frames delivered twice.
    void expectAllFrames()
    {
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return frames.of(0) >= sentVideo && frames.of(1) >= sentAudio; }, 20000))
            << frames.of(0) << " video, " << frames.of(1) << " audio";
        testsupport::pauseFor(100);
        EXPECT_EQ(frames.of(0), sentVideo);
        EXPECT_EQ(frames.of(1), sentAudio);
        // 50 frames with a key frame every 25: the first and the 26th.
        EXPECT_EQ(frames.keys[0], 2);
        EXPECT_EQ(frames.broken, 0);
    }

    // Declared first and so destroyed last, which keeps the log captured while the other members
    // go.
    testsupport::SvrLogCapture quiet{SVR_LOG_WARN};
    testsupport::TempDir tmp;
    std::string sdp;
    // What ffprobe counted in the file; the sent counts below come from the recorded packets and
    // are what the tests compare with.
    int videoFrames = 0;
    int audioFrames = 0;
    Datagrams sent;
    int sentVideo = 0;
    int sentAudio = 0;
    Observer observer;
    Frames frames;
};

// The session is ready before ffmpeg starts, and ffmpeg sends in real time to the sockets the
// channel reads.
TEST_F(ReceiveRoadTest, FfmpegOverUdpThroughTheIndependentChannel)
{
    PortPair video, audio;
    ASSERT_GE(video.rtcp, 0);
    ASSERT_GE(audio.rtcp, 0);
    CTransportChannelIndepent* channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendRecv);
    ASSERT_NE(channel, nullptr);
    CMediaSession* session = openSession(channel);
    const int fds[4] = {video.rtp, video.rtcp, audio.rtp, audio.rtcp};
    for (int ch = 0; ch < 4; ++ch) {
        // The channel numbers must match those openSession configured, or the packets find no
        // track.
        ASSERT_EQ(channel->addDataChannel(fds[ch], ch, nullptr, 0, true), 0);
    }
    // Returns when ffmpeg has ended, about two seconds later.
    const std::string log = capture(sendCommand(video.port, audio.port, true, "sent.sdp") + " 2>&1");
    expectAllFrames();
    // At log level error any output at all is a failure.
    EXPECT_TRUE(log.empty()) << log;
    // ffmpeg's sender reports reach the observer; a BYE ends each track.
    EXPECT_GE(observer.count('M', mediaEventRecvRtcp), 2);
    const Bytes bye = peerBye();
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    // The odd port of each pair is its RTCP port.
    for (uint16_t port : {static_cast<uint16_t>(video.port + 1), static_cast<uint16_t>(audio.port + 1)}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(out, bye.data(), bye.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    close(out);
    // One event per track; the BYEs are handled on another thread, so the count is waited for.
    EXPECT_TRUE(testsupport::waitUntil([&] { return observer.count('M', mediaEventRtcpBye) == 2; }))
        << observer.count('M', mediaEventRtcpBye);
    // -1 stops all tracks; an index of 0 or more would stop just that one.
    int all = -1;
    session->stopMedia(&all);
    channel->destroy();
    CMediaSession::destroy(session);
}

// Replays the packets recorded in SetUp over one TCP connection, so the input is known to the byte
// and each packet can be accounted for.
TEST_F(ReceiveRoadTest, FfmpegRelayedThroughTheInterleavedChannelBetweenRtspReplies)
{
    const Datagrams& packets = sent;
    // More than 100 packets mean at least five replies, before packets 0, 25, 50, 75 and 100.
    ASSERT_GT(packets.size(), 100u);

    int pair[2];
    ASSERT_TRUE(tcpPair(pair));
    CTransportChannelInterleave* channel = CTransportChannelInterleave::create();
    ASSERT_NE(channel, nullptr);
    Commands commands;
    ASSERT_EQ(channel->setInterleaveChannelSock(pair[0], true), 0);
    ASSERT_EQ(channel->setCommandCallback(ChannelCommandProc(&Commands::onCommand, &commands)), 0);
    for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(channel->addInterleaveChannel(ch), 0);
    CMediaSession* session = openSession(channel);
    ASSERT_EQ(channel->setStreamSeparator(new CRtspSeparator, true), 0);

    // Every 25 packets an RTSP reply, some with a body.
    std::string stream;
    int replies = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i % 25 == 0) {
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(++replies) + "\r\n";
            // The even replies have a body with '$' in it. A separator that ignored Content-Length
            // would take those bytes for the start of a packet.
            if (replies % 2 == 0) {
                reply += "Content-Length: 5\r\n\r\n$ok$!";
            } else {
                reply += "\r\n";
            }
            stream += reply;
        }
        const Bytes framed = interleaved(packets[i].first, packets[i].second);
        stream.append(framed.begin(), framed.end());
    }
    // The sender ends both tracks with a BYE.
    for (int ch : {1, 3}) {
        // Channels 1 and 3 carry RTCP. The BYEs come last in the stream, behind all media.
        const Bytes framed = interleaved(ch, peerBye());
        stream.append(framed.begin(), framed.end());
    }
    std::thread writer([&] {
        size_t at = 0;
        while (at < stream.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error instead of a signal that would kill the test.
            const ssize_t w = ::send(pair[1], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
    });
    // All bytes are then handed to the kernel but not necessarily read, so the checks below wait.
    writer.join();
    // Every packet reaches the session, also those the last read brought.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return observer.count('M', mediaEventPacket) == static_cast<int>(packets.size()) + 2; }))
        << observer.count('M', mediaEventPacket) << " of " << packets.size() + 2;
    // Complete frames show that no packet was lost or damaged where a reply stood between two of
    // them.
    expectAllFrames();
    EXPECT_TRUE(testsupport::waitUntil([&] { return static_cast<int>(commands.size()) == replies; }))
        << commands.size() << " of " << replies;
    EXPECT_EQ(commands.texts.front().rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_TRUE(testsupport::waitUntil([&] { return observer.count('M', mediaEventRtcpBye) == 2; }));
    int all = -1;
    session->stopMedia(&all);
    channel->destroy();
    CMediaSession::destroy(session);
    // The test closes only its own end; the other was handed to the channel.
    close(pair[1]);
}

}  // namespace
}  // namespace sessiontest
