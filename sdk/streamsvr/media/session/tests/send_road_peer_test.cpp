// The send road: private frames of a live stream source (H.264 that ffmpeg
// made) through the live data source, the transformat channel and a sending
// session into an interleaved channel, over TCP into a receiving session that
// turns them back into private frames with the same bodies. And a playback
// source through a session across PAUSE and PLAY: sequence numbers and RTP
// time go on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "session_fakes.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "testsupport/files.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"
#include "varedovuradi/net_handler.h"

namespace sessiontest {
namespace {

// One H.264 track with a 90 kHz clock, so a frame at 25 per second lasts 3600 ticks. Packetization
// mode 1 permits a NAL unit to be split over several packets, which the packet size of 1400 calls
// for with larger frames. The fake sources announce this text, and the receiving session is
// configured with it.
const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=road\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=sendonly\r\n"
    "a=control:trackID=0\r\n";

// The shell prints the path of the program if it finds one and nothing otherwise.
bool haveFfmpeg()
{
    return !testsupport::capture("command -v ffmpeg").empty();
}

// On success out[0] is the accepted end and out[1] the connecting end, and the caller takes over
// both.
bool tcpPair(int out[2])
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The address is bound with port 0, and getsockname writes the port the kernel chose back into
    // it, ready for connect.
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listener);
        return false;
    }
    out[1] = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection through the listen backlog, so connect returns before
    // accept is called and one thread can do both.
    const bool connected = connect(out[1], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    out[0] = connected ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    return out[0] >= 0;
}

CMediaFrame privateFrame(const Bytes& bytes, bool key)
{
    CMediaFrame f(static_cast<int>(bytes.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    // The letter marks a key or a predicted frame. The session goes by such marks when it holds
    // back frames before the first key frame, so the flag has to match the content.
    f.setType(key ? 'I' : 'P');
    return f;
}

// Skips the private header and returns the body whose length the header gives; bytes after the
// body are left out. A header that cannot be read, or a body of length zero, gives an empty
// result.
Bytes bodyOf(const uint8_t* data, int size)
{
    int body = 0;
    const int head = kxframe_header_length(data, size, &body);
    if (head <= 0 || body <= 0) return Bytes();
    return Bytes(data + head, data + head + body);
}

// Collects what the receiving session delivers, once as the bare body and once as the whole frame,
// because the two packet types are compared differently. The lock lets frames come in on another
// thread while the test polls size().
struct Bodies {
    int onFrame(int, CMediaFrame& f)
    {
        std::lock_guard<std::mutex> g(lock);
        // The bytes are copied out here, so nothing refers to the frame after the callback
        // returns.
        got.push_back(bodyOf(f.getBuffer(), static_cast<int>(f.size())));
        whole.push_back(bytesOf(f));
        return 0;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
    std::mutex lock;
    std::vector<Bytes> got;
    std::vector<Bytes> whole;
};

class SendRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveFfmpeg()) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
        }
        // The network threads and the stream parsers have to be up before a test creates channels
        // and sessions.
        ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, initStreamSvrParseCreaterComponent());
        dir = testsupport::makeTempDir();
        ASSERT_FALSE(dir.empty());
        std::string error;
        // 50 frames of 320x240 at 25 per second, with a key frame every 25, so frames 0 and 25 are
        // the key frames. The tests mark them by the same rule.
        ASSERT_TRUE(testsupport::makeStream(dir, "h264", 320, 240, 50, 25, 25, stream, &error)) << error;
        ASSERT_EQ(stream.frames.size(), 50u);
    }
    void TearDown() override
    {
        testsupport::removeTree(dir);
        // Every counted fake must be gone once the sessions are destroyed; one left over means a
        // session did not release its source.
        EXPECT_EQ(Alive::count(), 0);
        // Transports may go away a little after destroy returns, so their count is waited for
        // instead of read once.
        EXPECT_TRUE(testsupport::waitUntil([] { return CTransport::liveCount() == 0; }));
    }
    testsupport::SvrLogCapture quiet{SVR_LOG_ERR};
    std::string dir;
    testsupport::PrivateStream stream;
};

// The NAL units of an Annex B body without their start codes: what RTP
// carries of H.264 (start codes are the receiver's choice, 3 or 4 bytes).
std::vector<Bytes> nalUnits(const Bytes& b)
{
    std::vector<Bytes> units;
    // This value means that no unit has been opened yet, so bytes before the first start code are
    // ignored.
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        // Looking for the 3-byte code also finds the 4-byte one; its extra zero is taken off the
        // end of the unit before it. In 00 00 00 01 67 00 00 01 68 the codes are found at 1 and 5,
        // which gives the units 67 and 68.
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;
                units.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
            }
            start = i + 3;
            // Together with the loop's own step this moves past the start code just found.
            i += 2;
        }
    }
    // The last unit has no start code after it and runs to the end of the body, trailing zeros
    // included.
    if (start != std::string::npos) units.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return units;
}

