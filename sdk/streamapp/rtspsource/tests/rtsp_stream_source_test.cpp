// The remote stream sources: found by name after the library's registration,
// shared live streams, failures passed to every subscriber once, the
// configuration table and the recording's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "testsupport/scripted_server.h"
#include "source_test_util.h"
#include "streamapp_component/stream_app_component.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_rtspsource/rtsp_stream_source.h"
#include "infra/clock.h"
#include "infra/time.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace rtspsourcetest {
// Nothrow allocations of this size fail once on the thread that set it: how
// a source meets a client that could not be made.
thread_local size_t t_refuseSize = 0;
}  // namespace rtspsourcetest

// Replaces the global nothrow allocation for the whole test program. A size of 0 in t_refuseSize
// means nothing is to be refused; a matching request clears it before returning null, so just one
// allocation fails. Any nothrow request of that size on the thread would use up the refusal, so it
// has to be set right before the call under test. All else is passed to the ordinary operator new,
// which keeps the memory fit for the ordinary delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size != 0 && size == rtspsourcetest::t_refuseSize) {
        rtspsourcetest::t_refuseSize = 0;
        return nullptr;
    }
    // The function is noexcept, so a bad_alloc that got out would end the program; it becomes the
    // null that nothrow callers expect.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace rtspsourcetest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::Component::ClassID;
using Korvex::Component::TComPtr;
using Korvex::Stream::IStreamSource;
using Korvex::Stream::StreamSourceConfig;
using rtspclienttest::ScriptedServer;

// Common ground for the source tests: a scripted server that a test starts when it needs one, a
// gate to hold its answers, the shared log and a count of the sessions. A test has to stop its
// subscribers and open the gate if it held a DESCRIBE, since TearDown stops the server and then
// waits for the session count to fall back to where SetUp found it.
class StreamSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", ":/etc/localtime", 0);
        // A fatal failure here makes the framework skip the test body, so no test runs without the
        // network threads.
        ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        log.take();
        // The library's own registration: nothing test-only.
        StreamAppComponent();
        m_before = CRtspClientSessionImpl::instances();
    }
    void TearDown() override {
        // The test's own sources and subscribers are gone by now, as they are locals of the body.
        // The wait then catches a session that outlives its test, which would otherwise upset the
        // baseline of the next one.
        server.stop();
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
    }
    std::string url() { return "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live"; }
    // Starts a server just to learn a port that was free, then stops it, so that a connection to
    // the returned address finds nobody listening.
    std::string refusedUrl() {
        ScriptedServer gone;
        EXPECT_TRUE(gone.start());
        const std::string text = "rtsp://127.0.0.1:" + std::to_string(gone.port()) + "/gone";
        gone.stop();
        return text;
    }

    // A script that holds the DESCRIBE until the test opens the gate, then
    // answers it with the status.
    ScriptedServer::Script holdDescribe(int status) {
        // The wait blocks the server's thread inside the answer, so nothing moves past the
        // DESCRIBE until the test calls open. Other methods get the default answer at once.
        return [this, status](const rtspclienttest::Request& r) {
            if (r.method != RTSP_METHOD_DESCRIBE) return ScriptedServer::Answer();
            describe.wait();
            return ScriptedServer::Answer::code(status);
        };
    }
    // A recording on the scripted server.
    TComPtr<IStreamSource> fileSource() {
        // Here the address comes from the device and only the path and the protocol are given; the
        // source puts the URL together itself.
        return Korvex::Component::createComponentObject<IStreamSource>(ClassID("Rtsp.MediaFileStream"),
                                                                       device(server.port()), "/rec", "RTSP");
    }
    // The PLAY and PAUSE requests the server received, in order.
    std::vector<rtspclienttest::Request> control() {
        std::vector<rtspclienttest::Request> out;
        for (const rtspclienttest::Request& r : server.requests()) {
            if (r.method == RTSP_METHOD_PLAY || r.method == RTSP_METHOD_PAUSE) out.push_back(r);
        }
        return out;
    }

    // A reference to one capture for all tests, so a test that counts lines relies on the take in
    // SetUp or on its own.
    testsupport::SvrLogCapture& log = sharedLog();
    testsupport::Gate describe;  // outlives the server's thread
    ScriptedServer server;
    int m_before = 0;
};

