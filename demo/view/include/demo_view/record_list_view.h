// The record list page: one device channel's cloud or device records of a
// chosen day as a grid of tiles, playback of a record, and the download of
// one record at a time into "./data/cloudRecords" or "./data/deviceRecords"
// with progress, cancel and, for a cloud record whose key does not fit, a
// prompt for the key.
//
// The page is the kit's download listener. The kit calls it on its own
// threads; the page only forwards each report, queued, to the GUI thread and
// acts there, so every field is the GUI thread's alone. Reports for another
// index than the running download are dropped (a late report of a cancelled
// download must not end or delete the next one).
#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "qzopensdk/qzopensdk_class.h"

class Calendar;
class IconTextBtn;
class QLabel;
class RecordListCtrl;
class RecordListScrollView;
class SearchBar;
class SplitLine;

// The kit's download calls the page makes; tests put a recorder in.
class RecordDownloadStarter {
public:
    virtual ~RecordDownloadStarter() = default;
    virtual int startCloud(int index, const QByteArray& token, const QByteArray& savePath, const QByteArray& deviceId,
                           int channel, const QByteArray& key, const QByteArray& regionId) = 0;
    virtual int startDevice(int index, const QByteArray& token, const QByteArray& savePath,
                            const QByteArray& deviceId, const QByteArray& key, const QByteArray& fileName) = 0;
    virtual int stop(int index) = 0;
};

class RecordListView : public QWidget, public QZOpenSDK_DownloadListener {
    Q_OBJECT
public:
    static constexpr int kRecordTimeout = 1000;
    static constexpr int kRecordWait = 5000;
    static constexpr double kDeviceSpeed = 16.0;

    explicit RecordListView(QWidget* parent);
    ~RecordListView() override;

    int init();
    void refreshLayout();
    void showDeviceRecordListView(int deviceIndex);
    void showCloudRecordListView(int deviceIndex);
    int getDeviceIndex() const { return deviceIndex; }

    // The key sent with a cloud download before the user gave one: the kit
    // wants a key, the real one comes through the prompt.
    void setInitialCloudKey(const QString& key) { initialCloudKey = key; }
    // Tests: the kit's download calls, and the key prompt (returns false for
    // cancel; label is the prompt's untranslated label).
    void setDownloadStarter(std::unique_ptr<RecordDownloadStarter> starter);
    using KeyPrompt = std::function<bool(const QString& label, QString* key)>;
    void setKeyPrompt(KeyPrompt prompt) { keyPrompt = std::move(prompt); }

    // The kit's listener (any thread).
    void onDownloadReceiveData(int index, int dataLen) override;
    void onDownloadState(int index, const char* code, int type) override;

    // For tests.
    RecordListScrollView* grid() const { return scrollView; }
    QLabel* statusLabel() const { return statusInfo; }
    QLabel* channelLabel() const { return channelName; }
    SearchBar* dateField() const { return searchBar; }
    Calendar* calendar() const { return calendarWidget; }
    IconTextBtn* backButton() const { return backBtn; }
    int downloading() const { return downloadingIndex; }
    int keyError() const { return keyErrorCode; }
    QString currentSavePath() const { return QString::fromLatin1(savePath); }
    qint64 received() const { return receivedBytes; }
    QDate selected() const { return selectedDate; }

signals:
    void sgnPlayDeviceRecord(int index);
    void sgnPlayCloudRecord(int index);
    void sgnReturnToDevicesList(bool refreshDevicesList);
    void sgnDownloadPercent(int index, int percent);
    void sgnCancelDownload(int index);
    void sgnSetDownloadUI(int index, bool flag);
    void sgnSetShowInfo(QString info);
    // The kit's reports on their way to the GUI thread.
    void sgnDownloadData(int index, int dataLen);
    void sgnDownloadState(int index, QString code, int type);

public slots:
    void slotBackBtnClicked();
    void slotRecordThreadResult(int result);
    void slotPlayBtnClicked(int index);
    void slotDownloadBtnClicked(int index);
    void slotCancelBtnClicked(int index);
    void slotSearch(QString date);
    void slotShowOrHideCalendar();
    void slotSetText(QDate date);
    void slotSetShowInfo(QString info);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void slotDownloadData(int index, int dataLen);
    void slotDownloadState(int index, QString code, int type);

private:
    void showRecordListView(int type, int deviceIndex);
    void hidePage();
    void askDecryptKey(int code);
    // Stops the running download and removes what it wrote, before the grid
    // goes; no key prompt.
    void cancelRunningDownload();
    void removeSaveFiles();
    // Starts the cloud download of the running index with key; false when
    // the kit refused it.
    bool startCloudDownload(const QString& key);
    void endRefusedStart(int index);

    RecordListCtrl* recordListCtrl = nullptr;
    bool initialised = false;
    QString deviceId;
    int recordType = 0;
    int deviceIndex = -1;
    int keyErrorCode = 0;
    SplitLine* topLine = nullptr;
    SplitLine* bandLine = nullptr;
    IconTextBtn* backBtn = nullptr;
    RecordListScrollView* scrollView = nullptr;
    QLabel* channelName = nullptr;
    SearchBar* searchBar = nullptr;
    Calendar* calendarWidget = nullptr;
    QLabel* statusInfo = nullptr;
    QDate selectedDate;
    bool listening = false;
    int downloadingIndex = -1;
    QString cloudRecordDir;
    QString deviceRecordDir;
    QByteArray savePath;
    qint64 recordSize = 0;
    qint64 receivedBytes = 0;
    QString initialCloudKey = QStringLiteral("123");
    std::unique_ptr<RecordDownloadStarter> starter;
    KeyPrompt keyPrompt;
};
