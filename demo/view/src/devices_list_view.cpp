/*
 * Shows the devices page: a grid of cards, a search field, a message line and buttons to go back
 * or bind a device. A list or search request removes the old cards and starts a task that fills
 * the shared devices list; slotHandleResult() then builds new cards from it or shows the error.
 * While a task runs the list belongs to it, so requests run one at a time and just the newest
 * waiting one is kept. Once a grid is built, the cover pictures are fetched one by one, an answer
 * asking for the next. A card, its list entry and the index in its signals share the same number.
 */
#include "demo_view/devices_list_view.h"

#include <QLabel>
#include <QPixmap>

#include <cstdio>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/thread_ctrl.h"
#include "demo_view/device_view.h"
#include "demo_widgets/dialogs.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

// List entries beyond this number get no card.
constexpr int kMaxCards = 10;
// Task numbers handed to ThreadCtrl to choose between loading the list and searching it.
constexpr int kTaskList = 2;
constexpr int kTaskSearch = 12;

void styleToolButton(IconTextBtn* b, const QString& icon, const QString& text)
{
    b->setParams(icon, text, 11, QColor(0xb0, 0xaf, 0xaf), QStringLiteral("Microsoft YaHei"));
}

}  // namespace

DevicesListView::DevicesListView(QWidget* parent) : QWidget(parent) {}

void DevicesListView::release()
{
    deviceViews.clear();
    for (QObject* child : children()) {
        if (child->isWidgetType() || child == threadCtrl) {
            delete child;
        }
    }
    topLine = nullptr;
    toolBar = nullptr;
    backButton = nullptr;
    bindBtn = nullptr;
    searchArea = nullptr;
    searchDeviceBar = nullptr;
    errorPrompt = nullptr;
    hintIconLabel = nullptr;
    splitLine1 = nullptr;
    splitLine2 = nullptr;
    scrollArea = nullptr;
    threadCtrl = nullptr;
    decryptKeyEdit = nullptr;
}

