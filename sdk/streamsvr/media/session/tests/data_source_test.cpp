// Data sources and their manager with recording stream sources: the shared
// live source's lifecycle (no leak under AddressSanitizer), event filtering
// and the replay to late joiners, the key-frame hold, and the playback
// source's range clamps and state machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fakes.h"
#include "streamframe/mediaframe.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_mediasession/debug_filter.h"
#include "streamsvr_mediasession/live_data_source.h"
#include "streamsvr_mediasession/vod_data_source.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/svrlog_capture.h"

namespace sessiontest {
namespace {

using Korvex::Ravud::CTime;

// Runs each test against the one process-wide manager and checks afterwards that nothing is left
// behind. Because the manager outlives a test, ids differ from test to test, and a source left
// alive by one test would show up in the counts of the next. The log is captured from debug level
// up because several tests prove a branch by its message.
class DataSourceTest : public ::testing::Test {
protected:
    // The component has to be ready before a channel asks it for a transformat. A failed ASSERT
    // here makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(0, initStreamSvrParseCreaterComponent()); }
    void TearDown() override
    {
        // TearDown also runs when a failed ASSERT cut the test body short, so a source stranded
        // that way is reported here as well.
        EXPECT_EQ(Alive::count(), 0) << "a stream source was not destroyed";
        EXPECT_EQ(manager()->parkedCount(), 0);
    }
    static CDataSourceManager* manager() { return CDataSourceManager::instance(); }
    testsupport::SvrLogCapture log{SVR_LOG_DEBUG};
};

struct Events {
    void onEvent(int event, void* info)
    {
        const StreamApp::SdpInfo* sdp = static_cast<const StreamApp::SdpInfo*>(info);
        got.push_back({event, sdp != nullptr ? sdp->text : std::string("<none>")});
    }
    // The proc points at this object, so the object has to stay alive while it is registered. Two
    // calls give procs that compare equal, which is how the duplicate check and the unregister
    // find the entry.
    DataSourceEventProc proc() { return DataSourceEventProc(&Events::onEvent, this); }
    std::vector<std::pair<int, std::string>> got;
};

// Keeps three parallel lists: entry i of each belongs to the same frame. The level is read from
// the frame's user word, where setFrameLevel puts it.
struct Sink {
    void onFrame(int index, CMediaFrame& f)
    {
        indexes.push_back(index);
        types.push_back(f.getType());
        levels.push_back(f.getUserWord());
    }
    DataSourceSendProc proc() { return DataSourceSendProc(&Sink::onFrame, this); }
    std::vector<int> indexes;
    std::vector<int> types;
    std::vector<int> levels;
};

// Builds the handle that release and destroy take. The user id matters as much as the pointer,
// because a parked live source is destroyed only under the id whose release parked it.
DataSourceRef refOf(CDataSource* source, std::uintptr_t user, int type = dataSourceLive)
{
    DataSourceRef ref;
    ref.type = type;
    ref.source = source;
    ref.userId = user;
    return ref;
}

// Calls with the same sink and type describe the same receiver, so a test can build a fresh one
// for stop and still remove the receiver it gave to start.
SendProcInfo sendTo(Sink& sink, int type = 0)
{
    SendProcInfo info;
    info.dstPacketType = type;
    info.sendProc = sink.proc();
    return info;
}

// Describes one media track for one destination type. The channel number steps by two per track:
// index 0 gives 0x102, index 1 gives 0x104. No transformat create proc is set; tests that need one
// add it.
PacketAttr attrOf(int type, int index)
{
    PacketAttr attr;
    attr.dstPacketType = type;
    attr.mediaIndex = index;
    attr.interleavedChannel = 0x102 + 2 * index;
    attr.packetSize = 1400;
    return attr;
}

// ------------------------------------------------------------------ manager

TEST_F(DataSourceTest, ManagerSharesLiveSourcesAndParksTheLastRelease)
{
    const char* id = "manager-share";
    CDataSource* a = manager()->createDataSource(dataSourceLive, id);
    ASSERT_NE(a, nullptr);
    // Creating already takes the first reference, so each successful create of a live source has
    // to be paired with one stop and one release.
    EXPECT_EQ(a->getRef(), 1);
    CDataSource* b = manager()->createDataSource(dataSourceLive, id);
    EXPECT_EQ(a, b);
    EXPECT_EQ(manager()->getRefCount(id), 2);
    // An unknown id gives -1, not 0. The same -1 is expected further down once the last release
    // has taken the id out of the shared set.
    EXPECT_EQ(manager()->getRefCount("manager-none"), -1);
    EXPECT_EQ(manager()->createDataSource(dataSourceLive, nullptr), nullptr);
    EXPECT_EQ(manager()->createDataSource(3, id), nullptr);

    // Playback sources are neither shared nor counted.
    CDataSource* v1 = manager()->createDataSource(dataSourceVod, id);
    CDataSource* v2 = manager()->createDataSource(dataSourceVod, id);
    ASSERT_NE(v1, nullptr);
    EXPECT_NE(v1, v2);
    // Releasing a playback source succeeds but does not end it: v1 still needs its destroy, and v2
    // is destroyed without any release.
    EXPECT_EQ(manager()->releaseDataSource(refOf(v1, 1, dataSourceVod)), 0);
    EXPECT_EQ(manager()->destroyDataSource(refOf(v1, 1, dataSourceVod)), 0);
    EXPECT_EQ(manager()->destroyDataSource(refOf(v2, 1, dataSourceVod)), 0);

    // Each user stops its use, then releases.
    EXPECT_EQ(a->stop(SendProcInfo()), 0);
    // The count goes from 2 to 1, so the source stays shared under its id and nothing is parked
    // yet.
    EXPECT_EQ(manager()->releaseDataSource(refOf(a, 1)), 0);
    EXPECT_EQ(manager()->getRefCount(id), 1);
    EXPECT_EQ(manager()->parkedCount(), 0);
    EXPECT_EQ(a->stop(SendProcInfo()), 0);
    // The count reaches 0: the id is forgotten and the source is parked under user 2. It is still
    // a live object, which is why the pointer can be used in the calls below.
    EXPECT_EQ(manager()->releaseDataSource(refOf(a, 2)), 0);
    EXPECT_EQ(manager()->getRefCount(id), -1);
    EXPECT_EQ(manager()->parkedCount(), 1);
    // A repeated release fails because the lookup goes by id among the shared sources, and the
    // parked one is no longer there.
    EXPECT_EQ(manager()->releaseDataSource(refOf(a, 2)), -1);
    EXPECT_TRUE(log.contains("can't find live data src:manager-share."));
    // Another user's destroy leaves it; the releasing user's ends it.
    EXPECT_EQ(manager()->destroyDataSource(refOf(a, 1)), 0);
    // The destroy for user 1 returned 0 although it ended nothing, so the return value alone does
    // not tell whether a source went away. The parked count does.
    EXPECT_EQ(manager()->parkedCount(), 1);
    EXPECT_EQ(manager()->destroyDataSource(refOf(a, 2)), 0);
    EXPECT_EQ(manager()->parkedCount(), 0);
    EXPECT_EQ(manager()->destroyDataSource(refOf(nullptr, 2)), -1);
    EXPECT_EQ(manager()->releaseDataSource(refOf(nullptr, 2)), -1);
}

// Each row: what happens to one live source, and whether it is still
// parked afterwards. Leaks show under AddressSanitizer.
TEST_F(DataSourceTest, LiveLifecycleTable)
{
    struct Case {
        const char* what;
        bool stopBeforeRelease;
        bool stopAfterDestroy;  // the stop comes late: a second destroy ends it
    };
    const Case cases[] = {
        {"stop, release, destroy", true, false},
        {"release and destroy before the stop", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new id per row keeps a source that one row failed to end from being shared with the
        // next row.
        const std::string id = "lifecycle-" + std::to_string(n++);
        LiveMaker maker;
        // The raw pointer is handed over: once init has fetched the stream through the maker's
        // proc, the data source destroys it. The Alive count at the end of the row proves that.
        maker.next = new FakeLiveSource;
        CDataSource* s = manager()->createDataSource(dataSourceLive, id.c_str());
        ASSERT_EQ(s->init(maker.proc()), 0);
        if (c.stopBeforeRelease) {
            EXPECT_EQ(s->stop(SendProcInfo()), 0);
        }
        EXPECT_EQ(manager()->releaseDataSource(refOf(s, 7)), 0);
        // Returns 0 in both rows, even when the destroy is refused because a stop is still owed.
        // The parked count below tells the two outcomes apart.
        EXPECT_EQ(manager()->destroyDataSource(refOf(s, 7)), 0);
        if (c.stopAfterDestroy) {
            // Refused while the user that took a reference has not stopped.
            EXPECT_EQ(manager()->parkedCount(), 1);
            // One create without a stop leaves the stop count at 1, and that blocks the destroy.
            EXPECT_TRUE(log.contains("destroy data source failed, m_stopref:1"));
            // The pointer is still valid here only because the destroy above was refused. The late
            // stop brings the count to 0, and the second destroy then succeeds.
            EXPECT_EQ(s->stop(SendProcInfo()), 0);
            EXPECT_EQ(manager()->destroyDataSource(refOf(s, 7)), 0);
        }
        EXPECT_EQ(manager()->parkedCount(), 0);
        EXPECT_EQ(Alive::count(), 0);
    }
}

// One user that released two sources (two ids one after the other) gets
// both destroyed by its one destroy; the 64-bit user id is kept whole.
TEST_F(DataSourceTest, OneUserParksTwoSources)
{
    // With bit 40 set and 5 in the low bits, this id equals the other one as soon as it is cut to
    // 32 bits. The destroy for this user would then take all three sources and leave 0 parked
    // instead of 1. The shift needs a 64-bit uintptr_t.
    const std::uintptr_t user = (static_cast<std::uintptr_t>(1) << 40) | 5;
    const std::uintptr_t other = 5;  // the same low 32 bits
    CDataSource* first = manager()->createDataSource(dataSourceLive, "park-1");
    CDataSource* second = manager()->createDataSource(dataSourceLive, "park-2");
    CDataSource* third = manager()->createDataSource(dataSourceLive, "park-3");
    // The stops come first because a parked source that is still owed a stop refuses to be
    // destroyed.
    for (CDataSource* s : {first, second, third}) EXPECT_EQ(s->stop(SendProcInfo()), 0);
    EXPECT_EQ(manager()->releaseDataSource(refOf(first, user)), 0);
    EXPECT_EQ(manager()->releaseDataSource(refOf(second, user)), 0);
    EXPECT_EQ(manager()->releaseDataSource(refOf(third, other)), 0);
    EXPECT_EQ(manager()->parkedCount(), 3);
    // The handle names only the first source, but the destroy works by user: it ends the first and
    // second together, taking the count from 3 to 1. Neither pointer may be used after this.
    EXPECT_EQ(manager()->destroyDataSource(refOf(first, user)), 0);
    EXPECT_EQ(manager()->parkedCount(), 1);
    EXPECT_EQ(manager()->destroyDataSource(refOf(third, other)), 0);
}

// ---------------------------------------------------------------- base

TEST_F(DataSourceTest, EventsOutsideThePassSetBecomeSdpFailure)
{
    LiveMaker maker;
    // The test keeps its own pointer to raise events on the stream; it is good only until the data
    // source is destroyed.
    FakeLiveSource* stream = maker.next = new FakeLiveSource;
    CDataSource* s = manager()->createDataSource(dataSourceLive, "events-filter");
    Events events;
    ASSERT_EQ(s->registerEventProc(events.proc()), 0);
    // Registering the same proc again reports success but adds nothing. A second entry would
    // double the events counted below from 19 to 38.
    ASSERT_EQ(s->registerEventProc(events.proc()), 0);  // once only
    EXPECT_TRUE(log.contains("this event proc already exist!"));
    ASSERT_EQ(s->init(maker.proc()), 0);
    const int passed[] = {0, 2, 3, 4, 8, 11, 12, 14, 16};
    for (int e : passed) stream->raise(e, "v=0\r\n");
    for (int e : {1, 5, 6, 7, 9, 10, 13, 15, 17, -1}) stream->raise(e, "v=0\r\n");
    // Nine events from the pass set plus ten others give 19: an event outside the set is replaced,
    // not dropped.
    ASSERT_EQ(events.got.size(), 19u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(events.got[i].first, passed[i]);
        EXPECT_EQ(events.got[i].second, "v=0\r\n");
    }
    for (size_t i = 9; i < 19; ++i) {
        EXPECT_EQ(events.got[i].first, streamEventInitSdpFailed);
        EXPECT_EQ(events.got[i].second, "");
    }
    EXPECT_TRUE(log.contains("stream source init failed eventType:7!"));
    EXPECT_EQ(s->unRegisterEventProc(events.proc()), 0);
    // Removing a proc that is already gone still returns 0; only the log line shows that it was
    // not found.
    EXPECT_EQ(s->unRegisterEventProc(events.proc()), 0);
    EXPECT_TRUE(log.contains("this event proc not found!"));
    EXPECT_EQ(s->stop(SendProcInfo()), 0);
    EXPECT_EQ(manager()->releaseDataSource(refOf(s, 1)), 0);
    EXPECT_EQ(manager()->destroyDataSource(refOf(s, 1)), 0);
}

// A source type the creator component does not pair goes to the user's
// create proc; a pair it makes (private frames to RTP) comes from it.
TEST_F(DataSourceTest, TransformatsFromTheComponentOrTheUsersProc)
{
    struct Maker {
        // Notes each request as src * 10 + dst and makes nothing, so setPacketAttr fails even
        // though the proc was asked.
        ITransformat* make(int src, int dst)
        {
            asked.push_back(src * 10 + dst);
            return nullptr;
        }
        std::vector<int> asked;
    } user;
    LiveMaker maker;
    FakeLiveSource* stream = maker.next = new FakeLiveSource;
    // The stream's packet type is the source half of the pair, so it is set before any channel is
    // asked for.
    stream->packetType = 0;
    CDataSource* s = manager()->createDataSource(dataSourceLive, "transformats");
    ASSERT_EQ(s->init(maker.proc()), 0);
    PacketAttr attr = attrOf(1, 0);
    EXPECT_EQ(s->setPacketAttr(attr), -1);  // no user proc stored
    EXPECT_TRUE(log.contains("create user provide transformat."));
    attr.transformatCreateProc = TransformatCreateProc(&Maker::make, &user);
    EXPECT_EQ(s->setPacketAttr(attr), -1);
    // Source type 0 and destination type 1 are noted as 0 * 10 + 1 = 1. The single entry also
    // shows that the earlier call, made without a proc, never reached this object.
    EXPECT_EQ(user.asked, (std::vector<int>{1}));
    EXPECT_EQ(s->setPacketAttr(attrOf(2, 0)), 0);
    EXPECT_TRUE(log.contains("create inner support transformat."));
    // Still one request: the pair 0 to 2 was made by the component, and these attributes carried
    // no user proc to fall back on.
    EXPECT_EQ(user.asked.size(), 1u);
    // Starting from 0 makes the check below prove that getInfo wrote a value. Info type 3 is
    // refused.
    int64_t channel = 0;
    EXPECT_EQ(s->getInfo(2, &channel), 0);
    EXPECT_NE(channel, 0);
    EXPECT_EQ(s->getInfo(3, &channel), -1);
    EXPECT_EQ(s->stop(SendProcInfo()), 0);
    EXPECT_EQ(manager()->releaseDataSource(refOf(s, 1)), 0);
    EXPECT_EQ(manager()->destroyDataSource(refOf(s, 1)), 0);
}

// Checks the level computed from the kind, the video subtype and the byte after it. I, J and the
// number 1 share level 1, and the number 2 gets level 2. For P the extra byte is added to 3 and
// the result stops at 10: 0 gives 3, 7 gives 10, and 9 also gives 10. Audio gets -11, and the
// unknown kind X falls to 7.
TEST_F(DataSourceTest, FrameLevelsFromTheFrameHeader)
{
    struct Case {
        uint8_t kind;
        uint8_t type;
        uint8_t svc;
        int level;
    };
    const Case cases[] = {
        {'A', 0, 0, -11}, {'V', 'I', 0, 1}, {'V', 'J', 0, 1}, {'V', 1, 0, 1},  {'V', 2, 0, 2},
        {'V', 'P', 0, 3}, {'V', 'P', 7, 10}, {'V', 'P', 9, 10}, {'V', 'B', 0, 7}, {'X', 'M', 0, 7},
    };
    // Created directly rather than through the manager, so the test ends it with its own destroy
    // call. No stream is needed, as the level depends only on the frame.
    CDataSource* s = CDataSource::create(dataSourceVod, "levels");
    for (const Case& c : cases) {
        CMediaFrame f = frameOf(Bytes(4, 0));
        uint8_t* header = f.getPacket().header();
        ASSERT_NE(header, nullptr);
        header[Korvex::Stream::CMediaFrame::kKindOffset] = c.kind;
        header[Korvex::Stream::CMediaFrame::kVideoSubtypeOffset] = c.type;
        header[Korvex::Stream::CMediaFrame::kVideoSubtypeOffset + 1] = c.svc;
        EXPECT_EQ(s->setFrameLevel(f), 0);
        // The casts make the failure message print the bytes as numbers; a uint8_t would be
        // printed as a character.
        EXPECT_EQ(f.getUserWord(), c.level) << c.kind << " " << int(c.type) << " " << int(c.svc);
    }
    // A default-made frame has no valid packet, and setFrameLevel refuses it with -1.
    CMediaFrame invalid;
    EXPECT_EQ(s->setFrameLevel(invalid), -1);
    EXPECT_EQ(s->destroy(), 0);
}

// ---------------------------------------------------------------- live

struct LiveFixture {
    LiveMaker maker;
    // Allocated here but owned by the data source once init has run, so a test using this fixture
    // has to call init and later end the source.
    FakeLiveSource* stream = new FakeLiveSource;
    CLiveDataSource* source = nullptr;
    // One id per reference held, in joining order. The last one matters most, since its release
    // parks the source.
    std::vector<std::uintptr_t> users;
    explicit LiveFixture(const std::string& id)
    {
        maker.next = stream;
        source = static_cast<CLiveDataSource*>(manager()->createDataSource(dataSourceLive, id.c_str()));
        users.push_back(1);
    }
    static CDataSourceManager* manager() { return CDataSourceManager::instance(); }
    // Another user of the same id.
    void join(const std::string& id)
    {
        EXPECT_EQ(manager()->createDataSource(dataSourceLive, id.c_str()), source);
        // Ids count up from 1: with one user present, the next one becomes 2.
        users.push_back(users.size() + 1);
    }
    // Each user stops once and releases; the last one destroys.
    void end(const std::vector<SendProcInfo>& stops)
    {
        // The release comes before the stop because the stream is stopped only when a receiver
        // leaves and no reference remains. With the order turned round, the last stop would still
        // see a reference. Users beyond the given stops use an empty SendProcInfo, which still
        // settles the stop each create owes.
        for (size_t i = 0; i < users.size(); ++i) {
            manager()->releaseDataSource(refOf(source, users[i]));
            source->stop(i < stops.size() ? stops[i] : SendProcInfo());
        }
        // One destroy is enough, under the last user's id, because only the last release parked
        // the source. It comes after all the stops, or it would be refused.
        manager()->destroyDataSource(refOf(source, users.back()));
    }
};

TEST_F(DataSourceTest, LiveStartNeedsTheSdp)
{
    LiveFixture f("live-start");
    ASSERT_EQ(f.source->init(f.maker.proc()), 0);
    // Init alone does not finish the set-up; the status changes once the stream reports on its
    // SDP.
    EXPECT_EQ(f.source->status(), CLiveDataSource::statusIniting);
    ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 0)), 0);
    Sink sink;
    EXPECT_EQ(f.source->start(sendTo(sink)), -1);
    EXPECT_TRUE(log.contains("live data source user process crushed!"));
    f.stream->raise(streamEventInitSdpFailed);
    // A failed SDP also ends the initing state, so "inited" does not mean that there is an SDP.
    // The start below is still refused.
    EXPECT_EQ(f.source->status(), CLiveDataSource::statusInited);
    EXPECT_EQ(f.source->start(sendTo(sink)), -1);
    f.stream->raise(streamEventInitSdpSuccess, "v=0\r\n");
    // No channel for type 2: the types that have one are listed.
    EXPECT_EQ(f.source->start(sendTo(sink, 2)), -1);
    EXPECT_TRUE(log.contains("cannot find dst_packet 2 from channel_map"));
    EXPECT_TRUE(log.contains("channel_map has 0 "));
    // Type 0 works because its channel was added before. Only this start reaches the stream; the
    // refused ones left no "start" call behind.
    EXPECT_EQ(f.source->start(sendTo(sink)), 0);
    EXPECT_EQ(f.stream->countOf("start"), 1);
    EXPECT_TRUE(f.source->started());
    // Passes the same receiver that was started, so that the stop removes it from its channel.
    f.end({sendTo(sink)});
}

