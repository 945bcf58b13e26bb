// The record play controller: the cloud player's result table with the order
// of its signals and lines (called from a thread of the test's own, as the
// kit calls), the arguments each play hands the kit (times read as local
// time), pause and resume with the paused state, and the stop of the record
// type in use.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_ctrl/record_play_ctrl.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/fake_record_play.h"
#include "testsupport/qt_wait.h"

namespace {

using testsupport::waitForEvents;

// The join comes before the return, so lambdas may capture the test's locals by reference, and a
// take() right after the call sees everything the thread produced directly.
void onForeignThread(const std::function<void()>& f)
{
    std::thread t(f);
    t.join();
}

// Only the address is used: init gets it as a window that is not null.
int g_window = 0;

// Signals and log lines in the order they happened, from any thread.
struct Trail {
    // Guards events: signals and log lines add from foreign threads while the test's thread takes.
    std::mutex lock;
    std::vector<std::string> events;
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    // The swap empties the trail under the lock, so each check sees only what happened since the
    // previous take. Expected lists therefore never include events of an earlier step.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    // Direct connections: the order is the emitter's, on its own thread.
    void attach(RecordPlayCtrl* c)
    {
        // The lambdas hold this Trail, but the connections last as long as the controller. The
        // controller must emit nothing once the Trail is gone; the fixture keeps to that by
        // resetting the controller in TearDown.
        QObject::connect(
            c, &PlayCtrl::sgnPlayerStatusChanged, c, [this](int s) { add("status " + std::to_string(s)); },
            Qt::DirectConnection);
        QObject::connect(
            c, &RecordPlayCtrl::sgnPlayerError, c, [this](int s) { add("error " + std::to_string(s)); },
            Qt::DirectConnection);
        QObject::connect(
            c, &RecordPlayCtrl::sgnPlayerTime, c, [this](long t) { add("time " + std::to_string(t)); },
            Qt::DirectConnection);
        // The sink is one for the whole program, so attaching a second Trail takes the lines away
        // from the first. Each line still goes on to LogLines, where other checks read it.
        setDemoLogSink([this](const char* l) {
            const std::string line(l);
            const auto at = line.find("onPlayCloudRecordResult[");
            // Cuts from the method's name through the closing bracket and drops prefix and
            // arguments, leaving for example "onPlayCloudRecordResult[HLS_SEEK_SUCCESS]". Were the
            // bracket missing, npos + 1 would wrap to 0 and the count to a huge value, so substr
            // would keep the rest of the line.
            if (at != std::string::npos) add(line.substr(at, line.find(']', at) + 1 - at));
            if (line.find("RecordPlayCtrl::onPlayFinished") != std::string::npos) add("finished line");
            LogLines::get().add(l);
        });
    }
    ~Trail()
    {
        // The sink set by attach captures this Trail, so it has to be replaced before the Trail
        // goes. The new one captures nothing and only stores lines.
        setDemoLogSink([](const char* l) { LogLines::get().add(l); });
    }
};

// Sets TZ for one scope and puts the old state back at its end. The variable belongs to the whole
// process, so no other thread should convert local times meanwhile.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied, since the text getenv returned may change or vanish with the setenv below. had_
        // keeps an unset TZ apart from an empty one, which mean different things to tzset.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        // The C library may go on using the old zone until tzset reads the variable again.
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

RecordInfo* record(int index, const char* begin, const char* end)
{
    auto* r = new RecordInfo;
    r->listIndex = index;
    r->deviceId = QStringLiteral("SNR1");
    r->channelId = 3;
    r->recordName = QStringLiteral("rec-%1.dav").arg(index);
    r->recordRegionId = QStringLiteral("region-%1").arg(index);
    r->beginTime = QLatin1String(begin);
    r->endTime = QLatin1String(end);
    return r;
}

}  // namespace

