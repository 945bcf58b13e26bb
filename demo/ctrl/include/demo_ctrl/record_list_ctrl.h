// The recordings of one device channel for one day, fetched on the demo's
// task thread: only the day's last ten, from the cloud or from the device.
// While a query runs the list belongs to the task thread; the GUI side reads
// it only after sgnRecordThreadResult has arrived.
#pragma once

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>

#include "demo_ctrl/demo_records.h"

class ThreadCtrl;

class RecordListCtrl : public QObject {
    Q_OBJECT
public:
    static RecordListCtrl* getInstance();

    void setIsCloud(bool isCloud) { isCloud_.store(isCloud); }
    bool getIsCloud() const { return isCloud_.load(); }
    // 0 started, -1 a query still runs, -2 no devices list entry at deviceIndex.
    int queryRecordListAsyn(int deviceIndex, const QDate& date);
    // The query itself (task thread): the number of records listed, 0 for
    // none, or the Open API's negative error.
    int queryRecordList(const QString& deviceId, int channelId, const QDate& date);
    static void getDayRange(const QDate& date, QString& beginTime, QString& endTime);
    // The record with that list index, or null.
    RecordInfo* getRecordInfo(int index) const;
    void clearRecordList();
    bool isQuerying() const;
    QString getCurrentDeviceId() const;
    QString getCurrentChannelName() const;
    int getCurrentChannelId() const;
    QList<RecordInfo*>* getRecordList() { return &recordList; }

signals:
    void sgnRecordThreadResult(int result);

private:
    RecordListCtrl();
    ~RecordListCtrl() override;

    std::atomic<bool> isCloud_{true};
    QList<RecordInfo*> recordList;
    // A copy of the channel the last query took: a refresh of the devices
    // list deletes its entries while this page still shows the channel.
    bool hasDevice = false;
    DeviceChannelInfo currentDevice;
    ThreadCtrl* recordThread = nullptr;
    bool querying = false;  // from a start to its result (GUI thread)
};