// Sessions that join after the SDP get the cached event on their init;
// one that registered before the first event gets the events as they come.
TEST_F(DataSourceTest, LiveReplaysTheCachedEventToLateJoiners)
{
    for (int last : {streamEventSdpReady, streamEventInitSdpSuccess, streamEventStreamLost}) {
        SCOPED_TRACE(last);
        const std::string id = "live-replay-" + std::to_string(last);
        LiveFixture f(id);
        Events early;
        ASSERT_EQ(f.source->registerEventProc(early.proc()), 0);
        ASSERT_EQ(f.source->init(f.maker.proc()), 0);
        f.stream->raise(streamEventInitSdpSuccess, "v=0\r\nsdp\r\n");
        // The success event is skipped here because it was already raised; raising it twice would
        // spoil the count of early events below.
        if (last != streamEventInitSdpSuccess) f.stream->raise(last, "v=0\r\nsdp\r\n");
        // Events 2, 14 and 16 are not cached.
        f.stream->raise(streamEventInitSdpChanging, "v=0\r\nsdp\r\n");
        f.join(id);
        Events late;
        // The repeated registration must not double the replay. Nothing arrives yet, as
        // registering only stores the proc and init does the replay.
        ASSERT_EQ(f.source->registerEventProc(late.proc()), 0);
        ASSERT_EQ(f.source->registerEventProc(late.proc()), 0);
        EXPECT_TRUE(late.got.empty());
        // The temporary maker may be passed because a source that already has its stream does not
        // ask for another; the made count stays at 1.
        ASSERT_EQ(f.source->init(LiveMaker().proc()), 0);
        EXPECT_EQ(f.maker.made, 1) << "one stream for every session";
        std::vector<std::pair<int, std::string>> expected;
        // After "ready" a late joiner gets two events, the success (0) and then the ready event.
        // After a lost stream it gets only the loss, and after a plain success only that.
        if (last == streamEventSdpReady) expected.push_back({0, "v=0\r\nsdp\r\n"});
        expected.push_back({last, "v=0\r\nsdp\r\n"});
        EXPECT_EQ(late.got, expected);
        // A second init replays nothing more.
        ASSERT_EQ(f.source->init(LiveMaker().proc()), 0);
        EXPECT_EQ(late.got.size(), expected.size());
        // The early listener saw the events live: success and changing make 2, and a separate last
        // event makes 3. The later inits replayed nothing to it.
        EXPECT_EQ(early.got.size(), last == streamEventInitSdpSuccess ? 2u : 3u);
        // Both listeners are locals of this loop body while the source holds pointers to them, so
        // they are removed before the source is wound down.
        f.source->unRegisterEventProc(early.proc());
        f.source->unRegisterEventProc(late.proc());
        f.end({});
    }
}