class RecordPlayKit : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // setup would go on over a broken base.
        if (HasFatalFailure()) return;
        auto* d = new DeviceChannelInfo(QStringLiteral("SNR1"));
        // The key a play hands the kit when the caller gives none; the play test looks for it in
        // the recorded calls.
        d->decryptKey = QStringLiteral("STOREDKEY");
        // Both lists belong to singletons that outlive a test, so they are emptied here as well as
        // in TearDown, and index 0 and 1 are certain to be the records below.
        DevicesListCtrl::getInstance()->clearDevicesList();
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        RecordListCtrl::getInstance()->clearRecordList();
        auto* list = RecordListCtrl::getInstance()->getRecordList();
        list->append(record(0, "2024-03-05 08:15:00", "2024-03-05 08:20:30"));
        // Neither time can be read: the begin has a one-digit hour and no seconds, the end a month
        // 13. Both must reach the kit as -1.
        list->append(record(1, "2024-03-05 8:15", "2024-13-05 08:20:30"));
        ctrl = std::make_unique<FakeKitRecordPlay>();
        ASSERT_EQ(0, ctrl->init(&g_window));
        // Attached after init, so the trail starts with what the test itself causes.
        trail.attach(ctrl.get());
    }
    void TearDown() override
    {
        // The controller goes first, while the trail its connections point to and the lists still
        // exist.
        ctrl.reset();
        RecordListCtrl::getInstance()->clearRecordList();
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    std::unique_ptr<FakeKitRecordPlay> ctrl;
    Trail trail;
};

