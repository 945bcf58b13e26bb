// Frame-state events, the delay table every 250 frames and its dump file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_transport/frame_state.h"
#include "streamsvr_transport/naa_media_frame.h"
#include "testsupport/files.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamSvr;

namespace {

// Feeds CFrameState with made-up frame records and checks what comes out as observer events, log
// lines, delay tables and dump files. The observer stores events in order so that a test can
// compare them after the sends. Switches, thresholds and the dump directory are process-wide, so
// tests that change them restore the defaults through SettingsGuard, directly or through the
// FrameTable fixture. That fixture also drives a test clock, which makes the printed delays exact
// numbers. Filling a record from a frame and the number statistics are tested on their own at the
// end.
struct Event {
    int event;
    int value;
    int length;
    std::string text;
    // Kept as the bare pointer, so a test can check that an event refers to the very record that
    // was sent; it must not be read after that record is gone.
    const FrameInfoRecord* info;
};

class Observer : public IMediaEventObserver {
public:
    int onMediaEvent(int event, const MediaEventRecord* r) override {
        // The text is built from data and length, so no terminating zero is needed; an event
        // without data gives an empty text.
        events.push_back({event, r->value, r->length,
                          r->data != nullptr ? std::string(static_cast<const char*>(r->data), r->length) : "",
                          r->frameInfo});
        return 0;
    }
    std::vector<Event> events;
};

// A track owns two channel numbers and its media uses the even one, so track 3 becomes channel 6.
// Everything not set here is zero, including the time stamps.
FrameInfoRecord record(int track, int seq, int type) {
    FrameInfoRecord r{};
    r.channelId = track * 2;
    r.sequence = seq;
    r.type = type;
    return r;
}

// Resets the process-wide settings a test changed.
struct SettingsGuard {
    // Being a destructor, it also runs when an ASSERT leaves the test early. A null text switches
    // the statistics off, "//" switches the dump file off, and eight zero thresholds switch the
    // warnings off.
    ~SettingsGuard() {
        framestate_config(0, nullptr);
        framestate_config(1, "//");
        framestate_config(2, "0|0|0|0|0|0|0|0");
    }
};

TEST(FrameState, LostFramesAreReportedOnTheFirstThreeTracks) {
    struct Case {
        int track;
        int mode;
        int lostEvents;
        int debugLines;
    };
    // Mode 0 on track 0 still logs the gap but raises no event, so the log line does not depend on
    // the mode. Tracks 4 and 7 give neither.
    const Case cases[] = {{0, 1, 1, 1}, {2, 1, 1, 1}, {0, 0, 0, 1}, {4, 1, 0, 0}, {7, 3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("track " + std::to_string(c.track) + " mode " + std::to_string(c.mode));
        Observer obs;
        CFrameState state(&obs);
        state.reset(c.mode);
        testsupport::SvrLogCapture log;
        // 5 to 6 is in order and 6 to 8 skips 7, so one gap is expected where gaps are reported.
        for (int seq : {5, 6, 8}) {
            FrameInfoRecord r = record(c.track, seq, 'P');
            state.onSendFrame(&r);
        }
        int lost = 0;
        for (const Event& e : obs.events) {
            if (e.event != mediaEventLostFrame) continue;
            ++lost;
            EXPECT_EQ(c.track, e.value);
            EXPECT_EQ(10, e.length);
            EXPECT_EQ("lost frame", e.text);
        }
        EXPECT_EQ(c.lostEvents, lost);
        EXPECT_EQ(c.debugLines, log.count("Lost Packet Happened! Statis: last[6] -> new[8]"));
        // The last sequence was kept on every track: 9 follows 8.
        FrameInfoRecord next = record(c.track, 9, 'P');
        state.onSendFrame(&next);
        EXPECT_EQ(c.debugLines, log.count("Lost Packet Happened!"));
    }
}

TEST(FrameState, EveryFrameIsReportedInModeTwoAndResetForgetsSequences) {
    Observer obs;
    CFrameState state(&obs);
    EXPECT_FALSE(state.isEnabled());
    state.reset(2);
    EXPECT_TRUE(state.isEnabled());
    // b jumps from 3 to 9 on track 1, yet mode 2 yields just the two sent events and no lost-frame
    // event.
    FrameInfoRecord a = record(1, 3, 'I'), b = record(1, 9, 'P'), c = record(3, 1, 'P');
    state.onSendFrame(&a);
    state.onSendFrame(&b);
    state.onSendFrame(&c);
    ASSERT_EQ(2u, obs.events.size()) << "track 3 is not reported";
    EXPECT_EQ(mediaEventFrameSent, obs.events[0].event);
    EXPECT_EQ(&a, obs.events[0].info);
    EXPECT_EQ(&b, obs.events[1].info);
    state.reset(1);
    obs.events.clear();
    // 20 follows 9 on the same track and would be a gap in mode 1 had the reset not cleared the
    // last sequence.
    FrameInfoRecord d = record(1, 20, 'P');
    state.onSendFrame(&d);
    EXPECT_TRUE(obs.events.empty()) << "after a reset the first frame is no gap";
    testsupport::SvrLogCapture log;
    // Track 8 becomes channel 16, which is logged as invalid; a null record is logged too, and
    // neither stops the test.
    FrameInfoRecord bad = record(8, 1, 'P');
    state.onSendFrame(&bad);
    state.onSendFrame(nullptr);
    EXPECT_TRUE(log.contains("trackid invalid = 8"));
    EXPECT_TRUE(log.contains("frameInfo error"));
}

TEST(FrameState, ConfigurationTexts) {
    SettingsGuard restore;
    framestate_config(0, "on");
    EXPECT_TRUE(framestate_is_on());
    // The seventh threshold is 0 while the others are set: warnings are on and the zero is kept as
    // given. It takes all eight at zero to turn them off.
    framestate_config(2, "20|20|40|40|50|60|0|40");
    FrameStatSettings s = framestate_settings();
    EXPECT_TRUE(s.warn);
    const float expected[8] = {20, 20, 40, 40, 50, 60, 0, 40};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], s.thresholds[i]) << i;
    framestate_config(2, "0|0|0|0|0|0|0|0");
    EXPECT_FALSE(framestate_settings().warn);
    framestate_config(1, "/tmp/stats");
    s = framestate_settings();
    EXPECT_TRUE(s.file);
    EXPECT_EQ("/tmp/stats", s.directory);
    framestate_config(1, "//");
    EXPECT_FALSE(framestate_settings().file);
    // A null directory and the unknown key 7 must leave the other settings alone: the file stays
    // off and the statistics stay on.
    framestate_config(1, nullptr);
    framestate_config(7, "x");
    EXPECT_FALSE(framestate_settings().file);
    EXPECT_TRUE(framestate_is_on());
    framestate_config(0, nullptr);
    EXPECT_FALSE(framestate_is_on());
}

