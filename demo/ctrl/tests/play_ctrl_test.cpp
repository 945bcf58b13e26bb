// The play and live play controllers: the kit's listener calls made from a
// thread of the test's own (as the kit makes them) arrive at the GUI thread
// as status numbers in order; a failure is cleaned up on the GUI thread
// before a page hears of it; the talk table; file names from service data;
// pan-tilt-zoom commands at the Open API simulator, one at a time and in
// order, the stop never dropped.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/real_play_ctrl.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/qt_wait.h"

namespace {

using testsupport::waitForEvents;

// Runs f on a thread of its own, as the kit calls its listeners.
void onForeignThread(const std::function<void()>& f)
{
    // Joining before returning means whatever f wrote to the test's locals can be read afterwards
    // without a lock. Events that f caused to be posted to the GUI thread may still be waiting
    // then, which is why the tests go on to pump events.
    std::thread t(f);
    t.join();
}

// The controller with a channel picked and the kit's video reported started,
// without a live source.
class TestRealPlay : public RealPlayCtrl {
public:
    // Copies the entry and points deviceInfo at the copy, so a later change to the caller's object
    // has no effect until pick is called again.
    void pick(const DeviceChannelInfo& d)
    {
        deviceCopy_ = d;
        deviceInfo = &deviceCopy_;
        bool a[2] = {false, false};
        parseAbility(d.deviceAbility, d.channelAbility, a);
        canTalk = a[0];
        // a[0] is talk and a[1] is pan-tilt-zoom. Mode 1 grants pan-tilt-zoom even when neither
        // ability string names it.
        canPtz = a[1] || d.mode == 1;
    }
};

// Collects the numbers of both signals. The controller is the context object of each connection,
// so the lambdas run on its thread and the vectors need no lock. The lambdas hold this object's
// address: it must stay in place for as long as the controller can emit.
struct Statuses {
    std::vector<int> player, talker;
    void attach(RealPlayCtrl* c)
    {
        QObject::connect(c, &PlayCtrl::sgnPlayerStatusChanged, c, [this](int s) { player.push_back(s); });
        QObject::connect(c, &RealPlayCtrl::sgnTalkerStatusChanged, c, [this](int s) { talker.push_back(s); });
    }
};

// A window for the kit's play object: the kit keeps it as an opaque handle.
int g_window = 0;

}  // namespace

TEST(PlayCtrlRules, NumbersAbilitiesAndNameParts)
{
    struct Num {
        const char* code;
        bool number;
    };
    // An optional minus followed by digits only; a plus sign or a space disqualifies the text. A
    // lone minus still counts as a number, and the result table further down relies on that by
    // sending "-" from source 0.
    for (const Num& n : {Num{"0", true}, Num{"-1000", true}, Num{"-", true}, Num{"4000", true}, Num{"", false},
                         Num{"OP1003", false}, Num{"1-2", false}, Num{"12a", false}, Num{" 1", false},
                         Num{"+1", false}}) {
        EXPECT_EQ(n.number, PlayCtrl::isNumber(n.code)) << n.code;
    }
    EXPECT_FALSE(PlayCtrl::isNumber(nullptr));

    struct Ability {
        const char* device;
        const char* channel;
        bool talk, ptz;
    };
    // The match is a case-sensitive substring search: OPTICAL grants pan-tilt-zoom because it
    // contains PT, while lower-case ptz grants nothing. Talk may come from either string.
    for (const Ability& a : {Ability{"PTZ,AudioTalk", "", true, true}, Ability{"", "AudioTalk", true, false},
                             Ability{"PT", "", false, true}, Ability{"OPTICAL", "", false, true},
                             Ability{"ptz,audiotalk", "", false, false}, Ability{"", "", false, false}}) {
        // Both start as true so that an expected false proves the function wrote it.
        bool out[2] = {true, true};
        ASSERT_TRUE(PlayCtrl::parseAbility(QLatin1String(a.device), QLatin1String(a.channel), out));
        EXPECT_EQ(a.talk, out[0]) << a.device << "|" << a.channel;
        EXPECT_EQ(a.ptz, out[1]) << a.device << "|" << a.channel;
    }
    EXPECT_FALSE(PlayCtrl::parseAbility(QString(), QString(), nullptr));

    struct Part {
        const char* in;
        const char* out;
    };
    // Dots survive inside a longer part, so "../../x" only loses its slashes and becomes
    // ".._.._x". A part that is nothing but "." or ".." would name a folder and is replaced whole.
    // Replacement goes by character, not by byte: the Chinese character takes three bytes in UTF-8
    // yet yields one underscore.
    for (const Part& p : {Part{"ABC-1_x.y", "ABC-1_x.y"}, Part{"../../x", ".._.._x"}, Part{"..", "_"},
                          Part{".", "_"}, Part{"a/b\\c", "a_b_c"}, Part{"", ""}, Part{"门", "_"},
                          Part{"t a%g", "t_a_g"}}) {
        EXPECT_EQ(QString::fromUtf8(p.out), PlayCtrl::safeNamePart(QString::fromUtf8(p.in))) << p.in;
    }
}

