/*
 * Lists one device's recordings for a day and downloads one of them at a time. showRecordListView
 * starts a query, and slotRecordThreadResult fills the grid from its result. A download starts
 * through the starter; the kit's callbacks become queued signals, and their slots act only on the
 * index in downloadingIndex, where -1 means no download. Cancelling goes out as sgnCancelDownload
 * and ends in slotCancelBtnClicked, which after a key error also asks for a new key and retries.
 * Most page methods do nothing until init() has succeeded.
 */
#include "demo_view/record_list_view.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

#include "demo_ctrl/demo_records.h"
#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "demo_view/record_list_scroll_view.h"
#include "demo_widgets/scroll_view.h"
#include "demo_widgets/search_bars.h"
#include "demo_widgets/text_buttons.h"
#include "page_look.h"

namespace {

// The grid begins right below bandLine, which is 2 high at y 104.
constexpr int kGridTop = 106;
constexpr int kChannelWidth = 300;
// What the kit appends to the save path until a download is whole.
const char kPartSuffix[] = ".part";

// Passes each call on to the kit's shared instance. The argument list picks the overload: cloud
// downloads give channel, region and timeouts, device downloads a file name and a speed.
class KitDownloads : public RecordDownloadStarter {
public:
    int startCloud(int index, const QByteArray& token, const QByteArray& savePath, const QByteArray& deviceId,
                   int channel, const QByteArray& key, const QByteArray& regionId) override
    {
        return QZOpenSDK_Download::getInstance()->startDownload(
            index, token.constData(), savePath.constData(), deviceId.constData(), channel, key.constData(),
            regionId.constData(), RecordListView::kRecordTimeout, RecordListView::kRecordWait);
    }
    int startDevice(int index, const QByteArray& token, const QByteArray& savePath, const QByteArray& deviceId,
                    const QByteArray& key, const QByteArray& fileName) override
    {
        return QZOpenSDK_Download::getInstance()->startDownload(index, token.constData(), savePath.constData(),
                                                                deviceId.constData(), key.constData(),
                                                                fileName.constData(), RecordListView::kDeviceSpeed);
    }
    int stop(int index) override { return QZOpenSDK_Download::getInstance()->stopDownload(index); }
};

// Makes a begin time fit for a file name: "12:34:56" becomes "123456". Only ASCII digits are kept.
QString digitsOf(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            out += c;
        }
    }
    return out;
}

// The text must end in an open bracket: "Download finished[" with 3 gives "Download finished[3]!".
QString indexed(const QString& text, int index) { return text + QString::number(index) + QStringLiteral("]!"); }

}  // namespace

RecordListView::RecordListView(QWidget* parent)
    : QWidget(parent),
      selectedDate(QDate::currentDate()),
      cloudRecordDir(QStringLiteral("./data/cloudRecords")),
      deviceRecordDir(QStringLiteral("./data/deviceRecords")),
      starter(std::make_unique<KitDownloads>())
{
    // Queued also when a test reports from the GUI thread: a report never
    // runs inside the kit's call.
    connect(this, &RecordListView::sgnDownloadData, this, &RecordListView::slotDownloadData, Qt::QueuedConnection);
    connect(this, &RecordListView::sgnDownloadState, this, &RecordListView::slotDownloadState, Qt::QueuedConnection);
    // The label is a translation key, looked up by tr() here. The result is false when the dialog
    // is dismissed, whatever *key holds.
    keyPrompt = [this](const QString& label, QString* key) {
        bool ok = false;
        *key = QInputDialog::getText(this, tr("key changed"), tr(label.toLatin1().constData()), QLineEdit::Password,
                                     QString(), &ok);
        return ok;
    };
    hidePage();
}

RecordListView::~RecordListView()
{
    // The listener goes before the download is stopped, so reports caused by the stop are not sent
    // to a page being destroyed.
    if (listening) {
        QZOpenSDK_Download::getInstance()->setDownloadListener(nullptr);
        listening = false;
    }
    cancelRunningDownload();
}

void RecordListView::setDownloadStarter(std::unique_ptr<RecordDownloadStarter> s)
{
    // A null argument brings the kit's starter back, so starter can be used without a check.
    starter = s ? std::move(s) : std::make_unique<KitDownloads>();
}

