/*
 * Shows the alarms of one device channel as a grid of tiles, loads their thumbnails one after
 * another and opens large pictures in a dialog that steps through the list. Queries and deletes
 * share one worker thread, and isQuerying keeps a second task from starting until slotHandleResult
 * has run. The worker fills alarmList and listAlarms builds alarmViews from it, so an index means
 * the same alarm in both. Downloads answer later with a sequence number, and an answer that is no
 * longer awaited is dropped. A successful delete repeats the search instead of taking out one
 * tile.
 */
#include "demo_view/alarm_msgs_list_view.h"

#include <QDateTime>
#include <QLabel>

#include "demo_ctrl/cover_picture.h"
#include "demo_ctrl/curl_download.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_ctrl/thread_ctrl.h"
#include "demo_view/alarm_msg_view.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

// Task types given to ThreadCtrl; slotHandleResult reads the type back to tell which task has
// ended.
constexpr int kAlarmTaskQuery = 3;
constexpr int kAlarmTaskDelete = 4;
constexpr int kAlarmBodyTop = 43;
// Measured inside the body, just below the separator lines at 62 and 63.
constexpr int kAlarmTileTop = 64;
constexpr int kAlarmColumns = 4;
// The steps are the tile size plus a gap of 18: 230 + 18 across and 168 + 18 down.
constexpr int kAlarmColumnStep = 248;
constexpr int kAlarmRowStep = 186;

}  // namespace

AlarmMsgsListView::AlarmMsgsListView(QWidget* parent) : QWidget(parent) {}

AlarmMsgsListView::~AlarmMsgsListView()
{
    // The task may still fill the list: it ends before the records go.
    delete alarmThread;
    alarmThread = nullptr;
    delete smallPicDownload;
    delete bigPicDownload;
    smallPicDownload = nullptr;
    bigPicDownload = nullptr;
    // The tiles and the scroll view are child widgets, which the base destructor deletes after
    // this body, so they can still be used here.
    clearAlarmMsgs();
}