class SendRoadPacketTypes : public SendRoadTest, public ::testing::WithParamInterface<int> {};

// RTP of H.264 (type 2) carries the NAL units; RTP of whole private frames
// (type 5) carries the frames byte for byte.
TEST_P(SendRoadPacketTypes, LiveFramesArriveWithTheirBodiesOverTcp)
{
    // The same number goes into both configurations, since the receiver has to unpack what the
    // sender packs.
    const int packetType = GetParam();
    int pair[2];
    ASSERT_TRUE(tcpPair(pair));

    // The receiving end.
    Observer clientObserver;
    Bodies bodies;
    CTransportChannelInterleave* clientChannel = CTransportChannelInterleave::create();
    ASSERT_EQ(clientChannel->setInterleaveChannelSock(pair[1], true), 0);
    // Interleaved channel 0 carries RTP and channel 1 RTCP; the numbers match rtpChannel and
    // rtcpChannel in the configurations of both ends.
    for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(clientChannel->addInterleaveChannel(ch), 0);
    CMediaSession* client = CMediaSession::create(&clientObserver);
    DataSourceInfo sinkInfo;
    sinkInfo.flags = DataSourceInfo::makeSink;
    ASSERT_EQ(client->setDataSource(sinkInfo), 0);
    ASSERT_EQ(client->setTransport(clientChannel, nullptr), 0);
    MediaConfigInfo in;
    in.mediaIndex = 0;
    in.dataDirection = dataIn;
    in.rtpChannel = 0;
    in.rtcpChannel = 1;
    in.pkttype = packetType;
    in.sdp.set(kSdp, 0);
    in.sdp.valid = 0;  // the description a server answered
    ASSERT_EQ(client->configMedia(in, nullptr, nullptr), 0);
    // The callback is in place before playMedia, so the first frame delivered already has
    // somewhere to go.
    ASSERT_EQ(client->attachDataProc(0, CDataSink::DataProc(&Bodies::onFrame, &bodies)), 0);
    MediaPlayRequest request;
    MediaPlayInfo response;
    ASSERT_EQ(client->playMedia(request, &response), 0);
    // The receiving end is complete at this point, before the sending end exists, so nothing can
    // arrive too early.
    ASSERT_EQ(clientChannel->setStreamSeparator(new CRtspSeparator, true), 0);

    // The sending end.
    Observer serverObserver;
    LiveMaker maker;
    // The fake is handed to the maker, whose callback supplies the session with its live source.
    // The test keeps the pointer to raise events and push frames itself.
    FakeLiveSource* source = maker.next = new FakeLiveSource;
    CTransportChannelInterleave* serverChannel = CTransportChannelInterleave::create();
    ASSERT_EQ(serverChannel->setInterleaveChannelSock(pair[0], true), 0);
    for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(serverChannel->addInterleaveChannel(ch), 0);
    CMediaSession* server = CMediaSession::create(&serverObserver);
    DataSourceInfo sourceInfo;
    sourceInfo.flags = DataSourceInfo::makeSource;
    sourceInfo.type = dataSourceLive;
    // The packet type is part of the id, so the two runs do not use the same source id.
    std::snprintf(sourceInfo.sourceId, sizeof(sourceInfo.sourceId), "send-road-%d", packetType);
    sourceInfo.liveCreateProc = maker.proc();
    ASSERT_EQ(server->setDataSource(sourceInfo), 0);
    ASSERT_EQ(server->setTransport(serverChannel, nullptr), 0);
    ASSERT_EQ(serverChannel->setStreamSeparator(new CRtspSeparator, true), 0);
    // The source announces its description before configMedia. The outgoing configuration below
    // carries no SDP of its own, unlike the incoming one above.
    source->raise(streamEventInitSdpSuccess, kSdp);
    MediaConfigInfo out;
    out.mediaIndex = 0;
    out.dataDirection = dataOut;
    out.rtpChannel = 0;
    out.rtcpChannel = 1;
    out.pkttype = packetType;
    out.packetSize = 1400;
    ASSERT_EQ(server->configMedia(out, nullptr, nullptr), 0);
    ASSERT_EQ(server->playMedia(request, &response), 0);
    EXPECT_EQ(response.tracks[0].trackId, 0);
    ASSERT_EQ(server->startStreaming(SessionFrameProc()), 0);
    ASSERT_EQ(source->countOf("start"), 1);

    // Two predicted frames before the first key frame are held back.
    for (int i = 1; i <= 2; ++i) {
        // Frames 1 and 2 are pushed again in the loop below. If these early copies got through, 52
        // frames would arrive instead of 50.
        CMediaFrame early = privateFrame(stream.frames[static_cast<size_t>(i)], false);
        source->push(0, early);
    }
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        CMediaFrame f = privateFrame(stream.frames[i], i % 25 == 0);
        source->push(0, f);
    }
    // Delivery runs through sockets and network threads, so the test waits for the count to be
    // reached.
    ASSERT_TRUE(testsupport::waitUntil([&] { return bodies.size() >= stream.frames.size(); }))
        << bodies.size() << " of " << stream.frames.size();
    // The wait ends as soon as 50 frames are there. This pause gives surplus frames time to show
    // up, so that the exact count after it means something.
    testsupport::pauseFor(100);
    ASSERT_EQ(bodies.size(), stream.frames.size());
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        const Bytes sent = bodyOf(stream.frames[i].data(), static_cast<int>(stream.frames[i].size()));
        if (packetType == 5) {
            EXPECT_EQ(bodies.whole[i], stream.frames[i]) << "frame " << i;
        } else {
            // The receiver may write start codes of another length, so the bodies are compared by
            // their NAL units and not byte by byte.
            EXPECT_EQ(nalUnits(bodies.got[i]), nalUnits(sent)) << "frame " << i;
        }
    }
    // The receiving side's RTCP: the sender's report made it across.
    EXPECT_GE(clientObserver.count('M', mediaEventRecvRtcp), 1);

    int all = -1;
    // Each side stops its media before its channel and then its session are destroyed, the sender
    // first, so the receiver is still whole while the sender shuts down.
    server->stopMedia(&all);
    serverChannel->destroy();
    CMediaSession::destroy(server);
    client->stopMedia(&all);
    clientChannel->destroy();
    CMediaSession::destroy(client);
}

