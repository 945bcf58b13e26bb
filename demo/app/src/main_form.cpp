/*
 * Builds the window and its pages, and moves the user between them. init creates each page on
 * contentWidget, starts it, connects its signals to the slots here and leaves the home page as the
 * first one. From then on control comes back by signals: a slot sets the title and size, hands
 * over the device or record index and calls the next page's show method. userModel remembers which
 * login page to go back to, and the device index of the record list leads back from playback. The
 * mouse handlers stand in for the missing system frame by moving the window from its title bar.
 */
#include "demo_app/main_form.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

#include "demo_ctrl/openapi_ctrl.h"
#include "demo_view/alarm_msgs_list_view.h"
#include "demo_view/device_add_view.h"
#include "demo_view/device_set_view.h"
#include "demo_view/devices_list_view.h"
#include "demo_view/login_select_view.h"
#include "demo_view/real_play_view.h"
#include "demo_view/record_list_view.h"
#include "demo_view/record_play_view.h"
#include "demo_view/user_login_view.h"
#include "demo_widgets/page_title.h"
#include "qzopensdk/qzopensdk_class.h"

MainForm::MainForm(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {}

MainForm::~MainForm()
{
    // Saved first, while the window still has its last position.
    QSettings(QStringLiteral("qzopensdk"), QStringLiteral("sdkdemo")).setValue(QStringLiteral("window/pos"), pos());
    releasePages();
}

// The home page saves "LoginInfo.cfg" as it goes.
void MainForm::releasePages()
{
    // The pages go before contentWidget, on which they were built: a widget deletes its children,
    // so the other order would leave these pointers dangling and delete the pages twice.
    delete loginSelectView;
    delete userLoginView;
    delete devicesListView;
    delete deviceAddView;
    delete deviceSetView;
    delete alarmMsgsListView;
    delete realPlayView;
    delete recordPlayView;
    delete recordListView;
    delete pageTitle;
    delete contentWidget;
    // Nulled because init calls this on failure and the destructor calls it again; deleting null
    // does nothing.
    loginSelectView = nullptr;
    userLoginView = nullptr;
    devicesListView = nullptr;
    deviceAddView = nullptr;
    deviceSetView = nullptr;
    alarmMsgsListView = nullptr;
    realPlayView = nullptr;
    recordPlayView = nullptr;
    recordListView = nullptr;
    pageTitle = nullptr;
    contentWidget = nullptr;
}

int MainForm::init()
{
    setWindowSize(646, 424, true);
    // Changing the flags hides a visible window, so init belongs before the window is shown.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
    setFrameShape(QFrame::NoFrame);

    pageTitle = new PageTitle(this);
    if (pageTitle->init() != 0) {
        releasePages();
        return -1;
    }
    pageTitle->setTitle(tr("Home Page"));
    pageTitle->setMaxBtnVisible(false);
    // Of the first height of 424 this leaves 370 for the pages.
    pageTitle->setFixedHeight(54);
    connect(pageTitle, &PageTitle::sgnCloseWin, this, &MainForm::slotCloseWin);

    contentWidget = new QWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pageTitle);
    // The stretch gives contentWidget all the height below the fixed title bar. The pages are its
    // children and are not in this layout.
    layout->addWidget(contentWidget, 1);

    loginSelectView = new LoginSelectView(contentWidget);
    loginSelectView->resize(contentWidget->size());
    loginSelectView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Each part follows this pattern: a nonzero init deletes everything built so far and ends with
    // -1, so a half-built window is not left behind.
    if (loginSelectView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(loginSelectView, &LoginSelectView::sgnShowDevicesList, this, &MainForm::slotShowDevicesList);
    connect(loginSelectView, &LoginSelectView::sgnShowUserLogin, this, &MainForm::slotShowUserLogin);

    userLoginView = new UserLoginView(contentWidget);
    if (userLoginView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(userLoginView, &UserLoginView::sgnShowDevicesList, this, &MainForm::slotShowDevicesList);
    connect(userLoginView, &UserLoginView::sgnReturnToHomePage, this, &MainForm::slotReturnToHomePage);
    userLoginView->hide();

    devicesListView = new DevicesListView(contentWidget);
    if (devicesListView->init() != 0) {
        releasePages();
        return -1;
    }
    // The reverse direction: the window signals and the page acts, so the slots below can start a
    // fetch without calling the page directly.
    connect(this, &MainForm::sgnGetDevicesList, devicesListView, &DevicesListView::slotGetDevicesList);
    connect(devicesListView, &DevicesListView::sgnReturnToLogin, this, &MainForm::slotReturnToLogin);
    connect(devicesListView, &DevicesListView::sgnShowAddDevice, this, &MainForm::slotShowAddDevice);
    connect(devicesListView, &DevicesListView::sgnShowDeviceOperate, this, &MainForm::slotShowDeviceOperate);
    connect(devicesListView, &DevicesListView::sgnPlay, this, &MainForm::slotPlay);
    connect(devicesListView, &DevicesListView::sgnShowLocalRecord, this, &MainForm::slotShowLocalRecordList);
    connect(devicesListView, &DevicesListView::sgnShowCloudRecord, this, &MainForm::slotShowCloudRecordList);
    connect(devicesListView, &DevicesListView::sgnShowAlarmMsgsListView, this, &MainForm::slotShowAlarmMsgsListView);
    devicesListView->hide();

    deviceAddView = new DeviceAddView(contentWidget);
    if (deviceAddView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(deviceAddView, &DeviceAddView::sgnReturnToDevicesList, this, &MainForm::slotReturnToDevicesList);
    deviceAddView->hide();

    deviceSetView = new DeviceSetView(contentWidget);
    if (deviceSetView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(deviceSetView, &DeviceSetView::sgnReturnToDevicesList, this, &MainForm::slotReturnToDevicesList);
    deviceSetView->hide();

    alarmMsgsListView = new AlarmMsgsListView(contentWidget);
    if (alarmMsgsListView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(alarmMsgsListView, &AlarmMsgsListView::sgnReturnToDevicesList, this, &MainForm::slotReturnToDevicesList);
    connect(this, &MainForm::sgnGetCurrentAlarmMsgs, alarmMsgsListView, &AlarmMsgsListView::slotGetCurrentAlarmMsgs);
    alarmMsgsListView->hide();

    // The live video, record list and playback pages hide themselves.
    realPlayView = new RealPlayView(contentWidget);
    if (realPlayView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(realPlayView, &RealPlayView::sgnReturnToDevicesList, this, &MainForm::slotReturnToDevicesList);

    recordListView = new RecordListView(contentWidget);
    if (recordListView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(recordListView, &RecordListView::sgnPlayCloudRecord, this, &MainForm::slotPlayCloudRecord);
    connect(recordListView, &RecordListView::sgnPlayDeviceRecord, this, &MainForm::slotPlayDeviceRecord);
    connect(recordListView, &RecordListView::sgnReturnToDevicesList, this, &MainForm::slotReturnToDevicesList);

    recordPlayView = new RecordPlayView(contentWidget);
    if (recordPlayView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(recordPlayView, &RecordPlayView::sgnBackToRecordList, this, &MainForm::slotBackToRecordList);

    // Every level, numbered "DEMO" files of at most 10 MiB in ./log.
    QZOpenSdk_Utils::SetLogInfo(OpenSDK_LogAll, "DEMO", 10485760, OpenSdk_LogFileAlternating);
    return 0;
}

void MainForm::setWindowSize(int width, int height, bool adjust)
{
    // Sets minimum and maximum alike, so the user cannot resize the window; each call replaces the
    // limits of the one before.
    setFixedSize(width, height);
    if (adjust) {
        adjustSize();
    }
}

void MainForm::centre()
{
    // Prefers the screen the window is on and falls back to the primary one; with neither, the
    // window stays where it is.
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    // The geometry is in desktop coordinates, so this also works on a second screen. On a
    // 1920x1080 screen at the origin the centre is (959, 539), and a window of 1022x670 goes to
    // (448, 204).
    const QPoint c = screen->geometry().center();
    move(c.x() - width() / 2, c.y() - height() / 2);
}

void MainForm::slotShowDevicesList()
{
    pageTitle->setTitle(tr("Devices List Page"));
    // The size must be set before centre, which computes from the current width and height.
    setWindowSize(1022, 670, false);
    centre();
    devicesListView->show();
    // Sent after show, so the page is already visible when its fetch starts.
    emit sgnGetDevicesList();
}

void MainForm::slotPlay(int deviceIndex)
{
    pageTitle->setTitle(tr("Real Video Page"));
    setWindowSize(1022, 670, false);
    // Called after the resize, so the page lays itself out for the new window size; the record
    // slots below keep the same order.
    realPlayView->refreshLayout();
    realPlayView->showRealPlayView(deviceIndex, 0);
}

void MainForm::slotShowAddDevice()
{
    pageTitle->setTitle(tr("Device Binding Page"));
    deviceAddView->showDeviceAddView();
}

void MainForm::slotShowDeviceOperate(int deviceIndex)
{
    pageTitle->setTitle(tr("Device Setting Page"));
    // The page takes its device from this index, so it is set before the page is shown.
    deviceSetView->setDeviceIndex(deviceIndex);
    deviceSetView->showDeviceSetView();
}

void MainForm::slotShowAlarmMsgsListView(int deviceIndex)
{
    pageTitle->setTitle(tr("Alarm Messages List Page"));
    // sgnGetCurrentAlarmMsgs carries no device, so the index has to be in the page before the
    // signal is sent.
    alarmMsgsListView->setDeviceIndex(deviceIndex);
    alarmMsgsListView->showAlarmMsgsListView();
    emit sgnGetCurrentAlarmMsgs();
}

void MainForm::slotShowLocalRecordList(int deviceIndex)
{
    pageTitle->setTitle(tr("Device Records List Page"));
    setWindowSize(1022, 670, false);
    // One page serves both device and cloud records; the title and the show call make the
    // difference.
    recordListView->refreshLayout();
    recordListView->showDeviceRecordListView(deviceIndex);
}

void MainForm::slotShowCloudRecordList(int deviceIndex)
{
    pageTitle->setTitle(tr("Cloud Records List Page"));
    setWindowSize(1022, 670, false);
    recordListView->refreshLayout();
    recordListView->showCloudRecordListView(deviceIndex);
}

void MainForm::slotPlayCloudRecord(int index)
{
    pageTitle->setTitle(tr("Cloud Records Playback Page"));
    setWindowSize(1022, 670, false);
    recordPlayView->refreshLayout();
    // index is the value sent by the record list's signal and is passed on unchanged.
    recordPlayView->showCloudRecordPlayView(index);
}

void MainForm::slotPlayDeviceRecord(int index)
{
    pageTitle->setTitle(tr("Device Records Playback Page"));
    setWindowSize(1022, 670, false);
    recordPlayView->refreshLayout();
    recordPlayView->showDeviceRecordPlayView(index);
}

void MainForm::slotBackToRecordList(int recordType)
{
    // The playback page sends back only the record type, so the device is taken from the list
    // page, which still holds it.
    const int deviceIndex = recordListView->getDeviceIndex();
    if (recordType == 0) {
        slotShowLocalRecordList(deviceIndex);
    } else {
        slotShowCloudRecordList(deviceIndex);
    }
}

void MainForm::slotReturnToDevicesList(bool refreshDevicesList)
{
    pageTitle->setTitle(tr("Devices List Page"));
    // No resize is needed: the smaller size is set only by init and slotReturnToLogin, and the
    // pages opened from the list use the list's size or leave it alone.
    devicesListView->show();
    if (refreshDevicesList) {
        emit sgnGetDevicesList();
    }
}

void MainForm::slotShowUserLogin()
{
    pageTitle->setTitle(tr("User Model Login Page"));
    // Set on opening the login page, not after a successful login, so a later slotReturnToLogin
    // comes back to this page.
    userModel = true;
    // The connection values entered on the home page are copied over on each opening, so changes
    // made there are picked up.
    userLoginView->setHost(loginSelectView->getHost());
    userLoginView->setPort(loginSelectView->getPort());
    userLoginView->setAppId(loginSelectView->getAppId());
    userLoginView->setAppSecret(loginSelectView->getAppSecret());
    userLoginView->showUserLoginView();
}

void MainForm::slotReturnToHomePage()
{
    pageTitle->setTitle(tr("Home Page"));
    loginSelectView->show();
    userModel = false;
}

void MainForm::slotReturnToLogin()
{
    // userModel chooses title and page alike, so both tests must stay in step.
    pageTitle->setTitle(userModel ? tr("User Model Login Page") : tr("Home Page"));
    setWindowSize(646, 424, true);
    centre();
    if (userModel) {
        userLoginView->showUserLoginView();
    } else {
        loginSelectView->show();
    }
}

void MainForm::slotCloseWin()
{
    // Done before close, while the window and its pages still exist.
    OpenApiCtrl::getInstance()->reset();  // the kit's uninitOpenApi
    close();
}

void MainForm::mousePressEvent(QMouseEvent* event)
{
    dragPosition = event->position().toPoint();
    if (pageTitle && pageTitle->geometry().contains(dragPosition)) {
        // Only a left press on the title bar starts a drag; another button there clears the flag,
        // and a press elsewhere leaves it as it is.
        dragging = event->button() == Qt::LeftButton;
    }
    QFrame::mousePressEvent(event);
}

void MainForm::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging) {
        // Positions are relative to the window, which follows the pointer, so dragPosition stays
        // valid without an update. Pressed at (100, 20) and moved to (110, 25), the window shifts
        // by (10, 5) and the pointer is again at (100, 20) inside it.
        const QPoint offset = event->position().toPoint() - dragPosition;
        setGeometry(geometry().translated(offset));
    }
    QFrame::mouseMoveEvent(event);
}

void MainForm::mouseReleaseEvent(QMouseEvent* event)
{
    // The release of any button ends the drag, wherever the pointer is.
    dragging = false;
    QFrame::mouseReleaseEvent(event);
}