class PlayCtrlKit : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the controller would be built on a half-made fixture.
        if (HasFatalFailure()) return;
        ctrl = std::make_unique<TestRealPlay>();
        ASSERT_EQ(0, ctrl->init(&g_window));
        ctrl->setFolders(dir.filePath(QStringLiteral("data/pictures")), dir.filePath(QStringLiteral("data/records")));
        statuses.attach(ctrl.get());
    }
    void TearDown() override
    {
        // The controller goes first, while statuses still exists. Left to the members' own
        // destruction, which runs in reverse order of declaration, statuses would go before the
        // controller whose connections point at it.
        ctrl.reset();
        ApiCtrlSim::TearDown();
    }
    QTemporaryDir dir;
    std::unique_ptr<TestRealPlay> ctrl;
    Statuses statuses;
};

TEST_F(PlayCtrlKit, ResultsFromAForeignThreadArriveInOrder)
{
    struct Row {
        const char* code;
        int source;
        bool failure;
        const char* line;  // the debug line it writes, or null
    };
    // What a code means depends on its source: with source 5, "0" and "1000" are progress, while
    // "2000" is a failure. The last row has twenty digits, too many for a 64-bit integer, yet must
    // still end as an ordinary failure. Rows with a null line are checked by their status alone.
    const Row rows[] = {
        {"2", 0, false, "describe ready"},
        {"4", 0, false, "start to play"},
        {"6", 0, false, "pause success"},
        {"7", 0, true, "decrypt key error"},
        {"9", 0, true, "rtsp connection closed"},
        {"-", 0, true, "rtsp connection closed"},
        {"0", 5, false, "start private protocol!"},
        {"1000", 5, false, "play private protocol succeed!"},
        {"4000", 5, false, "pause private protocol succeed!"},
        {"2000", 5, true, nullptr},
        {"-1000", 99, true, "rest timeout"},
        {"5", 99, true, "rest errcode[5]"},
        {"1", 42, true, nullptr},
        {"OP1003", 0, true, "business error[OP1003]!!!"},
        {"99999999999999999999", 0, true, "rtsp connection closed"},
    };
    std::vector<int> expected;
    onForeignThread([&] {
        for (const Row& r : rows) {
            // Every row starts a play of its own, so a failure always has one to end. A good row
            // adds 1 and a failing row adds 1, 3. With fifteen rows, nine of them failures, and
            // the two closing calls, 26 numbers are expected.
            ctrl->onPlayBegan(0);
            expected.push_back(1);
            ctrl->onPlayerResult(0, r.code, r.source);
            if (r.failure) expected.push_back(3);
        }
        // A null code has to be taken as a failure, not read as text.
        ctrl->onPlayerResult(0, nullptr, 0);
        expected.push_back(3);
        ctrl->onPlayFinished(0);
        expected.push_back(2);
    });
    ASSERT_TRUE(waitForEvents([&] { return statuses.player.size() >= expected.size(); }));
    // The wait ends as soon as enough numbers are in. This extra round delivers any surplus, so
    // that the comparison can catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(expected, statuses.player);
    const auto lines = LogLines::get().take();
    for (const Row& r : rows) {
        if (!r.line) continue;
        bool found = false;
        // Looks for the text anywhere in the log, without order or count: one "rtsp connection
        // closed" satisfies all three rows that name it.
        for (const auto& l : lines) found = found || l.find(r.line) != std::string::npos;
        EXPECT_TRUE(found) << r.line;
    }
    EXPECT_FALSE(ctrl->isPlaying());
}

