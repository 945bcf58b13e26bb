// The alarm messages page: one device channel's alarms of a chosen day as up
// to ten tiles, their pictures fetched one after another (decrypted with the
// device's key, or shown as they are when the service keeps them plain), the
// big picture of an alarm with last and next arrows, and deleting an alarm.
//
// One query or delete runs at a time on the page's task thread; while it
// runs, searches, the automatic query, deletes and double-clicks are
// refused. Picture results carry their download's sequence number: a result
// the page no longer waits for (an emptied page, another alarm) is dropped.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <vector>

#include "demo_ctrl/demo_records.h"

class AlarmMsgBigPicView;
class AlarmMsgView;
class BaseScrollView;
class Calendar;
class CurlDownload;
class IconTextBtn;
class QLabel;
class SearchBar;
class ThreadCtrl;

class AlarmMsgsListView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxAlarms = 10;
    static constexpr int kBufferBytes = 5 * 1024 * 1024;

    explicit AlarmMsgsListView(QWidget* parent);
    ~AlarmMsgsListView() override;

    int init();
    void setDeviceIndex(int index) { deviceIndex = index; }
    int getDeviceIndex() const { return deviceIndex; }
    void showAlarmMsgsListView();

    // For tests and the main window's checks.
    QLabel* statusLabel() const { return statusInfo; }
    QLabel* channelLabel() const { return channelName; }
    SearchBar* dateField() const { return searchBar; }
    Calendar* calendar() const { return calendarWidget; }
    IconTextBtn* backButton() const { return backBtn; }
    BaseScrollView* tileArea() const { return scrollView; }
    AlarmMsgBigPicView* bigPicView() const { return bigPicDialog; }
    const QList<AlarmMsgView*>& tiles() const { return alarmViews; }
    bool querying() const { return isQuerying; }
    bool fetchingSmallPics() const { return isFetchingSmallPics; }
    int bigPictureIndex() const { return bigPicIndex; }
    // Shorter picture time-outs for tests.
    void setPictureTimeoutMs(int ms);

signals:
    void sgnReturnToDevicesList(bool refreshDevicesList);
    void sgnReply(const QPixmap& alarmMsgBigPic);

public slots:
    void slotReturnToDevicesList();
    void slotGetCurrentAlarmMsgs();
    void slotHandleResult(int result);
    void slotCurlDownloadFinishedS(QByteArray data, QString deviceId, quint64 sequence);
    void slotCurlDownloadFinishedB(QByteArray data, QString deviceId, quint64 sequence);
    void slotAlarmSmallPicLblDblClicked(int alarmMsgIndex);
    void slotLast();
    void slotNext();
    void slotRemoveAlarmMsg(int alarmMsgIndex);
    void slotShowOrHideCalendar();
    void slotSetSearchData(QDate date);
    void slotSearch(QString date);

private:
    void queryAlarmMsgs(const QString& beginTime, const QString& endTime);
    void clearAlarmMsgs();
    void listAlarms(int result);
    void fetchSmallPic(int index);
    void fetchBigPic();
    void showBigPic();
    void setStatus(const QString& text);
    QPixmap defaultCover() const;
    // The alarm's picture as a pixmap; null when it cannot be shown.
    QPixmap picture(const QByteArray& data, const QString& deviceId);

    int deviceIndex = -1;
    QLabel* topLine = nullptr;
    QWidget* topBar = nullptr;
    IconTextBtn* backBtn = nullptr;
    QLabel* statusInfo = nullptr;
    QWidget* body = nullptr;
    QLabel* channelName = nullptr;
    SearchBar* searchBar = nullptr;
    Calendar* calendarWidget = nullptr;
    QLabel* line1 = nullptr;
    QLabel* line2 = nullptr;
    BaseScrollView* scrollView = nullptr;
    AlarmMsgBigPicView* bigPicDialog = nullptr;
    AlarmQueryInfo alarmQuery;
    QList<AlarmMessageInfo*> alarmList;
    QList<AlarmMsgView*> alarmViews;
    CurlDownload* smallPicDownload = nullptr;
    CurlDownload* bigPicDownload = nullptr;
    int smallPicIndex = -1;
    int bigPicIndex = -1;
    ThreadCtrl* alarmThread = nullptr;
    bool isQuerying = false;
    std::vector<char> decryptBuffer;
    QString decryptKey;
    std::vector<char> pngBuffer;
    bool isFetchingSmallPics = false;
    // The downloads the page waits for (0: none) and the alarm of the big one.
    quint64 smallPicWaiting = 0;
    quint64 bigPicWaiting = 0;
    int bigPicFor = -1;
};
