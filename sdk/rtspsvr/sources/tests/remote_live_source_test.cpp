// The remote live source relaying a channel of another device over RTSP:
// gst-rtsp-server stands for the device. When the SDP is made, what is
// relayed, which configuration changes end the stream, what a lost stream
// reports, and that the device's password never reaches the log.
#include "rtspsvr_sources/remote_live_source.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicesim/sim_device.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_rtspsource/rtsp_stream_source.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// Points remote channel 1 of a simulated device at a local GStreamer server and drives the source
// that the factory creates for it. The fixture writes the configuration, init() connects, and
// events and frames then arrive on other threads in a Session, which the tests poll under its
// lock. The order matters: peer started, configuration written, source made, init(), a wait for
// the SDP, start(). A source must be destroyed before the test body ends, because it holds
// pointers into the session, and its deletion finishes later on a reactor thread.
const char kUser[] = "relay";
// H.264 with a key frame a second (a relayed session begins at one) and PCMA.
const char kLaunch[] =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc tune=zerolatency "
    "key-int-max=25 ! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )";
const char kPassword[] = "Pw-9f3kq-relay";

// Receives both callbacks on the source's threads while the test thread reads, so the lock guards
// all three vectors. The events and sdps vectors grow together: sdps[i] belongs to events[i].
struct Session {
    std::mutex lock;
    std::vector<int> events;
    std::vector<std::string> sdps;
    std::vector<std::pair<int, uint8_t>> frames;  // media index, frame type
    // An event without info still adds an empty string, which keeps the two vectors aligned. The
    // cast relies on a non-null info being an SdpInfo, whatever the event number.
    void onEvent(int event, void* info)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
        sdps.push_back(info != nullptr ? static_cast<SdpInfo*>(info)->text : std::string());
    }
    // The frame type is read from byte 4 of the buffer; a frame of four bytes or fewer is recorded
    // as type 0 instead of being read past its end.
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(lock);
        frames.emplace_back(index, frame.size() > 4 ? static_cast<uint8_t>(frame.getBuffer()[4]) : 0);
    }
    // Returns a copy, so a caller can compare or index it after the lock is released.
    std::vector<int> eventList()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    int count(int index)
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (auto& f : frames) {
            n += f.first == index;
        }
        return n;
    }
};

// One capture for the whole run: reactor threads may still log after a test.
testsupport::SvrLogCapture& sharedLog()
{
    // Allocated once and never deleted, so no destructor runs at process exit while a thread might
    // still be logging.
    static testsupport::SvrLogCapture* capture = new testsupport::SvrLogCapture;
    return *capture;
}

