// The device setting page against the Open API simulator: what showing the
// page reads, the two switches, the password (international mode only), the
// upgrade, the rows of both modes, and requests that leave the GUI thread
// free and refuse a second click while they run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_view/device_set_view.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/qt_wait.h"

// Shows a DeviceSetView over a list of two channels and checks each action in up to three places:
// the page, the channel's record in DevicesListCtrl and the requests the simulated service
// received. Showing the page or calling a slot starts work that ends in the event loop, so tests
// wait for idle() before they compare. The list is a singleton shared by all tests and is
// therefore emptied before and after each one. The mode decides which rows a page is built with,
// so g_isInternational must be set before make().
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using testsupport::waitForEvents;

// One channel, numbered 2 like the records SetUp() adds; alarm is written as a bare number, 1 for
// on and 0 for off.
std::string channels(int alarm) { return "{\"deviceId\":\"SN1\",\"channels\":[{\"channelId\":2,\"alarmStatus\":" + std::to_string(alarm) + "}]}"; }

const char kUpgrade[] = "{\"versions\":[{\"canBeUpgrade\":1,\"version\":\"2.1\"}]}";
const char kNoUpgrade[] = "{\"versions\":[{\"canBeUpgrade\":0}]}";

}  // namespace

// Keeps the page, its window and the shared channel list in step: the list is filled before a page
// exists and emptied after the page is gone.
class SetPage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        DevicesListCtrl::getInstance()->clearDevicesList();
        for (const char* id : {"SN1", "SN2"}) {
            // Both records have channel number 2 and differ only in the device serial: index 0 is
            // SN1, index 1 is SN2. A mix-up between them cannot be hidden by different channel
            // numbers.
            auto* d = new DeviceChannelInfo(QString::fromLatin1(id));
            d->channelId = 2;
            d->channelName = QStringLiteral("Gate");
            DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        }
        // By default the alarm is off, storage is on and no upgrade is offered.
        kit_->sim.setAnswer("/openapi/bindDeviceInfo", reply("0", channels(0)));
        kit_->sim.setAnswer("/openapi/getStorageStrategy", reply("0", "{\"status\":1}"));
        kit_->sim.setAnswer("/openapi/deviceVersionList", reply("0", kNoUpgrade));
        window.resize(1022, 670);
        window.show();
    }
    void TearDown() override
    {
        // The page goes before the list is cleared, as it refers to its channel by index.
        delete page;
        page = nullptr;
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    void make()
    {
        delete page;
        page = new DeviceSetView(&window);
        ASSERT_EQ(0, page->init());
        // Selects SN1 without showing the page, so nothing has been read from the service yet.
        page->setDeviceIndex(0);
    }
    bool idle() { return waitForEvents([&] { return !page->busy(); }); }
    bool open(int index = 0)
    {
        // The index comes first, because showing the page starts the reads for whichever channel
        // is selected then.
        page->setDeviceIndex(index);
        page->showDeviceSetView();
        return idle();
    }
    QString status() const { return page->statusLabel()->text(); }
    std::vector<std::string> sent(const std::string& path) const
    {
        std::vector<std::string> out;
        for (const auto& r : seen()) {
            if (r.path == path) out.push_back(r.paramsJson);
        }
        return out;
    }
    // Loads the picture expected for a state. The comparison is made on QImage, which compares
    // pixel by pixel; QPixmap has no equality operator.
    QImage switchImage(bool on) const
    {
        return QPixmap(on ? QStringLiteral("Skin/common_switch_on.png") : QStringLiteral("Skin/common_switch_off.png"))
            .toImage();
    }

    DemoRunFolder run;
    QWidget window;
    DeviceSetView* page = nullptr;
};