// Makes each kind of source through its class name alone and checks that the version it reports
// carries the same name. Nothing is started, so no server is needed at the address.
TEST_F(StreamSourceTest, SourcesResolveByNameAfterTheRegistration) {
    TComPtr<IStreamSource> live = liveSource("rtsp://127.0.0.1:1/a");
    ASSERT_TRUE(live);
    EXPECT_STREQ("Rtsp.MediaRealStream", live->getVersion().name);
    TComPtr<IStreamSource> file = Korvex::Component::createComponentObject<IStreamSource>(
        ClassID("Rtsp.MediaFileStream"), device(), "rtsp://127.0.0.1:1/rec", "rtsp://127.0.0.1:1/rec");
    ASSERT_TRUE(file);
    EXPECT_STREQ("Rtsp.MediaFileStream", file->getVersion().name);
    // A second registration changes nothing.
    StreamAppComponent();
    EXPECT_TRUE(liveSource("rtsp://127.0.0.1:1/a"));
}

// Identity is judged by the object's address. All three pointers are held during the comparison,
// so an address cannot have been freed and used again.
TEST_F(StreamSourceTest, OneLiveStreamPerDeviceStream) {
    TComPtr<IStreamSource> a = liveSource("rtsp://127.0.0.1:1/same");
    TComPtr<IStreamSource> b = liveSource("rtsp://127.0.0.1:1/same");
    TComPtr<IStreamSource> c = liveSource("rtsp://127.0.0.1:1/other");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
}

// Every subscriber attached when the session fails gets one empty frame with
// the code; the stream takes nobody new until all have left, and then starts
// afresh.
TEST_F(StreamSourceTest, FailureGivesEverySubscriberOneEmptyFrame) {
    // The held DESCRIBE keeps the failure back until both subscribers are attached; without it the
    // second start could meet a stream that has already failed and be refused.
    ASSERT_TRUE(server.start(holdDescribe(503)));
    TComPtr<IStreamSource> live = liveSource(server.url());
    ASSERT_TRUE(live);
    Subscriber first, second, late;
    ASSERT_TRUE(live->start(first.proc()));
    // The repeated start reports success but must not attach the subscriber twice: the checks
    // below want exactly one empty frame for it.
    EXPECT_TRUE(live->start(first.proc())) << "already attached: nothing changes";
    ASSERT_TRUE(live->start(second.proc()));
    // Once the server's thread waits in the gate, the session has connected and sent its DESCRIBE,
    // so the connection count below can be relied on.
    ASSERT_TRUE(describe.waitForWaiters(1));
    EXPECT_EQ(1, server.connections()) << "one session for both";
    describe.open();
    // The 503 from the script reaches the subscribers as RTSP_ERR_UNAVAILABLE. Delivery is on
    // another thread, hence the wait.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return first.errors().size() == 1 && second.errors().size() == 1; }));
    EXPECT_EQ(RTSP_ERR_UNAVAILABLE, first.errors()[0]);
    EXPECT_EQ(RTSP_ERR_UNAVAILABLE, second.errors()[0]);
    // The line is logged once for the failure, not once for each of the two subscribers.
    EXPECT_EQ(1, log.count("Null frame"));
    // First and second are still attached, and that alone keeps the stream in its failed state.
    EXPECT_FALSE(live->start(late.proc())) << "a failed stream takes no new subscriber";
    int error = 0;
    EXPECT_TRUE(live->getLastError(error));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_UNAVAILABLE), error);
    EXPECT_TRUE(live->stop(first.proc()));
    EXPECT_FALSE(live->stop(first.proc())) << "not attached any more";
    EXPECT_TRUE(live->stop(second.proc()));
    EXPECT_EQ(1u, first.errors().size());
    EXPECT_EQ(1u, second.errors().size());
    // With the last of the old subscribers gone the failed state is cleared, and this start opens
    // a new session. It meets the same 503, which is why late gets an error of its own and the
    // server has seen two DESCRIBE requests.
    ASSERT_TRUE(live->start(late.proc())) << "all left: a new start";
    ASSERT_TRUE(testsupport::waitUntil([&] { return late.errors().size() == 1; }));
    EXPECT_EQ(2, server.count(RTSP_METHOD_DESCRIBE));
    EXPECT_TRUE(live->stop(late.proc()));
    EXPECT_EQ(1u, first.errors().size()) << "a subscriber that left hears nothing more";
}

