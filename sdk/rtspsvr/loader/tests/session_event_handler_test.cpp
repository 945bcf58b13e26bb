/*
 * Checks how numbered RTSP session events become event manager notifications, and when a frame
 * event goes to a bound callback instead. A recording event manager registers itself while it
 * lives and stores what it is sent, so a test calls handleEvent and looks at the list straight
 * after. Log captures cover cases where nothing is sent and the optional trace. Each test makes
 * its own handler, so flags and callbacks do not carry over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "rtspsvr_loader/event_manager.h"
#include "rtspsvr_loader/session_event_handler.h"
#include "rtspsvr_svrconfig/session_info.h"
#include "streamsvr/debugfilter.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

struct Notified {
    std::string code;
    int index;
    int action;
    Json::Value data;
};

// The device's event manager as a recorder, registered while it lives.
class RecordingEventManager : public IEventManager {
public:
    // The factory member is already built when this body runs, so a lookup can be answered from
    // here on. The destructor undoes it so that no later lookup reaches a recorder that is gone.
    RecordingEventManager() { m_factory.registerFactory(IEventManager::iid); }
    ~RecordingEventManager() override { m_factory.unregisterFactory(IEventManager::iid); }
    // Empty because the tests keep the recorder on the stack, where its scope ends its life.
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("RecordingEventManager", 1, 0, 0, "1", __DATE__); }
    bool notify(std::string code, int index, int action, const void*, const Json::Value& data) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back({code, index, action, data});
        return true;
    }
    std::mutex lock;
    std::vector<Notified> events;

private:
    struct Factory : IEventManager::IFactory {
        RecordingEventManager* owner;
        explicit Factory(RecordingEventManager* o) : owner(o) {}
        const char* getClassId() const override { return "Local"; }
        // Hands out the one existing recorder instead of making an object, so what the handler
        // sends lands in the list the test reads.
        IEventManager* instance() override { return owner; }
    } m_factory{this};
};

RtspSessionInfo sessionInfo(int subtype, int kind) {
    RtspSessionInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.clientAddr, "127.0.0.9");
    // The url below says channel=4 while this field is 3, so a test that expects index 3 shows
    // that the number comes from the field and not from the URL text.
    info.channel = 3;
    info.subtype = subtype;
    info.state = kind;
    // A plain number in the pointer field gives a known session id to compare with; it points to
    // nothing.
    info.session = reinterpret_cast<void*>(static_cast<intptr_t>(123456789));
    std::strcpy(info.userAgent, "Lavf59.27.100");
    std::strcpy(info.streamKind, "live");
    std::strcpy(info.url, "rtsp://127.0.0.1/cam/realmonitor?channel=4&subtype=1");
    std::strcpy(info.method, "PLAY");
    return info;
}

TEST(SessionEventHandler, EventTable) {
    RecordingEventManager manager;
    CSessionEventHandler handler;
    const char* const types[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
    // Events 1 and 2 share one code, and in these rows only kind 2 gives action 1: {2, 3, 2, 1}
    // expects 1, {2, 2, 7, 0} expects 0. The subtype also indexes types, so 3 must come out as
    // Extra3.
    struct Case {
        int event, subtype, kind;
        int action;
    } cases[] = {
        {1, 0, 0, 0}, {1, 1, 2, 1}, {2, 2, 7, 0}, {2, 3, 2, 1}, {1, 4, 1, 0}, {2, 4, 2, 1},
    };
    for (const Case& c : cases) {
        RtspSessionInfo info = sessionInfo(c.subtype, c.kind);
        handler.handleEvent(c.event, &info);
        ASSERT_EQ(1u, manager.events.size()) << c.event << "/" << c.subtype;
        // A copy, since clearing the list destroys the element. The clear lets the next round
        // expect exactly one event again.
        const Notified n = manager.events.back();
        manager.events.clear();
        EXPECT_EQ("RtspSessionDisconnect", n.code);
        EXPECT_EQ(3, n.index);
        EXPECT_EQ(c.action, n.action) << c.event << "/" << c.kind;
        EXPECT_EQ("127.0.0.9", n.data["Device"].asString());
        EXPECT_EQ("Lavf59.27.100", n.data["UserAgent"].asString());
        EXPECT_EQ(types[c.subtype], n.data["StreamType"].asString());
        EXPECT_EQ(3u, n.data.size());
    }
    RtspSessionInfo info = sessionInfo(1, 3);
    handler.handleEvent(3, &info);
    ASSERT_EQ(1u, manager.events.size());
    const Notified n = manager.events.back();
    manager.events.clear();
    EXPECT_EQ("RtspSessionState", n.code);
    EXPECT_EQ(3, n.index);
    EXPECT_EQ(4, n.action);
    EXPECT_EQ("rtsp://127.0.0.1/cam/realmonitor?channel=4&subtype=1", n.data["Url"].asString());
    // Checked first, because asString would turn a JSON number into the same digits and hide a
    // wrong type.
    ASSERT_TRUE(n.data["SessionId"].isString());
    EXPECT_EQ("123456789", n.data["SessionId"].asString());
    EXPECT_EQ("live", n.data["UrlType"].asString());
    EXPECT_EQ("PLAY", n.data["State"].asString());
    EXPECT_EQ("127.0.0.9", n.data["Device"].asString());
    EXPECT_FALSE(n.data.isMember("StreamType"));

    // Unknown stream types and events send nothing.
    testsupport::SvrLogCapture log;
    RtspSessionInfo odd = sessionInfo(7, 0);
    handler.handleEvent(2, &odd);
    EXPECT_TRUE(log.contains("Unrecongenized StreamType 7"));
    // This record was accepted for event 3 above, so only the event number can be the reason that
    // nothing is sent.
    handler.handleEvent(5, &info);
    handler.handleEvent(0, &info);
    EXPECT_TRUE(manager.events.empty());
}

TEST(SessionEventHandler, StateEventIsTracedWhenTheDebugFilterSelectsIt) {
    RecordingEventManager manager;
    CSessionEventHandler handler;
    RtspSessionInfo info = sessionInfo(1, 3);
    testsupport::SvrLogCapture log;
    // Without a filter the event must leave no trace; the same event is traced once the file and
    // function names are selected.
    handler.handleEvent(3, &info);
    EXPECT_FALSE(log.contains("RtspSessionState:"));
    StreamSvr::debugFilterSet("session_event_handler", "Korvex::StreamApp::CSessionEventHandler::handleEvent");
    handler.handleEvent(3, &info);
    // The filter is set by a free function and not on the handler, so it does not end with the
    // handler and is cleared here.
    StreamSvr::debugFilterSet(nullptr, nullptr);
    EXPECT_TRUE(log.contains("RtspSessionState: {"));
    EXPECT_TRUE(log.contains("\"SessionId\" : \"123456789\""));
}

// Relies on no manager being registered, so a registration left behind by another test would break
// it.
TEST(SessionEventHandler, WithoutEventManagerNothingIsSent) {
    CSessionEventHandler handler;
    testsupport::SvrLogCapture log;
    RtspSessionInfo info = sessionInfo(0, 0);
    handler.handleEvent(1, &info);
    EXPECT_TRUE(log.contains("get event manager failed"));
}

struct FrameSink {
    int calls = 0;
    // Differs from the expected 2, so a call that never came cannot pass for a delivered one.
    int kind = -1;
    void* data = nullptr;
    void onFrame(int k, void* d, void* reserved) {
        ++calls;
        kind = k;
        data = d;
        EXPECT_EQ(nullptr, reserved);
    }
};

TEST(SessionEventHandler, FrameEventOnlyWhenEnabledAndBound) {
    RecordingEventManager manager;
    CSessionEventHandler handler;
    FrameSink sink;
    int frame = 5;
    handler.setFlags(true, false);
    handler.handleEvent(4, &frame);  // no proc
    handler.setFrameEventProc(CSessionEventHandler::FrameEventProc(&FrameSink::onFrame, &sink));
    // The callback is bound by now, so this shows that the second flag alone does not let event 4
    // through.
    handler.setFlags(false, true);
    handler.handleEvent(4, &frame);  // not enabled
    EXPECT_EQ(0, sink.calls);
    handler.setFlags(true, false);
    handler.handleEvent(4, &frame);
    EXPECT_EQ(1, sink.calls);
    EXPECT_EQ(2, sink.kind);
    EXPECT_EQ(&frame, sink.data);
    EXPECT_TRUE(manager.events.empty());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
