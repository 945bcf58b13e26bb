// The shared live source under load: sessions start and stop while the
// stream source's thread delivers frames and raises events.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_fakes.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_mediasession/live_data_source.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace sessiontest {
namespace {

// Counts frames on the producer's thread while the test's thread reads the number, hence the
// atomic. The proc holds a pointer to the sink, so the source must have been stopped for it before
// the sink goes out of scope.
struct CountingSink {
    void onFrame(int, CMediaFrame&) { ++frames; }
    DataSourceSendProc proc() { return DataSourceSendProc(&CountingSink::onFrame, this); }
    std::atomic<int> frames{0};
};

struct Events {
    void onEvent(int, void*) { ++count; }
    std::atomic<int> count{0};
};

DataSourceRef refOf(CDataSource* source)
{
    DataSourceRef ref;
    ref.type = dataSourceLive;
    ref.source = source;
    ref.userId = 1;
    return ref;
}

// One session stays for the whole test and keeps the shared source running, while twenty short
// ones join and leave under a steady flow of frames and events from another thread.
TEST(DataSourceConcurrencyTest, SessionsComeAndGoWhileFramesFlow)
{
    testsupport::SvrLogCapture quiet{SVR_LOG_ERR};
    CDataSourceManager* manager = CDataSourceManager::instance();
    const char* id = "concurrency";
    LiveMaker maker;
    FakeLiveSource* stream = maker.next = new FakeLiveSource;
    CDataSource* source = manager->createDataSource(dataSourceLive, id);
    ASSERT_NE(source, nullptr);
    Events events;
    ASSERT_EQ(source->registerEventProc(DataSourceEventProc(&Events::onEvent, &events)), 0);
    ASSERT_EQ(source->init(maker.proc()), 0);
    // The description has to arrive before the packet type is chosen and the session started; the
    // rounds below rely on this event having been raised.
    stream->raise(streamEventSdpReady, "v=0\r\n");
    PacketAttr attr;
    attr.dstPacketType = 0;
    ASSERT_EQ(source->setPacketAttr(attr), 0);
    CountingSink first;
    SendProcInfo firstInfo;
    firstInfo.sendProc = first.proc();
    ASSERT_EQ(source->start(firstInfo), 0);

    // The stream's own thread: frames, now and then an event.
    const StreamFrameProc deliver = stream->frames;
    const StreamEventProc raise = stream->event;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; !done.load(); ++i) {
            // The frame type repeats every three frames and the media index every two, so both
            // indexes get every type: 'I' comes at i = 0 on index 0 and at i = 3 on index 1.
            CMediaFrame f = frameOf(Bytes(16, 1), i % 3 == 0 ? 'I' : (i % 3 == 1 ? 'P' : 'A'));
            deliver(i % 2, f);
            if (i % 50 == 0) {
                // Lives just for the duration of the call; a receiver that wants the description
                // later has to copy it.
                StreamApp::SdpInfo sdp;
                sdp.set("v=0\r\n", 0);
                raise(streamEventSdpReady, &sdp);
            }
        }
    });

    for (int round = 0; round < 20; ++round) {
        // The same id gives the same source object, now with one more user.
        EXPECT_EQ(manager->createDataSource(dataSourceLive, id), source);
        Events late;
        ASSERT_EQ(source->registerEventProc(DataSourceEventProc(&Events::onEvent, &late)), 0);
        ASSERT_EQ(source->init(LiveStreamCreateProc()), -1);  // an empty proc is refused
        ASSERT_EQ(source->init(maker.proc()), 0);
        // At least one and not exactly one, since the producer may raise another event in the
        // meantime.
        EXPECT_GE(late.count.load(), 1) << "the cached event";
        ASSERT_EQ(source->setPacketAttr(attr), 0);
        CountingSink sink;
        SendProcInfo info;
        info.sendProc = sink.proc();
        ASSERT_EQ(source->start(info), 0);
        // Proves that the late session really receives frames before it is taken down again.
        ASSERT_TRUE(testsupport::waitUntil([&] { return sink.frames.load() > 0; }));
        // late and sink are locals of this round and the producer keeps running, so both callbacks
        // must be taken out before the round ends.
        ASSERT_EQ(source->unRegisterEventProc(DataSourceEventProc(&Events::onEvent, &late)), 0);
        // The release comes before the stop. The pointer stays usable because the first session
        // still holds the source.
        EXPECT_EQ(manager->releaseDataSource(refOf(source)), 0);
        ASSERT_EQ(source->stop(info), 0);
    }
    done = true;
    producer.join();
    EXPECT_GT(first.frames.load(), 0);
    EXPECT_EQ(source->unRegisterEventProc(DataSourceEventProc(&Events::onEvent, &events)), 0);
    EXPECT_EQ(manager->releaseDataSource(refOf(source)), 0);
    EXPECT_EQ(source->stop(firstInfo), 0);
    // Twenty-one sessions were stopped, but the stream itself just once, with the last of them.
    EXPECT_EQ(stream->countOf("stop"), 1);
    EXPECT_EQ(manager->destroyDataSource(refOf(source)), 0);
    EXPECT_EQ(Alive::count(), 0);
}

