// The live video page offscreen, its controller fed the kit's listener calls
// from a thread of the test's own: messages and button states, talk, the
// pan-tilt-zoom refusals, the definition switch and the way back.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>

#include <functional>
#include <thread>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/real_play_ctrl.h"
#include "demo_view/ptz_control_view.h"
#include "demo_view/real_play_view.h"
#include "demo_view/video_widget.h"
#include "demo_widgets/icon_btn.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"

namespace {

bool settle(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void fromKit(const std::function<void()>& f)
{
    std::thread t(f);
    t.join();
}

}  // namespace

class LivePage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        parent = new QWidget;
        parent->resize(1022, 616);
        page = new RealPlayView(parent);
        ASSERT_EQ(0, page->init());
        page->showPage();
        parent->show();
        ctrl = page->controller();
    }
    void TearDown() override
    {
        delete parent;
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    QString status() const { return page->statusLabel()->text(); }
    bool toolsEnabled(bool on) const
    {
        for (IconBtn* b : {page->snapButton(), page->recordButton(), page->definitionButton(), page->talkButton(),
                           page->soundButton()}) {
            if (b->isBtnEnabled() != on) return false;
        }
        return true;
    }
    static bool inProgress(IconBtn* b) { return b->shownFile().endsWith(QStringLiteral("_ing.png")); }
    // A result of the kit, and the page has seen it.
    void kitSays(const std::function<void(RealPlayCtrl*)>& call, const QString& shown)
    {
        fromKit([&] { call(ctrl); });
        ASSERT_TRUE(settle([&] { return status() == shown; })) << status().toStdString() << " / "
                                                              << shown.toStdString();
    }

    DemoRunFolder run;
    QWidget* parent = nullptr;
    RealPlayView* page = nullptr;
    RealPlayCtrl* ctrl = nullptr;
};

TEST_F(LivePage, BuiltWithEveryToolOffAndNoMessage)
{
    EXPECT_TRUE(toolsEnabled(false));
    EXPECT_TRUE(status().isEmpty());
    EXPECT_EQ(QRect(2, 44, 1018, 508), page->videoArea()->geometry());
    EXPECT_TRUE(page->videoArea()->registered()) << "the video area is the kit's render sink";
    EXPECT_EQ(QPoint(1022 - 246, 616 - 48), page->ptzView()->pos());
    int x = 20;
    for (IconBtn* b : {page->snapButton(), page->recordButton(), page->definitionButton(), page->talkButton(),
                       page->soundButton(), page->fullScreenButton()}) {
        EXPECT_EQ(QPoint(x, 616 - 52), b->pos());
        x += b->width() + 14;
    }
}

TEST_F(LivePage, PlayerStatusesGiveMessagesAndButtonStates)
{
    kitSays([](RealPlayCtrl* c) { c->onPlayBegan(0); }, QStringLiteral("Status>>>Start play[HD]."));
    EXPECT_TRUE(toolsEnabled(true));
    EXPECT_TRUE(page->definitionButton()->iconPath().endsWith(QStringLiteral("video_hd")));
    EXPECT_TRUE(page->fullScreenButton()->isBtnEnabled());

    // Talk: 0 disables the talk button, 1 runs it and keeps the sound off it,
    // 2 and 3 end it.
    struct Talk {
        int status;
        const char* message;
        bool talkEnabled, talkBusy, soundEnabled;
    };
    for (const Talk& t : {Talk{0, "Status>>>Starting to talk...", false, false, true},
                          Talk{1, "Status>>>Talk start.", true, true, false},
                          Talk{2, "Status>>>Talk stop.", true, false, true},
                          Talk{3, "Status>>>Talk failed!", true, false, true}}) {
        page->slotTalkerStatusChanged(t.status);
        EXPECT_EQ(QString::fromLatin1(t.message), status());
        EXPECT_EQ(t.talkEnabled, page->talkButton()->isBtnEnabled()) << t.status;
        EXPECT_EQ(t.talkBusy, inProgress(page->talkButton())) << t.status;
        EXPECT_EQ(t.soundEnabled, page->soundButton()->isBtnEnabled()) << t.status;
    }
    page->slotRecordBtnClicked();
    EXPECT_EQ(QStringLiteral("Status>>>Start recording."), status());
    EXPECT_TRUE(inProgress(page->recordButton()));

    // A failure: the message, every tool off, nothing in progress.
    kitSays([](RealPlayCtrl* c) { c->onPlayerResult(0, "7", 0); },
            QStringLiteral("Status>>>Play failed![wrong decryption key]"));
    EXPECT_TRUE(toolsEnabled(false));
    EXPECT_FALSE(inProgress(page->recordButton()));
    EXPECT_TRUE(page->soundButton()->iconPath().endsWith(QStringLiteral("video_sound_off")));
    kitSays([](RealPlayCtrl* c) { c->onPlayFinished(0); }, QStringLiteral("Status>>>Stop play."));
}