INSTANTIATE_TEST_SUITE_P(Rtp, SendRoadPacketTypes, ::testing::Values(2, 5));

// The packets keep their 4-byte interleave header, so the sequence number, at bytes 2 and 3 of the
// RTP header, is found at 6 and 7.
uint16_t seqOf(const Bytes& packet) { return static_cast<uint16_t>(packet[4 + 2] << 8 | packet[4 + 3]); }
// The RTP timestamp is at bytes 4 to 7 of the RTP header, so at 8 to 11 behind the interleave
// header.
uint32_t timeOf(const Bytes& packet)
{
    return uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11];
}

// Every RTP packet of the '$' buffers the channel was given, in order.
std::vector<Bytes> packetsOf(const std::vector<FakeChannel::Sent>& sent)
{
    std::vector<Bytes> out;
    for (const FakeChannel::Sent& s : sent) {
        size_t at = 0;
        // Each packet starts with '$', a channel byte and a 16-bit length that does not count
        // these four bytes. One buffer may hold several packets in a row.
        while (at + 4 <= s.bytes.size() && s.bytes[at] == '$') {
            const size_t n = static_cast<size_t>(s.bytes[at + 2] << 8 | s.bytes[at + 3]);
            // A packet that runs past its buffer ends the walk through that buffer; packets are
            // not joined across buffers.
            if (at + 4 + n > s.bytes.size()) break;
            // The interleave header is copied along, because seqOf and timeOf count their offsets
            // from it.
            out.emplace_back(s.bytes.begin() + static_cast<long>(at), s.bytes.begin() + static_cast<long>(at + 4 + n));
            at += 4 + n;
        }
    }
    return out;
}

