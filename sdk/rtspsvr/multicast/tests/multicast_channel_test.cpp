// Shared multicast channels: one data source for every user of a source id,
// late users answered from the stored description, one start and one stop,
// groups counted per identical request, channels kept until their last
// user's session is gone.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsvr_multicast/multicast_channel.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_mediasession/stream_source.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Transports and media sessions live on the reactor's pool.
class PoolEnvironment : public ::testing::Environment {
public:
    // Runs before the first test; a fatal failure here keeps the tests from running without a
    // pool.
    void SetUp() override { ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }
};
::testing::Environment* const g_pool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// A session's view of the channel: the events it was given.
class User : public StreamSvr::IMediaEventObserver {
public:
    // The integer carries a pointer to an SdpInfo. Its text is copied because the sender's object
    // may be gone by the time a test looks. A null pointer is recorded as an empty string, which
    // keeps events and texts at matching indexes.
    int onSdpEvent(int type, std::intptr_t data) override {
        std::lock_guard<std::mutex> guard(lock);
        const SdpInfo* sdp = reinterpret_cast<const SdpInfo*>(data);
        events.push_back(type);
        texts.push_back(sdp == nullptr ? std::string() : sdp->text);
        return 0;
    }
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }
    // Returns a copy made under the lock, so an assertion never reads the vector while an event is
    // being appended.
    std::vector<int> eventsCopy() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    std::vector<std::string> textsCopy() {
        std::lock_guard<std::mutex> guard(lock);
        return texts;
    }

private:
    std::mutex lock;
    std::vector<int> events;
    std::vector<std::string> texts;
};

// A live stream source that the test drives by hand.
class HandSource : public StreamSvr::ILiveStreamSource {
public:
    // Counts creations over the whole process and is never reset, so a test compares it with the
    // value it saw at its start.
    static int made;
    static HandSource* last;
    StreamSvr::StreamEventProc proc;
    int init(const StreamSvr::StreamEventProc& p) override {
        proc = p;
        return 0;
    }
    int start(const StreamSvr::StreamFrameProc&) override { return 0; }
    void stop() override {}
    // The source frees itself, so nothing may touch it afterwards. The shared pointer is cleared
    // only if it still names this object; a newer source stays reachable.
    void destroy() override {
        if (last == this) last = nullptr;
        delete this;
    }
    // Delivers an event as the source would, on the calling thread. The SdpInfo lives on this
    // stack frame, so the receiver can use the pointer only during the call and must copy what it
    // wants to keep.
    void report(int event, const char* sdp) {
        SdpInfo info;
        info.set(sdp, 1);
        proc(event, &info);
    }
};
int HandSource::made = 0;
HandSource* HandSource::last = nullptr;

StreamSvr::ILiveStreamSource* makeHandSource(const char*) {
    ++HandSource::made;
    HandSource::last = new HandSource();
    return HandSource::last;
}

// Describes a live source that is to be made through makeHandSource. An id longer than the
// sourceId array is cut to fit, still with its terminator.
StreamSvr::DataSourceInfo liveInfo(const char* id) {
    StreamSvr::DataSourceInfo info;
    info.flags = StreamSvr::DataSourceInfo::makeSource;
    info.type = StreamSvr::dataSourceLive;
    std::snprintf(info.sourceId, sizeof info.sourceId, "%s", id);
    info.liveCreateProc = StreamSvr::LiveStreamCreateProc(&makeHandSource);
    return info;
}

const char kSdp[] = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n";

// Leaves the service as it found it.
void leave(const char* id, User& user) {
    CRtspMulticastService* service = CRtspMulticastService::instance();
    // The order matters: the first call retires the channel if this was its last user, and the
    // second deletes what was retired under that user. For a user who is not the last, the second
    // call finds nothing to delete.
    service->delMediaSession(id, &user);
    service->destroyMediaSession(id, &user);
}

// Three users attach at different moments: one creates the source, one joins before any event, one
// joins after both. All must end with the same events from a single source.
TEST(MulticastChannel, UsersShareOneSourceAndLateUsersGetTheStoredEvents) {
    CRtspMulticastService* service = CRtspMulticastService::instance();
    const char* id = "multicast-share";
    const int madeBefore = HandSource::made;
    User first, second, late;
    CRtspMulticastChannel* channel = service->getMediaSession(id, &first);
    ASSERT_NE(nullptr, channel);
    ASSERT_EQ(0, channel->attachSource(&first, liveInfo(id)));
    ASSERT_NE(nullptr, HandSource::last);
    // While the source is being made a second user waits for its events.
    EXPECT_EQ(channel, service->getMediaSession(id, &second));
    EXPECT_EQ(0, channel->attachSource(&second, liveInfo(id)));
    // Nothing has been reported yet, so there is nothing stored to answer with.
    EXPECT_TRUE(second.eventsCopy().empty());
    HandSource::last->report(0, kSdp);
    HandSource::last->report(12, nullptr);
    for (User* u : {&first, &second}) {
        EXPECT_EQ((std::vector<int>{0, 12}), u->eventsCopy());
        EXPECT_EQ(kSdp, u->textsCopy()[0]);
    }
    // A user that comes later is answered at once from what was stored.
    EXPECT_EQ(channel, service->getMediaSession(id, &late));
    EXPECT_EQ(0, channel->attachSource(&late, liveInfo(id)));
    EXPECT_EQ((std::vector<int>{0, 12}), late.eventsCopy());
    EXPECT_EQ(kSdp, late.textsCopy()[0]);
    // The source reported event 12 with a null description, yet the replay of it carries the
    // stored text.
    EXPECT_EQ(kSdp, late.textsCopy()[1]);
    EXPECT_EQ(1, HandSource::made - madeBefore);
    EXPECT_EQ(1, channel->sourceCreations());
    EXPECT_EQ(3, channel->userCount());
    // The first two departures leave the channel listed; only the last one retires and deletes it.
    leave(id, late);
    leave(id, second);
    leave(id, first);
}