// The failure comes while connecting, before any request is sent, yet it takes the same way to the
// subscriber as a refused DESCRIBE: start still succeeds, and the error follows as one empty frame
// with its own code.
TEST_F(StreamSourceTest, RefusedConnectionGivesAnEmptyFrame) {
    TComPtr<IStreamSource> live = liveSource(refusedUrl());
    ASSERT_TRUE(live);
    Subscriber only, late;
    ASSERT_TRUE(live->start(only.proc()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return only.errors().size() == 1; }));
    EXPECT_EQ(RTSP_ERR_CONNECT, only.errors()[0]);
    EXPECT_EQ(1, log.count("Null frame"));
    EXPECT_FALSE(live->start(late.proc())) << "a failed stream takes no new subscriber";
    int error = 0;
    EXPECT_TRUE(live->getLastError(error));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_CONNECT), error);
    EXPECT_TRUE(live->stop(only.proc()));
    EXPECT_EQ(1u, only.errors().size());
    // The refused start told late by its return value; no empty frame is sent to a subscriber that
    // never got attached.
    EXPECT_TRUE(late.errors().empty());
}

TEST_F(StreamSourceTest, LiveConfigurationTable) {
    TComPtr<IStreamSource> live = liveSource("rtsp://127.0.0.1:1/cfg");
    ASSERT_TRUE(live);
    // The chosen transport can be read from the concrete class only, not through the interface.
    CRtspRealStream* real = dynamic_cast<CRtspRealStream*>(live.get());
    ASSERT_NE(nullptr, real);
    StreamSourceConfig tcpMulticast;
    tcpMulticast.texts["TransType"] = "RtpOverRtsp";
    tcpMulticast.flags["Multicast"] = true;
    // Multicast needs UDP, so this pair is refused as a whole and logged.
    EXPECT_FALSE(live->setConfig(tcpMulticast));
    EXPECT_TRUE(log.contains("tcp transtype do not support multicast!"));
    StreamSourceConfig udpMulticast;
    udpMulticast.texts["TransType"] = "RtpOverUdp";
    udpMulticast.flags["Multicast"] = true;
    // Both sizes are below the 8192 bytes from which no warning is given, so each logs its line; a
    // warning does not make setConfig fail.
    udpMulticast.numbers["SockRecvBufSize"] = 4096;
    udpMulticast.numbers["TcpSockRecvBufSize"] = 100;
    EXPECT_TRUE(live->setConfig(udpMulticast));
    // The Multicast flag turns the UDP transport into a kind of its own.
    EXPECT_EQ("MultiCast", real->transport());
    EXPECT_TRUE(log.contains("Maybe the m_udp_buf_size(4096) is too low"));
    EXPECT_TRUE(log.contains("Maybe the tcp sock buf(100) too low"));
    float speed = 0;
    EXPECT_TRUE(live->getSpeed(speed));
    EXPECT_EQ(1.0f, speed);
    Korvex::Ravud::CTime now;
    EXPECT_FALSE(live->getCurrentTime(now)) << "no frame yet";
    // A live stream has no position to hold or move to, so pause and seek are refused whatever
    // their arguments.
    EXPECT_FALSE(live->pause());
    EXPECT_FALSE(live->seek(1.0f, 0));
    EXPECT_EQ(0x10030010u, Korvex::Ravud::getLastError());
}

TEST_F(StreamSourceTest, RecordingRefusesStepsAndFlaggedSeeks) {
    ASSERT_TRUE(server.start());
    TComPtr<IStreamSource> file = Korvex::Component::createComponentObject<IStreamSource>(
        ClassID("Rtsp.MediaFileStream"), device(server.port()), "/rec", "RTSP");
    ASSERT_TRUE(file);
    // The source was given "/rec" and a device, so finding the address and port here shows that
    // the URL was built from the device.
    const std::string built = dynamic_cast<CRtspFileStream*>(file.get())->url();
    EXPECT_NE(std::string::npos, built.find("127.0.0.1:" + std::to_string(server.port()))) << built;
    EXPECT_FALSE(file->stepFrame());
    // The last argument is the flag: with 1 the seek is refused, while the same call with 0
    // further down goes through.
    EXPECT_FALSE(file->seek(3.0f, 1));
    EXPECT_FALSE(file->seekByPos(100, 1));
    EXPECT_FALSE(file->forceIFrame());
    Subscriber one;
    ASSERT_TRUE(file->start(one.proc()));
    // Controls fail on a recording that has not started, so the test waits for the first PLAY
    // before it pauses. The later waits ask for the second and third PLAY, so each control has
    // gone out before the next is given.
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY));
    EXPECT_TRUE(file->pause());
    EXPECT_TRUE(file->play());
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 2));
    EXPECT_TRUE(file->seek(10.0f, 0));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 3));
    EXPECT_TRUE(file->stop(one.proc()));
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
}

