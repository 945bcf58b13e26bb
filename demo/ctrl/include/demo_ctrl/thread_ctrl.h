// One slow Open API job off the GUI thread per start, reported by one queued
// resultReady. Task types:
//   2  getDevicesList into the result list            -> 1 / 0
//   3  getAlarmMessage (AlarmQueryInfo) into the list  -> its result
//   4  deleteAlarmMessage (AlarmMessageInfo)           -> 1 / 0
//   10 the record list query (RecordListQueryParam, owned) -> its result, -1 without one
//   11 a pan-tilt-zoom command (PtzControlInfo, owned) -> its result, -1 without
//      one or without a controller, -2 for an unknown command type
//   12 searchDeviceByID (heap QString device id, owned) into the list -> 1 / 0
// Any other type does nothing and emits nothing. The owner neither reads the
// list nor starts the thread again before resultReady.
#pragma once

#include <QThread>

#include <functional>

#include "demo_ctrl/demo_records.h"

class ThreadCtrl : public QThread {
    Q_OBJECT
public:
    explicit ThreadCtrl(QObject* parent = nullptr, int type = 0);
    ~ThreadCtrl() override;

    // Hands over param (owned for types 10, 11 and 12) and the result list.
    void setParam(void* param, void* resultList);
    void setType(int type);
    int getType() const;
    // Why the last list or search task (types 2, 12) failed; empty after a
    // success. Read it after resultReady.
    QString failure() const { return failure_; }

    // How type 10 runs: the record list controller installs it. Without one
    // the task gives -1.
    using RecordListQuery = std::function<int(const QString& deviceId, int channelId, const QDate& date)>;
    static void setRecordListQuery(RecordListQuery query);

signals:
    void resultReady(int result);

protected:
    void run() override;

private:
    void freeOwnedParam();

    void* param_ = nullptr;
    void* resultList_ = nullptr;
    int type_ = 0;
    QString failure_;
};