// A session that ends on a frame call parks its source while another
// session's destroy waits, inside its source's end, for that call to return.
TEST(DataSourceConcurrencyTest, AParkingSessionIsNotHeldByADestroyInProgress)
{
    testsupport::SvrLogCapture quiet{SVR_LOG_ERR};
    CDataSourceManager* manager = CDataSourceManager::instance();
    CountingSink sink;
    SendProcInfo info;
    info.sendProc = sink.proc();
    // A session's source that played and stopped, ready to be released.
    const auto playedLive = [&](const char* id, FakeLiveSource* stream, std::uintptr_t user) {
        LiveMaker maker;
        maker.next = stream;
        CDataSource* source = manager->createDataSource(dataSourceLive, id);
        EXPECT_NE(source, nullptr);
        EXPECT_EQ(source->init(maker.proc()), 0);
        stream->raise(streamEventSdpReady, "v=0\r\n");
        PacketAttr attr;
        attr.dstPacketType = 0;
        EXPECT_EQ(source->setPacketAttr(attr), 0);
        EXPECT_EQ(source->start(info), 0);
        EXPECT_EQ(source->stop(info), 0);
        DataSourceRef ref = refOf(source);
        ref.userId = user;
        return ref;
    };
    FakeLiveSource* ending = new FakeLiveSource;
    const DataSourceRef first = playedLive("destroyed", ending, 1);
    const DataSourceRef second = playedLive("parked", new FakeLiveSource, 2);
    ASSERT_EQ(manager->releaseDataSource(first), 0);

    std::atomic<bool> parked{false};
    std::thread frameCall;
    // Runs on this thread from within destroyDataSource. It starts a second thread that releases
    // the other source and waits for it, so a manager that kept its lock while a source ends would
    // block both threads here.
    ending->onDestroy = [&] {
        frameCall = std::thread([&] {
            EXPECT_EQ(manager->releaseDataSource(second), 0);
            // Set after releaseDataSource has returned, so the wait above ends only when the
            // parking itself is through.
            parked = true;
        });
        // Bounded, so that the old order fails here instead of hanging.
        EXPECT_TRUE(testsupport::waitUntil([&] { return parked.load(); }, 10000));
    };
    EXPECT_EQ(manager->destroyDataSource(first), 0);
    // If the hook never ran, no thread was started and join would throw.
    ASSERT_TRUE(frameCall.joinable()) << "the source did not end";
    frameCall.join();
    EXPECT_TRUE(parked.load());
    // The first source is gone and the second is parked; destroying that one too must bring both
    // this count and the number of live fakes down to zero.
    EXPECT_EQ(manager->parkedCount(), 1);
    EXPECT_EQ(manager->destroyDataSource(second), 0);
    EXPECT_EQ(manager->parkedCount(), 0);
    EXPECT_EQ(Alive::count(), 0);
}

}  // namespace
}  // namespace sessiontest
