// The media session against recording doubles: track configuration, the
// receive routing of RTP and RTCP, receiver reports on the session timer,
// the key-frame gate of the send path, source events and BYE, per-track stop
// and the play responses.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "session_fakes.h"
#include "streamsvr_mediasession/live_data_source.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_mediasession/sender_factory.h"
#include "varedovuradi/media_buffer.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace sessiontest {
namespace {

// Logs are captured at debug level because many tests recognise a refusal or a warning by its
// text.
class MediaSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }
    // Runs after the locals of the test are gone, so a session that keeps its source shows up
    // here.
    void TearDown() override { EXPECT_EQ(Alive::count(), 0) << "a stream source was not destroyed"; }
    testsupport::SvrLogCapture log{SVR_LOG_DEBUG};
};

// A data proc that keeps a copy of each packet with its media index, under a lock as packets may
// come from other threads.
struct Packets {
    int onPacket(int index, CMediaFrame& f)
    {
        std::lock_guard<std::mutex> g(lock);
        got.push_back({index, bytesOf(f)});
        return 0;
    }
    // Returns a copy, so the caller can look through it without the lock.
    std::vector<std::pair<int, Bytes>> all()
    {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }
    std::mutex lock;
    std::vector<std::pair<int, Bytes>> got;
};

// RTCP takes the channel after RTP, so tracks need RTP channels two apart.
MediaConfigInfo track(int index, int direction, int rtp, int pkttype, bool rtcp = true)
{
    MediaConfigInfo c;
    c.mediaIndex = index;
    c.dataDirection = direction;
    c.rtpChannel = rtp;
    c.rtcpChannel = rtp + 1;
    c.pkttype = pkttype;
    c.needRtcp = rtcp;
    return c;
}

// A receiving session with tracks 0 (channels 0/1) and 1 (2/3) and RTP passed
// through to a data proc (source and destination type 2).
struct Receiver {
    // The session is given pointers to these three. The destructor body destroys it before the
    // members go, so they outlive it.
    Observer observer;
    FakeChannel channel;
    Packets packets;
    CMediaSession* session = nullptr;
    explicit Receiver(bool rtcp = true)
    {
        session = CMediaSession::create(&observer);
        DataSourceInfo info;
        info.flags = DataSourceInfo::makeSink;
        EXPECT_EQ(session->setDataSource(info), 0);
        EXPECT_EQ(session->setTransport(&channel, nullptr), 0);
        for (int i = 0; i < 2; ++i) {
            // Both start with values the call must replace: the index with the track's own, the
            // SSRC with 0 for a receiving track.
            int index = -1;
            uint32_t ssrc = 1;
            EXPECT_EQ(session->configMedia(track(i, dataIn, 2 * i, 2, rtcp), &index, &ssrc), 0);
            EXPECT_EQ(index, i);
            EXPECT_EQ(ssrc, 0u);
        }
        EXPECT_EQ(session->attachDataProc(2, CDataSink::DataProc(&Packets::onPacket, &packets)), 0);
    }
    // Stops all tracks (-1) before the session is destroyed.
    ~Receiver()
    {
        int all = -1;
        session->stopMedia(&all);
        CMediaSession::destroy(session);
    }
};

