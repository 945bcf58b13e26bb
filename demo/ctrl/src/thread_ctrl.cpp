/*
 * Runs one cloud or pan-tilt call on its own thread, chosen by a type number, and hands back an
 * int through resultReady. Type and parameters must be set before the thread starts, because run()
 * reads them without a lock. Types 10, 11 and 12 take over their parameter and free it after the
 * call, while the result list stays the caller's and must outlive the run. The record query is one
 * function shared by the whole process, kept behind a mutex.
 */
#include "demo_ctrl/thread_ctrl.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "demo_ctrl/openapi_ctrl.h"

namespace {

// Made with new and never destroyed, so a thread still running at process exit does not meet a
// dead mutex.
std::mutex& queryLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

ThreadCtrl::RecordListQuery& querySlot()
{
    static auto* slot = new ThreadCtrl::RecordListQuery;
    return *slot;
}

// Passes on the control's own result; -1 means no control, -2 an unknown type.
int runPtz(const PtzControlInfo* info)
{
    if (!info || !info->ctrl) {
        return -1;
    }
    switch (info->type) {
    case 0: return info->ctrl->ptzStep(info->deviceId, info->channelId, info->direction);
    case 1: return info->ctrl->ptzStart(info->deviceId, info->channelId, info->direction);
    case 2: return info->ctrl->ptzStop(info->deviceId, info->channelId, info->direction);
    default: return -2;
    }
}

}  // namespace

ThreadCtrl::ThreadCtrl(QObject* parent, int type) : QThread(parent), type_(type) {}

ThreadCtrl::~ThreadCtrl()
{
    // A thread destroyed while running would take the process down.
    wait();
}

void ThreadCtrl::setParam(void* param, void* resultList)
{
    param_ = param;
    resultList_ = resultList;
}

void ThreadCtrl::setType(int type) { type_ = type; }

int ThreadCtrl::getType() const { return type_; }

void ThreadCtrl::setRecordListQuery(RecordListQuery query)
{
    std::lock_guard<std::mutex> guard(queryLock());
    querySlot() = std::move(query);
}

// The casts must match what the caller allocated for the type, since delete needs the real type to
// run the right destructor.
void ThreadCtrl::freeOwnedParam()
{
    switch (type_) {
    case 10: delete static_cast<RecordListQueryParam*>(param_); break;
    case 11: delete static_cast<PtzControlInfo*>(param_); break;
    case 12: delete static_cast<QString*>(param_); break;
    default: return;  // the caller owns it
    }
    param_ = nullptr;
}

void ThreadCtrl::run()
{
    OpenApiCtrl* api = OpenApiCtrl::getInstance();
    int result = 0;
    switch (type_) {
    case 2:
        // Yes-or-no calls come out as 1 or 0, so 0 is a failure here, while type 3 passes its int
        // on unchanged.
        result = api->getDevicesList(static_cast<QList<DeviceChannelInfo*>*>(resultList_), &failure_) ? 1 : 0;
        break;
    case 3:
        result = api->getAlarmMessage(static_cast<const AlarmQueryInfo*>(param_),
                                      static_cast<QList<AlarmMessageInfo*>*>(resultList_));
        break;
    case 4:
        result = api->deleteAlarmMessage(static_cast<const AlarmMessageInfo*>(param_)) ? 1 : 0;
        break;
    case 10: {
        const auto* p = static_cast<const RecordListQueryParam*>(param_);
        RecordListQuery query;
        {
            std::lock_guard<std::mutex> guard(queryLock());
            // Copied under the lock and called outside it, so a slow query does not hold up
            // setRecordListQuery().
            query = querySlot();
        }
        result = (p && query) ? query(p->deviceId, p->channelId, p->date) : -1;
        break;
    }
    case 11: {
        const auto* p = static_cast<const PtzControlInfo*>(param_);
        result = runPtz(p);
        DEMO_LOG("ThreadCtrl::run", "ptzControl[%d]>direction:%d>type:%d\n", result, p ? p->direction : -1,
                 p ? p->type : -1);
        break;
    }
    case 12: {
        const auto* id = static_cast<const QString*>(param_);
        const QString deviceId = id ? QString::fromLatin1(id->toLatin1()) : QString();
        std::printf("==ThreadCtrl::searchDeviceByID param = %s\n", deviceId.toLatin1().constData());
        std::fflush(stdout);
        result = api->searchDeviceByID(deviceId, static_cast<QList<DeviceChannelInfo*>*>(resultList_), &failure_) ? 1 : 0;
        break;
    }
    default:
        return;
    }
    // Freed before the signal, so a parameter that a slot sets in answer is not freed by this run.
    freeOwnedParam();
    emit resultReady(result);
}
