/*
 * Shows the settings page of one device channel: an alarm switch, a cloud storage switch, a cloud
 * upgrade button and, when g_isInternational is set, a password change. Requests to the device
 * service go through run(), which copies the device id and channel number out of the shared
 * devices list, runs a job on a worker thread and brings its Outcome back to the GUI thread. There
 * a second callback updates the switches, the list record or the status text. One busy flag covers
 * these requests, so while one is out another is turned down. init() must have succeeded and
 * deviceIndex must be set before the page is shown.
 */
#include "demo_view/device_set_view.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

// The 1 pixel top line plus the 42 pixel tool bar; the body gets the remaining 616 - 43 = 573
// pixels.
constexpr int kSetBodyTop = 43;
const char kSetRowStyle[] = "color:#ffffff;font:12pt;font-family:Microsoft YaHei;";
// The status text that counts as success; a different text is treated as a failure and shown to
// the user.
const QString kSetOk = QStringLiteral("OK");

QLabel* separator(QWidget* parent, int y)
{
    auto* l = new QLabel(parent);
    l->setGeometry(0, y, parent->width(), 1);
    l->setStyleSheet(QStringLiteral("background-color:#000000;"));
    return l;
}

// The width follows the text through adjustSize(); with fixed set, the height alone is then forced
// to 50.
QLabel* rowLabel(QWidget* parent, const QString& text, int y, bool fixed)
{
    auto* l = new QLabel(parent);
    l->setStyleSheet(QString::fromLatin1(kSetRowStyle));
    l->setText(text);
    l->adjustSize();
    if (fixed) {
        l->setFixedHeight(50);
    }
    l->move(52, y);
    return l;
}


}  // namespace

DeviceSetView::DeviceSetView(QWidget* parent) : QWidget(parent) {}

