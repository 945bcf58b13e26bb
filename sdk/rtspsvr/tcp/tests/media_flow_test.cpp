// Media of a live source through a TCP session: after SETUP (track 0
// interleaved) and the first PLAY's pacing decision, the frames the source
// gives reach the client on the connection, in order, from the first key
// frame on.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <mutex>

#include "streamapp_records/sdp_info.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_mediasession/stream_source.h"
#include "streamsvr_transport/transport_strategy.h"
#include "tcp_session_fixture.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using namespace Korvex::StreamApp::tcptest;

namespace {

// A live source the test pushes frames into.
class PushSource : public StreamSvr::ILiveStreamSource {
public:
    int init(const StreamSvr::StreamEventProc& proc) override {
        m_event = proc;
        return 0;
    }
    int start(const StreamSvr::StreamFrameProc& proc) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames = proc;
        return 0;
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames = StreamSvr::StreamFrameProc();
    }
    int getPacketType() override { return 0; }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    void describe() {
        SdpInfo sdp;
        sdp.set("v=0\r\n", 0);
        sdp.valid = 1;
        m_event(StreamSvr::streamEventInitSdpSuccess, &sdp);
    }
    void push(int index, StreamSvr::CMediaFrame& frame) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_frames.empty()) m_frames(index, frame);
    }

private:
    std::mutex m_lock;
    StreamSvr::StreamEventProc m_event;
    StreamSvr::StreamFrameProc m_frames;
};

class NoEvents : public StreamSvr::IMediaEventObserver {
public:
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }
};

class LiveSession : public TestSession {
public:
    explicit LiveSession(IRtspSessionManager* manager) : TestSession(manager) {
        m_media = StreamSvr::CMediaSession::create(&m_events);
    }
    ~LiveSession() override {
        stop_requests();
        exit(false);
        if (m_media != nullptr) StreamSvr::CMediaSession::destroy(m_media);
    }
    StreamSvr::CMediaSession* media() { return m_media; }
    PushSource* source = nullptr;

    // What DESCRIBE and SETUP leave: the source, the track, its transport.
    bool setUp() {
        source = new PushSource;
        StreamSvr::DataSourceInfo info;
        info.flags = StreamSvr::DataSourceInfo::makeSource;
        info.type = StreamSvr::dataSourceLive;
        std::snprintf(info.sourceId, sizeof(info.sourceId), "tcp-flow-%p", static_cast<void*>(this));
        info.liveCreateProc = StreamSvr::LiveStreamCreateProc(&LiveSession::make, this);
        if (m_media->setDataSource(info) != 0) {
            ADD_FAILURE() << "setDataSource";
            return false;
        }
        source->describe();
        StreamSvr::MediaConfigInfo track;
        track.mediaIndex = 0;
        track.dataDirection = StreamSvr::dataOut;
        track.rtpChannel = 0;
        track.rtcpChannel = 1;
        track.pkttype = 0;
        if (m_media->configMedia(track, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "configMedia";
            return false;
        }
        setUrlType(0);
        entry(0).transportType = 0;
        entry(0).packetType = 2;
        return update_transport(0) == 0;
    }
    // What PLAY does: the pacing decision, then the media.
    bool play() {
        if (handle_transportStrategy() != 0) return false;
        StreamSvr::MediaPlayRequest request;
        StreamSvr::MediaPlayInfo response;
        return m_media->playMedia(request, &response) == 0 &&
               m_media->startStreaming(StreamSvr::SessionFrameProc()) == 0;
    }

protected:
    StreamSvr::CMediaSession* media_session() override { return m_media; }

private:
    StreamSvr::ILiveStreamSource* make(const char*) {
        StreamSvr::ILiveStreamSource* s = source;
        return s;
    }
    NoEvents m_events;
    StreamSvr::CMediaSession* m_media = nullptr;
};

// A '$' packet on channel 0 holding an RTP header with seq and a payload.
std::string packet(uint16_t seq, size_t payload) {
    std::string rtp = {
        '\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xff), 0, 0, 0, 1, 0x11, 0x22,
        0x33,   0x44};
    rtp.append(payload, static_cast<char>(seq & 0x7f));
    return interleaved(0, rtp);
}

StreamSvr::CMediaFrame frameOf(const std::string& bytes, int type) {
    StreamSvr::CMediaFrame f(static_cast<int>(bytes.size()) + 1, 0);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    f.setType(type);
    return f;
}

// The '$' packets of a byte stream: channel 0 concatenated into *media, the
// count of channel 1's into *other; false when the stream is not all packets,
// ends inside one or uses another channel.
bool splitPackets(const std::string& bytes, std::string* media, int* other) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] != '$' || at + 4 > bytes.size()) return false;
        const size_t length =
            (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
        if (at + 4 + length > bytes.size()) return false;
        if (bytes[at + 1] == 0) {
            media->append(bytes, at, 4 + length);
        } else if (bytes[at + 1] == 1) {
            ++*other;
        } else {
            return false;
        }
        at += 4 + length;
    }
    return true;
}