TEST_F(DataSourceTest, LiveHoldsVideoUntilTheFirstKeyFrameAndSharesTheStream)
{
    const std::string id = "live-hold";
    LiveFixture f(id);
    ASSERT_EQ(f.source->init(f.maker.proc()), 0);
    f.stream->raise(streamEventInitSdpSuccess, "v=0\r\n");
    ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 0)), 0);
    ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 1)), 0);
    EXPECT_TRUE(log.contains("add directly"));
    Sink first;
    ASSERT_EQ(f.source->start(sendTo(first)), 0);
    for (int type : std::vector<int>{'P', 'B', 2, 'A', 'W', 'I', 'P', 'B', 2}) {
        CMediaFrame frame = frameOf(Bytes(4, 1), type);
        f.stream->push(type == 'A' ? 1 : 0, frame);
    }
    EXPECT_EQ(first.types, (std::vector<int>{'A', 'W', 'I', 'P', 'B', 2}));
    EXPECT_EQ(first.levels, (std::vector<int>{-11, 7, 1, 3, 7, 2}));
    EXPECT_EQ(first.indexes, (std::vector<int>{1, 0, 0, 0, 0, 0}));

    // A second session: the running stream is asked for a key frame.
    f.join(id);
    Sink second;
    // The stream is already running, so it is not started again. The key frame request lets the
    // new receiver begin with a full picture.
    ASSERT_EQ(f.source->start(sendTo(second)), 0);
    EXPECT_EQ(f.stream->countOf("start"), 1);
    EXPECT_EQ(f.stream->countOf("setIFrame"), 1);
    CMediaFrame p = frameOf(Bytes(4, 1), 'P');
    f.stream->push(0, p);
    // The P frame arrives without a new key frame, so the hold belongs to the shared channel,
    // which is already open, and not to each receiver.
    EXPECT_EQ(second.types, (std::vector<int>{'P'}));

    // The first session stops: the channel stays for the second.
    EXPECT_EQ(manager()->releaseDataSource(refOf(f.source, 1)), 0);
    EXPECT_EQ(f.source->stop(sendTo(first)), 0);
    // Two tracks were set up, yet the count is 1: tracks of the same destination type share one
    // channel.
    EXPECT_EQ(f.source->channelCount(), 1);
    EXPECT_EQ(f.stream->countOf("stop"), 0);
    // The last: the channel goes and, with no reference left, the stream stops.
    EXPECT_EQ(manager()->releaseDataSource(refOf(f.source, 2)), 0);
    // Released before the stop, so this stop finds no reference left and ends the stream as well
    // as the channel.
    EXPECT_EQ(f.source->stop(sendTo(second)), 0);
    EXPECT_EQ(f.source->channelCount(), 0);
    EXPECT_EQ(f.stream->countOf("stop"), 1);
    EXPECT_FALSE(f.source->started());
    EXPECT_EQ(manager()->destroyDataSource(refOf(f.source, 2)), 0);
}