// The type of the first configured track holds for the whole session: after type 2, type 0 is
// refused. Type -1 and the media indexes 8 and -1 are refused as well.
TEST_F(MediaSessionTest, ConfigMediaKeepsOnePacketType)
{
    Receiver r;
    // Track 2 asks for another packet type: refused and left unconfigured.
    EXPECT_EQ(r.session->configMedia(track(2, dataIn, 4, 0), nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("packet type = 2, config type = 0"));
    EXPECT_EQ(r.session->configMedia(track(3, dataIn, 6, -1), nullptr, nullptr), -1);
    EXPECT_EQ(r.session->configMedia(track(8, dataIn, 6, 2), nullptr, nullptr), -1);
    EXPECT_EQ(r.session->configMedia(track(-1, dataIn, 6, 2), nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("config info invalid for session"));
    // Channel 4 would have been the RTP channel of track 2. As that track was refused, the packet
    // has no owner: it is logged and does not reach the data proc.
    r.channel.deliver(4, rtp(1));
    EXPECT_TRUE(log.contains("sendChannel:4, frame leak!"));
    EXPECT_TRUE(r.packets.all().empty());
}

// Tracks that only receive can be played; the missing dataOut is logged but is no error.
TEST_F(MediaSessionTest, ReceiveOnlyPlayMakesRtcpParsersAndAnswersWithAWarning)
{
    Receiver r;
    MediaPlayRequest request;
    MediaPlayInfo response;
    // Configuring a track does not make its parser, playing does.
    EXPECT_FALSE(r.session->hasRtcpParser(0));
    ASSERT_EQ(r.session->playMedia(request, &response), 0);
    EXPECT_TRUE(log.contains("playMedia with no dataOut attribute. "));
    EXPECT_TRUE(r.session->hasRtcpParser(0));
    EXPECT_TRUE(r.session->hasRtcpParser(1));
    EXPECT_FALSE(r.session->hasRtcpParser(2));
    EXPECT_EQ(response.tracks[0].trackId, 0);
    EXPECT_EQ(response.tracks[1].trackId, 1);
    // -1 marks a track that was not configured.
    EXPECT_EQ(response.tracks[2].trackId, -1);
    request.mediaIndex = 8;
    EXPECT_EQ(r.session->playMedia(request, &response), -1);
    EXPECT_TRUE(log.contains("play info invalid."));
}

// One session takes all cases in turn, so the packet counts in the table add up from row to row.
TEST_F(MediaSessionTest, PacketsGoToTheDataSinkAndRtcpToTheObserver)
{
    Receiver r;
    MediaPlayRequest request;
    MediaPlayInfo response;
    ASSERT_EQ(r.session->playMedia(request, &response), 0);

    struct Case {
        const char* what;
        int channel;
        Bytes bytes;
        int event;     // media event raised besides 10, or 0
        int index;     // its media index
        Bytes record;  // its bytes
        int packets;   // packets at the data proc afterwards
    };
    const Bytes report = rtcpReport(false);
    // The BYE event carries this text and not the bytes of the packet.
    const std::string bye = "receive rtcp bye packet";
    // Channel 3 belongs to track 1. In the row with the interleave head the observer is expected
    // to get the bare report, so the head must be cut off before the event is raised.
    const Case cases[] = {
        {"RTP of track 0", 0, rtp(7), 0, -1, Bytes(), 1},
        {"RTP of track 1", 2, rtp(9), 0, -1, Bytes(), 2},
        {"RTCP of track 0", 1, report, mediaEventRecvRtcp, 0, report, 2},
        {"RTCP behind an interleave head", 3, interleaved(3, report), mediaEventRecvRtcp, 1, report, 2},
        {"a BYE", 3, rtcpReport(true), mediaEventRtcpBye, 1, Bytes(bye.begin(), bye.end()), 2},
        {"no such channel", 9, rtp(10), 0, -1, Bytes(), 2},
    };
    int packetEvents = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves only the events of the current case to be counted.
        r.observer.events.clear();
        r.channel.deliver(c.channel, c.bytes);
        ++packetEvents;
        // Raised for each delivered packet, even on channel 9, which belongs to no track.
        EXPECT_EQ(r.observer.count('M', mediaEventPacket), 1);
        EXPECT_EQ(static_cast<int>(r.packets.all().size()), c.packets);
        if (c.event != 0) {
            const std::vector<Observer::Event> got = r.observer.of('M', c.event);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].index, c.index);
            EXPECT_EQ(got[0].bytes, c.record);
        } else {
            // For RTP and for an unknown channel the packet event is the only one.
            EXPECT_EQ(r.observer.events.size(), 1u);
        }
    }
    EXPECT_EQ(r.packets.all()[0].first, 0);
    EXPECT_EQ(r.packets.all()[0].second, rtp(7));
    EXPECT_EQ(r.packets.all()[1].first, 1);
    EXPECT_TRUE(log.contains("sendChannel:9, frame leak!"));

    // RTCP of more than 1024 bytes is not handed to the observer.
    r.observer.events.clear();
    Bytes big = rtcpReport(false);
    big[3] = 255;  // length word: 256 words
    // Four bytes over the limit, while the header declares (255 + 1) * 4 = 1024 bytes.
    big.resize(1028, 0);
    r.channel.deliver(1, big);
    EXPECT_EQ(r.observer.count('M', mediaEventRecvRtcp), 0);
    EXPECT_TRUE(log.contains("is too long"));
}

