/*
 * Binds a device to the account by its serial number, in steps that run on worker threads.
 * slotAddDevice searches the local network and then binds at once or asks for a key;
 * slotDecryptKeyBoxOK uses that key and binds; slotDevSafeCodeBox binds with a safe code when one
 * was asked for. Each step goes through run(), which sets busy_ and hands the Outcome to a
 * callback on the page's thread. Jobs work on copies, while serial_ and info_ carry the flow
 * between steps. A shared Cancel marks a flow whose page was left.
 */
#include "demo_view/device_add_view.h"

#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/icon_btn.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

// The status text that the OpenApiCtrl calls used here return on success.
const QString kAddOk = QStringLiteral("OK");

// The default device calls, which go to the SDK singleton. They are held as functions so that
// setDeviceSide can replace them.
DeviceAddView::DeviceSide kitSide()
{
    DeviceAddView::DeviceSide s;
    s.search = [](const QByteArray& serial, DeviceAddView::InitInfo* info, int timeoutMs) {
        return QZOpenSDK_DeviceInit::getInstance()->searchDeviceInitInfo(serial.constData(), *info, timeoutMs);
    };
    s.init = [](const QByteArray& mac, const QByteArray& key, const QByteArray& ip) {
        return QZOpenSDK_DeviceInit::getInstance()->initDevice(mac.constData(), key.constData(), ip.constData());
    };
    s.check = [](const QByteArray& serial, const QByteArray& ip, int port, const QByteArray& key) {
        return QZOpenSDK_DeviceInit::getInstance()->checkPwdValidity(serial.constData(), ip.constData(), port,
                                                                     key.constData());
    };
    return s;
}


}  // namespace

// The way a running step learns that the page was left.
struct DeviceAddView::Cancel {
    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock. It never goes back to false; the next flow gets a new object instead.
    bool cancelled = false;

    void cancel()
    {
        std::lock_guard<std::mutex> guard(lock);
        cancelled = true;
        wake.notify_all();
    }
    bool isCancelled()
    {
        std::lock_guard<std::mutex> guard(lock);
        return cancelled;
    }
    // false when cancelled before ms passed.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is tested before waiting and after each wake-up, so an earlier cancel
        // returns at once and a stray wake-up does not shorten the pause.
        return !wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return cancelled; });
    }
};

DeviceAddView::DeviceAddView(QWidget* parent)
    : QWidget(parent), side_(kitSide()), cancel_(std::make_shared<Cancel>())
{
}

// Wakes a job waiting in pause(). The job holds its own shared pointer, so the Cancel object lasts
// even if the job outlives the page.
DeviceAddView::~DeviceAddView() { cancel_->cancel(); }

void DeviceAddView::setTimings(int searchMs, int onlineWaitMs)
{
    searchMs_ = searchMs;
    onlineWaitMs_ = onlineWaitMs;
}

// Only search is tested: a side without it brings back all the SDK calls, and one with it replaces
// all three.
void DeviceAddView::setDeviceSide(DeviceSide side) { side_ = side.search ? std::move(side) : kitSide(); }