// The recording moves by a date-time, a byte position, seconds and speed;
// each move goes out as the PLAY after a PAUSE, with the Range form of its
// kind. A byte position goes with the next play only.
TEST_F(StreamSourceTest, RecordingMovesGoOutWithTheirRangeForms) {
    ASSERT_TRUE(server.start());
    TComPtr<IStreamSource> file = fileSource();
    ASSERT_TRUE(file);
    Korvex::Ravud::CTime at;
    EXPECT_FALSE(file->getCurrentTime(at)) << "no frame time yet";
    Subscriber one;
    ASSERT_TRUE(file->start(one.proc()));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 1));

    const Korvex::Ravud::CTime when(2026, 3, 4, 5, 6, 7);
    ASSERT_TRUE(file->seekByTime(when));
    // The time is taken over from the request itself, so it can be read before the server has seen
    // the new PLAY.
    ASSERT_TRUE(file->getCurrentTime(at)) << "the date-time sought is the current time";
    EXPECT_TRUE(at == when) << at.year << "-" << at.month << "-" << at.day << " " << at.hour << ":"
                            << at.minute << ":" << at.second;
    // Waiting for each PLAY before the next move fixes the order of the requests, which the check
    // by index below depends on.
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 2));

    // Unlike the other moves, seekByPos sends nothing; it only keeps the position for the next
    // play. The pause and play are therefore given by hand to get the same PAUSE and PLAY pair.
    ASSERT_TRUE(file->pause());
    ASSERT_TRUE(file->seekByPos(4096, 0));
    ASSERT_TRUE(file->play());
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 3));
    // This PLAY must carry seconds, which shows that the byte position was used up by the play
    // before it.
    ASSERT_TRUE(file->seek(2.5f, 0));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 4));
    ASSERT_TRUE(file->setSpeed(2.0f));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 5));
    float speed = 0;
    EXPECT_TRUE(file->getSpeed(speed));
    EXPECT_EQ(2.0f, speed);
    EXPECT_TRUE(file->stop(one.proc()));
    // After the TEARDOWN no further PLAY or PAUSE is to come, so the list read below is complete.
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));

    struct Play {
        const char* range;  // null: no Range header
        const char* speed;  // null: no Speed header
    };
    // One row for each PLAY in order: the start, the date-time, the byte position, the seconds and
    // the speed. The fields of the date-time go out as they were given: 2026-03-04 05:06:07
    // becomes 20260304T050607Z.
    const Play plays[] = {
        {"Range: npt=0.000000-\r\n", nullptr},
        {"Range: clock=20260304T050607Z-\r\n", nullptr},
        {"Range: byte=4096-\r\n", nullptr},
        {"Range: npt=2.500000-\r\n", nullptr},
        {nullptr, "Speed: 2.000\r\n"},
    };
    const std::vector<rtspclienttest::Request> sent = control();
    // The first PLAY and four moves of a PAUSE and a PLAY each make 1 + 4 * 2 = 9.
    ASSERT_EQ(9u, sent.size()) << "a PAUSE before every move, nothing for the byte position itself";
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& text = sent[i].text;
        // The PAUSE requests stand at the odd places. An even place i belongs to row i / 2, so the
        // request at 4 is checked against row 2, the byte position.
        if (i % 2 == 1) {
            EXPECT_EQ(RTSP_METHOD_PAUSE, sent[i].method) << text;
            continue;
        }
        ASSERT_EQ(RTSP_METHOD_PLAY, sent[i].method) << text;
        const Play& want = plays[i / 2];
        if (want.range != nullptr) {
            EXPECT_NE(std::string::npos, text.find(want.range)) << text;
        } else {
            // A missing header is checked as strictly as a present one, so a range left over from
            // an earlier move would fail here.
            EXPECT_EQ(std::string::npos, text.find("Range:")) << text;
        }
        if (want.speed != nullptr) {
            EXPECT_NE(std::string::npos, text.find(want.speed)) << text;
        } else {
            EXPECT_EQ(std::string::npos, text.find("Speed:")) << text;
        }
    }
}