int RecordListView::init()
{
    int result = 0;
    connect(this, &RecordListView::sgnSetShowInfo, this, &RecordListView::slotSetShowInfo);
    recordListCtrl = RecordListCtrl::getInstance();
    connect(recordListCtrl, &RecordListCtrl::sgnRecordThreadResult, this, &RecordListView::slotRecordThreadResult);

    scrollView = new RecordListScrollView(this);
    // Four cells of 230 with three gaps of 18 take 974 pixels.
    scrollView->setGrid(230, 188, 4, 18);
    connect(scrollView, &RecordListScrollView::sgnPlayBtnClicked, this, &RecordListView::slotPlayBtnClicked);
    connect(scrollView, &RecordListScrollView::sgnDownloadBtnClicked, this, &RecordListView::slotDownloadBtnClicked);
    connect(scrollView, &RecordListScrollView::sgnCancelBtnClicked, this, &RecordListView::slotCancelBtnClicked);
    // The next three join signal to signal: the page's download signals pass through the grid to
    // its tiles.
    connect(this, &RecordListView::sgnDownloadPercent, scrollView, &RecordListScrollView::sgnDownloadPercent);
    connect(this, &RecordListView::sgnCancelDownload, scrollView, &RecordListScrollView::sgnCancelDownload);
    connect(this, &RecordListView::sgnSetDownloadUI, scrollView, &RecordListScrollView::sgnSetDownloadUI);

    topLine = new SplitLine(this, QColor(253, 139, 48), 1);
    bandLine = new SplitLine(this, Qt::black, QColor(50, 52, 54), 2);

    backBtn = new IconTextBtn(this);
    backBtn->setParams(QStringLiteral("Skin/common_icon_back"), tr("Back to Devices List"), 11, QColor(176, 175, 175),
                       QStringLiteral("Microsoft YaHei"));
    connect(backBtn, &IconTextBtn::clicked, this, &RecordListView::slotBackBtnClicked);

    channelName = new QLabel(this);
    channelName->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12));
    channelName->setStyleSheet(QStringLiteral("color:#ffffff;"));

    searchBar = new SearchBar(this);
    // A failure here doesn't end the setup. The remaining widgets are still made, but initialised
    // stays false.
    if (searchBar->init() != 0) {
        result = -1;
    }
    connect(searchBar, &SearchBar::sgnFocusIn, this, &RecordListView::slotShowOrHideCalendar);
    connect(searchBar, &SearchBar::sgnSearch, this, &RecordListView::slotSearch);

    calendarWidget = new Calendar(this);
    calendarWidget->init();
    connect(calendarWidget, &Calendar::sgnClicked, this, &RecordListView::slotSetText);
    calendarWidget->hide();

    statusInfo = new QLabel(this);
    statusInfo->setFont(QFont(QStringLiteral("Microsoft YaHei"), 11));
    statusInfo->setStyleSheet(QStringLiteral("color:#B0AFAF;"));
    statusInfo->setText(QStringLiteral("Status>>>"));

    QZOpenSDK_Download::getInstance()->setDownloadListener(this);
    listening = true;
    // Must be set before refreshLayout, which returns early without it.
    initialised = result == 0;
    refreshLayout();
    fillBackground(this, QColor(32, 34, 36));
    return result;
}

void RecordListView::refreshLayout()
{
    if (!initialised) {
        DEMO_LOG("RecordListView::refreshLayout", "please call init() first!!!\n");
        return;
    }
    if (parentWidget()) {
        setGeometry(parentWidget()->rect());
    }
    const int w = width();
    topLine->setGeometry(0, 0, w, 1);
    bandLine->setGeometry(0, 104, w, 2);
    backBtn->move(10, 10);
    channelName->adjustSize();
    channelName->move(30, 44 + (62 - channelName->height()) / 2);
    searchBar->move(337, 58);
    calendarWidget->setGeometry(searchBar->x(), searchBar->y() + searchBar->height() + 2, 348, 300);
    statusInfo->adjustSize();
    statusInfo->move(w - 16 - statusInfo->width(), (42 - statusInfo->height()) / 2);
    // qMax keeps the grid's height from going negative on a page lower than 106.
    scrollView->setViewRect(QRect(0, kGridTop, w, qMax(0, height() - kGridTop)));
}

void RecordListView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.fillRect(0, 2, width(), 42, QColor(44, 45, 48));
}