TEST(MulticastChannel, ReplayWithoutReadinessIsTheDescriptionOnly) {
    CRtspMulticastChannel channel;
    User early, late;
    // addUser returns the number of users, here 1 for the first.
    ASSERT_EQ(1, channel.addUser(&early));
    SdpInfo info;
    info.set(kSdp, 4);
    channel.onSdpEvent(0, reinterpret_cast<std::intptr_t>(&info));
    // A change is stored but does not replace the last event.
    SdpInfo changed;
    changed.set("v=0\r\ns=changed\r\n", 5);
    channel.onSdpEvent(2, reinterpret_cast<std::intptr_t>(&changed));
    EXPECT_EQ(0, channel.attachSource(&late, StreamSvr::DataSourceInfo()));
    // Of the two events reported, only 0 is replayed, but with the text that event 2 brought. The
    // early user, present throughout, saw both.
    EXPECT_EQ((std::vector<int>{0}), late.eventsCopy());
    EXPECT_EQ("v=0\r\ns=changed\r\n", late.textsCopy()[0]);
    EXPECT_EQ((std::vector<int>{0, 2}), early.eventsCopy());
    EXPECT_EQ(0, channel.delUser(&early));
}

// Two plays need two full stops: after the first -1 the channel still plays, after the second it
// does not.
TEST(MulticastChannel, StartsOnceAndStopsWithTheLastUser) {
    CRtspMulticastChannel channel;
    User a, b;
    channel.addUser(&a);
    channel.addUser(&b);
    StreamSvr::MediaPlayRequest request;
    StreamSvr::MediaPlayInfo response;
    EXPECT_EQ(0, channel.playMedia(request, &response));
    EXPECT_EQ(0, channel.playMedia(request, &response));
    EXPECT_TRUE(channel.playing());
    // Stops of one medium are not a user's stop.
    const int one = 0;
    const int all = -1;
    // Two single-medium stops equal the number of users, so playback would end here if they were
    // counted.
    EXPECT_EQ(0, channel.stopMedia(&one));
    EXPECT_EQ(0, channel.stopMedia(&one));
    EXPECT_TRUE(channel.playing());
    EXPECT_EQ(0, channel.stopMedia(&all));
    EXPECT_TRUE(channel.playing());
    EXPECT_EQ(0, channel.stopMedia(&all));
    EXPECT_FALSE(channel.playing());
    channel.delUser(&a);
    channel.delUser(&b);
}

// Follows the counts through repeats and variations: adding the same video group twice gives one
// group, another TTL gives two groups and two transports, and audio on port 45002 gives three
// groups but still two transports.
TEST(MulticastChannel, GroupsAreCountedAndShareTransports) {
    CRtspMulticastChannel channel;
    RtspSvrConfig config;
    config.udpSndBufLen = 65536;
    MulticastCfgInfo video;
    video.multicastAddr = "239.1.1.1";
    video.localAddrType = "IPV4";
    video.port = 45000;
    video.ttl = 16;
    ASSERT_TRUE(channel.addGroup(config, video, 0));
    ASSERT_TRUE(channel.addGroup(config, video, 0));
    EXPECT_EQ(1, channel.groupCount());
    // The same group with another TTL is another group with its own transport.
    MulticastCfgInfo otherTtl = video;
    otherTtl.ttl = 2;
    ASSERT_TRUE(channel.addGroup(config, otherTtl, 0));
    EXPECT_EQ(2, channel.groupCount());
    EXPECT_EQ(2, channel.transportCount());
    // Audio of the same stream travels with the first transport.
    MulticastCfgInfo audio = video;
    audio.port = 45002;
    ASSERT_TRUE(channel.addGroup(config, audio, 2));
    EXPECT_EQ(3, channel.groupCount());
    EXPECT_EQ(2, channel.transportCount());
    // The video group was added twice, so the first removal leaves the count at 3 and only the
    // second brings it to 2.
    EXPECT_TRUE(channel.removeGroup(video, 0));
    EXPECT_EQ(3, channel.groupCount());
    EXPECT_TRUE(channel.removeGroup(video, 0));
    EXPECT_EQ(2, channel.groupCount());
    // Not a group of the channel: nothing changes.
    EXPECT_TRUE(channel.removeGroup(video, 2));
    EXPECT_EQ(2, channel.groupCount());
    EXPECT_TRUE(channel.removeGroup(otherTtl, 0));
    EXPECT_TRUE(channel.removeGroup(audio, 2));
    EXPECT_EQ(0, channel.groupCount());
    EXPECT_EQ(-1, channel.setTransStrategyProcessor(nullptr));
}