// Each code follows a fresh onPlayBegan, which puts the controller into the playing state, so
// stillPlaying shows whether the result itself ended the play. In the table every failure sends
// status 3 and stops it, and signals come before the log line. Codes without a name, such as 9 and
// -7, count as failures and are logged as the bare number.
TEST_F(RecordPlayKit, CloudResultsInTheirOrder)
{
    struct Row {
        int code;
        std::vector<std::string> events;
        bool stillPlaying;
    };
    const Row rows[] = {
        {0, {"status 3", "onPlayCloudRecordResult[HLS_DOWNLOAD_FAILD]"}, false},
        {1, {"onPlayCloudRecordResult[HLS_DOWNLOAD_BEGIN]"}, true},
        {2, {"onPlayCloudRecordResult[HLS_DOWNLOAD_END]"}, true},
        {3, {"status 6", "onPlayCloudRecordResult[HLS_SEEK_SUCCESS]"}, true},
        {4, {"status 7", "status 3", "onPlayCloudRecordResult[HLS_SEEK_FAILD]"}, false},
        {5, {"status 3", "onPlayCloudRecordResult[HLS_ABORT_DONE]"}, false},
        {6, {"onPlayCloudRecordResult[HLS_RESUME_DONE]"}, true},
        {11, {"error 11", "status 3", "onPlayCloudRecordResult[HLS_KEY_ERROR]"}, false},
        {14, {"error 14", "status 3", "onPlayCloudRecordResult[HLS_KEY_ERROR]"}, false},
        {9, {"status 3", "onPlayCloudRecordResult[9]"}, false},
        {-7, {"status 3", "onPlayCloudRecordResult[-7]"}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // Both ways in: the override itself, and the listener's text code
        // while a cloud record plays.
        for (bool viaListener : {false, true}) {
            // Play type 1 makes onPlayerResult treat the text code as a cloud result. Without it
            // the listener's way would end in the general table and give other events.
            ctrl->setPlayType(1);
            onForeignThread([&] {
                ctrl->onPlayBegan(0);
                if (viaListener) ctrl->onPlayerResult(0, std::to_string(r.code).c_str(), 7);
                else ctrl->onPlayCloudRecordResult(0, r.code, 7);
            });
            auto events = trail.take();
            // Has to stop the test here: front() on an empty vector is undefined.
            ASSERT_FALSE(events.empty());
            EXPECT_EQ("status 1", events.front());
            // Drops the status 1 that onPlayBegan sent, leaving only what the result caused.
            events.erase(events.begin());
            EXPECT_EQ(r.events, events) << (viaListener ? "listener" : "override");
            EXPECT_EQ(r.stillPlaying, ctrl->isPlaying());
        }
    }
    // A service code is a failure whatever the play type.
    onForeignThread([&] { ctrl->onPlayerResult(0, "OP1003", 0); });
    EXPECT_EQ(std::vector<std::string>{"status 3"}, trail.take());
    // A device record's results go through the general table: 4 of source 0
    // is the RTSP play's start and sends nothing; the picture's start does.
    ctrl->setPlayType(2);
    // For a cloud record 14 also sent "error 14"; with play type 2 the pair of calls leaves a
    // single status 3 and no error signal.
    onForeignThread([&] {
        ctrl->onPlayerResult(0, "4", 0);
        ctrl->onPlayerResult(0, "14", 0);
    });
    EXPECT_EQ(std::vector<std::string>{"status 3"}, trail.take());
    // Time and the end.
    onForeignThread([&] {
        ctrl->onPlayBegan(0);
        ctrl->onPlayerTime(0, 1709626500L);
        ctrl->onPlayFinished(0);
    });
    EXPECT_EQ((std::vector<std::string>{"status 1", "time 1709626500", "finished line", "status 2"}), trail.take());
    EXPECT_FALSE(ctrl->isPlaying());
    // The queued receivers get the same, in the same order.
    std::vector<int> queued;
    // With the default connection type, a signal emitted on the foreign thread is posted to the
    // controller's own thread. The lambda therefore runs in this thread's event loop, and queued
    // needs no lock.
    QObject::connect(ctrl.get(), &PlayCtrl::sgnPlayerStatusChanged, ctrl.get(), [&](int s) { queued.push_back(s); });
    onForeignThread([&] {
        ctrl->setPlayType(1);
        ctrl->onPlayCloudRecordResult(0, 4, 0);
        ctrl->onPlayCloudRecordResult(0, 3, 0);
    });
    ASSERT_TRUE(waitForEvents([&] { return queued.size() >= 3; }));
    // Code 4 gives 7 and then 3, code 3 gives 6.
    EXPECT_EQ((std::vector<int>{7, 3, 6}), queued);
}

// A play looks up its record, sets the play type and passes the kit's answer on. An index without
// a record gives -2 and status 3 without a call to the kit; a kit refusal such as -5 comes back
// unchanged, also with status 3.
TEST_F(RecordPlayKit, PlaysHandTheKitTheRecordAndTheirTimesAsLocalTime)
{
    // POSIX counts offsets westward, so "CST-8" is eight hours ahead of UTC.
    ScopedTimeZone tz("CST-8");
    const std::string token = kToken;
    struct Row {
        bool cloud;
        int index;
        const char* key;
        int kitAnswer;
        int result;
        int status;
        std::string call;  // empty: the kit is not asked
        const char* begin;
    };
    // 2024-03-05 08:15:00 at UTC+8 is 00:15:00 UTC: 1709597700.
    const Row rows[] = {
        {true, 0, nullptr, 0, 0, 0, "playCloud " + token + " SNR1 3 STOREDKEY region-0 0 1000 86400",
         "2024-03-05 08:15:00"},
        {true, 0, "typed-key", 0, 0, 0, "playCloud " + token + " SNR1 3 typed-key region-0 0 1000 86400",
         "2024-03-05 08:15:00"},
        {true, 0, nullptr, -5, -5, 3, "playCloud " + token + " SNR1 3 STOREDKEY region-0 0 1000 86400",
         "2024-03-05 08:15:00"},
        {true, 7, nullptr, 0, -2, 3, "", ""},
        {false, 0, nullptr, 0, 0, 0,
         "playDeviceRecord " + token + " SNR1 STOREDKEY 3 rec-0.dav 1709597700 1709598030 0 true",
         "2024-03-05 08:15:00"},
        // Texts that do not match reach the kit as -1.
        {false, 1, nullptr, 0, 0, 0, "playDeviceRecord " + token + " SNR1 STOREDKEY 3 rec-1.dav -1 -1 0 true",
         "2024-03-05 8:15"},
        {false, 1, nullptr, -3, -3, 3, "playDeviceRecord " + token + " SNR1 STOREDKEY 3 rec-1.dav -1 -1 0 true",
         "2024-03-05 8:15"},
        {false, -1, nullptr, 0, -2, 3, "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE((r.cloud ? "cloud " : "device ") + std::to_string(r.index) + " answer " +
                     std::to_string(r.kitAnswer));
        ctrl->calls.clear();
        ctrl->answer = r.kitAnswer;
        // The device play takes no key argument, so its calls carry the stored one.
        const int got = r.cloud ? ctrl->playCloudRecord(r.index, r.key) : ctrl->playDeviceRecord(r.index);
        EXPECT_EQ(r.result, got);
        // The type changes even when the play fails, also for an index without a record.
        EXPECT_EQ(r.cloud ? 1 : 2, ctrl->playType());
        EXPECT_EQ(std::vector<std::string>{"status " + std::to_string(r.status)}, trail.take());
        EXPECT_EQ(r.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.call}, ctrl->calls);
        EXPECT_EQ(QLatin1String(r.begin), ctrl->getRecordBeginTime());
        // The record stays after a kit refusal but is dropped when the index finds none. The -2
        // rows follow rows that had a record, so the empty begin time shows that the old one was
        // cleared.
        EXPECT_EQ(r.result != -2, ctrl->hasRecord());
    }
    // The record is a copy: a new query of the list does not take it away.
    ctrl->answer = 0;
    ASSERT_EQ(0, ctrl->playCloudRecord(0, nullptr));
    RecordListCtrl::getInstance()->clearRecordList();
    EXPECT_EQ(QStringLiteral("2024-03-05 08:15:00"), ctrl->getRecordBeginTime());
    EXPECT_EQ(QStringLiteral("2024-03-05 08:20:30"), ctrl->getRecordEndTime());
}