void RecordListView::slotSetShowInfo(QString info)
{
    if (!initialised) {
        DEMO_LOG("RecordListView::slotSetShowInfo", "please call init() first!!!\n");
        return;
    }
    statusInfo->setText(QStringLiteral("Status>>>") + info);
    statusInfo->adjustSize();
    statusInfo->show();
    // The label is aligned by its right edge, so each new text needs a new x.
    statusInfo->move(width() - 16 - statusInfo->width(), (42 - statusInfo->height()) / 2);
}

void RecordListView::showDeviceRecordListView(int index) { showRecordListView(0, index); }

void RecordListView::showCloudRecordListView(int index) { showRecordListView(1, index); }

// type is 0 for records on the device and 1 for cloud records; recordType keeps it for the later
// play and download clicks.
void RecordListView::showRecordListView(int type, int index)
{
    if (!initialised) {
        DEMO_LOG(type ? "RecordListView::showCloudRecordListView" : "RecordListView::showDeviceRecordListView",
                 "please call init() first!!!\n");
        return;
    }
    recordType = type;
    deviceIndex = index;
    show();
    // The source has to be chosen before the query starts.
    recordListCtrl->setIsCloud(recordType == 1);
    calendarWidget->setSelectedDate(selectedDate);
    const int result = recordListCtrl->queryRecordListAsyn(deviceIndex, selectedDate);
    // A refused query leaves the page open with a message, and the previous deviceId and search
    // text stay.
    if (result != 0) {
        emit sgnSetShowInfo(result == -1 ? tr("Query too frequently!")
                                         : result == -2 ? tr("Get device information failed!") : tr("Unknown error!"));
        return;
    }
    slotSetText(selectedDate);
    // Read only after the query was accepted. Cover pictures and downloads use this copy.
    deviceId = recordListCtrl->getCurrentDeviceId();
    emit sgnSetShowInfo(recordType ? tr("Getting cloud records list...") : tr("Getting device records list..."));
    const QString text = tr("Channel Name : ") + recordListCtrl->getCurrentChannelName();
    // Cuts the text to 300 pixels with an ellipsis before the label takes its size from it.
    channelName->setText(QFontMetrics(channelName->font()).elidedText(text, Qt::ElideRight, kChannelWidth));
    channelName->adjustSize();
}

void RecordListView::hidePage()
{
    hide();
    // The constructor calls this before init() has made the grid.
    if (scrollView) {
        scrollView->clearRecords();
    }
}

// A positive result is shown with the success text, a negative one as an error code, and 0 means
// no records that day. Old tiles are cleared in all three cases.
void RecordListView::slotRecordThreadResult(int result)
{
    if (!initialised) {
        DEMO_LOG("RecordListView::slotRecordThreadResult", "please call init() first!!!\n");
        return;
    }
    scrollView->clearRecords();
    if (result > 0) {
        emit sgnSetShowInfo(tr("Get records list succeed[") + QString::number(result) + QStringLiteral("]!"));
    } else if (result < 0) {
        emit sgnSetShowInfo(tr("Get records list failed[") + QString::number(result) + QStringLiteral("]!"));
    } else {
        emit sgnSetShowInfo(tr("There is no record for current date!"));
    }
    if (result <= 0) {
        return;
    }
    for (const RecordInfo* r : *recordListCtrl->getRecordList()) {
        // Copies the fields, so the tiles don't depend on the controller's list. The grid owns the
        // copy once it is added.
        auto* info = new RecordThumbInfo;
        info->beginTime = r->beginTime;
        info->endTime = r->endTime;
        info->thumbUrl = r->thumbUrl;
        info->recordType = recordType;
        // Later play, download and cancel signals carry this index, and getRecordInfo looks the
        // record up by it.
        info->index = r->listIndex;
        scrollView->addRecord(info);
    }
    scrollView->showRecords(DevicesListCtrl::getInstance()->getDecryptKey(deviceId), deviceId);
}

void RecordListView::slotPlayBtnClicked(int index)
{
    // hidePage() below would remove the tiles of a running download, so playing is refused until
    // it ends.
    if (downloadingIndex != -1) {
        emit sgnSetShowInfo(tr("Downloading record!"));
        return;
    }
    hidePage();
    DEMO_LOG("RecordListView::slotPlayBtnClicked", "slotPlayBtnClicked-%d\n", index);
    if (recordType == 0) {
        emit sgnPlayDeviceRecord(index);
    } else {
        emit sgnPlayCloudRecord(index);
    }
}