// Reads an RR the session sent: (source SSRC, fraction, cumulative, highest).
struct Report {
    // The two loss fields start at -1, since 0 is a valid result and would hide a field that was
    // not read.
    uint32_t source = 0;
    int fraction = -1;
    int cumulative = -1;
    uint32_t highest = 0;
};
// Takes a framed packet and returns false unless it starts with a receiver report of exactly one
// block.
bool readReport(const Bytes& b, Report& out)
{
    // The interleave head is 4 bytes, the report 8 of header and 24 of block, so 36 at least. Byte
    // 5 is the RTCP type, 201 for a receiver report, and the low five bits of byte 4 are the
    // number of blocks.
    if (b.size() < 4 + 32 || b[0] != '$' || b[5] != 201 || (b[4] & 0x1f) != 1) return false;
    // The block starts at byte 12. Its numbers are big-endian, with 24 bits for the cumulative
    // loss.
    const uint8_t* block = b.data() + 4 + 8;
    out.source = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
    out.fraction = block[4];
    out.cumulative = block[5] << 16 | block[6] << 8 | block[7];
    out.highest = uint32_t(block[8]) << 24 | uint32_t(block[9]) << 16 | uint32_t(block[10]) << 8 | block[11];
    return true;
}

// Time comes from a test clock, so the report periods pass without waiting for them.
TEST_F(MediaSessionTest, ReceiverReportEveryPeriodWithTheFractionLost)
{
    Korvex::Ravud::CTestClock clock;
    Receiver r;
    MediaPlayRequest request;
    MediaPlayInfo response;
    ASSERT_EQ(r.session->playMedia(request, &response), 0);
    // Sequence 1, 2, 4: one of four lost.
    for (uint16_t s : {1, 2, 4}) r.channel.deliver(0, rtp(s, 0xCAFE0001));

    // Channel 1 is the RTCP channel of track 0.
    auto reports = [&] { return r.channel.sentOn(1).size(); };
    // Steps of 20 ms until the report, so that a reactor thread in a wait it
    // began before the clock moved sees each due tick soon. The period is
    // counted in ticks of the shared timer, whose schedule catches up one
    // tick per step once behind (a reactor held up on a loaded machine, an
    // earlier test's clock): the clock goes on until the fifth, however
    // long that takes.
    auto advanceUntilReports = [&](size_t count) {
        // Gives up after 60 s of test time, 3000 steps, so a missing report fails the test instead
        // of hanging it.
        for (int moved = 0; reports() < count && moved < 60000; moved += 20) {
            clock.advanceMillis(20);
            // A real pause, in which the timer's thread can run and see the new time.
            testsupport::pauseFor(1);
        }
    };
    advanceUntilReports(1);
    ASSERT_GE(reports(), 1u) << "no report in the first period";
    const std::vector<FakeChannel::Sent> first = r.channel.sentOn(1);
    // The clock stops moving at the first report, so a second one here would mean that the period
    // is too short.
    ASSERT_EQ(first.size(), 1u);
    Report rr;
    // Sequence 1 to 4 makes four expected and three received, so one lost: 1 * 256 / 4 = 64. The
    // highest sequence is 4, without a wrap.
    ASSERT_TRUE(readReport(first[0].bytes, rr));
    EXPECT_EQ(rr.source, 0xCAFE0001u);
    EXPECT_EQ(rr.fraction, 64);  // 1 of 4, in 256ths
    EXPECT_EQ(rr.cumulative, 1);
    EXPECT_EQ(rr.highest, 4u);
    // Track 1 received nothing but reports too, on its own RTCP channel.
    ASSERT_TRUE(testsupport::waitUntil([&] { return r.channel.sentOn(3).size() == 1; }));

    advanceUntilReports(2);
    ASSERT_GE(reports(), 2u) << "no report in the second period";
    // Time for a surplus third report to show itself before the exact count.
    testsupport::pauseFor(50);
    EXPECT_EQ(reports(), 2u);
    ASSERT_TRUE(readReport(r.channel.sentOn(1)[1].bytes, rr));
    // The fraction covers only the time since the last report, where nothing arrived and nothing
    // was missed; the cumulative loss keeps its 1.
    EXPECT_EQ(rr.fraction, 0);  // nothing lost since
    EXPECT_EQ(rr.cumulative, 1);
}