// Session and device outlive the test body but not the fixture, so a test that leaves a source
// alive would leave it calling into a dead session.
class RemoteLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before every test, so creating the pool has to return 0 on repeated calls in one
        // process too. A fatal failure here keeps the test body from running.
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        initStreamAppRtspStreamSourceComponent();
        qzsim::SimDeviceSpec spec;
        // Four local inputs make channels 1 to 4 local and channel 5 the first remote one.
        spec.channels = 4;
        spec.remoteChannels = 4;
        device.reset(new qzsim::SimDevice(spec));
        // Empties the shared capture, since text from an earlier test could otherwise satisfy a
        // contains() check in this one.
        sharedLog().take();
    }

    // Remote channel 1 of the device is channel 0 of device "nvr".
    void configure(const std::string& protocol, const std::string& address, int port,
                   const std::string& password = kPassword, bool enable = true)
    {
        // RemoteChannel is an array indexed from zero, and its entry names a device; RemoteDevice
        // is an object keyed by that name. Both must say "nvr" for the channel to find its
        // address.
        Json::Value channels(Json::arrayValue);
        Json::Value c;
        c["Enable"] = enable;
        c["Device"] = "nvr";
        c["Channel"] = 0;
        channels.append(c);
        device->config().setConfig("RemoteChannel", channels);
        Json::Value devices;
        Json::Value& d = devices["nvr"];
        d["ProtocolType"] = protocol;
        d["Address"] = address;
        // The RTSP server's port goes in under HttpPort; no other port is written.
        d["HttpPort"] = port;
        d["UserName"] = kUser;
        d["Password"] = password;
        device->config().setConfig("RemoteDevice", devices);
    }

    // The port is read from the server after it has started, so this comes before configure().
    bool startPeer(testsupport::GstRtspServer& server)
    {
        testsupport::GstRtspServer::Options options;
        // The path the stream component asks the device for.
        options.mount = "/cam/realmonitor";
        // The server asks for the same credentials that configure() writes by default. A test gets
        // a refusal by changing only the configured password.
        options.authUser = kUser;
        options.authPassword = kPassword;
        options.launch = kLaunch;
        return server.start(options);
    }

    // Channel 5 of a device with 4 inputs: remote channel 1.
    CRemoteLiveStreamSource* make()
    {
        StreamSvr::ILiveStreamSource* s = CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=5&subtype=0");
        EXPECT_NE(nullptr, s);
        // Null if the factory made nothing or made another kind of source, so callers need just
        // one check.
        return dynamic_cast<CRemoteLiveStreamSource*>(s);
    }

    // A source relaying server's stream, its SDP given to the session
    // (events 0 and 12); null, with the failure recorded, otherwise.
    CRemoteLiveStreamSource* relaying(testsupport::GstRtspServer& server)
    {
        if (!startPeer(server)) {
            ADD_FAILURE() << "the peer did not start";
            return nullptr;
        }
        configure("Rtsp", "127.0.0.1", server.port());
        CRemoteLiveStreamSource* source = make();
        if (source == nullptr) {
            return nullptr;
        }
        // A fatal ASSERT needs a function returning void, so failures here are recorded with
        // EXPECT or ADD_FAILURE and signalled by the null return.
        EXPECT_EQ(0, source->init(eventProc()));
        // Waiting for both events, not just the one with the SDP, lets later tests compare the
        // exact event list without a late arrival upsetting it.
        if (!testsupport::waitUntil([&] { return session.eventList().size() >= 2; })) {
            ADD_FAILURE() << "no SDP: " << sharedLog().all();
            destroy(source);
            return nullptr;
        }
        return source;
    }

    // Deletion happens asynchronously, so the pointer is dead to the caller once this is called.
    // Waiting for a count of zero works because a test has one source alive at a time.
    void destroy(CRemoteLiveStreamSource* source)
    {
        source->destroy();
        EXPECT_TRUE(testsupport::waitUntil([] { return CRemoteLiveStreamSource::instances() == 0; }))
            << "the reactor deletes the source";
        // The log counts remote channels from zero: request channel 5 is remote channel 1, logged
        // as chanel=0.
        EXPECT_TRUE(sharedLog().contains("destroy remote live streamsource, chanel=0, stream=0"));
    }

    // Binds the address of the fixture's session, not a copy, so the session has to outlive the
    // source.
    StreamSvr::StreamEventProc eventProc() { return StreamSvr::StreamEventProc(&Session::onEvent, &session); }
    StreamSvr::StreamFrameProc frameProc() { return StreamSvr::StreamFrameProc(&Session::onFrame, &session); }

    std::unique_ptr<qzsim::SimDevice> device;
    Session session;
};