TEST_F(LivePage, AFailedPlaySaysWhyInAFewWords)
{
    struct Row {
        const char* code;
        int source;
        const char* shown;
    };
    for (const Row& r : {Row{"7", 0, "Play failed![wrong decryption key]"},
                         Row{"3", 0, "Play failed![the stream ended (3)]"},
                         Row{"2000", 5, "Play failed![device protocol error 2000]"},
                         Row{"-1000", 99, "Play failed![the service timed out]"},
                         Row{"20007", 99, "Play failed![service error 20007]"},
                         Row{"OP1003", 99, "Play failed![service code OP1003]"},
                         Row{"1", 42, "Play failed![error 1 from source 42]"}}) {
        kitSays([](RealPlayCtrl* c) { c->onPlayBegan(0); }, QStringLiteral("Status>>>Start play[HD]."));
        kitSays([&](RealPlayCtrl* c) { c->onPlayerResult(0, r.code, r.source); },
                QStringLiteral("Status>>>") + QString::fromLatin1(r.shown));
    }
    // Before the first picture the stream was never reached: it did not end.
    kitSays([](RealPlayCtrl* c) { c->onPlayerResult(0, "1", 0); },
            QStringLiteral("Status>>>Play failed![the stream could not be reached (1)]"));
    // Refused at once: a channel the list does not hold.
    EXPECT_EQ(-4, ctrl->play(99, 0));
    EXPECT_EQ(QStringLiteral("Status>>>Play failed![no such channel in the list]"), status());
}

TEST_F(LivePage, PanTiltZoomRefusalsAreShown)
{
    page->slotPtzControl(0, 0);
    EXPECT_EQ(QStringLiteral("Status>>>PTZ isn't allowed unless real video is playing!"), status());
    kitSays([](RealPlayCtrl* c) { c->onPlayBegan(0); }, QStringLiteral("Status>>>Start play[HD]."));
    page->slotPtzControl(0, 0);  // no channel with pan-tilt-zoom picked
    EXPECT_EQ(QStringLiteral("Status>>>The device has no PTZ ability!"), status());
    // Folding the panel shows the play message again and moves the panel.
    page->ptzView()->slotArrowClicked();
    EXPECT_EQ(QPoint(1022 - 246, 616 - 209), page->ptzView()->pos());
    page->ptzView()->slotArrowClicked();
    EXPECT_EQ(QStringLiteral("Status>>>Start play[HD]."), status());
    EXPECT_EQ(QPoint(1022 - 246, 616 - 48), page->ptzView()->pos());
}

TEST_F(LivePage, TalkComesBackWhenTheNewVideoBegins)
{
    // The switch remembers a running talk, plays the other definition and
    // asks for talk again when that video begins; a failure forgets it.
    fromKit([&] {
        ctrl->onPlayBegan(0);
        ctrl->onTalkResult("4", 0);
    });
    ASSERT_TRUE(settle([&] { return ctrl->isTalking() && status() == QStringLiteral("Status>>>Talk start."); }));
    page->slotDefinitionBtnClicked();
    EXPECT_EQ(1, page->currentDefinition());
    EXPECT_FALSE(ctrl->isTalking()) << "the new play stops the old one, talk included";
    // Here the kit refused the play at once (no stream for the device), so
    // the remembered talk is gone again.
    EXPECT_EQ(QStringLiteral("Status>>>Play failed![no such channel in the list]"), status());
    EXPECT_FALSE(ctrl->isRestoreTalk());

    // Talk requests are counted by the controller's log line.
    const auto talkRequests = [] {
        int n = 0;
        for (const auto& l : LogLines::get().take()) n += l.find("RealPlayCtrl::playTalk>[") != std::string::npos;
        return n;
    };
    talkRequests();
    ctrl->setRestoreTalk(true);
    kitSays([](RealPlayCtrl* c) { c->onPlayBegan(0); }, QStringLiteral("Status>>>Talk failed!"));
    // (No channel was picked, the switch's play having failed, so the request fails.)
    EXPECT_EQ(1, talkRequests()) << "talk asked for again";
    EXPECT_TRUE(ctrl->isRestoreTalk());
    EXPECT_TRUE(page->definitionButton()->iconPath().endsWith(QStringLiteral("video_sd")));
    ctrl->setRestoreTalk(false);
    kitSays([](RealPlayCtrl* c) { c->onPlayBegan(0); }, QStringLiteral("Status>>>Start play[SD]."));
    EXPECT_EQ(0, talkRequests());
}

TEST_F(LivePage, BackFromFullScreenFoldsThePanelAndStopsEverything)
{
    kitSays([](RealPlayCtrl* c) { c->onPlayBegan(0); }, QStringLiteral("Status>>>Start play[HD]."));
    page->ptzView()->slotArrowClicked();
    page->setFullScreen(true);
    EXPECT_TRUE(page->isWindow());
    QSignalSpy back(page, &RealPlayView::sgnReturnToDevicesList);
    page->slotBackBtnClicked();
    ASSERT_EQ(1, back.count());
    EXPECT_FALSE(back.at(0).at(0).toBool());
    EXPECT_FALSE(page->fullScreen());
    EXPECT_FALSE(page->isWindow());
    EXPECT_FALSE(page->ptzView()->isShowWhole());
    EXPECT_FALSE(page->isVisible());
    EXPECT_FALSE(ctrl->isPlaying());
    EXPECT_TRUE(toolsEnabled(false));
}