// A live source through the session: the fake raises the SDP, the session
// sends what the channel gets (pass-through: source and destination type 0).
struct LiveSender {
    Observer observer;
    FakeChannel channel;
    LiveMaker maker;
    // The test keeps this pointer to drive the source and does not delete it. The fixture checks
    // at the end that the source was destroyed.
    FakeLiveSource* source = new FakeLiveSource;
    CMediaSession* session = nullptr;
    std::string id;

    // The order matters: the maker must hold the fake before setDataSource can ask for it, and the
    // SDP is raised before the tracks are configured. A source id not used by another test keeps
    // the tests apart.
    explicit LiveSender(const std::string& sourceId, int tracks = 2, int pkttype = 0) : id(sourceId)
    {
        // The source delivers the same type the tracks ask for below, so frames pass unchanged.
        source->packetType = pkttype;
        maker.next = source;
        session = CMediaSession::create(&observer);
        DataSourceInfo info;
        info.flags = DataSourceInfo::makeSource;
        info.type = dataSourceLive;
        std::snprintf(info.sourceId, sizeof(info.sourceId), "%s", id.c_str());
        info.liveCreateProc = maker.proc();
        EXPECT_EQ(session->setDataSource(info), 0);
        EXPECT_EQ(session->setTransport(&channel, nullptr), 0);
        source->raise(streamEventInitSdpSuccess, "v=0\r\n");
        for (int i = 0; i < tracks; ++i) {
            EXPECT_EQ(session->configMedia(track(i, dataOut, 2 * i, pkttype), nullptr, nullptr), 0);
        }
    }
    // Starting takes two calls: playMedia prepares the tracks, startStreaming lets the frames
    // flow. Returns -1 if the first fails, else the result of the second.
    int play()
    {
        MediaPlayRequest request;
        MediaPlayInfo response;
        if (session->playMedia(request, &response) < 0) return -1;
        return session->startStreaming(SessionFrameProc());
    }
    // All 8 bytes of the frame are the marker, so any byte tells which frame it was.
    void push(int index, int type, uint8_t marker)
    {
        CMediaFrame f = frameOf(Bytes(8, marker), type);
        source->push(index, f);
    }
    // The first byte of each packet on the channel, in sending order. Meant for the RTP channels,
    // where frames go out unchanged. The parameter hides the member, hence this->.
    std::vector<uint8_t> markersOn(int channel)
    {
        std::vector<uint8_t> out;
        for (const FakeChannel::Sent& s : this->channel.sentOn(channel)) out.push_back(s.bytes[0]);
        return out;
    }
    // Stops all tracks first; the members above are still alive while the session goes.
    ~LiveSender()
    {
        int all = -1;
        session->stopMedia(&all);
        CMediaSession::destroy(session);
    }
};

TEST_F(MediaSessionTest, SendingStartsWithTheFirstKeyFrame)
{
    // Five tracks, so that media 4 exists; its RTP channel is 2 * 4 = 8.
    LiveSender s("session-gate", 5);
    ASSERT_EQ(s.play(), 0);
    ASSERT_EQ(s.source->countOf("start"), 1);
    // 'W' passes the live source's own hold (it holds only P and B) but not
    // the session's; audio and media 4 always go.
    s.push(0, 'W', 1);
    s.push(1, 'A', 2);
    s.push(4, 'W', 3);
    s.push(0, 'P', 4);  // held back by the source
    s.push(0, 'I', 5);
    s.push(0, 'P', 6);
    s.push(0, 'W', 7);
    // Marker 1 was dropped by the session and 4 by the source. From the key frame 5 on everything
    // goes, also the 'W' that was dropped before.
    EXPECT_EQ(s.markersOn(0), (std::vector<uint8_t>{5, 6, 7}));
    // Sent although no key frame had been seen yet: the gate does not hold audio.
    EXPECT_EQ(s.markersOn(2), (std::vector<uint8_t>{2}));
    EXPECT_EQ(s.markersOn(8), (std::vector<uint8_t>{3}));
    // A frame that is not valid means that the source failed.
    CMediaFrame broken;
    s.source->push(1, broken);
    // The event carries the index of the track the bad frame came in on.
    const std::vector<Observer::Event> reset = s.observer.of('M', mediaEventConnectReset);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].index, 1);
    EXPECT_EQ(std::string(reset[0].bytes.begin(), reset[0].bytes.end()), "connect was reset");
}