// Accepted texts match the full pattern exactly: a T separator, missing seconds, hour 24, February
// 30 or a trailing space gives -1. The range ends at 2147483647, which is 11:14:07 local time on
// 2038-01-19; one second more gives -1. The text 07:59:59 on 1970-01-01 also gives -1, so that
// value cannot be told from a refusal.
TEST(RecordPlayTimes, LocalTextsToSeconds)
{
    ScopedTimeZone tz("CST-8");
    struct Row {
        const char* text;
        long long seconds;
    };
    for (const Row& r : {Row{"2024-03-05 08:15:00", 1709597700LL}, Row{"1970-01-01 08:00:00", 0LL},
                         Row{"1970-01-01 07:59:59", -1LL}, Row{"2038-01-19 11:14:07", 2147483647LL},
                         Row{"2038-01-19 11:14:08", -1LL}, Row{"2024-02-30 08:00:00", -1LL},
                         Row{"2024-03-05T08:15:00", -1LL}, Row{"2024-03-05 08:15", -1LL}, Row{"", -1LL},
                         Row{"2024-03-05 24:00:00", -1LL}, Row{"2024-03-05 08:15:00 ", -1LL}}) {
        EXPECT_EQ(r.seconds, RecordPlayCtrl::localSeconds(QLatin1String(r.text))) << r.text;
    }
}