// Builds the rows at a pitch of 63 pixels: labels at 6, 69, 132 and 195, controls 9 lower,
// separators 56 lower. A non-zero return means that the password box failed and the upgrade row
// was not built, so the page must not be shown then.
int DeviceSetView::init()
{
    const bool international = g_isInternational;
    setGeometry(0, 0, 1022, 616);

    topLine = new QLabel(this);
    topLine->setGeometry(0, 0, width(), 1);
    topLine->setStyleSheet(QStringLiteral("background-color:#fd8b30;"));

    toolBar = new QWidget(this);
    toolBar->setGeometry(0, 1, width(), 42);
    toolBar->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));
    toolBar->setAttribute(Qt::WA_StyledBackground);

    backBtn = new IconTextBtn(toolBar);
    backBtn->setParams(QStringLiteral("Skin/common_icon_back"), tr("Back to Devices List"), 11, QColor(0xb0, 0xaf, 0xaf),
                       QStringLiteral("Microsoft YaHei"));
    backBtn->move(22, 6);
    connect(backBtn, &IconTextBtn::clicked, this, &DeviceSetView::slotReturnToDevicesList);

    statusInfo = new QLabel(toolBar);
    const int statusX = backBtn->x() + backBtn->width() + 10;
    statusInfo->setGeometry(statusX, 0, toolBar->width() - statusX, toolBar->height());
    statusInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusInfo->setStyleSheet(QStringLiteral("color:#ffffff;font:10pt;font-family:Microsoft YaHei;"));

    body = new QWidget(this);
    body->setGeometry(0, kSetBodyTop, width(), height() - kSetBodyTop);
    body->setStyleSheet(QStringLiteral("background-color:#323436;"));
    body->setAttribute(Qt::WA_StyledBackground);

    alarmLabel = rowLabel(body, tr("Alarm Status"), 6, true);
    alarmBtn = new CheckBtn(body);
    // Left edge 1022 - 101 = 921 plus the width of 53 gives 974, which leaves the same 48 pixel
    // right margin as the icon buttons further down.
    alarmBtn->setGeometry(body->width() - 101, 15, 53, 32);
    connect(alarmBtn, &CheckBtn::clicked, this, &DeviceSetView::slotChangeAlarmStatus);
    separator(body, 62);

    storageLabel = rowLabel(body, tr("Cloud Storage Status"), 69, true);
    storageBtn = new CheckBtn(body);
    storageBtn->setGeometry(body->width() - 101, 78, 53, 32);
    connect(storageBtn, &CheckBtn::clicked, this, &DeviceSetView::slotChangeCloudStorageStatus);
    separator(body, 125);

    // passwordEdit is created in this branch alone, which is why the password slots test it first.
    if (international) {
        passwordLabel = rowLabel(body, tr("Modify Password"), 132, false);
        passwordBtn = new IconBtn(body, QStringLiteral("Skin/modify_password_en"), ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
        passwordBtn->move(body->width() - passwordBtn->width() - 48, 141);
        connect(passwordBtn, &IconBtn::clicked, this, &DeviceSetView::slotModifyPassword);
        separator(body, 188);
        passwordEdit = new MyEditBox2(this);
        const int boxResult =
            passwordEdit->init(tr("Please Input New Password"), tr("Old Password : "), tr("New Password : "));
        if (boxResult != 0) {
            return boxResult;
        }
        passwordEdit->hide();
        connect(passwordEdit, &MyEditBox2::sgnOK, this, &DeviceSetView::slotModifyPasswordBoxOK);
    }

    // Without the password row the upgrade row moves up into its place: label at 132 instead of
    // 195, separator at 188 instead of 251.
    const int upgradeY = international ? 195 : 132;
    upgradeLabel = rowLabel(body, tr("Cloud Upgrade"), upgradeY, true);
    upgradeBtn = new IconBtn(body, international ? QStringLiteral("Skin/cloud_upgrade_en") : QStringLiteral("Skin/cloud_upgrade"),
                             ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
    upgradeBtn->move(body->width() - upgradeBtn->width() - 48, upgradeY + 9);
    connect(upgradeBtn, &IconBtn::clicked, this, &DeviceSetView::slotCloudUpgrade);
    separator(body, upgradeY + 56);
    setAlarmSwitch(false);
    setCloudStorageSwitch(false);
    return 0;
}

void DeviceSetView::setAlarmSwitch(bool on)
{
    alarmShownOn = on;
    alarmBtn->setPixmap(QPixmap(on ? QStringLiteral("Skin/common_switch_on.png") : QStringLiteral("Skin/common_switch_off.png")));
}

void DeviceSetView::setCloudStorageSwitch(bool on)
{
    storageShownOn = on;
    storageBtn->setPixmap(QPixmap(on ? QStringLiteral("Skin/common_switch_on.png") : QStringLiteral("Skin/common_switch_off.png")));
}

void DeviceSetView::setStatus(const QString& text) { statusInfo->setText(text); }

// Starts job on a worker thread and hands its result to done on the GUI thread. Returns false,
// with nothing started and done not called, when deviceIndex has no entry in the list or an
// earlier request is still out. job must not touch widgets; done may.
bool DeviceSetView::run(Job job, Done done)
{
    const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex);
    if (!d || busy_) {
        return false;
    }
    busy_ = true;
    // Copied before the worker starts, because the record d points to may be replaced while the
    // request is out.
    const QString deviceId = d->deviceId;
    const int channelId = d->channelId;
    const int index = deviceIndex;
    auto* watcher = new QFutureWatcher<Outcome>(this);
    // Connected before setFuture(), so that even a job that ends at once is noticed. The page is
    // the context of the connection: if it is destroyed first, the lambda does not run.
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher, done, deviceId, index] {
        const Outcome outcome = watcher->result();
        watcher->deleteLater();
        // Cleared even when the answer is dropped below; otherwise the page would refuse every
        // later request.
        busy_ = false;
        // The list may have been fetched again meanwhile: act only on the
        // channel the request was for.
        const DeviceChannelInfo* now = DevicesListCtrl::getInstance()->getDeviceInfo(index);
        // For example, a request for index 2 is dropped if the page has moved on to index 3, or if
        // index 2 now holds a device with another id.
        if (index == deviceIndex && now && now->deviceId == deviceId) {
            done(outcome);
        }
    });
    watcher->setFuture(QtConcurrent::run([job = std::move(job), deviceId, channelId] { return job(deviceId, channelId); }));
    return true;
}