void RecordListView::slotDownloadBtnClicked(int index)
{
    const QString dir = recordType == 1 ? cloudRecordDir : deviceRecordDir;
    if (!QDir(dir).exists()) {
        QDir().mkpath(dir);
    }
    if (downloadingIndex != -1) {
        emit sgnSetShowInfo(tr("Downloading record!"));
        return;
    }
    const RecordInfo* record = recordListCtrl ? recordListCtrl->getRecordInfo(index) : nullptr;
    if (!record) {
        return;  // the grid offers only listed records
    }
    // Set before the start: startCloudDownload reads it, and the queued reports are compared with
    // it.
    downloadingIndex = index;
    // A code left from an earlier download would make a plain cancel ask for a key.
    keyErrorCode = 0;
    const QString digits = digitsOf(record->beginTime);
    recordSize = record->fileSize;
    receivedBytes = 0;
    int started;
    if (recordType == 1) {
        // With the digits 123456 the cloud file is "123456_download_.mp4" and the device file
        // "_download_123456.mp4".
        savePath = (cloudRecordDir + QStringLiteral("/") + digits + QStringLiteral("_download_.mp4")).toLatin1();
        // The first attempt uses the preset key. If the kit reports a key error, askDecryptKey
        // calls the same method with the typed one.
        started = startCloudDownload(initialCloudKey) ? 0 : -1;
    } else {
        savePath = (deviceRecordDir + QStringLiteral("/_download_") + digits + QStringLiteral(".mp4")).toLatin1();
        const QByteArray key = DevicesListCtrl::getInstance()->getDecryptKey(deviceId).toLatin1();
        started = starter->startDevice(index, OpenApiCtrl::getInstance()->getToken().toLatin1(), savePath,
                                       deviceId.toLatin1(), key, record->recordName.toLatin1());
        if (started == 0) {
            emit sgnSetShowInfo(tr("Device record downloading OpenApi requesting..."));
        }
    }
    if (started != 0) {
        endRefusedStart(index);
        return;
    }
    // Sent only after an accepted start, so a refused one leaves the tile unchanged.
    emit sgnSetDownloadUI(index, true);
}

// Needs downloadingIndex and savePath to be set by the caller. Also returns false when the record
// is no longer in the list.
bool RecordListView::startCloudDownload(const QString& key)
{
    const RecordInfo* record = recordListCtrl->getRecordInfo(downloadingIndex);
    if (!record) {
        return false;
    }
    // A retry receives the file from the beginning, so the progress counts from zero again.
    receivedBytes = 0;
    const int r = starter->startCloud(downloadingIndex, OpenApiCtrl::getInstance()->getToken().toLatin1(), savePath,
                                      deviceId.toLatin1(), record->channelId, key.toLatin1(),
                                      record->recordRegionId.toLatin1());
    if (r == 0) {
        emit sgnSetShowInfo(tr("Cloud record downloading OpenApi requesting..."));
    }
    return r == 0;
}

// The kit answers a refused start at once and reports nothing later: the
// page would otherwise wait in the downloading state for ever.
void RecordListView::endRefusedStart(int index)
{
    removeSaveFiles();
    downloadingIndex = -1;
    emit sgnSetShowInfo(indexed(tr("Download failed and stopped["), index));
}

// Deletes both the whole and the partial file. QFile::remove just returns false for a missing
// file, so calling this twice for one download does no harm.
void RecordListView::removeSaveFiles()
{
    if (savePath.isEmpty()) {
        return;
    }
    const QString path = QString::fromLatin1(savePath);
    QFile::remove(path);
    QFile::remove(path + QLatin1String(kPartSuffix));
}

// Only emits: the page's counters change in the queued slot, not inside the kit's call.
void RecordListView::onDownloadReceiveData(int index, int dataLen) { emit sgnDownloadData(index, dataLen); }

void RecordListView::onDownloadState(int index, const char* code, int type)
{
    // Copied into a QString because the slot runs later, when the kit's buffer may be gone. Null
    // becomes an empty code, which matches none of the known ones.
    emit sgnDownloadState(index, QString::fromLatin1(code ? code : ""), type);
}

