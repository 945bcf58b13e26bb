// The main window offscreen against the Open API simulator over HTTP: the
// page flow, the sign-in messages, requests off the GUI thread, dragging
// and closing.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "demo_app/main_form.h"
#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_view/alarm_msgs_list_view.h"
#include "demo_view/device_add_view.h"
#include "demo_view/device_set_view.h"
#include "demo_view/devices_list_view.h"
#include "demo_view/real_play_view.h"
#include "demo_view/record_list_view.h"
#include "demo_view/record_play_view.h"
#include "demo_view/login_select_view.h"
#include "demo_view/secret_store.h"
#include "demo_view/user_login_view.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/page_title.h"
#include "demo_widgets/text_buttons.h"
#include "demo_view/memory_secret_store.h"
#include "openapisim/openapi_simulator.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/qt_wait.h"

namespace {

using testsupport::waitForEvents;

const char kAppId[] = "demo-app-7";
const char kSecret[] = "AppSecret-never-logged-91";

// code, data and msg make up the service's own result, while status is the HTTP status, so a test
// can pair a good body with a failing status or the reverse.
qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string(), int status = 200,
                        const std::string& msg = "ok")
{
    qzsim::SimAnswer a;
    a.code = code;
    a.dataJson = data;
    a.status = status;
    a.msg = msg;
    return a;
}

const std::string kTokenData = "{\"accessToken\":\"at.token-1\"}";
const std::string kUserTokenData = "{\"userToken\":\"ut.token-2\"}";

// Runs a real MainForm against a local simulator. SetUp starts the simulator and opens the window
// with its host, port, app id and secret typed in, so a test needs to set just the reply it wants
// and click. The OpenApiCtrl singleton outlives a window and is reset around each test.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests read LoginInfo.cfg by a relative path, so the run folder has to be entered
        // before a window exists.
        ASSERT_TRUE(folder_.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        // Installed before the window opens and passed by pointer, so store_ must stay alive until
        // TearDown installs null.
        SecretStore::install(&store_);
        g_isInternational = false;
        qzsim::OpenApiSimulator::Options o;
        o.appId = kAppId;
        o.appSecret = kSecret;
        sim_.setOptions(o);
        // Port 0 lets the system pick a free port, and the one returned is what open() types into
        // the home page.
        port_ = sim_.startHttp(0);
        ASSERT_GT(port_, 0);
        OpenApiCtrl::getInstance()->reset();
        open();
    }
    void TearDown() override
    {
        // The window goes first: by the time it is gone the login data and the secret have been
        // saved, so the store must stay installed until then.
        win_.reset();
        OpenApiCtrl::getInstance()->reset();
        SecretStore::install(nullptr);
    }
    void open()
    {
        win_ = std::make_unique<MainForm>();
        ASSERT_EQ(0, win_->init());
        win_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win_.get()));
        // Typed over after init(), so a window opened again in the same test does not depend on
        // what the last one saved.
        home()->hostField()->setText(QStringLiteral("127.0.0.1"));
        home()->portField()->setText(QString::number(port_));
        home()->appIdField()->setText(QLatin1String(kAppId));
        home()->appSecretField()->setText(QLatin1String(kSecret));
    }
    LoginSelectView* home() const { return win_->homePage(); }
    UserLoginView* userPage() const { return win_->userLoginPage(); }
    DevicesListView* devices() const { return win_->devicesListPage(); }
    QString title() const { return win_->titleBar()->titleLabel()->text(); }
    // The top left corner that centres a window on its screen: for 1022 by 670 it lies 511 left of
    // and 335 above the centre point.
    QPoint centredAt(QSize size) const
    {
        const QPoint c = win_->screen()->geometry().center();
        return QPoint(c.x() - size.width() / 2, c.y() - size.height() / 2);
    }
    void expectDevicesList()
    {
        // Sign-in finishes asynchronously, so the page is awaited. A failed ASSERT leaves just
        // this helper; the calling test goes on with its next line.
        ASSERT_TRUE(waitForEvents([&] { return devices()->isVisible(); }));
        EXPECT_EQ(QStringLiteral("Devices List Page"), title());
        EXPECT_EQ(QSize(1022, 670), win_->size());
        EXPECT_EQ(centredAt(QSize(1022, 670)), win_->pos());
        EXPECT_FALSE(home()->isVisible());
        EXPECT_FALSE(userPage()->isVisible());
    }
    void expectHome()
    {
        EXPECT_TRUE(home()->isVisible());
        EXPECT_EQ(QStringLiteral("Home Page"), title());
        EXPECT_EQ(QSize(646, 424), win_->size());
    }
    size_t sent(const std::string& path) const
    {
        size_t n = 0;
        for (const qzsim::SimRequest& r : sim_.requests()) {
            n += r.path == path ? 1 : 0;
        }
        return n;
    }
    void enterUserModel()
    {
        QTest::mouseClick(home()->user(), Qt::LeftButton);
        ASSERT_TRUE(userPage()->isVisible());
    }
    // Clicks and waits for the page's answer.
    static void clickAndWait(QWidget* button, const std::function<bool()>& busy)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        // The wait ends as soon as busy() is false, so it holds only if the click has raised the
        // flag by the time mouseClick returns.
        ASSERT_TRUE(waitForEvents([&] { return !busy(); }));
    }

    // Members are destroyed in reverse order, so the folder declared first outlasts the store, the
    // simulator and the window.
    DemoRunFolder folder_;
    MemorySecretStore store_;
    qzsim::OpenApiSimulator sim_;
    int port_ = -1;
    std::unique_ptr<MainForm> win_;
};

