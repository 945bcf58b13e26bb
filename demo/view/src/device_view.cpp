/*
 * Draws one card of the devices grid: a cover picture with a play button, the channel name, a
 * delete button and four action buttons. Play, action and decrypt clicks are passed on as signals
 * that carry the card's index, and the owner decides what happens. Translucent shades lie over
 * parts of the card while a device is offline or a key is wanted. Removing a device is done by the
 * card itself: it asks the user, sends the request from a worker thread and then has the owner
 * fetch the list again. init() must come before the setters, which use the widgets it creates.
 */
#include "demo_view/device_view.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"

namespace {

constexpr int kCoverHeight = 172;
const char kShadeStyle[] = "background-color:rgba(0, 0, 0, 20%);";

}  // namespace

DeviceView::DeviceView(QWidget* parent) : QWidget(parent) {}

void DeviceView::release()
{
    for (QObject* child : children()) {
        if (child->isWidgetType()) {
            delete child;
        }
    }
    cover_ = nullptr;
    play_ = nullptr;
    offline_ = nullptr;
    name_ = nullptr;
    delete_ = nullptr;
    for (auto& a : actions_) {
        a = nullptr;
    }
    coverShade_ = nullptr;
    buttonShade_ = nullptr;
    decryptShade_ = nullptr;
}