TEST_F(DataSourceTest, LiveTrackInfoAsksTheChannelOnlyForRtpTypes)
{
    LiveFixture f("live-track");
    f.stream->ssrcs = {0x1111, 0x2222};
    ASSERT_EQ(f.source->init(f.maker.proc()), 0);
    f.stream->raise(streamEventInitSdpSuccess, "v=0\r\n");
    ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 1)), 0);
    RtpHeaderInfo info = {};
    // A marker value: it must survive the call, since for this channel only the ssrc is filled in,
    // from the stream's own list. Track 1 gives the second entry, 0x2222.
    info.trackId = 77;
    EXPECT_EQ(f.source->getTrackInfo(info, 1, 1), 0);
    EXPECT_EQ(info.ssrc, 0x2222u);
    EXPECT_EQ(info.trackId, 77) << "no channel was asked";
    EXPECT_EQ(f.source->enableMedia(1), 0);
    EXPECT_EQ(f.stream->countOf("enable1"), 1);
    f.end({});
}

// ---------------------------------------------------------------- VOD

struct VodFixture {
    VodMaker maker;
    FakeVodSource* stream = new FakeVodSource;
    CVodDataSource* source = nullptr;
    // With announce set to false the SDP event is held back, so a test can make a play request
    // first and raise the event itself.
    explicit VodFixture(const char* url = "rtsp://127.0.0.1/record.mp4", bool announce = true)
    {
        maker.next = stream;
        source = static_cast<CVodDataSource*>(CDataSource::create(dataSourceVod, url));
        EXPECT_EQ(source->init(maker.proc()), 0);
        if (announce) stream->raise(streamEventInitSdpSuccess, "v=0\r\n");
    }
    // The destructor ends the source even when an ASSERT leaves the test early. Playback sources
    // are not counted, so neither a stop nor a release has to come first.
    ~VodFixture() { CDataSourceManager::instance()->destroyDataSource(refOf(source, 1, dataSourceVod)); }
};