TEST_F(RecordPlayKit, PauseResumeAndTheStopOfTheRecordType)
{
    struct Step {
        const char* what;
        int answer;
        int status;  // -1: none
        bool paused;
    };
    // The order matters, since each step starts from the paused state the one before left. The
    // last row pauses while already paused: a failed pause clears the state, whereas a failed
    // resume keeps it.
    const Step steps[] = {
        {"pause", -1, -1, false},   // nothing plays: not paused
        {"pause", 0, 4, true},
        {"resume", -1, -1, true},   // a failed resume keeps the pause
        {"resume", 0, 5, false},
        {"pause", 0, 4, true},
        {"pause", -1, -1, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.what) + " " + std::to_string(s.answer));
        ctrl->calls.clear();
        ctrl->answer = s.answer;
        // The fake answers resume from a field of its own, so both are set and the step need not
        // know which call follows.
        ctrl->resumeAnswer = s.answer;
        const int r = std::string(s.what) == "pause" ? ctrl->pause() : ctrl->resume();
        EXPECT_EQ(s.answer, r);
        EXPECT_EQ(std::vector<std::string>{s.what}, ctrl->calls);
        EXPECT_EQ(s.status < 0 ? std::vector<std::string>{}
                               : std::vector<std::string>{"status " + std::to_string(s.status)},
                  trail.take());
        EXPECT_EQ(s.paused, ctrl->isPause());
    }
    ctrl->answer = 0;
    ctrl->calls.clear();
    EXPECT_EQ(0, ctrl->seek(90));
    EXPECT_EQ(std::vector<std::string>{"seek 90"}, ctrl->calls);
    // A seek sends no status by itself.
    EXPECT_TRUE(trail.take().empty());

    struct Stop {
        int type;
        const char* call;
    };
    // Type 0 stops the device record; 1 and also the unlisted 7 stop the cloud play.
    for (const Stop& s : {Stop{0, "stopDeviceRecord"}, Stop{1, "stopCloud"}, Stop{7, "stopCloud"}}) {
        ctrl->setRecordType(s.type);
        EXPECT_EQ(s.type, ctrl->getRecordType());
        ctrl->answer = 0;
        // A successful pause first, or the isPause check after the stop would pass without proving
        // anything.
        ASSERT_EQ(0, ctrl->pause());
        ctrl->calls.clear();
        ctrl->answer = -1;  // also a failed stop ends the pause
        EXPECT_EQ(-1, ctrl->stopPlay());
        EXPECT_EQ(std::vector<std::string>{s.call}, ctrl->calls) << s.type;
        EXPECT_FALSE(ctrl->isPause());
    }
}

// The kit's own play object, not yet given a window: everything is refused
// with the line that says why, and a play reports 3.
TEST_F(RecordPlayKit, BeforeInitEverythingIsRefused)
{
    RecordPlayCtrl fresh;
    Trail own;
    own.attach(&fresh);
    // Discards the lines logged so far, so the count below covers the six calls only.
    LogLines::get().take();
    EXPECT_EQ(-1, fresh.playCloudRecord(0, nullptr));
    EXPECT_EQ(-1, fresh.playDeviceRecord(0));
    EXPECT_EQ(-1, fresh.stopPlay());
    EXPECT_EQ(-1, fresh.seek(3));
    EXPECT_EQ(-1, fresh.pause());
    EXPECT_EQ(-1, fresh.resume());
    EXPECT_FALSE(fresh.isPause());
    EXPECT_FALSE(fresh.hasRecord());
    EXPECT_TRUE(fresh.getRecordBeginTime().isEmpty());
    // Two entries for six refusals: the plays report a status, while stop, seek, pause and resume
    // only return -1.
    EXPECT_EQ((std::vector<std::string>{"status 3", "status 3"}), own.take());
    int refused = 0;
    // The comparison adds 1 for a matching line and 0 for others, so this counts lines.
    for (const auto& l : LogLines::get().take()) refused += l.find("please call init() first!!!") != std::string::npos;
    EXPECT_EQ(6, refused);
}

// The kit's own play object with nothing playing: the controls fail and
// change nothing.
TEST_F(RecordPlayKit, TheKitRefusesControlsWhileNothingPlays)
{
    RecordPlayCtrl real;
    ASSERT_EQ(0, real.init(&g_window));
    EXPECT_EQ(-1, real.pause());
    EXPECT_FALSE(real.isPause());
    EXPECT_EQ(-1, real.seek(5));
    // Only a non-zero answer is required here, unlike the exact -1 of pause and seek.
    EXPECT_NE(0, real.resume());
    EXPECT_FALSE(real.isPause());
}