// Returns the edit box's own nonzero result if one of the two boxes fails, with the page then only
// partly built.
int DeviceAddView::init()
{
    const bool international = g_isInternational;
    setGeometry(0, 0, 1022, 616);

    topLine_ = new QLabel(this);
    topLine_->setGeometry(0, 0, width(), 1);
    topLine_->setStyleSheet(QStringLiteral("background-color:#fd8b30;"));

    toolBar_ = new QWidget(this);
    toolBar_->setGeometry(0, 1, width(), 42);
    toolBar_->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));
    toolBar_->setAttribute(Qt::WA_StyledBackground);

    backBtn_ = new IconTextBtn(toolBar_);
    backBtn_->setParams(QStringLiteral("Skin/common_icon_back"), tr("Back to Devices List"), 11,
                        QColor(0xb0, 0xaf, 0xaf), QStringLiteral("Microsoft YaHei"));
    backBtn_->move(22, 6);
    connect(backBtn_, &IconTextBtn::clicked, this, &DeviceAddView::slotReturnToDevicesList);

    body_ = new QWidget(this);
    body_->setGeometry(0, 43, width(), height() - 43);
    body_->setStyleSheet(QStringLiteral("background-color:#323436;"));
    body_->setAttribute(Qt::WA_StyledBackground);

    prompt_ = new QLabel(body_);
    prompt_->setStyleSheet(QStringLiteral("color:#b0afaf;font:11pt;font-family:Microsoft YaHei;"));
    prompt_->setText(tr("Please input the device serial number to bind"));
    prompt_->adjustSize();
    prompt_->setFixedHeight(13);
    prompt_->move(279, 82);

    searchBox_ = new QLabel(body_);
    const QPixmap frame(QStringLiteral("Skin/adddevice_search_bg_n.png"));
    searchBox_->setPixmap(frame);
    searchBox_->setFixedSize(frame.size());
    searchBox_->move((1022 - frame.width()) / 2, 107);

    serialEdit_ = new QLineEdit(searchBox_);
    serialEdit_->setGeometry(22, 12, searchBox_->width() - searchBox_->height(), 20);
    serialEdit_->setStyleSheet(QStringLiteral(
        "background-color:#323436;color:#a8a9a9;font:11pt;font-family:Microsoft YaHei;border:0px;"));

    keyBox_ = new MyEditBox(this);
    // The title stays empty here because it depends on the device's status, which slotAddDevice
    // learns from the search.
    int boxResult = keyBox_->init(QString());
    if (boxResult != 0) {
        return boxResult;
    }
    keyBox_->hide();
    connect(keyBox_, &MyEditBox::sgnOK, this, &DeviceAddView::slotDecryptKeyBoxOK);

    bindBtn_ = new IconBtn(body_, international ? QStringLiteral("Skin/bind_device_en") : QStringLiteral("Skin/bind_device"),
                           ICON_NORMAL | ICON_HOVER | ICON_PRESSED);
    // Placed by the size of the loaded frame picture, so the search box must be set up first; the
    // message below is placed by this button in turn.
    bindBtn_->move((body_->width() - bindBtn_->width()) / 2, searchBox_->y() + searchBox_->height() + 25);
    connect(bindBtn_, &IconBtn::clicked, this, &DeviceAddView::slotAddDevice);

    safeCodeBox_ = new MyEditBox(this);
    boxResult = safeCodeBox_->init(tr("please input device safe code"));
    if (boxResult != 0) {
        return boxResult;
    }
    safeCodeBox_->hide();
    connect(safeCodeBox_, &MyEditBox::sgnOK, this, &DeviceAddView::slotDevSafeCodeBox);

    message_ = new QLabel(body_);
    message_->setGeometry(searchBox_->x() + searchBox_->height() / 2, bindBtn_->y() + bindBtn_->height() + 12,
                          searchBox_->width() - searchBox_->height(), 60);
    message_->setAlignment(Qt::AlignTop);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color:#fe3e3e;font:9pt;font-family:Microsoft YaHei;"));
    message_->hide();

    hintIcon_ = new QLabel(body_);
    const QPixmap hint(QStringLiteral("Skin/home_fault_hint.png"));
    hintIcon_->setPixmap(hint);
    hintIcon_->setFixedSize(hint.size());
    hintIcon_->move(message_->x() - hint.width() - 8, message_->y());
    hintIcon_->hide();
    return 0;
}

void DeviceAddView::showMessage(const QString& text)
{
    message_->setText(text);
    message_->show();
    hintIcon_->show();
}

void DeviceAddView::hideMessage()
{
    message_->hide();
    hintIcon_->hide();
}

void DeviceAddView::showDeviceAddView()
{
    hideMessage();
    show();
}