std::string text(const CTime& t)
{
    char buf[64];
    t.format(buf, sizeof(buf), "yyyy-MM-dd HH:mm:ss", 0);
    return buf;
}

// The fake's recording runs from 10:00 to 11:00 and reports 10:30 as its position while playing. A
// bound outside the file is pulled to its edge, as when 09:30 becomes 10:00. Forward play seeks to
// the start of the range and reverse play to its end. An unset bound on a running stream becomes
// the current position, which needs no seek.
TEST_F(DataSourceTest, VodTimeRangesAreClampedToTheFile)
{
    struct Case {
        const char* what;
        bool playing;  // started before the play request
        ClockTime start, end;
        float speed;
        int result;
        const char* begin;  // play range afterwards
        const char* finish;
        const char* seek;  // "" when no seek
    };
    // A default-made ClockTime stands for a bound that was not given.
    const ClockTime unset;
    const ClockTime t0930{2024, 1, 1, 9, 30, 0, 0};
    const ClockTime t1010{2024, 1, 1, 10, 10, 0, 0};
    const ClockTime t1020{2024, 1, 1, 10, 20, 0, 0};
    const ClockTime t1200{2024, 1, 1, 12, 0, 0, 0};
    const Case cases[] = {
        {"whole file", false, unset, unset, 1, 0, "2024-01-01 10:00:00", "2024-01-01 11:00:00", "2024-01-01 10:00:00"},
        {"start before the file", false, t0930, t1020, 1, 0, "2024-01-01 10:00:00", "2024-01-01 10:20:00",
         "2024-01-01 10:00:00"},
        {"end after the file", false, t1010, t1200, 1, 0, "2024-01-01 10:10:00", "2024-01-01 11:00:00",
         "2024-01-01 10:10:00"},
        {"from where it plays", true, unset, unset, 1, 0, "2024-01-01 10:30:00", "2024-01-01 11:00:00", ""},
        {"reverse, end after the file", false, unset, t1200, -1, 0, "2024-01-01 10:00:00", "2024-01-01 11:00:00",
         "2024-01-01 11:00:00"},
        {"reverse from where it plays", true, t1010, unset, -1, 0, "2024-01-01 10:10:00", "2024-01-01 10:30:00",
         ""},
        {"start after end", false, t1020, t1010, 1, -1, "2024-01-01 10:20:00", "2024-01-01 10:10:00", ""},
        {"speed 0 seeks nowhere", false, t1010, unset, 0, 0, "2024-01-01 10:10:00", "2024-01-01 11:00:00", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VodFixture f;
        // Only a started source has a position to go on from, and these rows depend on it.
        if (c.playing) {
            ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 0)), 0);
            Sink sink;
            ASSERT_EQ(f.source->start(sendTo(sink)), 0);
        }
        // The request takes pointers to non-const times, so each row passes copies and leaves the
        // table untouched.
        ClockTime start = c.start, end = c.end;
        EXPECT_EQ(f.source->playByClock(&start, &end, c.speed, false), c.result);
        // The range is compared for the refused row too: there the reversed bounds, 10:20 to
        // 10:10, stay stored although the call returned -1 and nothing was sought.
        EXPECT_EQ(text(f.source->playBeginTime()), c.begin);
        EXPECT_EQ(text(f.source->playEndTime()), c.finish);
        if (c.seek[0] == '\0') {
            EXPECT_TRUE(f.stream->seeks.empty());
        } else {
            ASSERT_EQ(f.stream->seeks.size(), 1u);
            EXPECT_EQ(text(f.stream->seeks[0]), c.seek);
        }
        EXPECT_EQ(f.stream->speed, c.speed);
        if (c.playing) {
            EXPECT_EQ(f.stream->countOf("pause"), 1) << "a running stream is paused first";
        }
    }
    VodFixture f;
    // The offsets are in microseconds from the start of the file: 600000000 is 600 seconds, so
    // 10:00 becomes 10:10. An end of -1 leaves it open, and it reads back as 3600000000, the full
    // hour.
    EXPECT_EQ(f.source->playByNpt(600000000, -1, 1, false), 0);
    EXPECT_EQ(text(f.source->playBeginTime()), "2024-01-01 10:10:00");
    int64_t start = 0, end = 0;
    EXPECT_EQ(f.source->getNptRange(&start, &end, true), 0);
    EXPECT_EQ(start, 600000000);
    EXPECT_EQ(end, 3600000000);
    ClockTime a, b;
    EXPECT_EQ(f.source->getClockRange(&a, &b), 0);
    EXPECT_EQ(a.hour, 10);
    EXPECT_EQ(a.minute, 10);
    EXPECT_EQ(b.hour, 11);
    EXPECT_EQ(b.reserved, 0);
}