TEST_F(PlayCtrlKit, AFailureIsCleanedUpOnTheGuiThreadBeforeThePageHearsOfIt)
{
    // Which thread wrote each line.
    struct Line {
        std::string text;
        bool gui;
    };
    std::mutex lock;
    std::vector<Line> lines;
    QThread* gui = QThread::currentThread();
    // The sink runs on whichever thread writes the line, hence the lock, and it compares that
    // thread with the GUI thread remembered above.
    setDemoLogSink([&](const char* l) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back({l, QThread::currentThread() == gui});
    });
    bool cleanedFirst = false;
    std::string seenAt3;
    QObject::connect(ctrl.get(), &PlayCtrl::sgnPlayerStatusChanged, ctrl.get(), [&](int s) {
        if (s != 3) return;
        // The mutex is not recursive and stays held while the controller is questioned, so the
        // getters called here must not write a log line themselves.
        std::lock_guard<std::mutex> g(lock);
        bool stopped = false;
        for (const Line& l : lines) stopped = stopped || l.text.find("RealPlayCtrl::stopPlay>[") != std::string::npos;
        cleanedFirst = stopped && !ctrl->isPlaying() && !ctrl->isAudioOn() && !ctrl->isTalking();
        seenAt3 = std::string("stopPlay logged ") + (stopped ? "yes" : "no") + ", playing " +
                  (ctrl->isPlaying() ? "yes" : "no") + ", sound " + (ctrl->isAudioOn() ? "yes" : "no") +
                  ", talking " + (ctrl->isTalking() ? "yes" : "no");
    });
    // Video and talk are both running when code 7 arrives, so the cleanup has something to end in
    // each. The player numbers to wait for are 1 and then 3.
    onForeignThread([&] {
        ctrl->onPlayBegan(0);
        ctrl->onTalkResult("4", 0);
        ctrl->onPlayerResult(0, "7", 0);
    });
    ASSERT_TRUE(waitForEvents([&] { return statuses.player.size() >= 2; }));
    QCoreApplication::processEvents();
    // The replacement sink refers to none of this test's locals. Once it is in place, nothing adds
    // to lines and they can be read below without the lock.
    setDemoLogSink([](const char* l) { LogLines::get().add(l); });
    EXPECT_TRUE(cleanedFirst) << seenAt3;
    for (const Line& l : lines) {
        for (const char* stop : {"stopRecord>[", "stopAudio>[", "stopTalk>[", "stopPlay>["}) {
            if (l.text.find(stop) != std::string::npos) {
                EXPECT_TRUE(l.gui) << l.text;
            }
        }
    }
}