// Runs job on a pool thread, then done on the page's thread. Callers test busy_ first, since
// nothing here refuses a second job. The page owns the watcher and is the context of the
// connection, so done is not called once the page is gone.
void DeviceAddView::run(const QString& progress, Job job, std::function<void(const Outcome&)> done)
{
    busy_ = true;
    bindBtn_->setBtnEnabled(false);
    showMessage(progress);
    // This flow's own object: slotReturnToDevicesList replaces cancel_, so reading the member
    // later would miss that this flow was cancelled.
    const std::shared_ptr<Cancel> cancel = cancel_;
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher, cancel, done] {
        const Outcome o = watcher->result();
        watcher->deleteLater();
        // busy_ and the button are left alone in this case: leaving the page has already reset
        // them, and a newer flow may have set them since.
        if (cancel->isCancelled()) {
            return;  // the page was left: this flow is over
        }
        // Cleared before done runs, because done may start the next step through run(), which sets
        // it again.
        busy_ = false;
        bindBtn_->setBtnEnabled(true);
        done(o);
    });
    // Set after the connection, so that a job which ends at once still reports its finish.
    watcher->setFuture(QtConcurrent::run(std::move(job)));
}

// A request for the safe code goes before any message. In every case the progress text from run()
// is replaced or hidden.
void DeviceAddView::finish(const Outcome& o)
{
    if (o.askSafeCode) {
        hideMessage();
        safeCodeBox_->showBox();
    } else if (!o.message.isEmpty()) {
        showMessage(o.message);
    } else {
        hideMessage();
    }
}

void DeviceAddView::slotAddDevice()
{
    if (busy_) {
        return;
    }
    // Kept for the whole flow: later steps bind this serial number even if the field is edited
    // while a box is open.
    serial_ = serialEdit_->text();
    if (serial_.isEmpty()) {
        showMessage(tr("Please input the device serial number!"));
        return;
    }
    hideMessage();
    // The job gets copies of all it needs, because the page may be gone before the search returns.
    const QByteArray serial = serial_.toLatin1();
    const int timeoutMs = searchMs_;
    const auto search = side_.search;
    run(tr("Searching the device on the local network..."),
        [serial, timeoutMs, search] {
            Outcome o;
            o.rc = search(serial, &o.info, timeoutMs);
            return o;
        },
        [this](const Outcome& o) {
            if (o.rc != 0) {
                showMessage(tr("Search device init info failed!"));
                return;
            }
            hideMessage();
            info_ = o.info;
            const bool international = g_isInternational;
            // Status 0 outside the international setting needs no key and is bound directly. In
            // the other cases handled here a key is asked for: a new one for status 1, the
            // device's present one for status 2 or an international status 0.
            if (info_.status == 0 && !international) {
                const QString serial = serial_;
                const int waitMs = onlineWaitMs_;
                const std::shared_ptr<Cancel> cancel = cancel_;
                run(tr("Binding the device..."),
                    [serial, waitMs, cancel] { return bindDeviceToAccount(serial, QString(), false, waitMs, cancel); },
                    [this](const Outcome& r) { finish(r); });
                return;
            }
            if (info_.status == 1) {
                keyBox_->setTitle(tr("Please input the new key to init"));
            } else if (info_.status == 2 || info_.status == 0) {
                keyBox_->setTitle(tr("Please input device key"));
            }
            keyBox_->showBox();
        });
}

void DeviceAddView::slotDecryptKeyBoxOK(QString key)
{
    keyBox_->lineEdit()->clear();  // the box keeps no key
    if (busy_) {
        return;
    }
    // Copied on the page's thread; the job below uses only these locals and static functions, no
    // member of the page.
    const InitInfo info = info_;
    const QString serial = serial_;
    const bool international = g_isInternational;
    const int waitMs = onlineWaitMs_;
    const std::shared_ptr<Cancel> cancel = cancel_;
    const DeviceSide side = side_;
    run(tr("Binding the device..."),
        [=] {
            const QByteArray k = key.toLatin1();
            // Status 1 first initialises the device with the new key. Status 2 has its key
            // checked, but only in the international setting. A failure in either ends the step
            // before the server is asked to bind; all other cases go straight on.
            if (info.status == 1) {
                if (side.init(QByteArray(info.mac), k, QByteArray(info.ip)) != 0) {
                    Outcome o;
                    o.message = tr("Init device failed!");
                    return o;
                }
            } else if (info.status == 2 && international) {
                if (side.check(serial.toLatin1(), QByteArray(info.ip), info.port, k) != 0) {
                    Outcome o;
                    o.message = tr("Check device password failed!");
                    return o;
                }
            }
            return bindDeviceToAccount(serial, key, international, waitMs, cancel);
        },
        [this](const Outcome& o) { finish(o); });
}