// Stacks the page from the top: line to 1, tool bar to 39, search area to 85, then the split lines
// and the grid. A non-zero return means that the search bar or the key box could not be set up and
// release() has already been called.
int DevicesListView::init()
{
    setGeometry(0, 0, 1022, 616);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    fillBackground(this, QColor(32, 34, 36));

    topLine = new QLabel(this);
    topLine->setGeometry(0, 0, width(), 1);
    topLine->setStyleSheet(QStringLiteral("background-color:#fd8b30;"));

    toolBar = new QWidget(this);
    toolBar->setGeometry(0, 1, width(), 38);
    toolBar->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));
    toolBar->setAttribute(Qt::WA_StyledBackground);

    backButton = new IconTextBtn(toolBar);
    styleToolButton(backButton, QStringLiteral("Skin/common_icon_back"), tr("Back"));
    backButton->move(22, 6);
    connect(backButton, &IconTextBtn::clicked, this, &DevicesListView::slotReturnToLogin);

    bindBtn = new IconTextBtn(toolBar);
    styleToolButton(bindBtn, QStringLiteral("Skin/common_icon_add"), tr("Bind Device"));
    bindBtn->move(toolBar->width() - bindBtn->width() - 30, 6);
    connect(bindBtn, &IconTextBtn::clicked, this, &DevicesListView::slotShowAddDevice);

    searchArea = new QWidget(this);
    searchArea->setGeometry(0, 39, width(), 46);
    fillBackground(searchArea, QColor(32, 34, 36));

    searchDeviceBar = new SearchDeviceBar(searchArea);
    if (searchDeviceBar->init() != 0) {
        release();
        return -1;
    }
    searchDeviceBar->move(280, 7);
    connect(searchDeviceBar, &SearchDeviceBar::sgnSearchDevice, this, &DevicesListView::slotSearchDevice);

    errorPrompt = new QLabel(searchArea);
    errorPrompt->setGeometry(60, 16, 250, 20);
    errorPrompt->setAlignment(Qt::AlignTop);
    errorPrompt->setWordWrap(true);
    errorPrompt->setStyleSheet(QStringLiteral("color:#fe3e3e;font:9pt;font-family:Microsoft YaHei;"));
    errorPrompt->hide();

    hintIconLabel = new QLabel(searchArea);
    const QPixmap hint(QStringLiteral("Skin/home_fault_hint.png"));
    hintIconLabel->setPixmap(hint);
    hintIconLabel->setFixedSize(hint.size());
    // The icon ends 8 pixels left of the text, so the prompt must have its geometry by now.
    hintIconLabel->move(errorPrompt->x() - hint.width() - 8, errorPrompt->y());
    hintIconLabel->hide();

    splitLine1 = new QLabel(this);
    splitLine1->setGeometry(0, 85, width(), 1);
    splitLine1->setStyleSheet(QStringLiteral("background-color:#323436;"));
    splitLine2 = new QLabel(this);
    splitLine2->setGeometry(0, 86, width(), 1);
    splitLine2->setStyleSheet(QStringLiteral("background-color:#561c12;"));

    scrollArea = new BaseScrollView(this);
    scrollArea->setGeometry(0, 86, width(), height() - 86);
    // The scroll area also starts at y 86 and was created later, so without raise() it would cover
    // this line.
    splitLine2->raise();

    devicesListCtrl = DevicesListCtrl::getInstance();
    // These two connections form a loop: the page asks for the picture of one index, and the slot
    // that receives it asks for the next.
    connect(this, &DevicesListView::sgnGetChannelPic, devicesListCtrl, &DevicesListCtrl::slotGetChannelPic);
    connect(devicesListCtrl, &DevicesListCtrl::sgnGetChannelPicFinished, this,
            &DevicesListView::slotGetChannelPicFinished);

    threadCtrl = new ThreadCtrl(this, kTaskList);
    // Queued, so the slot runs from the page's event loop and not inside the task's emit.
    connect(threadCtrl, &ThreadCtrl::resultReady, this, &DevicesListView::slotHandleResult, Qt::QueuedConnection);

    decryptKeyEdit = new MyEditBox(this);
    const int boxResult = decryptKeyEdit->init(tr("Please Input Decrypt Key"));
    if (boxResult != 0) {
        release();
        return boxResult;
    }
    decryptKeyEdit->hide();
    connect(decryptKeyEdit, &MyEditBox::sgnOK, this, &DevicesListView::slotDecryptKeyBoxOK);
    return 0;
}

// Hiding makes the cards vanish at once although they are destroyed later. Clearing deviceViews
// makes a late answer for an old index fall out of range.
void DevicesListView::deleteCards()
{
    // Deferred: the card whose own button asked for the refresh is still in
    // its handler.
    for (DeviceView* card : deviceViews) {
        card->hide();
        card->deleteLater();
    }
    deviceViews.clear();
}

void DevicesListView::showError(const QString& text)
{
    errorPrompt->setText(text);
    // The label has room for 250 by 20 pixels, so a long text is cut off there; the tooltip gives
    // it in full.
    errorPrompt->setToolTip(text);
    errorPrompt->show();
    hintIconLabel->show();
}

void DevicesListView::hideError()
{
    errorPrompt->hide();
    hintIconLabel->hide();
}

void DevicesListView::slotGetDevicesList()
{
    ++reloads_;
    request(Query::List, QString());
}

void DevicesListView::slotSearchDevice(QString deviceID)
{
    std::printf("\n==DevicesListView::slotSearchDevice deviceID=%s\n", deviceID.toUtf8().constData());
    std::fflush(stdout);
    // Reported before request() is reached, so the present grid stays.
    if (deviceID.isEmpty()) {
        showError(tr("Please input the device serial number!"));
        return;
    }
    request(Query::Search, deviceID);
}

// Common entrance for loading and searching; the old cards go even when the query has to wait. For
// example, while search A runs, search B and then a reload are asked for: the reload overwrites B
// in next_ and starts when A ends.
void DevicesListView::request(Query query, const QString& deviceId)
{
    // The old grid goes at once; no picture of it arrives any more.
    devicesListCtrl->setPicEnabled(false);
    deleteCards();
    if (query == Query::List) {
        // buildGrid() can only make the content taller, so a reload goes back to the height of the
        // visible area.
        scrollArea->contentWidget()->setFixedHeight(scrollArea->height());
    } else {
        // A search removes an old message right away; a reload leaves it until the list has been
        // loaded.
        hideError();
    }
    if (running_ != Query::None) {
        next_ = query;  // only the newest request waits
        nextDeviceId_ = deviceId;
        return;
    }
    startQuery(query, deviceId);
}

