#include "demo_ctrl/record_list_ctrl.h"

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_ctrl/thread_ctrl.h"

namespace {
constexpr int kLastRecords = 10;
}

RecordListCtrl* RecordListCtrl::getInstance()
{
    static RecordListCtrl instance;
    return &instance;
}

RecordListCtrl::RecordListCtrl()
{
    recordThread = new ThreadCtrl(this, 10);
    // The result arrives while the thread is still leaving run(): the query
    // counts as over from its result on, not from the thread's end.
    connect(recordThread, &ThreadCtrl::resultReady, this, [this](int result) {
        querying = false;
        emit sgnRecordThreadResult(result);
    });
}

RecordListCtrl::~RecordListCtrl()
{
    ThreadCtrl::setRecordListQuery({});
    // The instance dies at process exit, after the event loop: wait for a
    // running query here rather than leave it writing a freed list.
    recordThread->quit();
    recordThread->wait();
    clearRecordList();
}

bool RecordListCtrl::isQuerying() const { return querying; }

int RecordListCtrl::queryRecordListAsyn(int deviceIndex, const QDate& date)
{
    if (querying) {
        return -1;
    }
    // It has reported but may still be returning: a start now would be ignored.
    recordThread->wait();
    const DeviceChannelInfo* d = DevicesListCtrl::getInstance()->getDeviceInfo(deviceIndex);
    hasDevice = d != nullptr;
    currentDevice = d ? *d : DeviceChannelInfo();
    if (!d) {
        return -2;
    }
    // The task type is shared; this controller's query is the one it runs.
    ThreadCtrl::setRecordListQuery([this](const QString& deviceId, int channelId, const QDate& qd) {
        return queryRecordList(deviceId, channelId, qd);
    });
    recordThread->setParam(new RecordListQueryParam{currentDevice.deviceId, currentDevice.channelId, date}, nullptr);
    querying = true;
    recordThread->start(QThread::InheritPriority);
    return 0;
}

int RecordListCtrl::queryRecordList(const QString& deviceId, int channelId, const QDate& date)
{
    clearRecordList();
    RecordQueryInfo query;
    query.deviceId = deviceId;
    query.channelId = channelId;
    getDayRange(date, query.beginTime, query.endTime);
    OpenApiCtrl* api = OpenApiCtrl::getInstance();
    const bool cloud = isCloud_.load();
    const int count = cloud ? api->getCloudRecordNum(&query) : api->getDeviceRecordNum(&query);
    if (count <= 0) {
        return count;
    }
    query.rangeBegin = count - (kLastRecords - 1) < 1 ? 1 : count - (kLastRecords - 1);
    query.rangeEnd = count;
    return cloud ? api->getCloudRecords(&query, &recordList) : api->getDeviceRecords(&query, &recordList);
}

void RecordListCtrl::getDayRange(const QDate& date, QString& beginTime, QString& endTime)
{
    beginTime = QString::asprintf("%d-%02d-%02d 00:00:00", date.year(), date.month(), date.day());
    endTime = QString::asprintf("%d-%02d-%02d 23:59:59", date.year(), date.month(), date.day());
}

RecordInfo* RecordListCtrl::getRecordInfo(int index) const
{
    for (RecordInfo* r : recordList) {
        if (r && r->listIndex == index) {
            return r;
        }
    }
    return nullptr;
}

void RecordListCtrl::clearRecordList()
{
    qDeleteAll(recordList);
    recordList.clear();
}

QString RecordListCtrl::getCurrentDeviceId() const { return hasDevice ? currentDevice.deviceId : QString(); }

QString RecordListCtrl::getCurrentChannelName() const
{
    return hasDevice ? currentDevice.channelName : QString();
}

int RecordListCtrl::getCurrentChannelId() const { return hasDevice ? currentDevice.channelId : 0; }