// Frames whose stages each took 10 ms, queued 30 ms after the last stage and
// sent 20 ms after that, one every 40 ms.
class FrameTable : public ::testing::Test {
protected:
    void sendFrames(CFrameState& state, int count, int type, int stage = 10) {
        for (int i = 0; i < count; ++i) {
            m_clock.advanceMillis(40);
            const uint64_t now = m_clock.monotonicMillis();
            FrameInfoRecord r = record(0, ++m_seq, type);
            // With a stage of 10 the six stamps lie 100, 90, 80, 70, 60 and 50 ms before now. The
            // queue time is 20 ms before now, which gives 30 ms of waiting plus 20 ms of sending,
            // and 100 ms in total.
            for (int s = 0; s < 6; ++s) r.stamps[s] = now - 50 - static_cast<uint64_t>(5 - s) * stage;
            r.queueTime = now - 20;
            state.onSendFrame(&r);
        }
    }
    Korvex::Ravud::CTestClock m_clock;
    // Runs on across calls, so several sendFrames in one test form one sequence without gaps.
    int m_seq = 0;
    // Declared last and so destroyed first: the settings are restored while the clock still
    // exists.
    SettingsGuard m_restore;
};

TEST_F(FrameTable, TableEvery250MeasuredFramesWithFreshStatisticsAfterEach) {
    framestate_config(0, "on");
    Observer obs;
    CFrameState state(&obs);
    testsupport::SvrLogCapture log(SVR_LOG_INFO);
    sendFrames(state, 249, 'P');
    sendFrames(state, 300, 'A');  // audio is not measured
    EXPECT_FALSE(log.contains("Delay      pre")) << log.all();
    sendFrames(state, 1, 'I');
    EXPECT_EQ(1, log.count("Delay      pre"));
    const std::string t = log.all();
    EXPECT_NE(std::string::npos, t.find("Min.    10.00     10.00     10.00     10.00     10.00    50.00( 30.00/ 20.00)     100.00          40.00")) << t;
    // Checked without the interval column, because the one long gap after the audio frames pulls
    // that average above 40.
    EXPECT_NE(std::string::npos, t.find("Avg.    10.00     10.00     10.00     10.00     10.00    50.00( 30.00/ 20.00)     100.00")) << t;
    // Audio frames leave the last send time alone: the video frame after
    // them reports the whole 301 frame gap as its interval.
    EXPECT_NE(std::string::npos, t.find("Max.    10.00     10.00     10.00     10.00     10.00    50.00( 30.00/ 20.00)     100.00         12040.00")) << t;
    EXPECT_NE(std::string::npos, t.find("Send repeatedly:0, all framecout: 250")) << t;
    EXPECT_FALSE(log.contains("warn/total"));

    // The next table starts over: stages of 2 ms now.
    log.take();
    sendFrames(state, 250, 'P', 2);
    const std::string t2 = log.all();
    EXPECT_NE(std::string::npos, t2.find("Min.     2.00      2.00")) << t2;
    // Had the old figures been kept, the maximum would still read 10.00.
    EXPECT_NE(std::string::npos, t2.find("Max.     2.00      2.00")) << t2;
}