// Frames from the source's thread, end-of-stream events (each sending a BYE
// on every track) from another and periodic reports from the timer's,
// all at once on the same tracks and RTCP parsers.
TEST_F(MediaSessionTest, FramesByeAndReportsFromSeveralThreads)
{
    // Declared before the sender, so it outlives the session whose timer reads it.
    Korvex::Ravud::CTestClock clock;
    LiveSender s("session-threads", 2);
    ASSERT_EQ(s.play(), 0);
    // Starting may already have sent reports, so only those after it are counted.
    const size_t reportsAtStart = s.channel.sentOn(1).size();
    std::atomic<bool> done{false};
    std::thread frames([&] {
        // Even numbers go to track 0 and odd ones to the audio track, 200 each. Frame 0 is a key
        // frame, so the gate opens at once and no frame is held back.
        for (int i = 0; i < 400; ++i) s.push(i % 2, i % 2 == 1 ? 'A' : (i % 50 == 0 ? 'I' : 'P'), 1);
    });
    std::thread ends([&] {
        for (int i = 0; i < 50; ++i) s.source->raise(streamEventStreamLost);
    });
    // The clock moves on until a periodic report has gone out as well.
    const bool reported = testsupport::waitUntil([&] {
        clock.advanceMillis(20);
        // The 50 end events account for 50 packets on this channel; one more can only be a
        // periodic report.
        return s.channel.sentOn(1).size() >= reportsAtStart + 50 + 1 &&
               s.observer.count('S', streamEventStreamLost) == 50;
    });
    frames.join();
    ends.join();
    done = true;
    EXPECT_TRUE(reported) << s.channel.sentOn(1).size() - reportsAtStart;
    EXPECT_EQ(s.observer.count('S', streamEventStreamLost), 50);
    // All frames arrive on both tracks: a lost stream sends a BYE but does not stop the frames
    // after it.
    EXPECT_EQ(s.markersOn(2).size(), 200u);
    EXPECT_EQ(s.markersOn(0).size(), 200u);
}