TEST_F(PlayCtrlKit, TalkResults)
{
    struct Row {
        const char* code;
        int type;
        std::vector<int> statuses;
        bool talking;
    };
    // The rows run in order on one controller and depend on each other. The "-1000" from source 99
    // shows it: after "4" it leaves the talk running and repeats 1, but after "9" has closed the
    // talk the same pair gives 3.
    const Row rows[] = {
        {"2", 0, {}, false},            // ready: no signal
        {"4", 0, {1}, true},            // talking
        {"-1000", 99, {1}, true},       // an Open API failure while talking: still talking
        {"9", 0, {3}, false},           // the device side closed it
        {"-1000", 99, {3}, false},
        {"OP1003", 0, {3}, false},
        {"1", 7, {3}, false},
    };
    for (const Row& r : rows) {
        statuses.talker.clear();
        onForeignThread([&] { ctrl->onTalkResult(r.code, r.type); });
        // With no signal expected there is nothing to wait for. The processEvents below then
        // delivers anything posted by mistake, and the comparison with the empty vector fails.
        if (!r.statuses.empty()) {
            ASSERT_TRUE(waitForEvents([&] { return statuses.talker.size() >= r.statuses.size(); })) << r.code;
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(r.statuses, statuses.talker) << r.code << "/" << r.type;
        EXPECT_EQ(r.talking, ctrl->isTalking()) << r.code << "/" << r.type;
    }
    // A talk request without a picked channel is refused with 3.
    statuses.talker.clear();
    // No row picked a channel. The refusal is emitted within the call on this thread, so the 3 is
    // there without pumping events.
    EXPECT_EQ(-1, ctrl->playTalk());
    EXPECT_EQ(std::vector<int>{3}, statuses.talker);
}

TEST_F(PlayCtrlKit, FileNamesStayInTheirFolders)
{
    // Without a channel: the working folder, logged, as the caller sees it.
    const QString none = ctrl->getSnapShotPath();
    EXPECT_EQ(QDir::cleanPath(QDir::currentPath()), none);

    DeviceChannelInfo d(QStringLiteral("../../x"));
    d.deviceTag = QStringLiteral("../../x");
    d.channelId = 3;
    ctrl->pick(d);
    const QString shot = ctrl->getSnapShotPath();
    const QString rec = ctrl->getRecordPath();
    // Cleaned paths make the prefix test reliable, and the slash added to it keeps a sibling such
    // as "pictures2" from passing.
    const QString pictures = QDir::cleanPath(dir.filePath(QStringLiteral("data/pictures")));
    const QString records = QDir::cleanPath(dir.filePath(QStringLiteral("data/records")));
    EXPECT_TRUE(shot.startsWith(pictures + "/")) << shot.toStdString();
    // The tail holds the tag and the serial, each turned into ".._.._x", then channel 3, joined by
    // underscores.
    EXPECT_TRUE(shot.endsWith(QStringLiteral("_.._.._x_.._.._x_3_real.jpg"))) << shot.toStdString();
    EXPECT_TRUE(rec.startsWith(records + "/")) << rec.toStdString();
    EXPECT_TRUE(rec.endsWith(QStringLiteral("_3.mp4"))) << rec.toStdString();
    EXPECT_TRUE(QDir(pictures).exists());
    EXPECT_TRUE(QDir(records).exists());
    // Both folders lie under "data", so the temporary folder must hold that one entry. A second
    // would mean that a ".." in a name had been followed.
    EXPECT_EQ(1, QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()) << "nothing outside";
}

TEST_F(PlayCtrlKit, PanTiltZoomReachesTheServiceOneAtATimeAndTheStopIsNeverDropped)
{
    DeviceChannelInfo d(QStringLiteral("SN1"));
    d.channelId = 2;
    d.deviceAbility = QStringLiteral("AudioTalk");
    ctrl->pick(d);
    // The checks come in order: no running video gives -2, and only with video does the missing
    // ability give -3. AudioTalk alone grants no movement.
    EXPECT_EQ(-2, ctrl->ptzControlAsyn(0, 0));  // no video yet
    onForeignThread([&] { ctrl->onPlayBegan(0); });
    ASSERT_TRUE(waitForEvents([&] { return ctrl->isPlaying(); }));
    EXPECT_EQ(-3, ctrl->ptzControlAsyn(0, 0));  // no pan-tilt-zoom
    d.mode = 1;                                 // mode 1 allows it
    ctrl->pick(d);

    std::vector<std::tuple<int, int, int>> done;
    QObject::connect(ctrl.get(), &RealPlayCtrl::sgnPtzDone, ctrl.get(),
                     [&](int dir, int type, int result) { done.emplace_back(dir, type, result); });
    kit_->sim.setAnswer("/openapi/controlPTZ", reply("0"));
    auto params = [&](const char* h, const char* v, const char* duration) {
        return kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"2\",\"operation\":\"move\",\"horizontal\":" + h +
               ",\"vertical\":" + v + ",\"zoom\":1,\"duration\":\"" + duration + "\"}";
    };
    // A click on right-down: one step.
    ASSERT_EQ(0, ctrl->ptzControlAsyn(7, 0));
    ASSERT_TRUE(waitForEvents([&] { return done.size() == 1; }));
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(params("5", "-5", "100"), seen()[0].paramsJson);

    // A hold on left-up while the service is slow, with clicks queued behind
    // it past the queue's bound: the stop comes last and is sent.
    qzsim::SimAnswer slow = reply("0");
    slow.delayMs = 300;
    kit_->sim.setAnswer("/openapi/controlPTZ", slow);
    kit_->sim.clearRequests();
    done.clear();
    ASSERT_EQ(0, ctrl->ptzControlAsyn(4, 1));
    // The slow answer keeps the hold in progress while these pile up. Each click returns 0 even
    // past the bound, so 0 does not promise that a request will be sent.
    for (int i = 0; i < RealPlayCtrl::kMaxQueuedPtz + 3; ++i) ASSERT_EQ(0, ctrl->ptzControlAsyn(0, 0));
    ASSERT_EQ(0, ctrl->ptzControlAsyn(4, 2));
    EXPECT_LE(ctrl->queuedPtz(), RealPlayCtrl::kMaxQueuedPtz);
    // Both conditions are needed: the queue can already be empty while its last command is still
    // waiting for an answer.
    ASSERT_TRUE(waitForEvents([&] { return !ctrl->ptzBusy() && ctrl->queuedPtz() == 0; }));
    const auto r = seen();
    // One sgnPtzDone per request that reached the simulator. A click that never went out reports
    // nothing.
    ASSERT_EQ(done.size(), r.size());
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(params("-5", "5", "-1"), r.front().paramsJson);
    EXPECT_EQ(params("0", "0", "0"), r.back().paramsJson);
    EXPECT_EQ(4, std::get<0>(done.back()));
    EXPECT_EQ(2, std::get<1>(done.back()));
    EXPECT_EQ(0, std::get<2>(done.back()));
    // One at a time: each request reached the service after the previous answer.
    for (size_t i = 1; i < done.size(); ++i) EXPECT_EQ(0, std::get<2>(done[i]));
}

TEST_F(PlayCtrlKit, APlayOfAMissingEntryFailsAndStopsItself)
{
    DevicesListCtrl::getInstance()->clearDevicesList();
    // The list was just emptied, so index 5 has no entry. The caller gets -4 at once and the page
    // hears a single 3, with no 1 before it because no play began.
    EXPECT_EQ(-4, ctrl->play(5, 0));
    ASSERT_TRUE(waitForEvents([&] { return !statuses.player.empty(); }));
    EXPECT_EQ(std::vector<int>{3}, statuses.player);
    EXPECT_EQ(nullptr, ctrl->channel());
    // A controller that never had init refuses with -1 instead of failing later. Pan-tilt-zoom
    // answers -2, the same as for a picked channel without video.
    RealPlayCtrl fresh;
    EXPECT_EQ(-1, fresh.play(0, 0));
    EXPECT_EQ(-1, fresh.stopPlay());
    EXPECT_EQ(-1, fresh.snapShot());
    EXPECT_EQ(-1, fresh.startRecord());
    EXPECT_EQ(-1, fresh.playAudio());
    EXPECT_EQ(-2, fresh.ptzControlAsyn(0, 0));
}