// The card is 268 high with two rows of action buttons and 236 high with a single row. Creation
// order matters, because later siblings are drawn above earlier ones.
int DeviceView::init()
{
    const bool international = g_isInternational;
    setFixedSize(306, international ? 268 : 236);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(44, 45, 48));
    setPalette(p);
    setAutoFillBackground(true);

    cover_ = new QLabel(this);
    cover_->setGeometry(0, 0, width(), kCoverHeight);
    cover_->setScaledContents(true);

    // Play button and offline text are children of the cover, so the cover shade, a later sibling
    // of the cover, lies above both.
    play_ = new IconBtn(cover_, QStringLiteral("Skin/common_icon_btn_play"), ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
    play_->setAttribute(Qt::WA_TranslucentBackground);
    play_->move((cover_->width() - play_->width()) / 2, (cover_->height() - play_->height()) / 2);
    connect(play_, &IconBtn::clicked, this, &DeviceView::slotPlay);

    offline_ = new QLabel(cover_);
    offline_->setGeometry(0, (kCoverHeight - 40) / 2, cover_->width(), 40);
    offline_->setStyleSheet(
        QStringLiteral("background:transparent;color:#d7d5d5;font:18pt;font-family:Microsoft YaHei;"));
    offline_->setText(tr("Offline"));
    offline_->setAlignment(Qt::AlignCenter);
    offline_->hide();

    name_ = new QLabel(this);
    name_->setGeometry(12, 180, 258, 16);
    name_->setStyleSheet(QStringLiteral("color:#d7d5d5;font:11pt;font-family:Microsoft YaHei;"));

    delete_ = new IconBtn(this, QStringLiteral("Skin/devicelist_icon_delete"), ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
    delete_->move(width() - delete_->width() - 8, 174);
    connect(delete_, &IconBtn::clicked, this, &DeviceView::slotDeviceRemove);

    // A button's text with its position in the two-row and in the one-row layout. QT_TR_NOOP marks
    // the text for translation, and tr() below looks it up when the button is built.
    struct Action {
        const char* text;
        QPoint international;
        QPoint other;
        void (DeviceView::*slot)();
    };
    const Action actions[4] = {
        {QT_TR_NOOP("Device Record"), {12, 204}, {12, 204}, &DeviceView::slotShowLocalRecord},
        {QT_TR_NOOP("Cloud Record"), {157, 204}, {86, 204}, &DeviceView::slotShowCloudRecord},
        {QT_TR_NOOP("Alarm Messages"), {12, 236}, {160, 204}, &DeviceView::slotShowAlarmMsgsListView},
        {QT_TR_NOOP("Device Setting"), {157, 236}, {234, 204}, &DeviceView::slotShowDeviceOperate},
    };
    for (int i = 0; i < 4; ++i) {
        auto* b = new RoundRectTextBtn(this);
        b->setParams(international ? QStringLiteral("Skin/devicelist_btn_en") : QStringLiteral("Skin/devicelist_btn"),
                     QColor(131, 131, 131), QColor(187, 187, 187), 9);
        b->setText(tr(actions[i].text));
        b->move(international ? actions[i].international : actions[i].other);
        connect(b, &RoundRectTextBtn::clicked, this, actions[i].slot);
        actions_[i] = b;
    }

    // The shades come after what they cover, so they lie above it.
    coverShade_ = new QWidget(this);
    coverShade_->setGeometry(0, 0, width(), kCoverHeight);
    coverShade_->setStyleSheet(QString::fromLatin1(kShadeStyle));
    coverShade_->setAttribute(Qt::WA_StyledBackground);
    coverShade_->hide();

    buttonShade_ = new QWidget(this);
    // Starts below the name, which ends at 196, and reaches the lower edge of the card: 200 + 68 =
    // 268 or 200 + 36 = 236.
    buttonShade_->setGeometry(0, 200, width(), international ? 68 : 36);
    buttonShade_->setStyleSheet(QString::fromLatin1(kShadeStyle));
    buttonShade_->setAttribute(Qt::WA_StyledBackground);
    buttonShade_->hide();

    // A CheckBtn and not a plain widget, because this shade has to report clicks.
    decryptShade_ = new CheckBtn(this);
    decryptShade_->setGeometry(0, 0, width(), kCoverHeight);
    decryptShade_->setStyleSheet(QStringLiteral("background-color:rgba(0, 0, 0, 20%);color:#d7d5d5;font:14pt;"
                                                "font-family:Microsoft YaHei;"));
    decryptShade_->setText(tr("Please Click to Input Decrypt Key"));
    decryptShade_->setAlignment(Qt::AlignCenter);
    decryptShade_->hide();
    connect(decryptShade_, &CheckBtn::clicked, this, &DeviceView::slotDecryptShadeClicked);

    if (!cover_ || !play_ || !offline_ || !name_ || !delete_ || !coverShade_ || !buttonShade_ || !decryptShade_) {
        release();
        return -1;
    }
    return 0;
}

void DeviceView::setDeviceName(const QString& name) { name_->setText(name); }

void DeviceView::setCoverPixmap(const QPixmap& pixmap) { cover_->setPixmap(pixmap); }

// The shades take the mouse clicks aimed at the buttons below them, so the action buttons need not
// be disabled one by one. No method here reverses this state.
void DeviceView::setOffline()
{
    play_->hide();
    offline_->show();
    coverShade_->show();
    buttonShade_->show();
}

// Replaces the play button by the shade that asks for a key and covers the action buttons, or
// undoes both. Passing false brings the play button back and uncovers the actions, so it must not
// be used on a card that setOffline() has handled.
void DeviceView::showDecryptShade(bool show)
{
    play_->setVisible(!show);
    buttonShade_->setVisible(show);
    decryptShade_->setVisible(show);
    if (show) {
        decryptShade_->raise();
    }
}

// The index is the card's position as set by its owner, not a device id; the receiver has to look
// the device up.
void DeviceView::slotPlay() { emit sgnPlay(deviceIndex_); }
void DeviceView::slotShowLocalRecord() { emit sgnShowLocalRecord(deviceIndex_); }
void DeviceView::slotShowCloudRecord() { emit sgnShowCloudRecord(deviceIndex_); }
void DeviceView::slotShowAlarmMsgsListView() { emit sgnShowAlarmMsgsListView(deviceIndex_); }
void DeviceView::slotShowDeviceOperate() { emit sgnShowDeviceOperate(deviceIndex_); }
void DeviceView::slotDecryptShadeClicked() { emit sgnDecryptShadeClicked(deviceIndex_); }

void DeviceView::slotDeviceRemove()
{
    if (unbinding_) {
        return;  // one request at a time
    }
    if (MyMessageBox::confirm(this, tr("Prompt"), tr("Be Sure to Delete This Device?")) != 1) {
        return;
    }
    // Looked up after the dialog has closed, because the list may have changed while it was open.
    const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex_);
    if (!d) {
        return;
    }
    // The request waits on the network: off the GUI thread, so the window
    // keeps painting. A card deleted meanwhile (a refresh) drops the answer.
    unbinding_ = true;
    delete_->setBtnEnabled(false);
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        const bool ok = watcher->result();
        watcher->deleteLater();
        unbinding_ = false;
        delete_->setBtnEnabled(true);
        if (ok) {
            // Sent last, because the owner removes its cards in answer to it. After a failure
            // nothing is fetched, and the enabled button allows another try.
            emit sgnGetDevicesList();
        }
    });
    // Copied for the worker, because the record d points to may be gone by the time the request
    // runs.
    const QString deviceId = d->deviceId;
    watcher->setFuture(QtConcurrent::run([deviceId] { return OpenApiCtrl::getInstance()->unBindDevice(deviceId); }));
}