// Each event is raised on a fresh session. The table tells what the observer must get and whether
// a BYE must go out.
TEST_F(MediaSessionTest, SourceEventsReachTheObserverAndEndsSendBye)
{
    struct Case {
        int event;
        // How the observer records it: 'S' for a stream event, 'M' for a media event.
        char kind;
        // The code the observer gets. The content change goes in as a stream event and comes out
        // as a media event.
        int raised;
        bool bye;
    };
    const Case cases[] = {
        {streamEventInitSdpChange, 'S', streamEventInitSdpChange, false},
        {streamEventPlaybackStopped, 'S', streamEventPlaybackStopped, false},
        {streamEventStreamLost, 'S', streamEventStreamLost, true},
        {streamEventPlaybackFinished, 'S', streamEventPlaybackFinished, true},
        {streamEventContentChange, 'M', mediaEventContentChange, false},
        {7, 'S', streamEventInitSdpFailed, false},
        {streamEventSdpReady, 'S', streamEventSdpReady, false},
    };
    // With packet type 5 the same events are reported but no BYE is sent.
    for (int pkttype : {0, 5}) {
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "event " << c.event << " packet type " << pkttype);
            // Each round has its own id, such as session-events-0-3, so no session meets the
            // source of another round.
            LiveSender s("session-events-" + std::to_string(pkttype) + "-" + std::to_string(n++), 2, pkttype);
            ASSERT_EQ(s.play(), 0);
            // The start may have put reports on the RTCP channels, so only the difference counts.
            const size_t before1 = s.channel.sentOn(1).size();
            const size_t before3 = s.channel.sentOn(3).size();
            s.source->raise(c.event, "v=0\r\nchanged\r\n");
            ASSERT_EQ(s.observer.count(c.kind, c.raised), 1);
            const std::vector<Observer::Event> got = s.observer.of(c.kind, c.raised);
            // These two events hand the SDP text on with a non-zero argument; the other stream
            // events come with argument 0.
            if (c.raised == streamEventInitSdpChange || c.raised == streamEventPlaybackStopped) {
                EXPECT_NE(got[0].argument, 0);
                EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "v=0\r\nchanged\r\n");
            } else if (c.kind == 'S') {
                EXPECT_EQ(got[0].argument, 0);
            }
            const bool bye = c.bye && pkttype != 5;
            const std::vector<FakeChannel::Sent> on1 = s.channel.sentOn(1);
            const std::vector<FakeChannel::Sent> on3 = s.channel.sentOn(3);
            // Both tracks get exactly one packet for an end of stream, and none for the other
            // events.
            ASSERT_EQ(on1.size(), before1 + (bye ? 1 : 0));
            ASSERT_EQ(on3.size(), before3 + (bye ? 1 : 0));
            if (bye) {
                // The reason stands as plain text inside the BYE, so it can be searched for in the
                // raw bytes.
                const std::string text(on1.back().bytes.begin(), on1.back().bytes.end());
                EXPECT_NE(text.find("End of Stream"), std::string::npos);
                // Nothing was sent yet: a receiver report leads the BYE.
                EXPECT_EQ(on1.back().bytes[5], 201);
            }
        }
    }
}

// Stopping a track only disables it at the source. The source itself is stopped with the last
// track.
TEST_F(MediaSessionTest, StoppingOneTrackLeavesTheOthers)
{
    const char* id = "session-per-track";
    {
        LiveSender s(id, 2);
        ASSERT_EQ(s.play(), 0);
        // This session is the only user of the source.
        EXPECT_EQ(CMediaSession::getDataSourceRefCount(id), 1);
        s.push(0, 'I', 1);
        s.push(1, 'A', 2);
        // stopMedia takes the track by pointer; 0 is the first track and not all of them.
        int zero = 0;
        ASSERT_EQ(s.session->stopMedia(&zero), 0);
        EXPECT_EQ(s.source->countOf("disable0"), 1);
        EXPECT_EQ(s.source->countOf("stop"), 0);
        s.push(0, 'P', 3);
        s.push(1, 'A', 4);
        // Frame 3 came after the stop and is dropped, while frame 4 on the other track still goes.
        EXPECT_EQ(s.markersOn(0), (std::vector<uint8_t>{1}));
        EXPECT_EQ(s.markersOn(2), (std::vector<uint8_t>{2, 4}));
        // The last track: the session is cleaned up and the source stopped.
        int one = 1;
        ASSERT_EQ(s.session->stopMedia(&one), 0);
        EXPECT_EQ(s.source->countOf("disable1"), 1);
        EXPECT_EQ(s.source->countOf("stop"), 1);
        // -1 means that no source is known by this id any more; a source in use gives 1 or more.
        EXPECT_EQ(CMediaSession::getDataSourceRefCount(id), -1);
        EXPECT_TRUE(log.contains("CMediaSessionImpl::cleanup"));
        // Out of range on either side: 8 lies above the tracks, and -2 below the -1 that stands
        // for all.
        int bad = 8;
        EXPECT_EQ(s.session->stopMedia(&bad), -1);
        bad = -2;
        EXPECT_EQ(s.session->stopMedia(&bad), -1);
    }
    // Checked after the inner block, when the session is destroyed: no source may be left waiting
    // in the manager.
    EXPECT_EQ(CDataSourceManager::instance()->parkedCount(), 0);
}