TEST(TcpMediaFlow, LiveFramesReachTheClientThroughTheSessionsStrategy) {
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    ASSERT_EQ(0, StreamSvr::CTransportStrategy::globalInit(2, 0, 0, 0));
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    publishRtspSvrConfig(config);
    {
        RecordingManager manager;
        Connection conn;
        ASSERT_TRUE(conn.ok());
        LiveSession session(&manager);
        const std::string first = options(1);
        ASSERT_EQ(0, session.init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
        ASSERT_TRUE(conn.readUntil("CSeq: 1\r\n"));
        testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_WARN);
        ASSERT_TRUE(session.setUp()) << log.all();
        ASSERT_TRUE(session.play()) << log.all();
        EXPECT_EQ(session.strategy_state(), 3);

        // A P frame before the first key frame is held back.
        std::string expected;
        StreamSvr::CMediaFrame early = frameOf(packet(1, 100), 'P');
        session.source->push(0, early);
        for (uint16_t seq = 2; seq < 42; ++seq) {
            const std::string bytes = packet(seq, 200 + seq * 10);
            StreamSvr::CMediaFrame f = frameOf(bytes, seq == 2 ? 'I' : 'P');
            session.source->push(0, f);
            expected += bytes;
        }
        std::string got;
        EXPECT_TRUE(conn.readUntil(packet(41, 200 + 41 * 10), &got, 60000));
        std::string media;
        int other = 0;
        ASSERT_TRUE(splitPackets(got, &media, &other));
        EXPECT_EQ(media, expected);
        // Besides the media only the session's RTCP goes out, on channel 1.
        (void)other;
    }
    StreamSvr::CTransportStrategy::globalDeinit();
}

// A client that never reads its socket: the source's thread is never held
// by it, and a client beside it still gets every frame.
TEST(TcpMediaFlow, ClientThatNeverReadsDoesNotStallTheOthers) {
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    ASSERT_EQ(0, StreamSvr::CTransportStrategy::globalInit(2, 0, 0, 0));
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    publishRtspSvrConfig(config);
    {
        RecordingManager manager;
        Connection stalled, reading;
        ASSERT_TRUE(stalled.ok() && reading.ok());
        // Small buffers on both ends of the stalled connection fill at once.
        int small = 4096;
        ::setsockopt(stalled.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        ::setsockopt(stalled.server->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        LiveSession a(&manager), b(&manager);
        const std::string first = options(1);
        ASSERT_EQ(0, a.init(nullptr, stalled.server, first.data(), static_cast<int>(first.size())));
        ASSERT_EQ(0, b.init(nullptr, reading.server, first.data(), static_cast<int>(first.size())));
        ASSERT_TRUE(stalled.readUntil("CSeq: 1\r\n"));
        ASSERT_TRUE(reading.readUntil("CSeq: 1\r\n"));
        ASSERT_TRUE(a.setUp() && b.setUp());
        ASSERT_TRUE(a.play() && b.play());
        // Far more than the stalled connection's buffers hold.
        std::string expected;
        std::string got;
        const int kFrames = 3000;
        for (int i = 0; i < kFrames; ++i) {
            const uint16_t seq = static_cast<uint16_t>(i + 1);
            const std::string bytes = packet(seq, 1400);
            StreamSvr::CMediaFrame fa = frameOf(bytes, i == 0 ? 'I' : 'P');
            StreamSvr::CMediaFrame fb = frameOf(bytes, i == 0 ? 'I' : 'P');
            a.source->push(0, fa);
            b.source->push(0, fb);
            expected += bytes;
            if (i % 100 == 99) {
                // The reading client keeps up as a player would.
                std::string part;
                ASSERT_TRUE(reading.readUntil(bytes, &part, 60000)) << i;
                got += part;
            }
        }
        std::string media;
        int other = 0;
        ASSERT_TRUE(splitPackets(got, &media, &other));
        EXPECT_EQ(media.size(), expected.size());
        EXPECT_TRUE(media == expected);
        // The stalled connection really is full: it holds a small part.
        int queued = 0;
        ASSERT_EQ(0, ::ioctl(stalled.client, FIONREAD, &queued));
        EXPECT_LT(static_cast<size_t>(queued), expected.size() / 10);
        a.exit(false);
        b.exit(false);
    }
    StreamSvr::CTransportStrategy::globalDeinit();
}

}  // namespace