void RecordListView::slotDownloadData(int index, int dataLen)
{
    // Drops reports still in the queue after their download was cancelled or ended. The second
    // test is for a report whose own index is -1.
    if (index != downloadingIndex || downloadingIndex == -1) {
        return;
    }
    receivedBytes += static_cast<qint64>(dataLen);
    if (g_isInternational || recordSize <= 0) {
        // No size to divide by: the bytes received tell the progress.
        emit sgnSetShowInfo(tr("Downloading[") + QString::number(index) + QStringLiteral("]: ") +
                            QString::number(receivedBytes) + tr(" bytes received"));
        return;
    }
    // Multiplies before dividing: 50 of 200 bytes gives 5000 / 200 = 25, where 50 / 200 would be
    // 0. The cap holds the bar at 100 when more arrives than the listed size, such as 210 of 200.
    qint64 percent = receivedBytes * 100 / recordSize;
    if (percent > 100) {
        percent = 100;
    }
    emit sgnDownloadPercent(index, static_cast<int>(percent));
}

// Turns a report into a message and an action. The meaning of a code depends on type: "1" is a
// start under type 1 but a failure under type 0, and "7" is a timeout under type 1 but a key error
// under type 0.
void RecordListView::slotDownloadState(int index, QString code, int type)
{
    if (index != downloadingIndex || downloadingIndex == -1) {
        return;
    }
    enum Action { None, Cancel, CancelDelete, Finish, KeyError };
    QString message;
    // A code without a branch keeps this action and an empty message, so the download goes on and
    // the status line is emptied.
    Action action = None;
    if (type == 99) {
        message = tr("OpenApi request failed[") + QString::number(index) + QStringLiteral("]:") + code;
        action = Cancel;
    } else if (type == 1) {
        if (code == QLatin1String("0")) {
            message = indexed(tr("Download failed and stopped["), index);
            action = CancelDelete;
        } else if (code == QLatin1String("1")) {
            message = indexed(tr("Start to download["), index);
        } else if (code == QLatin1String("2")) {
            message = indexed(tr("Download finished["), index);
            action = Finish;
        } else if (code == QLatin1String("7")) {
            message = indexed(tr("Download timed out and stopped["), index);
            action = CancelDelete;
        } else if (code == QLatin1String("11") || code == QLatin1String("14")) {
            message = indexed(tr("Decrypt key error and download stopped["), index);
            // This value is what makes slotCancelBtnClicked open the prompt. The key error of type
            // 0 leaves it at 0, so that download simply ends.
            keyErrorCode = code.toInt();
            action = KeyError;
        }
    } else if (type == 0) {
        if (code == QLatin1String("1")) {
            message = indexed(tr("Download failed and stopped["), index);
            action = CancelDelete;
        } else if (code == QLatin1String("4")) {
            message = indexed(tr("Start to download["), index);
        } else if (code == QLatin1String("5")) {
            message = indexed(tr("Download finished["), index);
            action = Finish;
        } else if (code == QLatin1String("7")) {
            message = indexed(tr("Decrypt key error and download stopped["), index);
            action = CancelDelete;
        }
    }
    switch (action) {
    case KeyError:
        // The message first: the cancellation opens the prompt.
        emit sgnSetShowInfo(message);
        emit sgnCancelDownload(index);
        // If a tile answered the signal, the prompt has already run and set keyErrorCode to 0,
        // while a retry may be running under the same index. Without the second test that retry
        // would be cancelled here.
        if (downloadingIndex == index && keyErrorCode != 0) {
            slotCancelBtnClicked(index);  // no tile to carry it
        }
        // Skips the shared ending: the retry's own status text must not be overwritten with the
        // key error.
        return;
    case Cancel:
    case CancelDelete:
        emit sgnCancelDownload(index);
        // Still equal only when no tile passed the cancellation on; otherwise slotCancelBtnClicked
        // has already set it to -1.
        if (downloadingIndex == index) {
            slotCancelBtnClicked(index);
        }
        removeSaveFiles();
        break;
    case Finish:
        // Cleared first, so the next download can start. The saved file stays.
        downloadingIndex = -1;
        emit sgnSetDownloadUI(index, false);
        break;
    case None:
        break;
    }
    // Sent last, so the reason replaces the "Cancel downloading[" text that slotCancelBtnClicked
    // has just shown.
    emit sgnSetShowInfo(message);
}