// The session has no data source here, so this also shows what each call answers before one is
// set.
TEST_F(MediaSessionTest, Options)
{
    Observer observer;
    CMediaSession* session = CMediaSession::create(&observer);
    int value = 1;
    struct Case {
        int option;
        const void* value;
        int length;
        int result;
    };
    // 3 is accepted as a time zone; 33 and -1 are out of range.
    int tz33 = 33, tz3 = 3, tzNeg = -1;
    uint8_t on = 1;
    // A missing value or a length of 0 is refused even for a known option, and 9 is no option at
    // all.
    const Case cases[] = {
        {CMediaSession::optionSumVerify, &value, 4, 0},  {CMediaSession::optionSumVerify, nullptr, 4, -1},
        {CMediaSession::optionSumVerify, &value, 0, -1}, {CMediaSession::optionCountSentBytes, &on, 1, 0},
        {CMediaSession::optionFrameState, &value, 4, 0}, {CMediaSession::optionTimeZone, &tz3, 4, 0},
        {CMediaSession::optionTimeZone, &tz33, 4, -1},   {CMediaSession::optionTimeZone, &tzNeg, 4, -1},
        {9, &value, 4, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session->setOption(c.option, c.value, c.length), c.result) << c.option;
    }
    EXPECT_TRUE(log.contains("invalid parameter timezone:33"));
    // Both start with values the call must overwrite. Without a source the statistics still
    // succeed, with type none and 0 bytes.
    int type = -1;
    uint64_t bytes = 7;
    EXPECT_EQ(session->getSendStatistics(&type, &bytes), 0);
    EXPECT_EQ(type, dataSourceNone);
    EXPECT_EQ(bytes, 0u);
    // These four calls fail: an empty adapter, no source to ask for information, no media to
    // update with, and no data sink to attach to.
    EXPECT_EQ(session->setMediaAdapter(Korvex::Memory::TSharedPtr<IMediaAdapter>()), -1);
    int64_t info = 0;
    EXPECT_EQ(session->getInfo(&info), -1);
    EXPECT_EQ(session->updateMedia(nullptr), -1);
    EXPECT_EQ(session->attachDataProc(0, CDataSink::DataProc()), -1);
    EXPECT_TRUE(log.contains("invalid state when just as sender, no data sink."));
    FakeChannel channel;
    // A null channel is refused and leaves the session free to take a real one.
    EXPECT_EQ(session->setTransport(nullptr, nullptr), -1);
    EXPECT_EQ(session->setTransport(&channel, nullptr), 0);
    // The transport can be set only once; even the same channel is refused the second time.
    EXPECT_EQ(session->setTransport(&channel, nullptr), -1);
    EXPECT_TRUE(log.contains("m_transport  has been set already!"));
    CMediaSession::destroy(session);
}

// The option is switched on before the start, so the first frame is counted too.
TEST_F(MediaSessionTest, SentBytesAreCountedWhileAsked)
{
    LiveSender s("session-count", 1);
    uint8_t on = 1;
    ASSERT_EQ(s.session->setOption(CMediaSession::optionCountSentBytes, &on, 1), 0);
    ASSERT_EQ(s.play(), 0);
    s.push(0, 'I', 1);
    s.push(0, 'P', 2);
    int type = -1;
    uint64_t bytes = 0;
    ASSERT_EQ(s.session->getSendStatistics(&type, &bytes), 0);
    EXPECT_EQ(type, dataSourceLive);
    // Two frames of 8 bytes.
    EXPECT_EQ(bytes, 16u);
    ASSERT_EQ(s.session->getSendStatistics(&type, &bytes), 0);
    // Reading the statistics sets the count back to 0, so each call gives the bytes since the last
    // one.
    EXPECT_EQ(bytes, 0u);
    int64_t info = 0;
    // With a live source there is information to give; a session without a source answers -1.
    EXPECT_EQ(s.session->getInfo(&info), 0);
    EXPECT_NE(info, 0);
}