TEST_F(SetPage, ShowingReadsAlarmStorageAndUpgrade)
{
    make();
    // The reads do not depend on each other: in the second row the alarm query fails, yet the
    // upgrade is still found. An HTTP failure such as 503 is shown in place of a service code.
    // Only a failed alarm query reaches the status line; a failed storage query (S1) just counts
    // as off.
    const struct {
        qzsim::SimAnswer alarm;
        qzsim::SimAnswer storage;
        const char* versions;
        bool alarmOn, storageOn, upgrade;
        const char* status;
    } cases[] = {
        {reply("0", channels(1)), reply("0", "{\"status\":1}"), kNoUpgrade, true, true, false, ""},
        {reply("DV1016"), reply("0", "{\"status\":0}"), kUpgrade, false, false, true,
         "Status>>>Get device alarm status failed[DV1016]"},
        {reply("0", "", 503), reply("S1"), kNoUpgrade, false, false, false, "Status>>>Get device alarm status failed[503]"},
        {reply("0", channels(0)), reply("0", "{\"status\":1}"), kUpgrade, false, true, true, ""},
    };
    // All rows use one page, so the order matters: the first turns the alarm on, and the second
    // proves that a failed query turns it off again, on the page and in the record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        kit_->sim.setAnswer("/openapi/bindDeviceInfo", c.alarm);
        kit_->sim.setAnswer("/openapi/getStorageStrategy", c.storage);
        kit_->sim.setAnswer("/openapi/deviceVersionList", reply("0", c.versions));
        kit_->sim.clearRequests();
        ASSERT_TRUE(open());
        EXPECT_TRUE(page->isVisible());
        EXPECT_EQ(QString::fromLatin1(c.status), status());
        EXPECT_EQ(c.alarmOn, page->alarmOn());
        EXPECT_EQ(switchImage(c.alarmOn), page->alarmSwitch()->pixmap().toImage());
        EXPECT_EQ(c.storageOn, page->storageOn());
        EXPECT_EQ(switchImage(c.storageOn), page->storageSwitch()->pixmap().toImage());
        EXPECT_EQ(c.upgrade, page->upgradeButton()->isVisible());
        EXPECT_EQ(c.alarmOn ? 1 : 0, DevicesListCtrl::getInstance()->getDeviceInfo(0)->alarmStatus);
        // The channel number is sent as a string, and storage is queried exactly once per showing.
        EXPECT_EQ(std::vector<std::string>{kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"2\"}"},
                  sent("/openapi/getStorageStrategy"));
    }
    // The record's storage state is not what showing sets.
    EXPECT_EQ(0, DevicesListCtrl::getInstance()->getDeviceInfo(0)->cloudStorageStatus);

    // A channel the list does not hold: nothing is asked, the page shows.
    kit_->sim.clearRequests();
    // Hidden first, so that the visibility check after open(7) is about this showing and not the
    // last one.
    page->hide();
    ASSERT_TRUE(open(7));
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(seen().empty());
    // With no channel behind the index, each slot has to return without starting a request.
    page->slotChangeAlarmStatus();
    page->slotChangeCloudStorageStatus();
    page->slotCloudUpgrade();
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(seen().empty());
}

TEST_F(SetPage, AlarmSwitchGoesOnThenOff)
{
    make();
    ASSERT_TRUE(open());
    kit_->sim.setAnswer("/openapi/modifyDeviceAlarmStatus", reply("0"));
    kit_->sim.clearRequests();
    // The click sends the opposite of the current state: off gives "enable":1, and the next click,
    // now from on, gives "enable":0.
    page->slotChangeAlarmStatus();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(page->alarmOn());
    EXPECT_EQ(QStringLiteral("Status>>>Modify device alarm status succeed"), status());
    page->slotChangeAlarmStatus();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(page->alarmOn());
    EXPECT_EQ(switchImage(false), page->alarmSwitch()->pixmap().toImage());
    const auto s = sent("/openapi/modifyDeviceAlarmStatus");
    ASSERT_EQ(2u, s.size());
    EXPECT_NE(std::string::npos, s[0].find("\"enable\":1"));
    EXPECT_NE(std::string::npos, s[1].find("\"enable\":0"));

    // A refusal leaves the switch as it was.
    kit_->sim.setAnswer("/openapi/modifyDeviceAlarmStatus", reply("AL9"));
    // The alarm is off here, so this click asks for on; the refusal must change neither the switch
    // nor the record.
    page->slotChangeAlarmStatus();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(page->alarmOn());
    EXPECT_EQ(0, DevicesListCtrl::getInstance()->getDeviceInfo(0)->alarmStatus);
    EXPECT_EQ(QStringLiteral("Status>>>Modify device alarm status failed[AL9]"), status());
}