// The same rules for byte positions. The fake's file spans 1000 to 900000 and plays at 5000, and 0
// means that a bound was not given. In reverse from where it plays, the range becomes 1000 to 5000
// with no seek; in reverse with an end of 999999, it seeks to 900000.
TEST_F(DataSourceTest, VodByteRangesAreClampedToTheFile)
{
    struct Case {
        const char* what;
        bool playing;
        int64_t start, end;
        float speed;
        int result;
        int64_t begin, finish;
        int64_t seek;  // -1: none
    };
    const Case cases[] = {
        {"whole file", false, 0, 0, 1, 0, 1000, 900000, 1000},
        {"inside", false, 2000, 3000, 1, 0, 2000, 3000, 2000},
        {"start below the file", false, 10, 3000, 1, 0, 1000, 3000, 1000},
        {"end beyond the file", false, 2000, 999999, 1, 0, 2000, 900000, 2000},
        {"reverse, end beyond the file", false, 2000, 999999, -1, 0, 2000, 900000, 900000},
        {"reverse from where it plays", true, 0, 0, -1, 0, 1000, 5000, -1},
        {"end below start", false, 3000, 2000, 1, -1, 3000, 2000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VodFixture f("rtsp://127.0.0.1/bytes.mp4", false);
        int64_t start = c.start, end = c.end;
        if (c.playing) {
            // The byte play has to come before the SDP event, because that is when the source
            // decides to read the file's byte range.
            ASSERT_EQ(f.source->playByByte(&start, &end, 1, false), 0);
            f.stream->raise(streamEventInitSdpSuccess, "v=0\r\n");
            ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 0)), 0);
            Sink sink;
            ASSERT_EQ(f.source->start(sendTo(sink)), 0);
            // Forgets the seeks made while setting up, so that the check below sees only those of
            // the tested request.
            f.stream->byteSeeks.clear();
        } else {
            // The byte range of the file is read on the SDP after a byte play.
            ASSERT_EQ(f.source->playByByte(&start, &end, 1, false), c.start == 3000 ? -1 : 0);
            f.stream->raise(streamEventInitSdpSuccess, "v=0\r\n");
            f.stream->byteSeeks.clear();
        }
        // The first request had pointers to these variables, so they are set again from the row.
        start = c.start;
        end = c.end;
        EXPECT_EQ(f.source->playByByte(&start, &end, c.speed, true), c.result);
        EXPECT_EQ(f.source->beginPos(), c.begin);
        EXPECT_EQ(f.source->endPos(), c.finish);
        if (c.seek < 0) {
            EXPECT_TRUE(f.stream->byteSeeks.empty());
        } else {
            ASSERT_EQ(f.stream->byteSeeks.size(), 1u);
            EXPECT_EQ(f.stream->byteSeeks[0], c.seek);
        }
        if (c.result == 0) {
            EXPECT_TRUE(f.stream->iFrameOnly);
            // An accepted request also hands the clamped range to the stream as its limits, not
            // the values the caller asked for.
            EXPECT_EQ(f.stream->limitBytes, std::make_pair(c.begin, c.finish));
        }
    }
}