TEST_F(RemoteLive, RelaysTheDeviceStreamFromItsFirstKeyFrame)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
    }
    testsupport::GstRtspServer server;
    ASSERT_TRUE(startPeer(server));
    configure("Rtsp", "127.0.0.1", server.port());
    CRemoteLiveStreamSource* source = make();
    ASSERT_NE(nullptr, source);
    // The source keeps the requested number 5, although it relays remote channel 1.
    EXPECT_TRUE(sharedLog().contains("SetChannelNo:5."));
    ASSERT_EQ(-1, source->start(frameProc())) << "not before the SDP";
    ASSERT_EQ(0, source->init(eventProc())) << sharedLog().all();
    EXPECT_EQ("Rtsp.MediaRealStream", source->classId());
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.eventList().size() >= 2; })) << sharedLog().all();
    {
        // Held while the vectors are read directly. Calling eventList() or count() inside this
        // block would lock the same non-recursive mutex twice.
        std::lock_guard<std::mutex> guard(session.lock);
        ASSERT_EQ((std::vector<int>{0, 12}), session.events);
        const std::string& sdp = session.sdps[0];
        EXPECT_NE(std::string::npos, sdp.find("H264/90000")) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("m=audio")) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("a=range:npt=now-")) << sdp;
        // The refused start above had already passed a frame callback, so an empty list also shows
        // that it was not kept in use.
        EXPECT_TRUE(session.frames.empty()) << "nothing goes out before start";
    }
    // Only media 0 is enabled explicitly, yet the wait below expects audio on index 1 as well.
    ASSERT_EQ(0, source->enableOneMedia(0));
    ASSERT_EQ(0, source->start(frameProc()));
    // Thirty frames at 25 a second take about 1.2 seconds, which is longer than one key-frame
    // interval.
    ASSERT_TRUE(testsupport::waitUntil([&] { return session.count(0) >= 30 && session.count(1) >= 5; }))
        << session.count(0) << " video, " << session.count(1) << " audio";
    source->stop();
    destroy(source);

    // Taken only after destroy: holding it across that call could deadlock, with destroy waiting
    // for a callback that waits for this lock.
    std::lock_guard<std::mutex> guard(session.lock);
    ASSERT_FALSE(session.frames.empty());
    EXPECT_EQ(0, session.frames.front().first);
    EXPECT_EQ(StreamSvr::KXFRAME_TYPE_I, session.frames.front().second) << "the first relayed frame is a key frame";
    for (auto& f : session.frames) {
        EXPECT_TRUE(f.first == 0 || f.first == 1) << f.first;
    }
    EXPECT_EQ(std::string::npos, sharedLog().all().find(kPassword)) << "the device's password is never logged";
}

// A relayed session is destroyed while a frame is on its way to it on the
// stream's thread: the session goes once destroy returns, so destroy waits.
TEST_F(RemoteLive, DestroyWaitsForAFrameOnItsWayToTheSession)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
    }
    // Blocks the stream's thread inside the first frame callback. The atomic exchange lets exactly
    // one call see true, so later frames pass straight through.
    struct HeldSession {
        testsupport::Gate entered;
        testsupport::Gate release;
        std::atomic<bool> first{true};
        void onFrame(int, StreamSvr::CMediaFrame&)
        {
            if (first.exchange(false)) {
                entered.open();
                release.wait();
            }
        }
    } held;
    testsupport::GstRtspServer server;
    CRemoteLiveStreamSource* source = relaying(server);
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->start(StreamSvr::StreamFrameProc(&HeldSession::onFrame, &held)));
    ASSERT_TRUE(held.entered.wait()) << "a frame reaches the session";

    // Zero means the destroyer thread has not yet published its id, so its state is not queried
    // before then.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        tid = testsupport::currentThreadId();
        source->destroy();
        destroyed = true;
    });
    // Ends when destroy has returned, which the check below reports, or when the destroyer thread
    // is asleep, as it is while destroy waits.
    ASSERT_TRUE(testsupport::waitUntil([&] { return destroyed || (tid != 0 && testsupport::threadSleeps(tid)); }));
    // A thread can also sleep briefly on an ordinary lock; the pause gives such a destroy time to
    // return and be noticed.
    testsupport::pauseFor(20);
    EXPECT_FALSE(destroyed) << "destroy returned while the session was still being called";
    // Must come before join(): destroy waits for the held callback, so joining first would never
    // end.
    held.release.open();
    destroyer.join();
    EXPECT_TRUE(testsupport::waitUntil([] { return CRemoteLiveStreamSource::instances() == 0; }));
}