TEST_F(SetPage, StorageSwitchAsksTheServiceAtEveryClick)
{
    make();
    ASSERT_TRUE(open());
    ASSERT_TRUE(page->storageOn());
    kit_->sim.setAnswer("/openapi/setStorageStrategy", reply("0"));
    // Each click first queries the service and then sends the opposite of its answer, whatever the
    // page shows. Status 1 sends "off". In the last row the page is already on from the row
    // before, but the service says 0, so "on" is sent again.
    const struct {
        qzsim::SimAnswer query;
        const char* sends;
        bool on;
    } cases[] = {{reply("0", "{\"status\":1}"), "\"status\":\"off\"", false},
                 {reply("S1"), "\"status\":\"on\"", true},  // a failed query counts as off
                 {reply("0", "{\"status\":0}"), "\"status\":\"on\"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sends);
        kit_->sim.setAnswer("/openapi/getStorageStrategy", c.query);
        kit_->sim.clearRequests();
        page->slotChangeCloudStorageStatus();
        ASSERT_TRUE(idle());
        const auto s = sent("/openapi/setStorageStrategy");
        ASSERT_EQ(1u, s.size());
        EXPECT_NE(std::string::npos, s[0].find(c.sends)) << s[0];
        EXPECT_EQ(c.on, page->storageOn());
        // Unlike showing the page, a successful change is written to the record too.
        EXPECT_EQ(c.on ? 1 : 0, DevicesListCtrl::getInstance()->getDeviceInfo(0)->cloudStorageStatus);
        EXPECT_EQ(QStringLiteral("Status>>>Set cloud storage status succeed"), status());
    }
    kit_->sim.setAnswer("/openapi/setStorageStrategy", reply("0", "", 500));
    page->slotChangeCloudStorageStatus();
    ASSERT_TRUE(idle());
    EXPECT_EQ(QStringLiteral("Status>>>Set cloud storage status failed[500]"), status());
    EXPECT_TRUE(page->storageOn());
}

TEST_F(SetPage, RowsOfBothModesAndThePasswordBox)
{
    make();
    // Outside international mode the password row is not built at all, so both accessors return
    // null; code that uses them has to allow for that.
    EXPECT_EQ(nullptr, page->passwordRow());
    EXPECT_EQ(nullptr, page->passwordButton());
    EXPECT_EQ(132, page->upgradeRow()->y());
    EXPECT_EQ(141, page->upgradeButton()->y());
    EXPECT_EQ(QStringLiteral("Skin/cloud_upgrade"), page->upgradeButton()->iconPath());

    g_isInternational = true;
    // A new page is needed, because the rows are laid out when it is made. The password row takes
    // the place at 132 and moves the upgrade row down by 63 to 195; its button moves by the same
    // 63, from 141 to 204.
    make();
    ASSERT_NE(nullptr, page->passwordRow());
    EXPECT_EQ(QStringLiteral("Modify Password"), page->passwordRow()->text());
    EXPECT_EQ(132, page->passwordRow()->y());
    EXPECT_EQ(141, page->passwordButton()->y());
    EXPECT_EQ(195, page->upgradeRow()->y());
    EXPECT_EQ(204, page->upgradeButton()->y());
    EXPECT_EQ(QStringLiteral("Skin/cloud_upgrade_en"), page->upgradeButton()->iconPath());
    ASSERT_TRUE(open());

    // The password: as typed, sent once, kept nowhere.
    kit_->sim.setAnswer("/openapi/modifyDevicePwd", reply("0"));
    kit_->sim.clearRequests();
    page->slotModifyPassword();
    MyEditBox2* box = page->passwordBox();
    ASSERT_TRUE(box->isVisible());
    box->lineEdit1()->setText(QString::fromLatin1(kTestOldPassword));
    box->lineEdit2()->setText(QString::fromLatin1(kTestNewPassword));
    EXPECT_EQ(QLineEdit::Password, box->lineEdit1()->echoMode());
    box->slotOK();
    // Checked before waiting: the box closes and clears both edits at once, while the request
    // still carries the text that was typed.
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(box->lineEdit1()->text().isEmpty());
    EXPECT_TRUE(box->lineEdit2()->text().isEmpty());
    ASSERT_TRUE(idle());
    EXPECT_EQ(QStringLiteral("Status>>>Modify password succeed"), status());
    const auto s = sent("/openapi/modifyDevicePwd");
    ASSERT_EQ(1u, s.size());
    // The whole body is compared, so swapped or altered passwords would show.
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN1\",\"oldPwd\":\"" + kTestOldPassword + "\",\"newPwd\":\"" + kTestNewPassword +
                  "\"}",
              s[0]);
    kit_->sim.setAnswer("/openapi/modifyDevicePwd", reply("PW2"));
    // Called directly with both passwords, without the box, as only the handling of a refusal
    // matters here.
    page->slotModifyPasswordBoxOK(QString::fromLatin1(kTestOldPassword), QString::fromLatin1(kTestNewPassword));
    ASSERT_TRUE(idle());
    EXPECT_EQ(QStringLiteral("Status>>>Modify password failed[PW2]"), status());
    // No line of the log holds either password (checked after every test).
}

