// The talk source: frames reach the media session only between start and
// stop, the SDP procedure is called once at once, and a stop waits for a
// frame that is being delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "streamapp_talksource/onviftalkstreamsource.h"
#include "streamsvr/mediaframe.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;

struct Session {
    std::vector<int> frames;  // sizes
    std::vector<std::string> sdps;
    std::vector<int> sdpIndexes;
    void onSdp(int index, const SdpInfo& sdp)
    {
        sdpIndexes.push_back(index);
        sdps.push_back(sdp.text);
    }
    void onFrame(int, CMediaFrame& frame) { frames.push_back(static_cast<int>(frame.size())); }
};

struct SourceDeleter {
    void operator()(COnvifTalkStreamSource* s) const { s->destroy(); }
};

CMediaFrame audio(int size)
{
    CMediaFrame f(size, Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0xD5);
    f.putBuffer(bytes.data(), size);
    f.setType('A');
    return f;
}

TEST(OnvifTalkSource, DeliversOnlyWhileStarted)
{
    testsupport::SvrLogCapture log;
    std::unique_ptr<COnvifTalkStreamSource, SourceDeleter> source(new COnvifTalkStreamSource());
    Session s;
    source->setSdp("v=0\r\ns=talk\r\n");
    ASSERT_EQ(source->attachSdpProc(COnvifTalkStreamSource::SdpProc(&Session::onSdp, &s)), 0);
    ASSERT_EQ(s.sdps.size(), 1u) << "called once, at once";
    EXPECT_EQ(s.sdpIndexes[0], 0);
    EXPECT_EQ(s.sdps[0], "v=0\r\ns=talk\r\n");
    EXPECT_EQ(source->attachSdpProc(COnvifTalkStreamSource::SdpProc()), -1);

    CMediaFrame f1 = audio(160);
    source->putFrame(1, f1);
    EXPECT_TRUE(s.frames.empty()) << "before start: dropped";
    EXPECT_EQ(source->start(COnvifTalkStreamSource::FrameProc()), -1);
    source->putFrame(1, f1);
    EXPECT_TRUE(s.frames.empty()) << "a failed start leaves it stopped";
    ASSERT_EQ(source->start(COnvifTalkStreamSource::FrameProc(&Session::onFrame, &s)), 0);
    source->putFrame(1, f1);
    EXPECT_EQ(s.frames, std::vector<int>{160});
    source->stop();
    CMediaFrame f2 = audio(320);
    source->putFrame(1, f2);
    EXPECT_EQ(s.frames.size(), 1u) << "after stop: dropped";
    ASSERT_EQ(source->start(COnvifTalkStreamSource::FrameProc(&Session::onFrame, &s)), 0);
    source->putFrame(1, f2);
    EXPECT_EQ(s.frames, (std::vector<int>{160, 320}));
    EXPECT_EQ(source->getState(), 0);
    EXPECT_NE(log.all().find("start onvif talk source failed, invalid parameter"), std::string::npos);
}

// Holds the delivery until released; records whether stop had returned then.
struct SlowSession {
    testsupport::Gate entered;
    testsupport::Gate release;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> stopReturnedDuringDelivery{false};
    std::atomic<int> delivered{0};
    void onFrame(int, CMediaFrame&)
    {
        entered.open();
        release.wait();
        stopReturnedDuringDelivery = stopReturned.load();
        ++delivered;
    }
};

TEST(OnvifTalkSource, StopWaitsForADeliveryInProgress)
{
    testsupport::SvrLogCapture log;
    std::unique_ptr<COnvifTalkStreamSource, SourceDeleter> source(new COnvifTalkStreamSource());
    SlowSession s;
    ASSERT_EQ(source->start(COnvifTalkStreamSource::FrameProc(&SlowSession::onFrame, &s)), 0);
    std::thread app([&] {
        CMediaFrame f = audio(160);
        source->putFrame(1, f);
    });
    ASSERT_TRUE(s.entered.wait());
    std::atomic<bool> stopping{false};
    std::thread session([&] {
        stopping = true;
        source->stop();
        s.stopReturned = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return stopping.load(); }));
    s.release.open();
    app.join();
    session.join();
    EXPECT_FALSE(s.stopReturnedDuringDelivery.load()) << "stop returned while a frame was being delivered";
    EXPECT_EQ(s.delivered.load(), 1);
    CMediaFrame f = audio(10);
    source->putFrame(1, f);
    EXPECT_EQ(s.delivered.load(), 1);
}