// Shows the page at once and fills it when the answer comes. The queries run one after the other
// in a single job, because run() would turn down a second one.
void DeviceSetView::showDeviceSetView()
{
    setStatus(QString());
    const bool started = run(
        [](const QString& deviceId, int channelId) {
            OpenApiCtrl* api = OpenApiCtrl::getInstance();
            Outcome o;
            o.status = api->bindDeviceInfo(deviceId, channelId, &o.alarm);
            // Whatever the failed call left in alarm is discarded; 0 shows as off.
            if (o.status != kSetOk) {
                o.alarm = 0;
            }
            o.storageOn = api->getStorageStrategy(deviceId, channelId) == 1;
            o.upgradable = api->getDeviceVersionList(deviceId);
            return o;
        },
        [this](const Outcome& o) {
            // A failed alarm query is reported, but the storage and upgrade answers of the same
            // job are still applied.
            if (o.status != kSetOk) {
                setStatus(withStatus(tr("Status>>>Get device alarm status failed"), o.status));
            }
            // slotChangeAlarmStatus() derives the next state from this field, so it has to agree
            // with the switch.
            if (DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex)) {
                d->alarmStatus = o.alarm;
            }
            setAlarmSwitch(o.alarm == 1);
            setCloudStorageSwitch(o.storageOn);
            upgradeBtn->setVisible(o.upgradable);
        });
    // The answer is delivered through the event loop, so it cannot come before these lines and be
    // overwritten by them.
    if (started) {
        // Until the answer, nothing is known: both off, no upgrade.
        setAlarmSwitch(false);
        setCloudStorageSwitch(false);
        upgradeBtn->hide();
    }
    show();
}

// Flips the state kept in the list record: 1 asks for off, any other value for on. Record and
// switch change after the service has confirmed, so a failure leaves both as they were.
void DeviceSetView::slotChangeAlarmStatus()
{
    const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex);
    if (!d) {
        return;
    }
    const bool enable = d->alarmStatus != 1;
    run(
        [enable](const QString& deviceId, int channelId) {
            Outcome o;
            o.status = OpenApiCtrl::getInstance()->modifyDeviceAlarmStatus(deviceId, channelId, enable);
            return o;
        },
        [this, enable](const Outcome& o) {
            if (o.status != kSetOk) {
                setStatus(withStatus(tr("Status>>>Modify device alarm status failed"), o.status));
                return;
            }
            // run() has looked this index up just before, on the same thread, so the pointer is
            // not null.
            DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex)->alarmStatus = enable ? 1 : 0;
            setAlarmSwitch(enable);
            setStatus(tr("Status>>>Modify device alarm status succeed"));
        });
}

void DeviceSetView::slotChangeCloudStorageStatus()
{
    run(
        [](const QString& deviceId, int channelId) {
            OpenApiCtrl* api = OpenApiCtrl::getInstance();
            // storageOn carries the wanted state, not the present one: an answer of 1 gives false
            // and switches storage off, 0 gives true. The callback shows the same value once the
            // call has succeeded.
            Outcome o;
            // Asked again at every click; a failed query counts as off.
            o.storageOn = api->getStorageStrategy(deviceId, channelId) != 1;
            o.status = api->setStorageStrategy(deviceId, channelId, o.storageOn);
            return o;
        },
        [this](const Outcome& o) {
            if (o.status != kSetOk) {
                setStatus(withStatus(tr("Status>>>Set cloud storage status failed"), o.status));
                return;
            }
            DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex)->cloudStorageStatus = o.storageOn ? 1 : 0;
            setCloudStorageSwitch(o.storageOn);
            setStatus(tr("Status>>>Set cloud storage status succeed"));
        });
}

void DeviceSetView::slotModifyPassword()
{
    if (passwordEdit) {
        passwordEdit->showBox();
    }
}

// Both passwords are the slot's own copies, so clearing the edits first does not affect them. The
// job copies them again because it outlives this call.
void DeviceSetView::slotModifyPasswordBoxOK(QString oldPwd, QString newPwd)
{
    if (passwordEdit) {
        // The box keeps no password once it is handed on.
        passwordEdit->lineEdit1()->clear();
        passwordEdit->lineEdit2()->clear();
    }
    run(
        [oldPwd, newPwd](const QString& deviceId, int) {
            Outcome o;
            o.status = OpenApiCtrl::getInstance()->modifyDevicePwd(deviceId, oldPwd, newPwd);
            return o;
        },
        [this](const Outcome& o) {
            setStatus(o.status == kSetOk ? tr("Status>>>Modify password succeed")
                                      : withStatus(tr("Status>>>Modify password failed"), o.status));
        });
}

// The status text tells how the request itself went; the progress of the upgrade is not followed
// here.
void DeviceSetView::slotCloudUpgrade()
{
    run(
        [](const QString& deviceId, int) {
            Outcome o;
            o.status = OpenApiCtrl::getInstance()->upgradeDevice(deviceId);
            return o;
        },
        [this](const Outcome& o) {
            setStatus(o.status == kSetOk ? tr("Status>>>Cloud upgrade...")
                                      : withStatus(tr("Status>>>Cloud upgrade failed"), o.status));
        });
}

void DeviceSetView::slotReturnToDevicesList()
{
    hide();
    emit sgnReturnToDevicesList(false);
}