// To be called only while no task is running, because it clears the list that a running task would
// be filling. Type and parameters have to be set before start().
void DevicesListView::startQuery(Query query, const QString& deviceId)
{
    devicesListCtrl->clearDevicesList();
    devicesList = devicesListCtrl->getDevicesList();
    running_ = query;
    if (query == Query::List) {
        threadCtrl->setType(kTaskList);
        threadCtrl->setParam(nullptr, devicesList);
    } else {
        threadCtrl->setType(kTaskSearch);
        // The task frees it.
        threadCtrl->setParam(new QString(QString::fromLatin1(deviceId.toLatin1())), devicesList);
    }
    threadCtrl->start();
}

void DevicesListView::slotHandleResult(int result)
{
    // Read and reset first: startQuery() below sets running_ anew, and a later reset would wipe
    // that out.
    const Query finished = running_;
    running_ = Query::None;
    // resultReady comes after the task's last touch of the list, but the
    // thread may not have quite ended: wait for it before another start.
    threadCtrl->wait();
    if (next_ != Query::None) {
        // A newer request came while this ran: its result replaces this one.
        const Query query = next_;
        next_ = Query::None;
        startQuery(query, nextDeviceId_);
        return;
    }
    if (finished == Query::Search) {
        slotSearchResult(result);
    }
    deleteCards();
    // 1 is the only result that counts as success. The reason kept by the task is added to the
    // message if there is one.
    if (result != 1) {
        const QString why = threadCtrl->failure();
        if (finished == Query::Search) {
            showError(why.isEmpty() ? tr("The search failed.") : tr("The search failed: %1").arg(why));
        } else {
            showError(why.isEmpty() ? tr("The devices list could not be loaded.")
                                    : tr("The devices list could not be loaded: %1").arg(why));
        }
        return;
    }
    if (finished == Query::List) {
        hideError();
    }
    buildGrid();
}

// Places card k in column k % 3 and row k / 3. Columns are 326 apart, a card of 306 plus a gap of
// 20; rows are 288 apart for cards 268 high and 256 for cards 236 high. With rows 288 apart, card
// 4 lands at x 326 + 28 = 354 and y 288 + 28 = 316.
void DevicesListView::buildGrid()
{
    ++gridsBuilt_;
    const bool international = g_isInternational;
    const int step = international ? 288 : 256;
    const QPixmap defaultCover(international ? QStringLiteral("Skin/big_morenfengmian_en.png")
                                             : QStringLiteral("Skin/big_morenfengmian.png"));
    QWidget* content = scrollArea->contentWidget();
    for (int k = 0; k < devicesList->size() && k < kMaxCards; ++k) {
        const DeviceChannelInfo* d = devicesList->at(k);
        // Height up to the end of this card's row. For k = 3 and a step of 288 it is 288 + 288 +
        // 28 = 604, more than the 530 of the visible area, so the content grows and can be
        // scrolled.
        const int needed = (k / 3) * step + step + 28;
        if (content->height() < needed) {
            content->setFixedHeight(needed);
        }
        auto* card = new DeviceView(content);
        if (card->init() != 0) {
            delete card;
            return;  // the cards built so far stay; no picture is asked for
        }
        // k is the index in the devices list and, because a finished pass appends one card, also
        // in deviceViews. Skipping an entry would break this and send clicks and pictures to the
        // wrong device.
        card->setDeviceIndex(k);
        card->setDeviceName(d ? d->channelName : QString());
        card->setCoverPixmap(defaultCover);
        // An entry without a record counts as offline. The decrypt shade is kept to online cards,
        // because taking it off again shows the play button.
        if (d && d->channelOnline) {
            if (d->encryptMode == 1 && !d->deviceAbility.contains(QLatin1String("TCM"))) {
                card->showDecryptShade(true);
            }
        } else {
            card->setOffline();
        }
        connect(card, &DeviceView::sgnShowDeviceOperate, this, &DevicesListView::slotShowDeviceOperate);
        connect(card, &DeviceView::sgnPlay, this, &DevicesListView::slotPlay);
        connect(card, &DeviceView::sgnShowLocalRecord, this, &DevicesListView::slotShowLocalRecord);
        connect(card, &DeviceView::sgnShowCloudRecord, this, &DevicesListView::slotShowCloudRecord);
        connect(card, &DeviceView::sgnShowAlarmMsgsListView, this, &DevicesListView::slotShowAlarmMsgsListView);
        connect(card, &DeviceView::sgnGetDevicesList, this, &DevicesListView::slotGetDevicesList);
        connect(card, &DeviceView::sgnDecryptShadeClicked, this, &DevicesListView::slotShowDecryptKeyBox);
        card->move((k % 3) * 326 + 28, (k / 3) * step + 28);
        // A widget added to a parent that is already visible stays hidden until it is shown.
        card->show();
        deviceViews.append(card);
    }
    if (!deviceViews.isEmpty()) {
        // request() switched the pictures off. They come on again once the cards are in place, and
        // asking for index 0 starts the chain.
        devicesListCtrl->setPicEnabled(true);
        emit sgnGetChannelPic(0);
    }
}