// A control the recording cannot do now fails with a line that names it and
// where it failed.
TEST_F(StreamSourceTest, RecordingControlFailuresSayWhichFailed) {
    // This recording is never started, which is what makes its pause and play fail; the flagged
    // seek and the step are refused for a started one as well.
    TComPtr<IStreamSource> file = Korvex::Component::createComponentObject<IStreamSource>(
        ClassID("Rtsp.MediaFileStream"), device(), "rtsp://127.0.0.1:1/rec", "rtsp://127.0.0.1:1/rec");
    ASSERT_TRUE(file);
    struct Case {
        const char* name;
        std::function<bool()> call;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"pause before start", [&] { return file->pause(); }, "rtsp client pause: failured!!!\n"},
        {"play before start", [&] { return file->play(); }, "rtsp client play: failured!!!\n"},
        {"seek with a flag", [&] { return file->seek(1.0f, 1); }, "rtsp client seek: failured!!!\n"},
        {"step", [&] { return file->stepFrame(); }, "rtsp client stepFrame: failured!!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied before each call, so a line from the case before cannot satisfy this one.
        log.take();
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(log.contains("rtsp_stream_source.cpp:") && log.contains(c.line)) << log.all();
    }
    log.take();
    // For the flagged byte seek only the result is checked. None of the refused calls may leave a
    // time behind.
    EXPECT_FALSE(file->seekByPos(10, 1));
    Korvex::Ravud::CTime at;
    EXPECT_FALSE(file->getCurrentTime(at));
}

// A source whose client could not be made says so and refuses what needs it.
TEST_F(StreamSourceTest, SourcesWithoutAClientRefuseWhatNeedsIt) {
    // Set right before the constructor, which allocates its client with nothrow new. The source
    // itself is made by plain new and so does not use up the refusal.
    t_refuseSize = sizeof(CRtspClient);
    CRtspRealStream* live = new CRtspRealStream(RtspStreamKey{"rtsp://127.0.0.1:1/none", "u", "p"});
    // Zero proves that the refusal was used by this constructor. Otherwise it would still be
    // waiting and would strike some later allocation of that size.
    ASSERT_EQ(0u, t_refuseSize) << "the client's allocation was refused";
    // Each refusal works once, so the second source needs its own.
    t_refuseSize = sizeof(CRtspClient);
    CRtspFileStream* file = new CRtspFileStream("rtsp://127.0.0.1:1/rec", "u", "p");
    ASSERT_EQ(0u, t_refuseSize);
    Subscriber sub;
    int error = 0;
    StreamSourceConfig strategy;
    strategy.numbers["setBufferStrategy"] = 1;
    StreamSourceConfig packetType;
    packetType.numbers["SetClientPacketType"] = 2;
    StreamSourceConfig agent;
    agent.texts["UserAgent"] = "RemoteSource/1.0";
    StreamSourceConfig fileBuffer;
    fileBuffer.numbers["TcpSockRecvBufSize"] = 65536;
    struct Case {
        const char* name;
        std::function<bool()> call;
        bool result;
        const char* line;  // null: none expected
    };
    // The calls run in this order on the same two sources, so the stop comes after a start that
    // failed and finds nobody attached. Settings that can be taken without a client, the user
    // agent and the recording's buffer size, still succeed.
    const std::vector<Case> cases = {
        {"live buffer strategy", [&] { return live->setConfig(strategy); }, false, "no rtsp client\n"},
        {"live packet type", [&] { return live->setConfig(packetType); }, false, "no rtsp client\n"},
        {"live user agent", [&] { return live->setConfig(agent); }, true, nullptr},
        {"live last error", [&] { return live->getLastError(error); }, false, "m_rtsp_client is null! \n"},
        {"live I frame", [&] { return live->forceIFrame(); }, false, "m_rtsp_client is null! \n"},
        {"live start", [&] { return live->start(sub.proc()); }, false, "rtsp client start: failured!!!\n"},
        {"live stop of nobody", [&] { return live->stop(sub.proc()); }, false, nullptr},
        {"file start", [&] { return file->start(sub.proc()); }, false, "rtsp client start: failured!!!\n"},
        {"file seek by time", [&] { return file->seekByTime(Korvex::Ravud::CTime(2026, 1, 2, 3, 4, 5)); },
         false,
         "rtsp client seekByTime: failured!!!\n"},
        {"file pause", [&] { return file->pause(); }, false, "rtsp client pause: failured!!!\n"},
        {"file play", [&] { return file->play(); }, false, "rtsp client play: failured!!!\n"},
        {"file seek", [&] { return file->seek(1.0f, 0); }, false, "rtsp client seek: failured!!!\n"},
        {"file seek by position", [&] { return file->seekByPos(1, 0); }, false, nullptr},
        {"file speed", [&] { return file->setSpeed(2.0f); }, false, nullptr},
        {"file last error", [&] { return file->getLastError(error); }, false, nullptr},
        {"file buffer", [&] { return file->setConfig(fileBuffer); }, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.take();
        EXPECT_EQ(c.result, c.call());
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.all();
        }
    }
    Korvex::Ravud::CTime at;
    // The table has called seekByTime with a valid date; since it failed, that date must not have
    // become the current time.
    EXPECT_FALSE(file->getCurrentTime(at)) << "a failed seek leaves the time alone";
    // A start that fails at once says so by its result and sends no empty frame.
    EXPECT_TRUE(sub.errors().empty());
    // Both sources are held by plain pointers here, so the test has to end them itself.
    live->destroy();
    file->destroy();
}