TEST_F(MainWindow, StartsOnTheHomePage)
{
    expectHome();
    EXPECT_TRUE(win_->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(win_->titleBar()->maxButton()->isVisible());
    EXPECT_EQ(54, win_->titleBar()->height());
    // The content starts below the 54 pixel title bar and fills the rest: 54 + 370 = 424, the
    // window's height.
    EXPECT_EQ(QRect(0, 54, 646, 370), win_->content()->geometry());
    EXPECT_FALSE(userPage()->isVisible());
    EXPECT_FALSE(devices()->isVisible());
    EXPECT_FALSE(win_->isUserModel());
}

TEST_F(MainWindow, AdministratorSignsInAndComesBack)
{
    sim_.setAnswer("/openapi/accessToken", answer("0", kTokenData));
    QTest::mouseClick(home()->admin(), Qt::LeftButton);
    expectDevicesList();
    EXPECT_EQ(1, devices()->reloads());
    EXPECT_EQ(QStringLiteral("at.token-1"), OpenApiCtrl::getInstance()->getToken());
    ASSERT_EQ(1u, sim_.requests().size());
    // The simulator was given the same app secret as the form, so its signature check covers the
    // request the page really sent.
    EXPECT_TRUE(sim_.requests()[0].signatureOk);

    QTest::mouseClick(devices()->back(), Qt::LeftButton);
    expectHome();
    EXPECT_EQ(centredAt(QSize(646, 424)), win_->pos());
    EXPECT_FALSE(devices()->isVisible());
}

TEST_F(MainWindow, AdministratorFailuresSayWhatWentWrong)
{
    qzsim::OpenApiSimulator closed;
    // Starting a second simulator on port 0 and stopping it yields a real port number that was
    // free a moment ago.
    const int closedPort = closed.startHttp(0);
    ASSERT_GT(closedPort, 0);
    closed.stop();  // nothing listens there any more
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message;
    };
    // arrange runs on a freshly opened form and breaks one thing. The status 500 case carries a
    // good code and token, so the HTTP status alone must fail it; the no token case has code 0 and
    // an empty object, so success without a token must fail too. The expected ports come from
    // closedPort or port_, whichever the form holds.
    const Case cases[] = {
        {"wrong secret",
         [&] { home()->appSecretField()->setText(QStringLiteral("not-the-secret")); },
         QStringLiteral("signature error")},
        {"service message",
         [&] { sim_.setAnswer("/openapi/accessToken", answer("10017", "", 200, "appId does not exist")); },
         QStringLiteral("appId does not exist")},
        {"closed port",
         [&] { home()->portField()->setText(QString::number(closedPort)); },
         QStringLiteral("Cannot reach the Open API at 127.0.0.1:%1").arg(closedPort)},
        {"unknown host",
         [&] { home()->hostField()->setText(QStringLiteral("127.0.0.1.invalid")); },
         QStringLiteral("Cannot reach the Open API at 127.0.0.1.invalid:%1").arg(port_)},
        {"status 500",
         [&] { sim_.setAnswer("/openapi/accessToken", answer("0", kTokenData, 500)); },
         QStringLiteral("The Open API answered HTTP status 500")},
        {"no token",
         [&] { sim_.setAnswer("/openapi/accessToken", answer("0", "{}")); },
         QStringLiteral("The Open API's reply held no token")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old window goes before the controller is reset, and the good reply is put back
        // before arrange runs, so one case's fault does not leak into the next.
        win_.reset();
        OpenApiCtrl::getInstance()->reset();
        sim_.setAnswer("/openapi/accessToken", answer("0", kTokenData));
        open();
        c.arrange();
        clickAndWait(home()->admin(), [&] { return home()->busy(); });
        EXPECT_TRUE(home()->isVisible());
        EXPECT_TRUE(home()->prompt()->isVisible());
        EXPECT_EQ(c.message, home()->message()->text());
        // A failure swaps the sign-in buttons for the prompt, and Back swaps them in again, ready
        // for another try.
        EXPECT_FALSE(home()->admin()->isVisible());
        EXPECT_FALSE(devices()->isVisible());
        EXPECT_TRUE(OpenApiCtrl::getInstance()->getToken().isEmpty());
        QTest::mouseClick(home()->back(), Qt::LeftButton);
        EXPECT_TRUE(home()->admin()->isVisible());
        EXPECT_TRUE(home()->admin()->isEnabled());
    }
}

TEST_F(MainWindow, RequestsRunOffTheGuiThread)
{
    qzsim::SimAnswer slow = answer("0", kTokenData);
    slow.delayMs = 3000;
    sim_.setAnswer("/openapi/accessToken", slow);
    int ticks = 0;
    QTimer timer;
    // The timer fires on the GUI thread, so ticks grows only while that thread's event loop is
    // running.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    QTest::mouseClick(home()->admin(), Qt::LeftButton);
    // While the service holds its reply the window keeps running its loop.
    ASSERT_TRUE(waitForEvents([&] { return sim_.requests().size() == 1; }));
    const int before = ticks;
    // Waits for six more ticks or the end of the request, whichever comes first. With before at 12
    // it passes at 18; a blocked loop would see no ticks until the reply, and the busy() check
    // next then fails.
    ASSERT_TRUE(waitForEvents([&] { return ticks > before + 5 || !home()->busy(); }));
    ASSERT_TRUE(home()->busy()) << "the reply came before the loop ran: the request blocked the GUI thread";
    EXPECT_FALSE(home()->admin()->isEnabled());
    EXPECT_FALSE(home()->user()->isEnabled());
    // A second click while the first runs sends nothing.
    QTest::mouseClick(home()->admin(), Qt::LeftButton);
    expectDevicesList();
    // Counted once sign-in is over, so a request sent by the second click would show as 2.
    EXPECT_EQ(1u, sim_.requests().size());
    EXPECT_TRUE(home()->admin()->isEnabled());
}

TEST_F(MainWindow, ClosingDuringARequestEndsCleanly)
{
    qzsim::SimAnswer slow = answer("0", kTokenData);
    slow.delayMs = 1500;
    sim_.setAnswer("/openapi/accessToken", slow);
    QTest::mouseClick(home()->admin(), Qt::LeftButton);
    ASSERT_TRUE(waitForEvents([&] { return sim_.requests().size() == 1; }));
    QTest::mouseClick(win_->titleBar()->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(win_->isVisible());
    win_.reset();  // the pages go while the request still runs
    // LoginInfo.cfg holds host, port and app id on a line each and then an empty line; the secret
    // is not in it but in the store, under appSecret:demo-app-7.
    EXPECT_EQ(QByteArray("127.0.0.1\n") + QByteArray::number(port_) + "\n" + kAppId + "\n\n",
              [] {
                  QFile f(QStringLiteral("LoginInfo.cfg"));
                  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
              }());
    EXPECT_EQ(QLatin1String(kSecret), store_.secrets.value(QStringLiteral("appSecret:") + kAppId));
}

TEST_F(MainWindow, UserModelBindsAndSignsIn)
{
    enterUserModel();
    EXPECT_EQ(QStringLiteral("User Model Login Page"), title());
    EXPECT_TRUE(win_->isUserModel());
    EXPECT_FALSE(userPage()->message()->isVisible());

    // An empty account is refused before anything is sent.
    for (QWidget* button : {static_cast<QWidget*>(userPage()->bindButton()), static_cast<QWidget*>(userPage()->enter())}) {
        QTest::mouseClick(button, Qt::LeftButton);
        // Both buttons check the account first, so the same text appears for binding and for
        // entering.
        EXPECT_EQ(QStringLiteral("Please input valid mobile phone number!"), userPage()->message()->text());
        EXPECT_TRUE(userPage()->message()->isVisible());
        EXPECT_TRUE(userPage()->hint()->isVisible());
    }
    EXPECT_TRUE(sim_.requests().empty());

    userPage()->phoneField()->setText(QStringLiteral("13800000000"));
    const QString bound = QStringLiteral(
        "The mobile phone number has been bound to your application, please click \"Enter the Devices List\"!");
    const QString notBound =
        QStringLiteral("The mobile phone number hasn't been bound to your application, please click \"User Bind\"!");
    struct Case {
        const char* name;
        bool bind;
        qzsim::SimAnswer reply;
        QString message;
    };
    // TK1001, already bound, counts as success and shows the same text as a new binding. TK1004,
    // not bound, becomes a hint to bind first. The two other error codes show the service's own
    // msg, and an HTTP failure names the status even though the body's code is 0.
    const Case cases[] = {
        {"bound now", true, answer("0"), bound},
        {"bound already", true, answer("TK1001", "", 200, "already bound"), bound},
        {"bind refused", true, answer("10031", "", 200, "account format wrong"), QStringLiteral("account format wrong")},
        {"bind status 500", true, answer("0", "", 500), QStringLiteral("The Open API answered HTTP status 500")},
        {"not bound", false, answer("TK1004", "", 200, "not bound"), notBound},
        {"token refused", false, answer("10017", "", 200, "no such app"), QStringLiteral("no such app")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case sets the reply of the one path its button uses, and clearing the log makes the
        // count of 1 below its own.
        sim_.setAnswer(c.bind ? "/openapi/userBindNoVerify" : "/openapi/userTokenByAccount", c.reply);
        sim_.clearRequests();
        clickAndWait(c.bind ? static_cast<QWidget*>(userPage()->bindButton()) : userPage()->enter(),
                     [&] { return userPage()->busy(); });
        EXPECT_EQ(1u, sim_.requests().size());
        EXPECT_TRUE(userPage()->isVisible());
        EXPECT_EQ(c.message, userPage()->message()->text());
        EXPECT_TRUE(userPage()->hint()->isVisible());
    }

    // Replaces the refusal left by the last case, so the same button now succeeds.
    sim_.setAnswer("/openapi/userTokenByAccount", answer("0", kUserTokenData));
    QTest::mouseClick(userPage()->enter(), Qt::LeftButton);
    expectDevicesList();
    EXPECT_EQ(QStringLiteral("ut.token-2"), OpenApiCtrl::getInstance()->getToken());

    // Back from the list leads to the user login page, message hidden, account kept.
    QTest::mouseClick(devices()->back(), Qt::LeftButton);
    // The list's Back button depends on the sign-in model: here it leads to the user page, whereas
    // after an administrator's sign-in it leads home.
    EXPECT_TRUE(userPage()->isVisible());
    EXPECT_FALSE(userPage()->message()->isVisible());
    EXPECT_EQ(QStringLiteral("User Model Login Page"), title());
    EXPECT_EQ(QSize(646, 424), win_->size());
    EXPECT_EQ(QStringLiteral("13800000000"), userPage()->getPhone());

    QTest::mouseClick(userPage()->back(), Qt::LeftButton);
    expectHome();
    EXPECT_FALSE(win_->isUserModel());
}

TEST_F(MainWindow, DragsOnlyByTheTitleBarWithTheLeftButton)
{
    win_->move(100, 100);
    const QPoint start = win_->pos();
    const QPoint onTitle(200, 20);
    struct Case {
        const char* name;
        Qt::MouseButton button;
        QPoint at;
        bool moves;
    };
    const Case cases[] = {
        {"left on the title", Qt::LeftButton, onTitle, true},
        {"right on the title", Qt::RightButton, onTitle, false},
        {"middle on the title", Qt::MiddleButton, onTitle, false},
        {"left on the page", Qt::LeftButton, QPoint(200, 300), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win_->move(start);
        // The press goes to the deepest child under the point, as a real click would; childAt
        // gives null where no child lies there, and then the window itself is the target.
        QWidget* target = win_->childAt(c.at) ? win_->childAt(c.at) : win_.get();
        // QTest takes positions relative to the target, while the case gives them relative to the
        // window.
        const QPoint local = target->mapFrom(win_.get(), c.at);
        QTest::mousePress(target, c.button, Qt::NoModifier, local);
        EXPECT_EQ(c.moves, win_->isDragging());
        QTest::mouseMove(target, local + QPoint(30, 25));
        // With a start of (100, 100), moving by (30, 25) must put the window at (130, 125); in the
        // other cases it stays at (100, 100).
        EXPECT_EQ(c.moves ? start + QPoint(30, 25) : start, win_->pos());
        QTest::mouseRelease(target, c.button, Qt::NoModifier, local);
        EXPECT_FALSE(win_->isDragging());
    }
}

TEST_F(MainWindow, CloseButtonUninitialisesAndSavesOnDestruction)
{
    sim_.setAnswer("/openapi/accessToken", answer("0", kTokenData));
    QTest::mouseClick(home()->admin(), Qt::LeftButton);
    expectDevicesList();
    ASSERT_FALSE(OpenApiCtrl::getInstance()->getToken().isEmpty());
    QSignalSpy closed(win_->titleBar(), &PageTitle::sgnCloseWin);
    QTest::mouseClick(win_->titleBar()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(1, closed.count());
    EXPECT_FALSE(win_->isVisible());
    // Closing clears the token at once, while the window object still exists; the saved file is
    // read after its destruction.
    EXPECT_TRUE(OpenApiCtrl::getInstance()->getToken().isEmpty());
    // Uninitialised: the controller sends nothing until initialised again.
    sim_.clearRequests();
    bool online = false;
    OpenApiCtrl::getInstance()->deviceOnline(QStringLiteral("DEV1"), &online);
    EXPECT_TRUE(sim_.requests().empty());
    win_.reset();
    QFile f(QStringLiteral("LoginInfo.cfg"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray("127.0.0.1\n") + QByteArray::number(port_) + "\n" + kAppId + "\n\n", f.readAll());
}

}  // namespace

// Every way out of the devices list and back: the title, the window's size
// and place, the one visible page, and whether the list is fetched again.
// (The kit's Open API speaks HTTPS, which this simulator does not: the list
// comes back empty and the test puts the channel in itself; the pages'
// requests fail, which the flow does not depend on.)
TEST_F(MainWindow, PageFlowFromTheDevicesListAndBack)
{
    sim_.setAnswer("/openapi/accessToken", answer("0", kTokenData));
    QTest::mouseClick(home()->admin(), Qt::LeftButton);
    expectDevicesList();
    // Waits out a running query and makes sure index 0 exists, since the cases open pages by that
    // index. It is called again after each return because a refetch may have emptied the list.
    // False means the query did not end in time.
    auto listed = [&] {
        if (!waitForEvents([&] { return !devices()->queryRunning(); })) return false;
        QList<DeviceChannelInfo*>* list = DevicesListCtrl::getInstance()->getDevicesList();
        if (list->isEmpty()) {
            auto* d = new DeviceChannelInfo(QStringLiteral("SN1"));
            d->channelName = QStringLiteral("Gate");
            list->append(d);
        }
        return true;
    };
    ASSERT_TRUE(listed());
    const QPoint place = win_->pos();

    // go opens a page from the list, page names the one that must show, and back uses that page's
    // own way out. Only binding expects a refetch, since it can change which devices there are.
    const struct {
        const char* name;
        std::function<void()> go;
        std::function<QWidget*()> page;
        const char* title;
        std::function<void()> back;
        bool reloads;
    } cases[] = {
        {"binding", [&] { devices()->slotShowAddDevice(); }, [&] { return (QWidget*)win_->deviceAddPage(); },
         "Device Binding Page", [&] { win_->deviceAddPage()->slotReturnToDevicesList(); }, true},
        {"setting", [&] { devices()->slotShowDeviceOperate(0); }, [&] { return (QWidget*)win_->deviceSetPage(); },
         "Device Setting Page", [&] { win_->deviceSetPage()->slotReturnToDevicesList(); }, false},
        {"alarms", [&] { devices()->slotShowAlarmMsgsListView(0); }, [&] { return (QWidget*)win_->alarmPage(); },
         "Alarm Messages List Page", [&] { win_->alarmPage()->slotReturnToDevicesList(); }, false},
        {"live", [&] { devices()->slotPlay(0); }, [&] { return (QWidget*)win_->realPlayPage(); }, "Real Video Page",
         [&] { win_->realPlayPage()->slotBackBtnClicked(); }, false},
        {"device records", [&] { devices()->slotShowLocalRecord(0); },
         [&] { return (QWidget*)win_->recordListPage(); }, "Device Records List Page",
         [&] { win_->recordListPage()->slotBackBtnClicked(); }, false},
        {"cloud records", [&] { devices()->slotShowCloudRecord(0); },
         [&] { return (QWidget*)win_->recordListPage(); }, "Cloud Records List Page",
         [&] { win_->recordListPage()->slotBackBtnClicked(); }, false},
    };
    const QList<QWidget*> pages = {home(),           userPage(),           devices(),
                                   win_->deviceAddPage(), win_->deviceSetPage(), win_->alarmPage(),
                                   win_->realPlayPage(),  win_->recordListPage(), win_->recordPlayPage()};
    // Checks the hidden pages as well as the shown one, so a page left open behind another is
    // caught.
    auto onlyVisible = [&](QWidget* page) {
        for (QWidget* p : pages) {
            EXPECT_EQ(p == page, p->isVisible()) << p->metaObject()->className();
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before leaving, so a refetch on the way out would count too. From 1, binding must
        // end at 2 and the other pages at 1.
        const int reloads = devices()->reloads();
        c.go();
        EXPECT_EQ(QString::fromLatin1(c.title), title());
        onlyVisible(c.page());
        EXPECT_EQ(QSize(1022, 670), win_->size());
        EXPECT_EQ(place, win_->pos()) << "the window stays where it is";
        // Pages that ask the service on showing finish before going back.
        ASSERT_TRUE(waitForEvents([&] {
            return !win_->deviceSetPage()->busy() && !win_->alarmPage()->querying();
        }));
        c.back();
        EXPECT_EQ(QStringLiteral("Devices List Page"), title());
        onlyVisible(devices());
        EXPECT_EQ(reloads + (c.reloads ? 1 : 0), devices()->reloads());
        ASSERT_TRUE(listed());
    }

    // The alarm page asks for today's alarms on showing.
    devices()->slotShowAlarmMsgsListView(0);
    // The query must already run when the slot returns; Gate is the name of the channel that
    // listed() put in.
    EXPECT_TRUE(win_->alarmPage()->querying());
    EXPECT_EQ(QStringLiteral("Gate"), win_->alarmPage()->channelLabel()->text());
    ASSERT_TRUE(waitForEvents([&] { return !win_->alarmPage()->querying(); }));
    // The simulator cannot serve this request, so the page must end in its failed status and not
    // stay querying.
    EXPECT_EQ(QStringLiteral("Status>>>Get Alarm Messages List Failed!"), win_->alarmPage()->statusLabel()->text());
    win_->alarmPage()->slotReturnToDevicesList();

    // From the playback page back to the list of its kind.
    const struct {
        // Type 0 is the device's own records; 1 and 2 both lead to the cloud list.
        int recordType;
        const char* title;
    } backs[] = {{0, "Device Records List Page"}, {1, "Cloud Records List Page"}, {2, "Cloud Records List Page"}};
    // Opening a list for channel 0 first gives the page its device index, which the returns below
    // must keep at 0.
    devices()->slotShowCloudRecord(0);
    for (const auto& b : backs) {
        SCOPED_TRACE(b.recordType);
        // The slot is called directly, without a playback page, so the list is hidden by hand to
        // make its return visible.
        win_->recordListPage()->hide();
        win_->slotBackToRecordList(b.recordType);
        EXPECT_EQ(QString::fromLatin1(b.title), title());
        onlyVisible(win_->recordListPage());
        EXPECT_EQ(0, win_->recordListPage()->getDeviceIndex());
    }

    // From a record list to the playback page of its kind and back to that list.
    const struct {
        const char* name;
        std::function<void()> list;
        std::function<void()> play;
        const char* title;
        const char* listTitle;
    } plays[] = {
        {"cloud", [&] { devices()->slotShowCloudRecord(0); },
         [&] { emit win_->recordListPage()->sgnPlayCloudRecord(0); }, "Cloud Records Playback Page",
         "Cloud Records List Page"},
        {"device", [&] { devices()->slotShowLocalRecord(0); },
         [&] { emit win_->recordListPage()->sgnPlayDeviceRecord(0); }, "Device Records Playback Page",
         "Device Records List Page"},
    };
    for (const auto& p : plays) {
        SCOPED_TRACE(p.name);
        win_->recordListPage()->hide();
        p.list();
        win_->recordListPage()->hide();  // the list hides itself before it asks for the playback
        p.play();
        EXPECT_EQ(QString::fromLatin1(p.title), title());
        onlyVisible(win_->recordPlayPage());
        EXPECT_EQ(QSize(1022, 670), win_->size());
        win_->recordPlayPage()->slotBackBtnClicked();
        EXPECT_EQ(QString::fromLatin1(p.listTitle), title());
        onlyVisible(win_->recordListPage());
    }
    // The loop ends on the record list, so one step back reaches the devices.
    win_->recordListPage()->slotBackBtnClicked();
    onlyVisible(devices());

    // Back to sign-in: the small window, centred.
    QTest::mouseClick(devices()->back(), Qt::LeftButton);
    expectHome();
    EXPECT_EQ(centredAt(QSize(646, 424)), win_->pos());
    onlyVisible(home());
}