TEST_F(FrameTable, WarningsCountFramesAboveTheirThresholds) {
    framestate_config(0, "on");
    // Thresholds follow the table's columns. The last one equals the 40 ms interval exactly and
    // counts no frame, so a value has to be above its threshold, not just reach it.
    framestate_config(2, "5|20|40|40|50|60|0|40");
    // No observer is given; the table and its warnings must work without one.
    CFrameState state(nullptr);
    testsupport::SvrLogCapture log(SVR_LOG_INFO);
    sendFrames(state, 250, 'B');
    const std::string t = log.all();
    // pre 10 > 5 on every frame; total 100 against 0: never counted.
    EXPECT_NE(std::string::npos, t.find("warn/total 250/250 0/250 0/250 0/250 0/250 0/250 0/250 0/250")) << t;
}

TEST_F(FrameTable, IncompleteSendsAreCountedOncePerFrame) {
    framestate_config(0, "on");
    CFrameState state(nullptr);
    testsupport::SvrLogCapture log(SVR_LOG_INFO);
    FrameInfoRecord r = record(0, 77, 'I');
    state.onSendIncomplete(&r, 100, 5000);
    // The same sequence 77 again: it is logged a second time but adds nothing to the repeat count.
    // The audio frame below is logged as well and not counted, hence three lines and a count of 1.
    state.onSendIncomplete(&r, 300, 5000);
    FrameInfoRecord audio = record(0, 78, 'A');
    state.onSendIncomplete(&audio, 1, 2);
    EXPECT_EQ(3, log.count("Send Frame not complete Happened!"));
    sendFrames(state, 250, 'P');
    EXPECT_TRUE(log.contains("Send repeatedly:1, all framecout: 250")) << log.all();
}