TEST_F(SetPage, UpgradeAndBack)
{
    make();
    kit_->sim.setAnswer("/openapi/deviceVersionList", reply("0", kUpgrade));
    ASSERT_TRUE(open());
    ASSERT_TRUE(page->upgradeButton()->isVisible());
    // std::make_pair turns the literals into const char*, so both pairs have one type and can
    // stand in the same braced list in spite of their different lengths.
    for (const auto& c : {std::make_pair(reply("0"), "Status>>>Cloud upgrade..."),
                          std::make_pair(reply("UP1"), "Status>>>Cloud upgrade failed[UP1]")}) {
        kit_->sim.setAnswer("/openapi/upgradeDevice", c.first);
        page->slotCloudUpgrade();
        ASSERT_TRUE(idle());
        EXPECT_EQ(QString::fromLatin1(c.second), status());
    }
    QSignalSpy back(page, &DeviceSetView::sgnReturnToDevicesList);
    page->slotReturnToDevicesList();
    EXPECT_FALSE(page->isVisible());
    ASSERT_EQ(1, back.count());
    // Leaving this page passes false, whereas the binding page passes true to have the list
    // fetched again.
    EXPECT_FALSE(back.at(0).at(0).toBool());
}

TEST_F(SetPage, RequestsLeaveTheGuiThreadFreeAndOneRunsAtATime)
{
    make();
    ASSERT_TRUE(open());
    qzsim::SimAnswer slow = reply("0");
    // At 10 ms a tick, 400 ms leaves room for about forty, so asking for more than five holds on a
    // slow machine too.
    slow.delayMs = 400;
    kit_->sim.setAnswer("/openapi/modifyDeviceAlarmStatus", slow);
    kit_->sim.clearRequests();
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    page->slotChangeAlarmStatus();
    // The page is busy as soon as the slot returns, which is what lets it refuse the three clicks
    // that follow.
    EXPECT_TRUE(page->busy());
    page->slotChangeAlarmStatus();
    page->slotChangeCloudStorageStatus();
    page->slotCloudUpgrade();
    ASSERT_TRUE(idle());
    EXPECT_GT(ticks, 5) << "the GUI thread waited for the service";
    // Counts requests to every path, so a refused click that reached another service call would be
    // noticed as well.
    EXPECT_EQ(1u, seen().size()) << "the clicks during the request started nothing";
    EXPECT_TRUE(page->alarmOn());

    // Another channel shown while a request for the first runs: the late
    // answer does not land on it.
    slow = reply("0", channels(1));
    // reply() returned a new answer, so the delay has to be set again.
    slow.delayMs = 400;
    kit_->sim.setAnswer("/openapi/bindDeviceInfo", slow);
    page->showDeviceSetView();
    // The read started for index 0 is still running and will report alarm 1. If its answer were
    // stored under the index current at arrival, SN2 would get the 1; its record has to stay 0.
    page->setDeviceIndex(1);
    ASSERT_TRUE(idle());
    EXPECT_EQ(0, DevicesListCtrl::getInstance()->getDeviceInfo(1)->alarmStatus);

    // Destroyed while a request runs: no crash and no late report.
    kit_->sim.setAnswer("/openapi/upgradeDevice", slow);
    page->setDeviceIndex(0);
    page->slotCloudUpgrade();
    ASSERT_TRUE(page->busy());
    delete page;
    // Keeps TearDown() from deleting the page a second time.
    page = nullptr;
    QCoreApplication::processEvents();
    // Lets the worker finish without its page while the simulator still exists; otherwise it could
    // run on into the teardown.
    QThreadPool::globalInstance()->waitForDone();
}