// Returns -1 when the search bar or the dialog cannot be set up, and the page is then only partly
// built. The downloads and the thread come last, so they exist only after everything before them
// has succeeded.
int AlarmMsgsListView::init()
{
    // Working buffers, allocated once and lent to every picture() call.
    decryptBuffer.assign(kBufferBytes, 0);
    pngBuffer.assign(kBufferBytes, 0);
    setGeometry(0, 0, 1022, 616);

    topLine = new QLabel(this);
    topLine->setGeometry(0, 0, width(), 1);
    topLine->setStyleSheet(QStringLiteral("background-color:#fd8b30;"));

    topBar = new QWidget(this);
    topBar->setGeometry(0, 1, width(), 42);
    topBar->setStyleSheet(QStringLiteral("background-color:#2c2d30;"));
    topBar->setAttribute(Qt::WA_StyledBackground);

    backBtn = new IconTextBtn(topBar);
    backBtn->setParams(QStringLiteral("Skin/common_icon_back"), tr("Back to Devices List"), 11, QColor(176, 175, 175),
                       QStringLiteral("Microsoft YaHei"));
    backBtn->move(22, 6);
    connect(backBtn, &IconTextBtn::clicked, this, &AlarmMsgsListView::slotReturnToDevicesList);

    statusInfo = new QLabel(topBar);
    statusInfo->setStyleSheet(QStringLiteral("color:#b0afaf;font:11pt;font-family:Microsoft YaHei;"));
    statusInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusInfo->setWordWrap(true);
    statusInfo->setGeometry(topBar->width() - 600, 6, 600, 50);

    body = new QWidget(this);
    body->setGeometry(0, kAlarmBodyTop, width(), height() - kAlarmBodyTop);
    fillBackground(body, QColor(32, 34, 36));

    channelName = new QLabel(body);
    channelName->setStyleSheet(QStringLiteral("color:#ffffff;font:12pt;font-family:Microsoft YaHei;"));
    channelName->setGeometry(30, 6, 300, 50);

    searchBar = new SearchBar(body);
    if (searchBar->init() != 0) {
        return -1;
    }
    searchBar->move(337, 14);
    connect(searchBar, &SearchBar::sgnSearch, this, &AlarmMsgsListView::slotSearch);
    connect(searchBar, &SearchBar::sgnFocusIn, this, &AlarmMsgsListView::slotShowOrHideCalendar);

    calendarWidget = new Calendar(body);
    calendarWidget->init();
    calendarWidget->setGeometry(337, 50, 348, 300);
    connect(calendarWidget, &Calendar::sgnClicked, this, &AlarmMsgsListView::slotSetSearchData);
    calendarWidget->hide();

    line1 = new QLabel(body);
    line1->setGeometry(0, 62, body->width(), 1);
    line1->setStyleSheet(QStringLiteral("background-color:#000000;"));
    line2 = new QLabel(body);
    line2->setGeometry(0, 63, body->width(), 1);
    line2->setStyleSheet(QStringLiteral("background-color:#323436;"));

    scrollView = new BaseScrollView(body);
    scrollView->setGeometry(0, kAlarmTileTop, body->width(), body->height() - kAlarmTileTop);
    // The scroll view was created later and would cover the calendar, which reaches down over it.
    calendarWidget->raise();

    bigPicDialog = new AlarmMsgBigPicView(this);
    if (bigPicDialog->init() != 0) {
        return -1;
    }
    connect(this, &AlarmMsgsListView::sgnReply, bigPicDialog, &AlarmMsgBigPicView::slotReply);
    connect(bigPicDialog, &AlarmMsgBigPicView::sgnLast, this, &AlarmMsgsListView::slotLast);
    connect(bigPicDialog, &AlarmMsgBigPicView::sgnNext, this, &AlarmMsgsListView::slotNext);
    bigPicDialog->hide();

    smallPicDownload = new CurlDownload(this);
    // Queued, so the slot runs only after startDownload has returned and its number is stored in
    // smallPicWaiting, however soon the download ends.
    connect(smallPicDownload, &CurlDownload::sgnFinished, this, &AlarmMsgsListView::slotCurlDownloadFinishedS,
            Qt::QueuedConnection);
    bigPicDownload = new CurlDownload(this);
    connect(bigPicDownload, &CurlDownload::sgnFinished, this, &AlarmMsgsListView::slotCurlDownloadFinishedB,
            Qt::QueuedConnection);

    alarmThread = new ThreadCtrl(this, kAlarmTaskQuery);
    // Queued, so the result is handled on the page's own thread, where widgets may be touched.
    connect(alarmThread, &ThreadCtrl::resultReady, this, &AlarmMsgsListView::slotHandleResult, Qt::QueuedConnection);
    return 0;
}

void AlarmMsgsListView::setPictureTimeoutMs(int ms)
{
    // Both downloads are created together in init(), so one test covers the two.
    if (smallPicDownload) {
        smallPicDownload->setTimeoutMs(ms);
        bigPicDownload->setTimeoutMs(ms);
    }
}

void AlarmMsgsListView::setStatus(const QString& text)
{
    if (statusInfo) {
        statusInfo->setText(text);
    }
}

QPixmap AlarmMsgsListView::defaultCover() const
{
    return QPixmap(g_isInternational ? QStringLiteral("Skin/small_morenfengmian_en.png")
                                     : QStringLiteral("Skin/small_morenfengmian.png"));
}

// Prepares the page for the current deviceIndex and today's date but starts no query;
// slotGetCurrentAlarmMsgs and slotSearch do that.
void AlarmMsgsListView::showAlarmMsgsListView()
{
    if (!searchBar) {
        return;
    }
    const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex);
    if (d) {
        channelName->setText(d->channelName);
    }
    const QDate today = QDate::currentDate();
    searchBar->setText(today.toString(QStringLiteral("yyyy-MM-dd")));
    calendarWidget->setSelectedDate(today);
    calendarWidget->hide();
    setStatus(QString());
    show();
}