TEST_F(FrameTable, DumpFileGetsEachTableAppended) {
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("fstat"));
    const std::string base = dir.path().string();
    framestate_config(0, "on");
    framestate_config(1, base.c_str());
    Observer obs;
    CFrameState state(&obs);
    sendFrames(state, 500, 'P');
    std::ostringstream name;
    // The observer's address is part of the file name, so the test has to build the name from the
    // same pointer.
    name << base << "/netStatDump_" << static_cast<void*>(&obs) << ".txt";
    // Read while state is still alive, so both tables must have reached the file without waiting
    // for its destructor.
    std::ifstream in(name.str(), std::ios::binary);
    ASSERT_TRUE(in.good()) << name.str();
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    size_t headers = 0;
    // The search resumes one character past the last hit, so it counts the headers: 500 frames
    // make two tables.
    for (size_t at = text.find("Delay    pre"); at != std::string::npos; at = text.find("Delay    pre", at + 1)) ++headers;
    EXPECT_EQ(2u, headers);
    EXPECT_NE(std::string::npos, text.find("Avg.       10.00      10.00")) << text;
    EXPECT_NE(std::string::npos, text.find(" \r\n"));

    // A directory that cannot hold the file is reported, not fatal.
    framestate_config(1, (base + "/missing/dir").c_str());
    testsupport::SvrLogCapture log;
    // The capture starts after the directory was changed, so the failure is logged when this third
    // table is due and not by the configuration call.
    sendFrames(state, 250, 'P');
    EXPECT_TRUE(log.contains("open file fail!"));
}

TEST(FrameInfo, FilledFromAMediaFrameOrItsSendWrapper) {
    CMediaFrame frame(256, 0);
    frame.setSequence(41);
    frame.setType('I');
    for (int s = 0; s < 6; ++s) frame.setTimeStamp(1000 + static_cast<uint64_t>(s), s);
    CNAAMediaFrameImpl wrapper(frame);
    struct Case {
        const char* name;
        int kind;
        // Passed as void*, which loses the type, so kind has to match the pointer. The wrapper is
        // first cast to its IMediaFrame base, because a base may lie at another address than the
        // whole object.
        void* frame;
        int channel;
        int result;
    };
    const Case cases[] = {
        {"media frame", 1, &frame, 4, 0},
        {"send wrapper", 0, static_cast<Korvex::NetAutoAdaptor::IMediaFrame*>(&wrapper), 2, 0},
        {"odd channel", 1, &frame, 3, -1},
        {"negative channel", 0, static_cast<Korvex::NetAutoAdaptor::IMediaFrame*>(&wrapper), -2, -1},
        {"unknown kind", 2, &frame, 0, -1},
        {"no frame", 1, nullptr, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameInfoRecord r{};
        EXPECT_EQ(c.result, framestate_get_frame_info(&r, c.channel, c.kind, c.frame, 777));
        // For refused input just the result is checked; what the record then holds is not
        // promised.
        if (c.result != 0) continue;
        EXPECT_EQ(c.channel, r.channelId);
        EXPECT_EQ(41, r.sequence);
        EXPECT_EQ('I', r.type);
        EXPECT_EQ(777u, r.queueTime);
        for (int s = 0; s < 6; ++s) EXPECT_EQ(1000u + static_cast<uint64_t>(s), r.stamps[s]);
        EXPECT_EQ(0u, r.reserved0);
    }
    EXPECT_EQ(-1, framestate_get_frame_info(nullptr, 0, 1, &frame, 0));
    CFrameInfo* info = new CFrameInfo;
    // data() and record() are two views of the same memory, and a new record starts zeroed.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(info->record()), info->data());
    EXPECT_EQ(0, info->record()->sequence);
    info->release();
}

TEST(NumberStat, MinMaxAverageDeviation) {
    Korvex::Utils::CNumberStat s;
    EXPECT_EQ(0.0f, s.getAvg());
    EXPECT_EQ(0.0f, s.getDev());
    // The sum is 40 over 8 values, so the average is 5. The squared distances add up to 32, and 32
    // / 8 = 4 gives a deviation of 2, dividing by the count and not by the count less one.
    for (float v : {2.0f, 4.0f, 4.0f, 4.0f, 5.0f, 5.0f, 7.0f, 9.0f}) s.put(v);
    EXPECT_EQ(2.0f, s.getMin());
    EXPECT_EQ(9.0f, s.getMax());
    EXPECT_FLOAT_EQ(5.0f, s.getAvg());
    EXPECT_FLOAT_EQ(2.0f, s.getDev());
    s.reset();
    // For equal values the mean of the squares less the square of the mean can come out slightly
    // below zero in floating point, and its root would be NaN.
    s.put(3.3f);
    s.put(3.3f);
    EXPECT_EQ(0.0f, s.getDev()) << "rounding must not give NaN";
}

}  // namespace