// Serves the tile's cancel button as well as the failures in slotDownloadState. A second call for
// the same download finds -1 and returns, unless a retry is running.
void RecordListView::slotCancelBtnClicked(int index)
{
    if (index != downloadingIndex || downloadingIndex == -1) {
        return;
    }
    // Stops the kit before the files are deleted, as it may still be writing to them.
    starter->stop(index);
    removeSaveFiles();
    emit sgnSetShowInfo(indexed(tr("Cancel downloading["), index));
    emit sgnSetDownloadUI(index, false);
    // After a key error the index is kept, since askDecryptKey needs it for the retry; otherwise
    // the page becomes free here.
    if (keyErrorCode == 11 || keyErrorCode == 14) {
        askDecryptKey(keyErrorCode);
    } else {
        downloadingIndex = -1;
    }
}

void RecordListView::askDecryptKey(int code)
{
    // Answered or dismissed, this key error is dealt with: a later cancel
    // must not ask again.
    keyErrorCode = 0;
    const QString label = code == 11 ? QStringLiteral("mobile_common_input_video_Key_tip")
                                     : QStringLiteral("mobile_common_input_video_password_tip");
    QString key;
    const bool ok = keyPrompt && keyPrompt(label, &key);
    // The dialog runs its own event loop, so the download may have been ended while it was open;
    // hence the fresh look at the index. A dismissed prompt or an empty key gives the download up.
    if (!ok || key.isEmpty() || downloadingIndex == -1) {
        downloadingIndex = -1;
        return;
    }
    const int index = downloadingIndex;
    // The retry writes to the same savePath, whose files slotCancelBtnClicked has already removed.
    if (!startCloudDownload(key)) {
        endRefusedStart(index);
        return;
    }
    emit sgnSetDownloadUI(index, true);
}

// Ends a running download when the page is left, destroyed or searched again; does nothing when
// none is running.
void RecordListView::cancelRunningDownload()
{
    if (downloadingIndex == -1) {
        return;
    }
    const int index = downloadingIndex;
    keyErrorCode = 0;  // leaving: no prompt
    emit sgnCancelDownload(index);
    if (downloadingIndex == index) {
        slotCancelBtnClicked(index);  // no tile to carry it
    }
    removeSaveFiles();
}

void RecordListView::slotSearch(QString date)
{
    DEMO_LOG("RecordListView::slotSearch", "slotSearch[%s]\n", date.toLocal8Bit().constData());
    if (!initialised) {
        DEMO_LOG("RecordListView::slotSearch", "please call init() first!!!\n");
        return;
    }
    // Must come before clearRecords: the tiles that carry the cancellation have to exist still.
    cancelRunningDownload();
    scrollView->clearRecords();
    // While a query is running, the controller's list is left alone.
    if (!recordListCtrl->isQuerying()) {
        recordListCtrl->clearRecordList();
    }
    const QDate parsed = QDate::fromString(date, QStringLiteral("yyyy-MM-dd"));
    // Text that is no date in this format keeps the last selected day, and that day is queried
    // again.
    if (parsed.isValid()) {
        selectedDate = parsed;
    }
    calendarWidget->setSelectedDate(selectedDate);
    const int result = recordListCtrl->queryRecordListAsyn(deviceIndex, selectedDate);
    emit sgnSetShowInfo(result == 0    ? tr("Getting records list...")
                        : result == -1 ? tr("Query too frequently!")
                        : result == -2 ? tr("Get device information failed!")
                                       : tr("Unknown error!"));
}

void RecordListView::slotShowOrHideCalendar()
{
    if (calendarWidget->isVisible()) {
        calendarWidget->hide();
    } else {
        // Lifts the calendar above its sibling widgets, as it opens over the grid.
        calendarWidget->raise();
        calendarWidget->show();
    }
}

// Fills in the date and closes the calendar without querying; a search starts with the bar's
// sgnSearch.
void RecordListView::slotSetText(QDate date)
{
    searchBar->setText(date.toString(QStringLiteral("yyyy-MM-dd")));
    calendarWidget->hide();
}

void RecordListView::slotBackBtnClicked()
{
    DEMO_LOG("RecordListView::slotBackBtnClicked", "slotBackBtnClicked\n");
    // Comes before hidePage for the same reason as in slotSearch: hiding clears the tiles.
    cancelRunningDownload();
    // The next visit starts from the current day, not from the last one searched.
    selectedDate = QDate::currentDate();
    hidePage();
    emit sgnReturnToDevicesList(false);
}