TEST_F(RemoteLive, AnAddressChangeEndsTheStreamAPasswordChangeDoesNot)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
    }
    testsupport::GstRtspServer server;
    CRemoteLiveStreamSource* source = relaying(server);
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->start(frameProc()));

    // The configuration store calls its observers before setConfig returns.
    configure("Rtsp", "127.0.0.1", server.port(), "another-password");
    EXPECT_EQ((std::vector<int>{0, 12}), session.eventList()) << "a password change keeps the stream";
    // Keeps the changed password, so the address is the only difference from the previous
    // configuration.
    configure("Rtsp", "127.0.0.2", server.port(), "another-password");
    EXPECT_EQ((std::vector<int>{0, 12, 1}), session.eventList()) << "an address change ends it";
    destroy(source);
    EXPECT_EQ(std::string::npos, sharedLog().all().find(kPassword));
    EXPECT_EQ(std::string::npos, sharedLog().all().find("another-password"));
}

TEST_F(RemoteLive, ALostStreamGivesEvent4AfterTheSdpAndEvent1Before)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
    }
    {
        testsupport::GstRtspServer server;
        CRemoteLiveStreamSource* source = relaying(server);
        ASSERT_NE(nullptr, source);
        ASSERT_EQ(0, source->start(frameProc()));
        server.stop();
        ASSERT_TRUE(testsupport::waitUntil([&] { return session.eventList().size() >= 3; })) << sharedLog().all();
        // Index 2 is the first event after the 0 and 12 that relaying() waited for.
        EXPECT_EQ(4, session.eventList()[2]);
        destroy(source);
    }
    {
        // A device that refuses the password: the stream is lost before any frame.
        sharedLog().take();
        // The fixture's session still holds the first half's events, which would end the wait
        // below at once.
        Session refused;
        testsupport::GstRtspServer server;
        ASSERT_TRUE(startPeer(server));
        configure("Rtsp", "127.0.0.1", server.port(), "wrong-password");
        CRemoteLiveStreamSource* source = make();
        ASSERT_NE(nullptr, source);
        // The refusal is not known yet, so init succeeds and the loss arrives later as an event.
        ASSERT_EQ(0, source->init(StreamSvr::StreamEventProc(&Session::onEvent, &refused)));
        ASSERT_TRUE(testsupport::waitUntil([&] { return !refused.eventList().empty(); })) << sharedLog().all();
        EXPECT_EQ(1, refused.eventList()[0]);
        // Has to finish before the local session goes out of scope, since the source calls into
        // it.
        destroy(source);
        EXPECT_EQ(std::string::npos, sharedLog().all().find("wrong-password"));
    }
}

// Both cases fail inside init, so no peer is started and nothing is skipped. An empty classId in a
// row means that class and provider are not checked.
TEST_F(RemoteLive, ConfigurationThatCannotBeStreamed)
{
    struct Case {
        const char* name;
        const char* protocol;
        bool enable;
        const char* message;
        const char* classId;
    } cases[] = {
        {"disabled channel", "Rtsp", false, "channel[0] is disable.", ""},
        {"protocol outside the table", "Acme", true, "get IStreamSource failed, classID = Acme.MediaRealStream",
         "Acme.MediaRealStream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sharedLog().take();
        configure(c.protocol, "127.0.0.1", 1, kPassword, c.enable);
        CRemoteLiveStreamSource* source = make();
        ASSERT_NE(nullptr, source);
        EXPECT_EQ(-1, source->init(eventProc()));
        EXPECT_TRUE(sharedLog().contains(c.message)) << sharedLog().all();
        EXPECT_TRUE(sharedLog().contains("get streamsource failed!"));
        if (c.classId[0] != '\0') {
            EXPECT_EQ(c.classId, source->classId());
            // For a protocol outside the table, the provider is the protocol name itself.
            EXPECT_EQ(c.protocol, source->provider());
        }
        // A source whose init failed still exists and has to be destroyed.
        destroy(source);
        // The failure is reported by the return value alone, with no event.
        EXPECT_TRUE(session.eventList().empty());
    }
}

}  // namespace
