// The device binding page with the kit's device-initialisation service
// against the device simulator's search and login sides on 127.0.0.1, and
// the Open API simulator: the key that reaches the binding for every
// initialisation state in both modes, the abilities, the online wait,
// failures, and "Back" abandoning a running step.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "demo_view/device_add_view.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "devicesim_netsdk/net_device.h"
#include "testsupport/demo_api_fixture.h"
#include "testsupport/demo_run_folder.h"
#include "testsupport/qt_wait.h"

// Drives a DeviceAddView through its slots and accessors, running the event loop between steps,
// and compares what the page shows with the requests the simulated service recorded. The fixture's
// default answers describe an unbound device that is online; a test replaces those it needs, calls
// make(), then bind() and, when the page asks for a key, typeKey(). The device side is either a
// simulated device on a port fixed before main, or lambdas handed to setDeviceSide(). The global
// g_isInternational selects the mode, so a test sets it before the step it should affect and puts
// it back afterwards.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using testsupport::waitForEvents;

// The kit reads where to search once, before its first use: a free UDP port
// on 127.0.0.1 is chosen before main, and each test's device answers there.
int chooseSearchPort()
{
    // The address is zeroed, so bind() gets port 0 and the kernel picks a free one; getsockname()
    // then tells which. The socket is only a probe.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Stays -1 if any socket call fails; SetUp() turns that into a test failure instead of
    // searching on a bad port.
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    // Closed before returning, so that the simulated device can bind the same number later.
    if (fd >= 0) ::close(fd);
    if (port > 0) {
        setenv("QZOPENSDK_DEVICE_SEARCH_ADDRESS", "127.0.0.1", 1);
        setenv("QZOPENSDK_DEVICE_SEARCH_PORT", std::to_string(port).c_str(), 1);
    }
    return port;
}
// The environment is set as a side effect of this initialiser, so it has to stay at namespace
// scope: computed on first use inside a test, it could come after the kit has read its settings.
const int kSearchPort = chooseSearchPort();

const char kSerial[] = "SN-BIND-1";
const char kMac[] = "02:00:00:00:00:31";
const char kKey[] = "DevKey-never-logged-4";

// The service gives the state as a string, "1" or "0", not as a JSON number.
qzsim::SimAnswer online(bool on) { return reply("0", on ? "{\"online\":\"1\"}" : "{\"online\":\"0\"}"); }

}  // namespace