// A procedure may stop the source from inside a delivery.
struct StoppingSession {
    COnvifTalkStreamSource* source = nullptr;
    int calls = 0;
    void onFrame(int, CMediaFrame&)
    {
        ++calls;
        source->stop();
    }
};

TEST(OnvifTalkSource, ProcedureStopsTheSourceFromInside)
{
    testsupport::SvrLogCapture log;
    std::unique_ptr<COnvifTalkStreamSource, SourceDeleter> source(new COnvifTalkStreamSource());
    StoppingSession s;
    s.source = source.get();
    ASSERT_EQ(source->start(COnvifTalkStreamSource::FrameProc(&StoppingSession::onFrame, &s)), 0);
    CMediaFrame f = audio(10);
    source->putFrame(0, f);
    source->putFrame(0, f);
    EXPECT_EQ(s.calls, 1);
}

}  // namespace

struct Events {
    std::vector<int> events;
    std::vector<std::string> sdps;
    std::vector<int> valid;
    void onEvent(int event, void* info)
    {
        events.push_back(event);
        const SdpInfo* sdp = static_cast<const SdpInfo*>(info);
        sdps.push_back(sdp != nullptr ? sdp->text : std::string("(none)"));
        valid.push_back(sdp != nullptr ? sdp->valid : -1);
    }
};

// What a live data source sees of it: the description at once as event 0,
// private frames with no SSRCs; and the queries it makes under its own lock
// do not wait for a frame in delivery (that delivery takes the data source's
// lock next).
TEST(OnvifTalkSource, AsALiveSourceReportsItsSdpAndAnswersDuringADelivery)
{
    testsupport::SvrLogCapture log;
    std::unique_ptr<COnvifTalkStreamSource, SourceDeleter> owned(new COnvifTalkStreamSource());
    owned->setSdp("v=0\r\ns=talk\r\n");
    Korvex::StreamSvr::ILiveStreamSource* source = owned.get();
    EXPECT_EQ(source->init(Korvex::StreamSvr::StreamEventProc()), -1);
    Events e;
    ASSERT_EQ(source->init(Korvex::StreamSvr::StreamEventProc(&Events::onEvent, &e)), 0);
    ASSERT_EQ(e.events, std::vector<int>{0});
    EXPECT_EQ(e.sdps[0], "v=0\r\ns=talk\r\n");
    EXPECT_EQ(e.valid[0], 1);
    EXPECT_EQ(source->getPacketType(), 0);
    EXPECT_EQ(source->setIFrame(), -1);
    EXPECT_EQ(source->enableOneMedia(1), 0);
    EXPECT_EQ(source->disableOneMedia(1), 0);

    SlowSession s;
    ASSERT_EQ(source->start(Korvex::StreamSvr::StreamFrameProc(&SlowSession::onFrame, &s)), 0);
    std::thread app([&] {
        CMediaFrame f = audio(160);
        owned->putFrame(1, f);
    });
    ASSERT_TRUE(s.entered.wait());
    std::atomic<bool> answered{false};
    std::thread dataSource([&] {
        int ssrc[8] = {0};
        int count = 8;
        source->getSsrc(ssrc, &count);
        answered = source->getPacketType() == 0 && count == 0;
    });
    const bool inTime = testsupport::waitUntil([&] { return answered.load(); });
    s.release.open();
    app.join();
    dataSource.join();
    EXPECT_TRUE(inTime) << "a query waited for the frame in delivery";
    EXPECT_EQ(s.delivered.load(), 1);
}