// Empties the page and owns the deletion of the records. With both waiting numbers at zero, the
// finished slots refuse answers still on their way, although the transfers themselves are not
// stopped here. It must not run while a task uses alarmList: the slots that lead here test
// isQuerying, and the destructor ends the thread first.
void AlarmMsgsListView::clearAlarmMsgs()
{
    isFetchingSmallPics = false;
    smallPicWaiting = 0;
    bigPicWaiting = 0;
    bigPicFor = -1;
    for (AlarmMsgView* tile : alarmViews) {
        // Deferred: the tile whose delete asked for this is still in its handler.
        tile->hide();
        tile->deleteLater();
    }
    alarmViews.clear();
    if (scrollView) {
        // Back to the visible height, because listAlarms only makes the content taller; otherwise
        // a short list after a long one would keep the long scroll range.
        scrollView->contentWidget()->setFixedHeight(scrollView->height());
    }
    qDeleteAll(alarmList);
    alarmList.clear();
}

void AlarmMsgsListView::queryAlarmMsgs(const QString& beginTime, const QString& endTime)
{
    clearAlarmMsgs();
    alarmQuery.beginTime = beginTime;
    alarmQuery.endTime = endTime;
    const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex);
    // Without a device the page stays empty and isQuerying stays false, so a later search is still
    // accepted.
    if (!d || !alarmThread) {
        return;
    }
    alarmQuery.deviceId = d->deviceId;
    alarmQuery.channelId = d->channelId;
    // Kept with the query, so pictures that arrive later are opened with the key of the device
    // they were listed for, even if deviceIndex has changed since.
    decryptKey = d->decryptKey;
    alarmQuery.count = kMaxAlarms;
    isQuerying = true;
    alarmThread->setType(kAlarmTaskQuery);
    // The task works on these two members through their addresses, so neither may change until
    // slotHandleResult runs.
    alarmThread->setParam(&alarmQuery, &alarmList);
    alarmThread->start();
}

void AlarmMsgsListView::slotGetCurrentAlarmMsgs()
{
    if (isQuerying) {
        return;
    }
    queryAlarmMsgs(getTodayBeginTime(), getCurrentTime());
}

void AlarmMsgsListView::slotSearch(QString date)
{
    if (isQuerying) {
        setStatus(tr("Status>>>OpenApi request too frequently!"));
        return;
    }
    setStatus(tr("Status>>>Querying alarm message..."));
    // The whole day: 2024-05-01 becomes 2024-05-01 00:00:00 to 2024-05-01 23:59:59.
    queryAlarmMsgs(date + QStringLiteral(" 00:00:00"), date + QStringLiteral(" 23:59:59"));
}

void AlarmMsgsListView::slotHandleResult(int result)
{
    // Cleared first, because the slotSearch call after a delete would otherwise refuse to start.
    isQuerying = false;
    // resultReady comes after the task's last touch of the list; the thread
    // may not quite have ended.
    alarmThread->wait();
    const int type = alarmThread->getType();
    if (type == kAlarmTaskQuery) {
        listAlarms(result);
    } else if (type == kAlarmTaskDelete) {
        // A delete reports 0 for failure and 1 for success, unlike a query, where 0 means an empty
        // list.
        if (result == 0) {
            setStatus(tr("Status>>>Delete Alarm Message Failed!"));
        } else if (result == 1) {
            setStatus(tr("Status>>>Delete Alarm Message Succeed!"));
            // Rebuilds all tiles, and with them the indexes. It starts the same thread object
            // again, which is why the wait above comes first.
            slotSearch(searchBar->text());
        }
    }
}