// Walks one source through its states in order: playing, paused, playing, complete, replayed,
// stopped. Each step depends on the state the previous one left, so steps cannot be moved or
// removed alone.
TEST_F(DataSourceTest, VodStateMachine)
{
    VodFixture f;
    Sink sink;
    EXPECT_EQ(f.source->start(sendTo(sink)), 0) << "no channel yet: the stream still starts";
    EXPECT_EQ(f.source->playState(), CVodDataSource::statePlaying);
    EXPECT_EQ(f.source->start(sendTo(sink)), -1);
    EXPECT_TRUE(log.contains("vod stream has already been started"));
    EXPECT_EQ(f.source->pause(), 0);
    EXPECT_EQ(f.source->playState(), CVodDataSource::statePaused);
    // A start from the paused state resumes the stream instead of starting it anew.
    EXPECT_EQ(f.source->start(sendTo(sink)), 0);
    EXPECT_EQ(f.stream->countOf("resume"), 1);
    // The recording played to its end: a start plays it again.
    f.stream->raise(streamEventFilePlayComplete);
    EXPECT_EQ(f.source->playState(), CVodDataSource::stateComplete);
    EXPECT_EQ(f.source->start(sendTo(sink)), 0);
    EXPECT_EQ(f.stream->countOf("replay"), 1);
    f.stream->raise(streamEventFilePlayComplete);
    // Makes the stream refuse to play again, so the start has to pass the failure on to its
    // caller.
    f.stream->replayResult = false;
    EXPECT_EQ(f.source->start(sendTo(sink)), -1);
    EXPECT_TRUE(log.contains("vod stream Play repeat failed!"));
    EXPECT_EQ(f.source->stop(sendTo(sink)), 0);
    // A stop is final for start, unlike a pause or a completed recording.
    EXPECT_EQ(f.source->start(sendTo(sink)), -1);
    EXPECT_TRUE(log.contains("vod stream has already been stopped"));

    // Index play: speed 0 refused; index -1 resumes without a seek.
    int index = -1;
    EXPECT_EQ(f.source->playByIndex(&index, nullptr, 0), -1);
    EXPECT_EQ(f.source->playByIndex(&index, nullptr, 1), 0);
    // One resume came from the start after the pause and the second from index -1, so the refused
    // request with speed 0 added none.
    EXPECT_EQ(f.stream->countOf("resume"), 2);
    index = 4;
    EXPECT_EQ(f.source->playByIndex(&index, nullptr, 2), 0);
    EXPECT_EQ(f.stream->countOf("seekByIndex4"), 1);
}

TEST_F(DataSourceTest, VodIFrameOnlyDropsTheRest)
{
    VodFixture f;
    ASSERT_EQ(f.source->setPacketAttr(attrOf(0, 0)), 0);
    Sink sink;
    ASSERT_EQ(f.source->start(sendTo(sink)), 0);
    ClockTime unset;
    ASSERT_EQ(f.source->playByClock(&unset, &unset, 1, true), 0);
    EXPECT_TRUE(f.stream->iFrameOnly);
    // The per-frame drop message is trace output, written only while its module is selected. The
    // filter is set back below so that it does not reach into later tests.
    setDebugTraceFilter("vod_data_source", nullptr);
    for (int type : std::vector<int>{'I', 'P', 'B', 'A', 'J', 1, 2}) {
        CMediaFrame frame = frameOf(Bytes(4, 1), type);
        f.stream->frames(0, frame);
    }
    setDebugTraceFilter(nullptr, nullptr);
    // I, J and the number 1 remain, the same subtypes that get level 1. The other four, P, B, A
    // and 2, are dropped, and each leaves one log line.
    EXPECT_EQ(sink.types, (std::vector<int>{'I', 'J', 1}));
    EXPECT_EQ(log.count(" return P type && A type!"), 4);
    CMediaFrame invalid;
    f.stream->frames(0, invalid);
    EXPECT_TRUE(log.contains("vod stream invalid frame!"));
}