// Runs on a worker thread and touches no widget. It checks that the device is bound to nobody,
// waits for it to be online and then finds out which code the binding takes; the first obstacle
// returns with its message in the Outcome.
DeviceAddView::Outcome DeviceAddView::bindDeviceToAccount(const QString& serial, const QString& key, bool international,
                                                         int onlineWaitMs, const std::shared_ptr<Cancel>& cancel)
{
    OpenApiCtrl* api = OpenApiCtrl::getInstance();
    Outcome o;
    bool mine = false;
    bool other = false;
    QString status = api->checkDeviceBindOrNot(serial, &mine, &other);
    if (status != kAddOk) {
        o.message = withStatus(tr("OpenApi CheckDeviceBindOrNot error"), status);
        return o;
    }
    if (mine) {
        o.message = tr("The device is already bound to this account!");
        return o;
    }
    if (other) {
        o.message = tr("The device is already bound to other account!");
        return o;
    }
    bool online = false;
    // Asks up to kOnlineAttempts times and pauses after each offline answer, the last one
    // included. With 3 attempts and 2000 ms, an offline device would be reported after 6 seconds
    // of pauses.
    for (int attempt = 0; attempt < kOnlineAttempts && !online; ++attempt) {
        status = api->deviceOnline(serial, &online);
        if (status != kAddOk) {
            o.message = withStatus(tr("OpenApi DeviceOnline error"), status);
            return o;
        }
        if (!online && !cancel->pause(onlineWaitMs)) {
            return o;  // the page was left
        }
    }
    if (!online) {
        o.message = tr("The device is offline!");
        return o;
    }
    // Captures by reference, as it is called only before this function returns.
    auto bind = [&](const QString& code) {
        const QString s = api->bindDevice(serial, code);
        o.message = s == kAddOk ? tr("Bind device succeed!") : withStatus(tr("OpenApi BindDevice error"), s);
        return o;
    };
    // The international setting binds with the key at once and never asks for a safe code.
    if (international) {
        return bind(key);
    }
    QString ability;
    status = api->unBindDeviceInfo(serial, &ability);
    if (status != kAddOk) {
        ability.clear();  // goes on as a device without abilities
    }
    // Tested before RegCode, so a device that lists both is bound with the key. The key is empty
    // when slotAddDevice came here directly.
    if (ability.contains(QLatin1String("Auth"))) {
        return bind(key);
    }
    if (ability.contains(QLatin1String("RegCode"))) {
        // A worker thread cannot open a box, so the question goes back in the Outcome: finish()
        // shows the box and slotDevSafeCodeBox takes over.
        o.askSafeCode = true;
        return o;
    }
    return bind(QString());
}

// The last step of a flow that needed a safe code. It calls bindDevice directly, since the bound
// and online checks were passed before the box was opened.
void DeviceAddView::slotDevSafeCodeBox(QString code)
{
    safeCodeBox_->lineEdit()->clear();
    if (busy_) {
        return;
    }
    const QString serial = serial_;
    run(tr("Binding the device..."),
        [serial, code] {
            Outcome o;
            const QString s = OpenApiCtrl::getInstance()->bindDevice(serial, code);
            o.message = s == kAddOk ? tr("Bind device succeed!") : withStatus(tr("OpenApi BindDevice error"), s);
            return o;
        },
        [this](const Outcome& o) { finish(o); });
}

void DeviceAddView::slotReturnToDevicesList()
{
    // A running step is abandoned; the next flow gets a fresh cancel.
    cancel_->cancel();
    cancel_ = std::make_shared<Cancel>();
    // The abandoned step's callback returns early and resets nothing, so the page is made ready
    // for the next flow here.
    busy_ = false;
    bindBtn_->setBtnEnabled(true);
    keyBox_->hide();
    safeCodeBox_->hide();
    hide();
    emit sgnReturnToDevicesList(true);
}