// Takes the result of a query: negative for failure, zero for no alarms, otherwise the number
// shown in the status. The tiles are made from alarmList itself, not from that number.
void AlarmMsgsListView::listAlarms(int result)
{
    if (result < 0) {
        setStatus(tr("Status>>>Get Alarm Messages List Failed!"));
        return;
    }
    if (result == 0) {
        setStatus(tr("Status>>>There is no Alarm Message for Current Date!"));
        return;
    }
    setStatus(tr("Status>>>Get[") + QString::number(result) + tr("]Alarm Messages."));
    const QPixmap cover = defaultCover();
    QWidget* content = scrollView->contentWidget();
    for (int i = 0; i < alarmList.size(); ++i) {
        // Height needed for the row of tile i. Tile 9 is in row 2, so 2 * 186 + 204 = 576; its
        // lower edge is at 390 + 168 = 558, which leaves 18 pixels below it.
        const int needed = (i / kAlarmColumns) * kAlarmRowStep + 204;
        if (content->height() < needed) {
            content->setFixedHeight(needed);
        }
        auto* tile = new AlarmMsgView(content);
        if (tile->init() != 0) {
            delete tile;
            return;  // the tiles so far stay; no picture is fetched
        }
        tile->setIndex(i);
        tile->setPicture(cover);
        // A null record still gets a tile, with an empty time, so that tile and record indexes
        // stay equal.
        tile->setAlarmTime(alarmList.at(i) ? alarmList.at(i)->alarmTime : QString());
        connect(tile, &AlarmMsgView::sgnRemoveAlarmMsg, this, &AlarmMsgsListView::slotRemoveAlarmMsg);
        connect(tile, &AlarmMsgView::sgnAlarmSmallPicLblDblClicked, this,
                &AlarmMsgsListView::slotAlarmSmallPicLblDblClicked);
        // Tile 9 is in column 1 and row 2, so it goes to x 268 and y 390.
        tile->move((i % kAlarmColumns) * kAlarmColumnStep + 20, (i / kAlarmColumns) * kAlarmRowStep + 18);
        tile->show();
        alarmViews.append(tile);
    }
    if (!alarmViews.isEmpty()) {
        // Starts the chain of thumbnails: only one is loaded at a time, and each finished download
        // asks for the next.
        smallPicIndex = 0;
        isFetchingSmallPics = true;
        fetchSmallPic(0);
    }
}