// Owns the page, its parent window and at most one simulated device at a time. Helpers that return
// bool are meant to be wrapped in ASSERT_TRUE, so that a step that did not finish stops the test
// there.
class BindPage : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        ASSERT_GT(kSearchPort, 0);
        ASSERT_TRUE(run.enter(QStringLiteral(QZ_DEMO_RUN_DIR)));
        // These four answers let a binding run to its end, so a test only has to change the step
        // it is about.
        kit_->sim.setAnswer("/openapi/checkDeviceBindOrNot", reply("0", "{\"isBindMine\":0,\"isBind\":0}"));
        kit_->sim.setAnswer("/openapi/deviceOnline", online(true));
        kit_->sim.setAnswer("/openapi/unBindDeviceInfo", reply("0", "{\"ability\":\"PTZ,Auth\"}"));
        kit_->sim.setAnswer("/openapi/bindDevice", reply("0"));
        window.resize(1022, 670);
        window.show();
    }
    void TearDown() override
    {
        // The order matters: the page goes first, then its workers are waited for, and only then
        // do the device and the service simulator they may be talking to disappear. Deleting a
        // null page is harmless.
        delete page;
        page = nullptr;
        QThreadPool::globalInstance()->waitForDone();
        device.reset();
        ApiCtrlSim::TearDown();
    }
    // A device on the search port; password empty: never set up.
    void startDevice(const std::string& password)
    {
        qzsim::NetDeviceSpec spec;
        spec.serial = kSerial;
        spec.mac = kMac;
        spec.password = password;
        // The assignment destroys an earlier device before start() runs, which frees the one
        // search port they share.
        device = std::make_unique<qzsim::CSimNetDevice>(spec);
        ASSERT_TRUE(device->start("127.0.0.1", 0, kSearchPort));
    }
    void make()
    {
        // Each call starts from a fresh page, so no state, message or typed text of an earlier one
        // remains.
        delete page;
        page = new DeviceAddView(&window);
        ASSERT_EQ(0, page->init());
        // The first value limits the search, the second is the pause in milliseconds between
        // online checks. A pause of 1 keeps a run of twelve checks short.
        page->setTimings(10000, 1);
        page->showDeviceAddView();
    }
    // Runs the event loop until the page has no step running. The page is also idle while it waits
    // for the user in a box, so idle does not mean that the flow has ended.
    bool idle() { return waitForEvents([&] { return !page->busy(); }); }
    // Types the serial number, clicks bind and waits for the search.
    bool bind(const QString& serial = QString::fromLatin1(kSerial))
    {
        page->serialEdit()->setText(serial);
        page->slotAddDevice();
        return idle();
    }
    bool typeKey(const QString& key)
    {
        // With no box on screen there is nothing to answer, so the caller's assertion fails here
        // and not at a later, less clear place.
        if (!page->keyBox()->isVisible()) return false;
        page->keyBox()->lineEdit()->setText(key);
        page->keyBox()->slotOK();
        return idle();
    }
    // A hidden label gives an empty string, so text left in it cannot pass for a message the user
    // sees.
    QString message() const { return page->messageLabel()->isVisible() ? page->messageLabel()->text() : QString(); }
    // Returns the whole parameter JSON of each bindDevice request in the order sent, not just the
    // code; an empty result means that nothing was bound.
    std::vector<std::string> codes() const
    {
        std::vector<std::string> out;
        for (const auto& r : seen()) {
            if (r.path == "/openapi/bindDevice") out.push_back(r.paramsJson);
        }
        return out;
    }
    size_t asked(const std::string& path) const
    {
        size_t n = 0;
        for (const auto& r : seen()) n += r.path == path;
        return n;
    }

    DemoRunFolder run;
    QWidget window;
    // Deleted by the fixture in TearDown() while the window, declared before it, still exists.
    DeviceAddView* page = nullptr;
    std::unique_ptr<qzsim::CSimNetDevice> device;
};