// Both conditions are needed to skip the transformat: a playback URL with a token, and destination
// type 2. The other rows change one condition each and get a transformat again.
TEST_F(DataSourceTest, VodTokenPlaybackPassesFramesThrough)
{
    struct Case {
        const char* url;
        int dst;
        bool transformat;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1/record.mp4", 2, true},
        {"https://host/cam/playback?token=abc", 2, false},
        {"https://host/cam/playback?token=abc", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        VodFixture f(c.url);
        struct Maker {
            ITransformat* make(int, int) { return new CTransformatChannelProbe; }
            struct CTransformatChannelProbe : ITransformat {
                int input(int, CMediaFrame&) override { return 0; }
                int output(int, CMediaFrame&) override { return -1; }
                // The probe is made with new and handed to the channel, so it has to delete itself
                // when the channel lets go of it.
                void release() override { delete this; }
                int setOption(const char*, int*, int) override { return 0; }
                int setMediaAdapter(const Korvex::Memory::TSharedPtr<IMediaAdapter>&) override { return 0; }
            };
        } user;
        PacketAttr attr = attrOf(c.dst, 0);
        // Offered in each row, so a missing transformat in the second one comes from the source's
        // own choice and not from having no maker.
        attr.transformatCreateProc = TransformatCreateProc(&Maker::make, &user);
        ASSERT_EQ(f.source->setPacketAttr(attr), 0);
        EXPECT_EQ(f.source->channelHasTransformat(), c.transformat);
    }
}

// A session that ends on the source's event (the recording's end) destroys
// the data source from inside that event; it goes once the event has been
// passed on, and its stream source with it.
struct EndsOnEvent {
    // Set by the test before any event is raised, because the handler destroys through this
    // pointer.
    CVodDataSource* source = nullptr;
    int seen = 0;
    void onEvent(int event, void*)
    {
        // Counted before the destroy, so the count shows that the event arrived whatever happens
        // to the source next.
        ++seen;
        if (event == 11) {
            CDataSourceManager::instance()->destroyDataSource(refOf(source, 1, dataSourceVod));
        }
    }
};

TEST_F(DataSourceTest, VodDestroyedFromItsOwnEventGoesAfterIt)
{
    // VodFixture is not used here, because its destructor would destroy the source a second time.
    const int before = Alive::count();
    VodMaker maker;
    FakeVodSource* stream = maker.next = new FakeVodSource;
    EndsOnEvent session;
    session.source = static_cast<CVodDataSource*>(CDataSource::create(dataSourceVod, "rtsp://127.0.0.1/record.mp4"));
    ASSERT_EQ(session.source->init(maker.proc()), 0);
    ASSERT_EQ(session.source->registerEventProc(DataSourceEventProc(&EndsOnEvent::onEvent, &session)), 0);
    // An ordinary event first: it shows that the listener is connected and that the source lives
    // on after an event that does not end it.
    stream->raise(3);
    EXPECT_EQ(1, session.seen);
    // Under the address sanitizer a data source freed inside the emit is a
    // use after free here.
    stream->raise(11);
    EXPECT_EQ(2, session.seen);
    // Back to the earlier count, so the stream went together with its data source. The local
    // stream pointer is dangling from here on.
    EXPECT_EQ(before, Alive::count());
}

// The same for a live data source: a session that ends on a changed
// description releases and destroys the source from inside the event.
struct LiveEndsOnEvent {
    CDataSource* source = nullptr;
    int seen = 0;
    void onEvent(int event, void*)
    {
        ++seen;
        if (event == 2) {
            // As a session ends: stop, release, destroy.
            source->stop(SendProcInfo());
            // The release parks the source under id 9 and the destroy looks it up by the same id,
            // so the two have to match. The stop before them keeps the destroy from being refused.
            CDataSourceManager::instance()->releaseDataSource(refOf(source, 9));
            CDataSourceManager::instance()->destroyDataSource(refOf(source, 9));
        }
    }
};

TEST_F(DataSourceTest, LiveDestroyedFromItsOwnEventGoesAfterIt)
{
    LiveMaker maker;
    FakeLiveSource* stream = maker.next = new FakeLiveSource;
    LiveEndsOnEvent session;
    // Created without LiveFixture, since the session's own handler does the stop, release and
    // destroy that the fixture's end() would repeat.
    session.source = manager()->createDataSource(dataSourceLive, "ends-on-event");
    ASSERT_EQ(session.source->init(maker.proc()), 0);
    ASSERT_EQ(session.source->registerEventProc(DataSourceEventProc(&LiveEndsOnEvent::onEvent, &session)), 0);
    stream->raise(0, "v=0\r\n");
    // Under the address sanitizer a data source freed inside the emit is a
    // use after free here.
    stream->raise(2, "v=0\r\n");
    EXPECT_EQ(2, session.seen);
    // An empty parking list shows that the destroy requested inside the event was carried out, not
    // refused or left waiting.
    EXPECT_EQ(manager()->parkedCount(), 0);
    EXPECT_EQ(Alive::count(), 0);
}

}  // namespace
}  // namespace sessiontest