TEST_F(SendRoadTest, PlaybackPauseAndPlayKeepSequenceAndRtpTime)
{
    // The frames after the pause come from a minute later in the recording.
    testsupport::PrivateStream later;
    std::string error;
    ASSERT_TRUE(testsupport::makeStream(dir, "h264", 320, 240, 10, 25, 25, later, &error, 1500)) << error;

    Observer observer;
    FakeChannel channel;
    VodMaker maker;
    // As with the live source, the maker passes the fake on to the session while the test drives
    // it through this pointer.
    FakeVodSource* source = maker.next = new FakeVodSource;
    CMediaSession* session = CMediaSession::create(&observer);
    DataSourceInfo info;
    info.flags = DataSourceInfo::makeSource;
    info.type = dataSourceVod;
    std::snprintf(info.sourceId, sizeof(info.sourceId), "rtsp://127.0.0.1/record.mkv");
    info.vodCreateProc = maker.proc();
    ASSERT_EQ(session->setDataSource(info), 0);
    ASSERT_EQ(session->setTransport(&channel, nullptr), 0);
    ASSERT_FALSE(channel.sendState.empty()) << "a playback session follows the send state";
    source->raise(streamEventInitSdpSuccess, kSdp);
    MediaConfigInfo out;
    out.mediaIndex = 0;
    out.dataDirection = dataOut;
    out.rtpChannel = 0;
    out.rtcpChannel = 1;
    out.pkttype = 2;
    out.packetSize = 1400;
    ASSERT_EQ(session->configMedia(out, nullptr, nullptr), 0);
    MediaPlayRequest request;
    // Playback starts 60 s into the recording, which must reach the source as exactly one seek.
    request.nptStart = 60;
    MediaPlayInfo response;
    ASSERT_EQ(session->playMedia(request, &response), 0);
    ASSERT_EQ(source->seeks.size(), 1u);
    EXPECT_EQ(response.nptStart, 60);
    EXPECT_EQ(response.nptEnd, 3600);
    ASSERT_EQ(session->startStreaming(SessionFrameProc()), 0);
    for (size_t i = 0; i < 10; ++i) {
        CMediaFrame f = privateFrame(stream.frames[i], i == 0);
        source->frames(0, f);
    }
    const std::vector<Bytes> before = packetsOf(channel.sentOn(0));
    // Each frame makes at least one packet, and larger ones make more, so ten frames give ten
    // packets or more.
    ASSERT_GE(before.size(), 10u);
    for (size_t i = 1; i < before.size(); ++i) {
        // The sum is cut back to 16 bits so that 65535 is correctly followed by 0.
        EXPECT_EQ(seqOf(before[i]), static_cast<uint16_t>(seqOf(before[i - 1]) + 1));
    }

    ASSERT_EQ(session->pauseMedia(), 0);
    EXPECT_EQ(source->countOf("pause"), 1);
    // The packets sent before the pause have been copied already; clearing the record leaves only
    // those sent after it for the second half.
    channel.sent.clear();
    MediaPlayRequest resume;
    resume.rangeKind = -1;  // from where it stands
    ASSERT_EQ(session->playMedia(resume, &response), 0);
    // The reply has to name the sequence number of the first packet still to come, because a
    // client uses it to tell new packets from old ones.
    EXPECT_EQ(response.tracks[0].sequence, static_cast<uint16_t>(seqOf(before.back()) + 1));
    ASSERT_EQ(session->startStreaming(SessionFrameProc()), 0);
    // After a pause the source is resumed where it stands.
    EXPECT_EQ(source->countOf("resume"), 1);
    for (size_t i = 0; i < later.frames.size(); ++i) {
        CMediaFrame f = privateFrame(later.frames[i], i == 0);
        source->frames(0, f);
    }
    const std::vector<Bytes> after = packetsOf(channel.sentOn(0));
    ASSERT_GE(after.size(), 10u);
    EXPECT_EQ(seqOf(after[0]), static_cast<uint16_t>(seqOf(before.back()) + 1)) << "the sequence goes on";
    // The RTP time goes on from the paused track, not from a minute later.
    const uint32_t gap = timeOf(after[0]) - timeOf(before.back());
    // At most one frame time, 90000 / 25 = 3600 ticks, may pass across the pause. Had the
    // recording's own time been used, the minute would show as 5400000. The subtraction is
    // unsigned, so a time that went backwards becomes a huge number and fails as well.
    EXPECT_LE(gap, 3600u);
    for (size_t i = 1; i < after.size(); ++i) {
        EXPECT_EQ(seqOf(after[i]), static_cast<uint16_t>(seqOf(after[i - 1]) + 1));
        const uint32_t step = timeOf(after[i]) - timeOf(after[i - 1]);
        // Packets of one frame share a timestamp, giving a step of 0, and the next frame is 3600
        // ticks on.
        EXPECT_TRUE(step == 0 || step == 3600) << i << ": " << step;
    }
    int all = -1;
    session->stopMedia(&all);
    // The source must be stopped exactly once, by stopMedia, before the session is destroyed.
    EXPECT_EQ(source->countOf("stop"), 1);
    CMediaSession::destroy(session);
}

}  // namespace
}  // namespace sessiontest