// The subscriber lines of what went to the standard output (the foundation's
// console log may be there too).
// The subscriber lines among the log lines, each from its "subscriber" on.
std::string subscriberLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        const size_t at = line.find("subscriber ");
        // Whatever the log puts before the text is dropped and the line end is kept, so the result
        // can be compared exactly with joined expected lines.
        if (at != std::string::npos) out += line.substr(at);
    }
    return out;
}

// Start and stop of a live stream print how long each subscriber took over
// its last frame (here the empty frame of a failure), measured on the kit's
// clock.
TEST_F(StreamSourceTest, LiveStartAndStopPrintEachSubscribersLastCallTime) {
    struct Slow {
        // Moves the test clock by spend while the source is timing the call, so the measured time
        // is exact and does not depend on the machine. The clock has to be set before the first
        // frame arrives.
        int onFrame(int, Korvex::StreamSvr::CMediaFrame&) {
            clock.load()->advanceMicros(spend);
            calls.add();
            return 0;
        }
        IStreamSource::Proc proc() { return IStreamSource::Proc(&Slow::onFrame, this); }
        // Builds the line expected for this subscriber: the time padded to eight places, the
        // address of the object and its type name. For 42 the number is preceded by six spaces of
        // padding.
        std::string line(int micros) {
            char text[256];
            std::snprintf(text, sizeof text, "subscriber %8d us, %p, %s\n", micros, static_cast<void*>(this),
                          typeid(Slow).name());
            return text;
        }
        // Set by the test's thread and read on whichever thread delivers the frame.
        std::atomic<Korvex::Ravud::CTestClock*> clock{nullptr};
        uint64_t spend;
        testsupport::Counter calls;
    };
    ASSERT_TRUE(server.start(holdDescribe(503)));
    Slow a, b, late;
    a.spend = 1500;
    b.spend = 42;
    late.spend = 0;
    TComPtr<IStreamSource> live = liveSource(server.url());
    ASSERT_TRUE(live);

    log.take();
    ASSERT_TRUE(live->start(a.proc()));
    ASSERT_TRUE(live->start(b.proc()));
    std::string printed = subscriberLines(log.take());
    // start prints those already attached before it adds the new one. The first start therefore
    // prints nothing and the second prints only a, still with 0.
    EXPECT_EQ(a.line(0), printed) << "nobody before the first; the first not yet called before the second";
    // The session waits for its description; a failure notice delivered
    // here calls the subscribers on this thread, and only they move the clock.
    ASSERT_TRUE(describe.waitForWaiters(1));
    Korvex::Ravud::CTestClock clock;
    a.clock = &clock;
    b.clock = &clock;
    CRtspRealStream* real = dynamic_cast<CRtspRealStream*>(live.get());
    ASSERT_TRUE(real != nullptr && real->client() != nullptr);
    // Hands the failure straight to the client instead of waiting for the server, which is still
    // held. Both subscribers have been called when this returns, so the counts below need no wait.
    real->client()->handle_message(0, MSG_RTSP_FAIL, static_cast<int>(RTSP_ERR_TIMEOUT));
    ASSERT_EQ(1, a.calls.value());
    ASSERT_EQ(1, b.calls.value());
    log.take();
    // The refused start prints its list too, in the order of attaching: 1500 for a, then 42 for b.
    EXPECT_FALSE(live->start(late.proc())) << "a failed stream takes no new subscriber";
    printed = subscriberLines(log.take());
    EXPECT_EQ(a.line(1500) + b.line(42), printed);

    log.take();
    EXPECT_TRUE(live->stop(a.proc()));
    printed = subscriberLines(log.take());
    // stop prints after it has removed the subscriber, the reverse of start, so a is missing here
    // and the last stop prints nothing.
    EXPECT_EQ(b.line(42), printed) << "the subscribers left";
    log.take();
    EXPECT_TRUE(live->stop(b.proc()));
    EXPECT_EQ("", subscriberLines(log.take()));
    // The server's thread is still waiting in the gate; it must be let go before TearDown stops
    // the server.
    describe.open();
}