// The key that reaches the binding, for the states the device simulator
// has (1 never set up, 2 set up) in both modes.
TEST_F(BindPage, KeyTableWithTheSimulatedDevice)
{
    const std::string key = kKey;
    // Outside international mode the ability decides: with "Auth" the typed key is bound, with
    // only "RegCode" the code from a second box, with neither an empty code. "Auth,RegCode" gives
    // the key, so Auth wins. In international mode "PTZ" still gives the key, as abilities play no
    // part.
    const struct {
        bool initialised;
        bool international;
        const char* title;
        const char* ability;
        std::string code;  // what bindDevice is given
    } cases[] = {
        {false, false, "Please input the new key to init", "PTZ,Auth", key},
        {false, false, "Please input the new key to init", "RegCode", kTestBindCode},
        {false, false, "Please input the new key to init", "PTZ", ""},
        {false, true, "Please input the new key to init", "PTZ", key},
        {true, false, "Please input device key", "Auth,RegCode", key},
        {true, false, "Please input device key", "RegCode", kTestBindCode},
        {true, true, "Please input device key", "PTZ", key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.initialised ? "set up" : "new") + (c.international ? " international " : " ") +
                     c.ability);
        g_isInternational = c.international;
        // An empty password makes the device report state 1, the real key state 2; the status
        // check below relies on this.
        startDevice(c.initialised ? key : std::string());
        kit_->sim.setAnswer("/openapi/unBindDeviceInfo", reply("0", std::string("{\"ability\":\"") + c.ability + "\"}"));
        // The counts below cover one case only, so requests of the case before must go.
        kit_->sim.clearRequests();
        make();
        ASSERT_TRUE(bind());
        EXPECT_EQ(c.initialised ? 2 : 1, page->initStatus());
        ASSERT_TRUE(page->keyBox()->isVisible());
        EXPECT_EQ(QString::fromLatin1(c.title), page->keyBox()->titleLabel()->text());
        ASSERT_TRUE(typeKey(QString::fromStdString(key)));
        EXPECT_TRUE(page->keyBox()->lineEdit()->text().isEmpty()) << "the box keeps no key";
        // Only the RegCode rows expect this value, so it also marks the cases where the flow stops
        // a second time for the safety code.
        if (c.code == kTestBindCode) {
            ASSERT_TRUE(page->safeCodeBox()->isVisible());
            page->safeCodeBox()->lineEdit()->setText(QString::fromLatin1(kTestBindCode));
            page->safeCodeBox()->slotOK();
            ASSERT_TRUE(idle());
            EXPECT_TRUE(page->safeCodeBox()->lineEdit()->text().isEmpty());
        }
        EXPECT_EQ(QStringLiteral("Bind device succeed!"), message());
        // Comparing the whole list checks the exact body and also that the binding was sent once.
        EXPECT_EQ((std::vector<std::string>{kTok + ",\"deviceId\":\"" + kSerial + "\",\"code\":\"" + c.code + "\"}"}),
                  codes());
        // International mode skips the ability query altogether, so zero requests are expected
        // there.
        EXPECT_EQ(c.international ? 0u : 1u, asked("/openapi/unBindDeviceInfo"));
        if (!c.initialised) {
            EXPECT_EQ(key, device->password()) << "the device was set up with the typed key";
        }
        // The next case starts its own device on the same search port.
        device.reset();
        g_isInternational = false;
    }
}

TEST_F(BindPage, WrongDeviceKeysEndTheFlow)
{
    // Set up with another key: the check in international mode refuses.
    g_isInternational = true;
    startDevice("Other-key-5");
    make();
    ASSERT_TRUE(bind());
    ASSERT_TRUE(typeKey(QString::fromLatin1(kKey)));
    EXPECT_EQ(QStringLiteral("Check device password failed!"), message());
    EXPECT_TRUE(page->hintIcon()->isVisible());
    EXPECT_TRUE(codes().empty());
    g_isInternational = false;

    // Set up by someone else between the search and the key: the set-up is refused.
    startDevice(std::string());
    kit_->sim.clearRequests();
    make();
    ASSERT_TRUE(bind());
    ASSERT_EQ(1, page->initStatus());
    // The page has already stored state 1, so after this call it still tries to set the device up,
    // with a key the device no longer accepts.
    ASSERT_EQ(0, QZOpenSDK_DeviceInit::getInstance()->initDevice(kMac, "Someone-else-6", "127.0.0.1"));
    ASSERT_TRUE(typeKey(QString::fromLatin1(kKey)));
    EXPECT_EQ(QStringLiteral("Init device failed!"), message());
    // No request at all was sent: the device is set up before the service is first asked, so a
    // refusal there leaves the account untouched.
    EXPECT_TRUE(seen().empty());

    // Nobody answers for this serial number.
    make();
    // Set after make(), which puts the limit back to 10000. The running device has another serial
    // number, so this search can only end by running out of time.
    page->setTimings(300, 1);
    ASSERT_TRUE(bind(QStringLiteral("SN-NOWHERE")));
    EXPECT_EQ(QStringLiteral("Search device init info failed!"), message());

    // No serial number: nothing is searched.
    page->serialEdit()->clear();
    // Called directly instead of through bind(), because the refusal must come at once, without a
    // step ever starting.
    page->slotAddDevice();
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(QStringLiteral("Please input the device serial number!"), message());
}