// Returns a null pixmap when the bytes give no image; callers then leave the picture already
// shown. All calls share the two buffers, so this belongs to the page's thread only.
QPixmap AlarmMsgsListView::picture(const QByteArray& data, const QString& deviceId)
{
    const QImage image = sealedOrPlainImage(data, decryptKey.toLatin1(),
                                            OpenApiCtrl::getInstance()->getToken().toLatin1(), deviceId.toLatin1(),
                                            &decryptBuffer, &pngBuffer);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

void AlarmMsgsListView::fetchSmallPic(int index)
{
    if (index < 0 || index >= alarmList.size()) {
        return;
    }
    const AlarmMessageInfo* a = alarmList.at(index);
    smallPicWaiting = smallPicDownload->startDownload(a ? a->thumbUrl : QString(), a ? a->deviceId : QString());
}

void AlarmMsgsListView::slotCurlDownloadFinishedS(QByteArray data, QString deviceId, quint64 sequence)
{
    // Zero means that nothing is awaited, so a sequence of zero must not count as a match.
    if (!isFetchingSmallPics || sequence == 0 || sequence != smallPicWaiting) {
        return;  // the page was emptied since
    }
    smallPicWaiting = 0;
    if (!data.isEmpty() && smallPicIndex >= 0 && smallPicIndex < alarmViews.size()) {
        const QPixmap p = picture(data, deviceId);
        if (!p.isNull()) {
            alarmViews.at(smallPicIndex)->setPicture(p);
        }
    }
    // Moves on after empty or unreadable data too: that tile keeps the default cover and the rest
    // still load.
    ++smallPicIndex;
    if (smallPicIndex < alarmViews.size()) {
        fetchSmallPic(smallPicIndex);
    } else {
        isFetchingSmallPics = false;
    }
}

void AlarmMsgsListView::slotAlarmSmallPicLblDblClicked(int alarmMsgIndex)
{
    if (isQuerying || alarmMsgIndex < 0 || alarmMsgIndex >= alarmViews.size()) {
        return;
    }
    bigPicIndex = alarmMsgIndex;
    showBigPic();
    bigPicDialog->show();
}

// Shows the alarm at bigPicIndex. A large picture already kept on the tile is used at once;
// otherwise the cover is shown and both arrows stay disabled until slotCurlDownloadFinishedB sets
// them again.
void AlarmMsgsListView::showBigPic()
{
    if (bigPicIndex < 0 || bigPicIndex >= alarmViews.size()) {
        return;
    }
    const QPixmap cached = alarmViews.at(bigPicIndex)->bigPicture();
    if (!cached.isNull()) {
        bigPicWaiting = 0;  // a fetch for another alarm no longer counts
        bigPicDialog->setPicture(cached);
        // With 5 tiles, index 0 disables the left arrow and index 4 the right one.
        bigPicDialog->setLastDisabled(bigPicIndex < 1);
        bigPicDialog->setNextDisabled(bigPicIndex + 1 >= alarmViews.size());
        return;
    }
    bigPicDialog->setPicture(defaultCover());
    bigPicDialog->setLastDisabled(true);
    bigPicDialog->setNextDisabled(true);
    fetchBigPic();
}

void AlarmMsgsListView::fetchBigPic()
{
    if (bigPicIndex < 0 || bigPicIndex >= alarmList.size()) {
        return;
    }
    const AlarmMessageInfo* a = alarmList.at(bigPicIndex);
    // Only the first picture of the record is used.
    const QString url = a && !a->picUrls.isEmpty() ? a->picUrls.first() : QString();
    // Stored beside the sequence number: the answer counts only if the number matches and the
    // dialog is still on this alarm.
    bigPicFor = bigPicIndex;
    bigPicWaiting = bigPicDownload->startDownload(url, a ? a->deviceId : QString());
}

void AlarmMsgsListView::slotCurlDownloadFinishedB(QByteArray data, QString deviceId, quint64 sequence)
{
    if (sequence == 0 || sequence != bigPicWaiting || bigPicFor != bigPicIndex) {
        return;  // another alarm or another list by now
    }
    bigPicWaiting = 0;
    if (!data.isEmpty() && bigPicIndex >= 0 && bigPicIndex < alarmViews.size()) {
        const QPixmap p = picture(data, deviceId);
        if (!p.isNull()) {
            // Kept on the tile, so coming back to this alarm needs no second download until the
            // list is emptied.
            alarmViews.at(bigPicIndex)->setBigPicture(p);
            emit sgnReply(p);
        }
    }
    // Set even when no picture came, so the user can step on from an alarm whose download failed.
    bigPicDialog->setLastDisabled(!(bigPicIndex > 0));
    bigPicDialog->setNextDisabled(!(bigPicIndex + 1 < alarmViews.size()));
}

void AlarmMsgsListView::slotLast()
{
    if (bigPicIndex - 1 >= 0) {
        --bigPicIndex;
        showBigPic();
    }
}

void AlarmMsgsListView::slotNext()
{
    if (bigPicIndex + 1 < alarmViews.size()) {
        ++bigPicIndex;
        showBigPic();
    }
}

void AlarmMsgsListView::slotRemoveAlarmMsg(int alarmMsgIndex)
{
    // One task at a time: the running one's parameter must not change.
    if (isQuerying || alarmMsgIndex < 0 || alarmMsgIndex >= alarmList.size() || !alarmList.at(alarmMsgIndex)) {
        return;
    }
    isQuerying = true;
    alarmThread->setType(kAlarmTaskDelete);
    // The record itself is the parameter and must outlive the task; isQuerying keeps a new query
    // from deleting it meanwhile. No list is passed, as a delete fills none.
    alarmThread->setParam(alarmList.at(alarmMsgIndex), nullptr);
    alarmThread->start();
}

void AlarmMsgsListView::slotShowOrHideCalendar()
{
    if (calendarWidget->isVisible()) {
        calendarWidget->hide();
    } else {
        calendarWidget->raise();
        calendarWidget->show();
    }
}

// Only fills in the date; the query waits for the search bar's own signal.
void AlarmMsgsListView::slotSetSearchData(QDate date)
{
    searchBar->setText(date.toString(QStringLiteral("yyyy-MM-dd")));
    calendarWidget->hide();
}

// A running task is not stopped here: its result is still handled while the page is hidden.
void AlarmMsgsListView::slotReturnToDevicesList()
{
    hide();
    emit sgnReturnToDevicesList(false);
}