// The buffer keys warn below 8 KiB; the keys are read in order, and the
// transport check stops the reading before the buffer keys.
TEST_F(StreamSourceTest, LiveAndRecordingBufferKeys) {
    struct Case {
        const char* name;
        bool recording;
        StreamSourceConfig config;
        bool result;
        const char* warning;  // null: no "too low" warning
    };
    // Makes a configuration with a single numeric key, so that a warning can come from that key
    // alone.
    auto numbers = [](const char* key, int64_t value) {
        StreamSourceConfig c;
        c.numbers[key] = value;
        return c;
    };
    // The size of 100 would earn a warning by itself. With no TransType given, the Multicast flag
    // is refused first, so the buffer key is never reached and the log must stay without a
    // warning.
    StreamSourceConfig tcpMulticast = numbers("SockRecvBufSize", 100);
    tcpMulticast.flags["Multicast"] = true;
    const char* const udp = "SockRecvBufSize";
    const char* const tcp = "TcpSockRecvBufSize";
    // Each limit is tried on both sides: 8191 warns and 8192 does not. A UDP size of 0 gives no
    // warning either, and a recording does not warn about the UDP key at all, even for 1.
    const std::vector<Case> cases = {
        {"udp 1", false, numbers(udp, 1), true,
         "Maybe the m_udp_buf_size(1) is too low, please confirm !!!\n"},
        {"udp 8191", false, numbers(udp, 8191), true, "Maybe the m_udp_buf_size(8191) is too low"},
        {"udp 8192", false, numbers(udp, 8192), true, nullptr},
        {"udp 0", false, numbers(udp, 0), true, nullptr},
        {"tcp 1", false, numbers(tcp, 1), true, "Maybe the tcp sock buf(1) too low, please confirm !\n"},
        {"tcp 8191", false, numbers(tcp, 8191), true, "Maybe the tcp sock buf(8191) too low, please"},
        {"tcp 8192", false, numbers(tcp, 8192), true, nullptr},
        {"multicast over tcp", false, tcpMulticast, false, nullptr},
        {"vod 1", true, numbers(tcp, 1), true, "Maybe the tcp sock buf(1) too low for vod !\n"},
        {"vod 8191", true, numbers(tcp, 8191), true, "Maybe the tcp sock buf(8191) too low for vod"},
        {"vod 8192", true, numbers(tcp, 8192), true, nullptr},
        {"vod udp", true, numbers(udp, 1), true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Live sources are shared by URL, so each case takes a URL of its own; a source met again
        // could carry settings from an earlier case.
        const std::string url = "rtsp://127.0.0.1:1/keys" + std::to_string(n++);
        TComPtr<IStreamSource> source;
        if (c.recording) {
            const ClassID fileClass("Rtsp.MediaFileStream");
            source = Korvex::Component::createComponentObject<IStreamSource>(fileClass, device(), url.c_str(),
                                                                             url.c_str());
        } else {
            source = liveSource(url);
        }
        ASSERT_TRUE(source);
        log.take();
        EXPECT_EQ(c.result, source->setConfig(c.config));
        if (c.warning != nullptr) {
            // Exactly one line is wanted, so a warning given twice fails as well.
            EXPECT_EQ(1, log.count(c.warning)) << log.all();
        } else {
            // These words are common to the warnings of all the buffer keys, so this rules out
            // each of them.
            EXPECT_EQ(0, log.count("too low")) << log.all();
        }
    }
}

// The keys that go to the client reach the session: the User-Agent on every
// request, a buffer strategy given before the start as the SET_PARAMETER
// after the PLAY answer and one given later at once, and a packet type given
// while the description is awaited in the SETUP's Transport.
TEST_F(StreamSourceTest, LiveClientKeysReachTheServer) {
    // The description names two media, which is why two SETUP requests are expected at the end,
    // and it states support for the KX payload that the packet type below asks for.
    server.setSdp(rtspclienttest::twoMediaSdp("a=rtppayload-supported:KX\r\n"));
    ASSERT_TRUE(server.start(holdDescribe(200)));
    TComPtr<IStreamSource> live = liveSource(server.url());
    ASSERT_TRUE(live);
    StreamSourceConfig before;
    before.texts["UserAgent"] = "RemoteSource/2.0";
    before.numbers["setBufferStrategy"] = 1;
    ASSERT_TRUE(live->setConfig(before));
    Subscriber sub;
    ASSERT_TRUE(live->start(sub.proc()));
    // From here until the gate opens no SETUP can go out, so the packet type is sure to be set in
    // time for both.
    ASSERT_TRUE(describe.waitForWaiters(1));
    StreamSourceConfig packetType;
    packetType.numbers["SetClientPacketType"] = 0;
    log.take();
    EXPECT_TRUE(live->setConfig(packetType));
    EXPECT_TRUE(log.contains("setconfig packetType 0 \n"));
    describe.open();

    // Counts the SET_PARAMETER requests received so far whose text holds the given body.
    auto parameters = [&](const char* body) {
        int n = 0;
        for (const rtspclienttest::Request& r : server.requests()) {
            if (r.method == RTSP_METHOD_SET_PARAMETER && r.text.find(body) != std::string::npos) ++n;
        }
        return n;
    };
    // Strategy 1 goes out as "Buffer fluency" and strategy 0 as "Buffer default". Waiting for the
    // first also shows that the session is past its PLAY when the second is given.
    ASSERT_TRUE(testsupport::waitUntil([&] { return parameters("Request:Buffer fluency") == 1; }));
    StreamSourceConfig later;
    later.numbers["setBufferStrategy"] = 0;
    EXPECT_TRUE(live->setConfig(later));
    ASSERT_TRUE(testsupport::waitUntil([&] { return parameters("Request:Buffer default") == 1; }))
        << "applied at once after the PLAY answer";
    EXPECT_TRUE(live->stop(sub.proc()));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    // Stopped before the list is walked, so no request can be added meanwhile.
    server.stop();

    bool seenPlay = false;
    int setups = 0;
    for (const rtspclienttest::Request& r : server.requests()) {
        // Entries marked as replies are not requests of the client, so the User-Agent check leaves
        // them out.
        if (r.method == RTSP_METHOD_REPLY) continue;
        EXPECT_NE(std::string::npos, r.text.find("User-Agent: RemoteSource/2.0\r\n")) << r.text;
        if (r.method == RTSP_METHOD_PLAY) seenPlay = true;
        // The requests are walked in the order of arrival, so the flag tells whether a PLAY came
        // before this parameter.
        if (r.method == RTSP_METHOD_SET_PARAMETER) {
            EXPECT_TRUE(seenPlay) << "no parameter before the PLAY";
        }
        if (r.method == RTSP_METHOD_SETUP) {
            ++setups;
            // Packet type 0 shows up as KX in the place of the usual RTP in the transport name.
            EXPECT_NE(std::string::npos, r.text.find("Transport: KX/AVP/TCP")) << r.text;
        }
    }
    EXPECT_EQ(2, setups);
    EXPECT_TRUE(sub.errors().empty());
}

// A multicast live stream asks for its stream with the multicast and
// private-packet marks on the URL.
TEST_F(StreamSourceTest, MulticastStartMarksTheUrl) {
    ASSERT_TRUE(server.start());
    TComPtr<IStreamSource> live = liveSource(server.url());
    ASSERT_TRUE(live);
    StreamSourceConfig multicast;
    multicast.texts["TransType"] = "RtpOverUdp";
    multicast.flags["Multicast"] = true;
    multicast.flags["KXPacket"] = true;
    ASSERT_TRUE(live->setConfig(multicast));
    Subscriber sub;
    ASSERT_TRUE(live->start(sub.proc()));
    // Only the first request is examined, so the test need not wait for the session to get any
    // further.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !server.requests().empty(); }));
    const std::string first = server.requests()[0].text;
    // The marks follow the URL directly and in this order. Taking the protocol version and line
    // end into the search makes sure that nothing stands after them.
    const std::string marked = server.url() + "&unicast=false&kxpacket=true RTSP/1.0\r\n";
    EXPECT_NE(std::string::npos, first.find(marked)) << first;
    EXPECT_TRUE(live->stop(sub.proc()));
}

}  // namespace
}  // namespace rtspsourcetest