TEST(MulticastChannel, GroupWithoutUsablePortIsNotMade) {
    // Capturing starts before the call under test, so that its log line is caught.
    testsupport::SvrLogCapture log;
    CRtspMulticastChannel channel;
    MulticastCfgInfo group;
    group.multicastAddr = "239.1.1.1";
    // Above 65535, the highest UDP port, so no socket can be opened for it.
    group.port = 70000;
    EXPECT_FALSE(channel.addGroup(RtspSvrConfig(), group, 0));
    EXPECT_EQ(0, channel.groupCount());
    EXPECT_TRUE(log.contains("sock->Open fail! addr[239.1.1.1:70000]"));
}

// Fills one channel to kMaxUsers and checks that one more user gets null while the channel keeps
// working for the rest.
TEST(MulticastService, UserBeyondTheLimitIsRefused) {
    CRtspMulticastService* service = CRtspMulticastService::instance();
    const char* id = "multicast-full";
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < CRtspMulticastChannel::kMaxUsers; ++i) {
        // Each user is allocated separately, so its address stays the same while the vector grows;
        // the service is given that address again on leaving.
        users.emplace_back(new User());
        ASSERT_NE(nullptr, service->getMediaSession(id, users.back().get())) << i;
    }
    User extra;
    EXPECT_EQ(nullptr, service->getMediaSession(id, &extra));
    // The refused user is not counted and leaving does not disturb the others.
    EXPECT_EQ(0, service->delMediaSession(id, &extra));
    EXPECT_EQ(1u, service->channelCount());
    for (auto& user : users) leave(id, *user);
    // The service is shared by every test in the process, so zero here also relies on earlier
    // tests having left it empty.
    EXPECT_EQ(0u, service->channelCount());
    EXPECT_EQ(0u, service->retiredCount());
}

TEST(MulticastService, RetiredChannelsLiveUntilTheirUserIsDestroyed) {
    testsupport::SvrLogCapture log;
    CRtspMulticastService* service = CRtspMulticastService::instance();
    User a, b;
    ASSERT_NE(nullptr, service->getMediaSession("retire-1", &a));
    ASSERT_NE(nullptr, service->getMediaSession("retire-1", &b));
    ASSERT_NE(nullptr, service->getMediaSession("retire-2", &a));
    EXPECT_EQ(0, service->delMediaSession("retire-1", &a));
    // The other user still holds the channel, so it is not retired yet.
    EXPECT_EQ(0u, service->retiredCount());
    EXPECT_EQ(0, service->delMediaSession("retire-1", &b));
    // The channel is now filed under b, the last to leave, although a was its first user.
    EXPECT_EQ(1u, service->retiredCount());
    // One user may retire channels of several sources; each is kept.
    EXPECT_EQ(0, service->delMediaSession("retire-2", &a));
    EXPECT_EQ(2u, service->retiredCount());
    EXPECT_EQ(0u, service->channelCount());
    // Frees only what b retired; the channel of the second source, filed under a, remains and the
    // count drops from 2 to 1.
    EXPECT_EQ(0, service->destroyMediaSession("retire-1", &b));
    EXPECT_EQ(1u, service->retiredCount());
    EXPECT_EQ(0, service->destroyMediaSession("retire-2", &a));
    EXPECT_EQ(0u, service->retiredCount());
    EXPECT_TRUE(log.contains("destroy live data src:"));
    // The destructor's own log line shows that the channels were really deleted and not just
    // dropped from the list.
    EXPECT_TRUE(log.contains("~CRtspMulticastChannel"));
}

TEST(MulticastService, NullSourceIds) {
    testsupport::SvrLogCapture log;
    CRtspMulticastService* service = CRtspMulticastService::instance();
    User a;
    EXPECT_EQ(nullptr, service->getMediaSession(nullptr, &a));
    // Here the id is valid, so a channel is made first and then refuses the null user; the zero
    // count below shows that it was not kept.
    EXPECT_EQ(nullptr, service->getMediaSession("null-user", nullptr));
    EXPECT_EQ(0u, service->channelCount());
    EXPECT_EQ(-1, service->delMediaSession(nullptr, &a));
    EXPECT_EQ(-1, service->destroyMediaSession(nullptr, &a));
    EXPECT_TRUE(log.contains("delMediaSession invalid parameter,NULL dataSource"));
    EXPECT_TRUE(log.contains("destroyMediaSession invalid parameter,NULL dataSource"));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
