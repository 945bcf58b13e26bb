#include "demo_app/main_form.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>

#include "demo_ctrl/openapi_ctrl.h"
#include "demo_view/devices_list_view.h"
#include "demo_view/login_select_view.h"
#include "demo_view/real_play_view.h"
#include "demo_view/user_login_view.h"
#include "demo_widgets/page_title.h"
#include "qzopensdk/qzopensdk_class.h"

MainForm::MainForm(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {}

MainForm::~MainForm()
{
    QSettings(QStringLiteral("qzopensdk"), QStringLiteral("sdkdemo")).setValue(QStringLiteral("window/pos"), pos());
    releasePages();
}

// The home page saves "LoginInfo.cfg" as it goes.
void MainForm::releasePages()
{
    delete loginSelectView;
    delete userLoginView;
    delete devicesListView;
    delete realPlayView;
    delete pageTitle;
    delete contentWidget;
    loginSelectView = nullptr;
    userLoginView = nullptr;
    devicesListView = nullptr;
    realPlayView = nullptr;
    pageTitle = nullptr;
    contentWidget = nullptr;
}

int MainForm::init()
{
    setWindowSize(646, 424, true);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
    setFrameShape(QFrame::NoFrame);

    pageTitle = new PageTitle(this);
    if (pageTitle->init() != 0) {
        releasePages();
        return -1;
    }
    pageTitle->setTitle(tr("Home Page"));
    pageTitle->setMaxBtnVisible(false);
    pageTitle->setFixedHeight(54);
    connect(pageTitle, &PageTitle::sgnCloseWin, this, &MainForm::slotCloseWin);

    contentWidget = new QWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pageTitle);
    layout->addWidget(contentWidget, 1);

    loginSelectView = new LoginSelectView(contentWidget);
    loginSelectView->resize(contentWidget->size());
    loginSelectView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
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
    connect(this, &MainForm::sgnGetDevicesList, devicesListView, &DevicesListView::slotGetDevicesList);
    connect(devicesListView, &DevicesListView::sgnReturnToLogin, this, &MainForm::slotReturnToLogin);
    // The pages these lead to are not part of the program yet: the list
    // comes back as it was.
    const auto notYet = [this] { devicesListView->show(); };
    connect(devicesListView, &DevicesListView::sgnShowAddDevice, this, notYet);
    for (auto signal : {&DevicesListView::sgnShowDeviceOperate, &DevicesListView::sgnShowLocalRecord,
                        &DevicesListView::sgnShowCloudRecord,
                        &DevicesListView::sgnShowAlarmMsgsListView}) {
        connect(devicesListView, signal, this, notYet);
    }
    devicesListView->hide();

    realPlayView = new RealPlayView(contentWidget);
    if (realPlayView->init() != 0) {
        releasePages();
        return -1;
    }
    connect(devicesListView, &DevicesListView::sgnPlay, this, &MainForm::slotPlay);
    connect(realPlayView, &RealPlayView::sgnReturnToDevicesList, this, &MainForm::slotReturnToDevicesList);

    // Every level, numbered "DEMO" files of at most 10 MiB in ./log.
    QZOpenSdk_Utils::SetLogInfo(OpenSDK_LogAll, "DEMO", 10485760, OpenSdk_LogFileAlternating);
    return 0;
}

void MainForm::setWindowSize(int width, int height, bool adjust)
{
    setFixedSize(width, height);
    if (adjust) {
        adjustSize();
    }
}

void MainForm::centre()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    const QPoint c = screen->geometry().center();
    move(c.x() - width() / 2, c.y() - height() / 2);
}

void MainForm::slotShowDevicesList()
{
    pageTitle->setTitle(tr("Devices List Page"));
    setWindowSize(1022, 670, false);
    centre();
    devicesListView->show();
    emit sgnGetDevicesList();
}

void MainForm::slotPlay(int deviceIndex)
{
    pageTitle->setTitle(tr("Real Video Page"));
    setWindowSize(1022, 670, false);
    realPlayView->refreshLayout();
    realPlayView->showRealPlayView(deviceIndex, 0);
}

void MainForm::slotReturnToDevicesList(bool refreshDevicesList)
{
    pageTitle->setTitle(tr("Devices List Page"));
    devicesListView->show();
    if (refreshDevicesList) {
        emit sgnGetDevicesList();
    }
}

void MainForm::slotShowUserLogin()
{
    pageTitle->setTitle(tr("User Model Login Page"));
    userModel = true;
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
    OpenApiCtrl::getInstance()->reset();  // the kit's uninitOpenApi
    close();
}

void MainForm::mousePressEvent(QMouseEvent* event)
{
    dragPosition = event->position().toPoint();
    if (pageTitle && pageTitle->geometry().contains(dragPosition)) {
        dragging = event->button() == Qt::LeftButton;
    }
    QFrame::mousePressEvent(event);
}

void MainForm::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging) {
        const QPoint offset = event->position().toPoint() - dragPosition;
        setGeometry(geometry().translated(offset));
    }
    QFrame::mouseMoveEvent(event);
}

void MainForm::mouseReleaseEvent(QMouseEvent* event)
{
    dragging = false;
    QFrame::mouseReleaseEvent(event);
}