TEST_F(BindPage, OpenApiSteps)
{
    // State 0 (a device the search cannot say more of): no box outside
    // international mode, straight to the service.
    make();
    DeviceAddView::DeviceSide side;
    side.search = [](const QByteArray& serial, DeviceAddView::InitInfo* info, int) {
        // Fills in only the address, so the status keeps its initial value of 0.
        if (serial != kSerial) return -2;
        *info = DeviceAddView::InitInfo{};
        std::snprintf(info->ip, sizeof info->ip, "127.0.0.1");
        return 0;
    };
    // Both would fail if called, so a successful binding below also shows that state 0 neither
    // sets the device up nor checks its key.
    side.init = [](const QByteArray&, const QByteArray&, const QByteArray&) { return -9; };
    side.check = [](const QByteArray&, const QByteArray&, int, const QByteArray&) { return -9; };
    page->setDeviceSide(side);

    // The rows stop the flow at successive steps; binds is the number of bindDevice requests that
    // still go out, 0 when an earlier step ended it.
    const struct {
        qzsim::SimAnswer bound;
        qzsim::SimAnswer ability;
        qzsim::SimAnswer bindAnswer;
        const char* message;
        size_t binds;
    } cases[] = {
        {reply("0", "{\"isBindMine\":1,\"isBind\":0}"), reply("0"), reply("0"),
         "The device is already bound to this account!", 0},
        {reply("0", "{\"isBindMine\":0,\"isBind\":1}"), reply("0"), reply("0"),
         "The device is already bound to other account!", 0},
        {reply("CB1"), reply("0"), reply("0"), "OpenApi CheckDeviceBindOrNot error[CB1]", 0},
        // A failed ability query binds without a key.
        {reply("0", "{\"isBindMine\":0,\"isBind\":0}"), reply("AB1"), reply("0"), "Bind device succeed!", 1},
        {reply("0", "{\"isBindMine\":0,\"isBind\":0}"), reply("0", "{\"ability\":\"Auth\"}"), reply("BD7"),
         "OpenApi BindDevice error[BD7]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        kit_->sim.setAnswer("/openapi/checkDeviceBindOrNot", c.bound);
        kit_->sim.setAnswer("/openapi/unBindDeviceInfo", c.ability);
        kit_->sim.setAnswer("/openapi/bindDevice", c.bindAnswer);
        kit_->sim.clearRequests();
        ASSERT_TRUE(bind());
        EXPECT_FALSE(page->keyBox()->isVisible());
        EXPECT_EQ(QString::fromLatin1(c.message), message());
        ASSERT_EQ(c.binds, codes().size());
        if (c.binds) {
            // The code is empty even in the row with the "Auth" ability, since no key was asked
            // for in state 0.
            EXPECT_NE(std::string::npos, codes()[0].find("\"code\":\"\"")) << codes()[0];
        }
    }

    // Online at the third attempt: two pauses, then the binding.
    kit_->sim.setAnswer("/openapi/checkDeviceBindOrNot", reply("0", "{\"isBindMine\":0,\"isBind\":0}"));
    kit_->sim.setAnswer("/openapi/unBindDeviceInfo", reply("0"));
    kit_->sim.setAnswer("/openapi/bindDevice", reply("0"));
    // Pushed answers are used up first, one for each request; after the two offline ones the
    // fixture's standing "online" answer applies, which makes three requests.
    kit_->sim.pushAnswer("/openapi/deviceOnline", online(false));
    kit_->sim.pushAnswer("/openapi/deviceOnline", online(false));
    kit_->sim.clearRequests();
    ASSERT_TRUE(bind());
    EXPECT_EQ(3u, asked("/openapi/deviceOnline"));
    EXPECT_EQ(QStringLiteral("Bind device succeed!"), message());

    // Never online: twelve attempts, then the message; nothing bound.
    kit_->sim.setAnswer("/openapi/deviceOnline", online(false));
    kit_->sim.clearRequests();
    ASSERT_TRUE(bind());
    EXPECT_EQ(12u, asked("/openapi/deviceOnline"));
    EXPECT_EQ(QStringLiteral("The device is offline!"), message());
    EXPECT_TRUE(codes().empty());
    // An error from the service is reported with its code and not as an offline device.
    kit_->sim.setAnswer("/openapi/deviceOnline", reply("ON3"));
    ASSERT_TRUE(bind());
    EXPECT_EQ(QStringLiteral("OpenApi DeviceOnline error[ON3]"), message());

    // State 0 in international mode asks for the key and binds with it.
    g_isInternational = true;
    // Replaces the ON3 error, which would otherwise end this run before the binding.
    kit_->sim.setAnswer("/openapi/deviceOnline", online(true));
    kit_->sim.clearRequests();
    ASSERT_TRUE(bind());
    ASSERT_TRUE(page->keyBox()->isVisible());
    EXPECT_EQ(QStringLiteral("Please input device key"), page->keyBox()->titleLabel()->text());
    ASSERT_TRUE(typeKey(QString::fromLatin1(kKey)));
    ASSERT_EQ(1u, codes().size());
    EXPECT_NE(std::string::npos, codes()[0].find(std::string("\"code\":\"") + kKey + "\""));
    g_isInternational = false;
}

TEST_F(BindPage, RunsOffTheGuiThreadAndBackAbandonsTheWait)
{
    make();
    DeviceAddView::DeviceSide side;
    // Answers at once with state 0, so the flow reaches the online check without a key box or a
    // device.
    side.search = [](const QByteArray&, DeviceAddView::InitInfo* info, int) {
        *info = DeviceAddView::InitInfo{};
        return 0;
    };
    page->setDeviceSide(side);
    // Offline, with the real five seconds between checks.
    page->setTimings(10000, DeviceAddView::kOnlineWaitMs);
    kit_->sim.setAnswer("/openapi/deviceOnline", online(false));
    kit_->sim.clearRequests();
    // The timer can fire only while the GUI thread runs its event loop; a wait on that thread
    // would keep the count at 0.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    page->serialEdit()->setText(QString::fromLatin1(kSerial));
    page->slotAddDevice();
    EXPECT_TRUE(page->busy());
    EXPECT_FALSE(page->bindButton()->isBtnEnabled());
    EXPECT_FALSE(message().isEmpty()) << "the page says what it does";
    // Once the first check is recorded, the worker is at or near its five-second pause, which is
    // the moment "Back" has to interrupt.
    ASSERT_TRUE(waitForEvents([&] { return asked("/openapi/deviceOnline") == 1; }));
    page->slotAddDevice();  // a second click starts nothing
    // Six ticks of 10 ms take a small part of the five-second pause, so the worker is still
    // waiting when "Back" comes.
    ASSERT_TRUE(waitForEvents([&] { return ticks > 5; })) << "the GUI thread is free during the wait";

    QSignalSpy back(page, &DeviceAddView::sgnReturnToDevicesList);
    page->slotReturnToDevicesList();
    EXPECT_FALSE(page->isVisible());
    ASSERT_EQ(1, back.count());
    EXPECT_TRUE(back.at(0).at(0).toBool()) << "the list is fetched again";
    // The page counts as idle immediately, even if the abandoned worker has not returned yet.
    EXPECT_FALSE(page->busy());
    // The worker leaves its pause at once: no second check follows.
    QThreadPool::globalInstance()->waitForDone();
    // Delivers whatever the abandoned worker may have queued for the page; the checks after it
    // show that this neither reopens nor blocks the page.
    QCoreApplication::processEvents();
    EXPECT_EQ(1u, asked("/openapi/deviceOnline"));
    EXPECT_FALSE(page->isVisible());
    EXPECT_TRUE(page->bindButton()->isBtnEnabled());

    // Back after a failure also refreshes the list.
    page->showDeviceAddView();
    EXPECT_FALSE(page->messageLabel()->isVisible());
    EXPECT_EQ(QString::fromLatin1(kSerial), page->serialEdit()->text()) << "the edit keeps its text";
    page->slotReturnToDevicesList();
    ASSERT_EQ(2, back.count());
    EXPECT_TRUE(back.at(1).at(0).toBool());
}