// A null picture leaves the default cover, but the chain goes on, so one failure does not stop the
// rest. With three cards it asks for 1, then 2, and ends because 3 is not below the size. An index
// without a card ends it too.
void DevicesListView::slotGetChannelPicFinished(int deviceIndex, QPixmap pixmap)
{
    if (deviceIndex < 0 || deviceIndex >= deviceViews.size()) {
        return;
    }
    if (!pixmap.isNull()) {
        deviceViews.at(deviceIndex)->setCoverPixmap(pixmap);
    }
    if (deviceIndex + 1 < deviceViews.size()) {
        emit sgnGetChannelPic(deviceIndex + 1);
    }
}

void DevicesListView::slotShowDecryptKeyBox(int index)
{
    // The box hands back just the text, so the card it was opened for is remembered here.
    decryptKeyIndex = index;
    decryptKeyEdit->showBox();
}

void DevicesListView::slotDecryptKeyBoxOK(QString decryptKey)
{
    // The grid may have changed while the box was open, so the index is checked again. During a
    // task the list is being refilled, and its records must not be touched.
    if (decryptKey.isEmpty() || decryptKeyIndex < 0 || decryptKeyIndex >= deviceViews.size() ||
        running_ != Query::None) {
        return;
    }
    DeviceChannelInfo* d = devicesListCtrl->getDeviceInfo(decryptKeyIndex);
    if (!d) {
        return;
    }
    d->decryptKey = decryptKey;
    deviceViews.at(decryptKeyIndex)->showDecryptShade(false);
}

// Only writes the outcome to the console; slotHandleResult() updates the page.
void DevicesListView::slotSearchResult(int result)
{
    if (result == 1) {
        std::printf("\n DevicesListView::slotSearchResult channelNum = %d\n", static_cast<int>(devicesList->size()));
    } else {
        std::printf("\n DevicesListView::slotSearchResult result != 1\n");
    }
    std::fflush(stdout);
}

void DevicesListView::slotReturnToLogin()
{
    hide();
    emit sgnReturnToLogin();
}

void DevicesListView::slotShowAddDevice()
{
    hide();
    emit sgnShowAddDevice();
}

// Generates the slots that leave this page for another one: each hides the page first and then
// passes the card's index on.
#define QZ_NAVIGATE(slot, signal)         \
    void DevicesListView::slot(int index) \
    {                                     \
        hide();                           \
        emit signal(index);               \
    }
QZ_NAVIGATE(slotShowDeviceOperate, sgnShowDeviceOperate)
QZ_NAVIGATE(slotPlay, sgnPlay)
QZ_NAVIGATE(slotShowLocalRecord, sgnShowLocalRecord)
QZ_NAVIGATE(slotShowCloudRecord, sgnShowCloudRecord)
QZ_NAVIGATE(slotShowAlarmMsgsListView, sgnShowAlarmMsgsListView)
#undef QZ_NAVIGATE