// A live stream has no past to seek in, so the answers follow the source and not the range asked
// for.
TEST_F(MediaSessionTest, LiveSessionPlayResponses)
{
    LiveSender s("session-live-range", 1);
    MediaPlayRequest request;
    MediaPlayInfo response;
    request.rangeKind = rangeNpt;
    request.nptStart = 12;
    ASSERT_EQ(s.session->playMedia(request, &response), 0);
    // The start of 12 is ignored: live play answers 0, with -1 for an open end.
    EXPECT_EQ(response.nptStart, 0);
    EXPECT_EQ(response.nptEnd, -1);
    EXPECT_EQ(response.tracks[0].trackId, 0);
    EXPECT_EQ(response.tracks[1].trackId, -1);
    request.rangeKind = rangeClock;
    request.clockStart.year = 2024;
    request.clockStart.month = 5;
    request.clockEnd.year = 2025;
    ASSERT_EQ(s.session->getPlayResponseInfo(request, &response), 0);
    // A clock range gets its start back, but the end of 2025 is dropped and stays 0.
    EXPECT_EQ(response.clockStart.year, 2024);
    EXPECT_EQ(response.clockStart.month, 5);
    EXPECT_EQ(response.clockEnd.year, 0);
    request.rangeKind = rangeByte;
    // A byte range is not refused: the call succeeds and only logs that it suits no live stream.
    ASSERT_EQ(s.session->getPlayResponseInfo(request, &response), 0);
    EXPECT_TRUE(log.contains("invalid request parameter(BYTE range only for VOD)."));
    // Pausing a live session changes nothing.
    EXPECT_EQ(s.session->pauseMedia(), 0);
    EXPECT_TRUE(log.contains("live stream does't support pause msg."));
    EXPECT_EQ(s.source->countOf("pause"), 0);
}

// A server's sender component: the base makes a plain stream sender.
TEST_F(MediaSessionTest, SenderFactoryMakesASender)
{
    // Implements only the two functions a component must supply; createSender comes from the base.
    struct Factory : ISenderCreateFactory {
        // Deletes itself, so a factory has to be created with new and not used after this call.
        void destroy() override { delete this; }
        Korvex::Ravud::CVersion getVersion() const override { return Korvex::Ravud::CVersion("SenderFactory", 1, 0, 0, nullptr, nullptr); }
    };
    Factory* factory = new Factory;
    Korvex::VarEdovuradi::CMediaStreamSender* sender = factory->createSender();
    ASSERT_NE(sender, nullptr);
    // A new sender has nothing waiting in its side buffer.
    EXPECT_EQ(sender->GetSideDataLength(), 0);
    sender->Close();
    factory->destroy();
}

// With a network sender the reports go into the sender's side buffer (out
// between frames) instead of through the channel.
TEST_F(MediaSessionTest, ReportsGoToTheSendersSideBuffer)
{
    // Created outside the block and closed after it, because the session keeps using the sender
    // until it is destroyed.
    Korvex::VarEdovuradi::CMediaStreamSender* sender = Korvex::VarEdovuradi::CMediaStreamSender::Create();
    ASSERT_NE(sender, nullptr);
    {
        Observer observer;
        FakeChannel channel;
        LiveMaker maker;
        // The fake is kept as a plain pointer to raise the SDP event; the maker hands it to the
        // session.
        FakeLiveSource* source = maker.next = new FakeLiveSource;
        CMediaSession* session = CMediaSession::create(&observer);
        DataSourceInfo info;
        info.flags = DataSourceInfo::makeSource;
        info.type = dataSourceLive;
        std::snprintf(info.sourceId, sizeof(info.sourceId), "session-sender");
        info.liveCreateProc = maker.proc();
        ASSERT_EQ(session->setDataSource(info), 0);
        // The sender as second argument is what sets this test apart; the others pass null, and
        // their reports go through the channel.
        ASSERT_EQ(session->setTransport(&channel, sender), 0);
        source->raise(streamEventInitSdpSuccess, "v=0\r\n");
        ASSERT_EQ(session->configMedia(track(0, dataOut, 0, 0), nullptr, nullptr), 0);
        MediaPlayRequest request;
        MediaPlayInfo response;
        ASSERT_EQ(session->playMedia(request, &response), 0);
        ASSERT_EQ(session->startStreaming(SessionFrameProc()), 0);
        // '$', channel 1, length, and an SR with its SDES.
        EXPECT_GT(sender->GetSideDataLength(), 4 + 28);
        // No frame was pushed, so the report in the side buffer comes from the start alone. The
        // channel must not get a second copy of it.
        EXPECT_TRUE(channel.sentOn(1).empty());
        // The session goes before the sender is closed.
        int all = -1;
        session->stopMedia(&all);
        CMediaSession::destroy(session);
    }
    sender->Close();
}

}  // namespace
}  // namespace sessiontest
