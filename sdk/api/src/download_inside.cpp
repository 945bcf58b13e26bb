/*
 * Accepts download requests by index, passes each to a worker thread, and relays the download
 * manager's reports to the application's listener. An index is listed as preparing from the
 * accepted start until its worker, a stop or a failed hand-over takes it off the list, and whoever
 * takes it off decides what happens next. Device-record starts also store their parameters in a
 * table, so that onDownloadState can have a download that failed over P2P stopped and started
 * again through the relay. The list is shared by the process, while the table belongs to the
 * object, and each has its own lock.
 */
#include "download_inside.h"

#include <algorithm>
#include <list>
#include <string>

#include "download_workers.h"
#include "release_thread.h"
#include "sdklog/sdk_log.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;

namespace {

// Marks a table entry as a time-range download; restart compares against it to choose the
// startDownload overload.
const char kNoFileName[] = "NULL";
const int kRtspStateType = 0;
// This code and the next lead to a relay retry, but only with the RTSP state type and an entry
// marked as P2P-tried. Otherwise they go to the listener like other codes.
const int kCodeBusy = 99;
const int kCodeAuthRetry = 3;
const int kCodeFileOver = 5;

struct Preparing {
    CMutex lock;
    std::list<int> indexes;
};
Preparing& preparing()
{
    // Never deleted, so threads that outlive static destruction can still lock the list.
    static Preparing* p = new Preparing();
    return *p;
}
// Built when the library is loaded.
[[maybe_unused]] Preparing& g_preparingBuilt = preparing();

}  // namespace

// Handed out so that a worker can hold the lock across both the removal of its index and the start
// of its download.
CMutex& QZOpenSDK_Download_Inside::preparingLock()
{
    return preparing().lock;
}

bool QZOpenSDK_Download_Inside::isPreparing(int index)
{
    const std::list<int>& l = preparing().indexes;
    return std::find(l.begin(), l.end(), index) != l.end();
}

// Test and removal are one step under the caller's lock. When a stop and a worker compete for the
// same index, one gets true and the other false.
bool QZOpenSDK_Download_Inside::takePreparing(int index)
{
    std::list<int>& l = preparing().indexes;
    auto it = std::find(l.begin(), l.end(), index);
    if (it == l.end()) return false;
    l.erase(it);
    return true;
}

// The check and the insertion share one hold of the lock, so two simultaneous starts of the same
// index cannot both be accepted.
bool QZOpenSDK_Download_Inside::addPreparing(int index)
{
    CGuard guard(preparingLock());
    if (isPreparing(index)) {
        SDK_LOG_DEBUGF("Already preparing to startDownload record[index = %d].\r\n", index);
        return false;
    }
    preparing().indexes.push_back(index);
    return true;
}

size_t QZOpenSDK_Download_Inside::preparingCount()
{
    CGuard guard(preparingLock());
    return preparing().indexes.size();
}

QZOpenSDK_Download_Inside::QZOpenSDK_Download_Inside()
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::singleton created.\r\n");
}

QZOpenSDK_Download_Inside::~QZOpenSDK_Download_Inside()
{
    // No worker calls in once this returns, nor the download manager.
    ReleaseThread::instance()->withdraw(this);
    WinDownloadManager::instance()->removeListener(this);
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::singleton destroyed.\r\n");
}

// The cloud-record form stores no table entry, so a failure of such a download goes to the
// listener without a relay retry. Arguments are checked before the index is listed, so a refused
// call leaves nothing behind.
int QZOpenSDK_Download_Inside::startDownload(int index, const char* token, const char* savePath,
                                             const char* deviceId, int channel, const char* key,
                                             const char* recordId, int recordType, int timeout)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::startDownload cloudRecord.\r\n");
    if (!(savePath && token && deviceId && key && recordId)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::startDownload cloudRecord param error!!!\r\n");
        return -1;
    }
    // A duplicate start returns 0 as well: the first request goes on and the arguments of the
    // second are dropped.
    if (!addPreparing(index)) return 0;
    DownloadThread* worker =
        new DownloadThread(index, savePath, token, deviceId, channel, key, recordId, recordType, timeout);
    // Without a worker nobody would take the index off the list, and later starts of it would
    // return 0 and do nothing.
    if (!ReleaseThread::instance()->addThread(worker, this)) {
        CGuard guard(preparingLock());
        takePreparing(index);
        return -1;
    }
    return 0;
}

int QZOpenSDK_Download_Inside::startDownload(int index, const char* token, const char* savePath,
                                             const char* deviceId, const char* key, const char* fileName,
                                             double speed, bool tryP2P, bool refreshServerConfig)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::startDownloadByFileName deviceRecord.\r\n");
    if (!(savePath && token && deviceId && key && fileName)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::startDownloadByFileName deviceRecord param error!!!\r\n");
        return -1;
    }
    // Must come before the table is written, or a duplicate start would overwrite the parameters
    // of the request already in progress.
    if (!addPreparing(index)) return 0;
    DownloadEntry entry;
    entry.savePath = savePath;
    entry.token = token;
    entry.deviceId = deviceId;
    entry.key = key;
    entry.fileName = fileName;
    entry.speed = speed;
    {
        // Stored before the worker is added, because the worker's markP2PTried fails when it finds
        // no entry. The new entry replaces an older one for the index and has p2pTried at 0.
        CGuard guard(m_tableMutex);
        m_table[index] = entry;
    }
    DeviceRecordDownloadThread* worker = new DeviceRecordDownloadThread(index, savePath, token, deviceId, key,
                                                                        fileName, speed, tryP2P, refreshServerConfig);
    if (!ReleaseThread::instance()->addThread(worker, this)) {
        // Undoes both steps of the start: the stored parameters and the preparing mark.
        eraseEntry(index);
        CGuard guard(preparingLock());
        takePreparing(index);
        return -1;
    }
    return 0;
}

int QZOpenSDK_Download_Inside::startDownload(int index, const char* token, const char* savePath,
                                             const char* deviceId, const char* key, int channel, int beginTime,
                                             int endTime, double speed, bool tryP2P, bool refreshServerConfig)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::startDownloadByUtcTime deviceRecord.\r\n");
    if (!(savePath && token && deviceId && key)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::startDownloadByUtcTime deviceRecord param error!!!\r\n");
        return -1;
    }
    if (!addPreparing(index)) return 0;
    DownloadEntry entry;
    entry.savePath = savePath;
    entry.token = token;
    entry.deviceId = deviceId;
    entry.key = key;
    // The time-range form has no file name, so this marker makes restart use the channel and the
    // two times instead.
    entry.fileName = kNoFileName;
    entry.channel = channel;
    entry.beginTime = beginTime;
    entry.endTime = endTime;
    entry.speed = speed;
    {
        CGuard guard(m_tableMutex);
        m_table[index] = entry;
    }
    DeviceRecordDownloadByUtcTimeThread* worker = new DeviceRecordDownloadByUtcTimeThread(
        index, savePath, token, deviceId, key, channel, beginTime, endTime, speed, tryP2P, refreshServerConfig);
    if (!ReleaseThread::instance()->addThread(worker, this)) {
        eraseEntry(index);
        CGuard guard(preparingLock());
        takePreparing(index);
        return -1;
    }
    return 0;
}

// Returns 0 if the index was still being prepared or if the manager stopped its download, and -1
// if the manager's stop fails.
int QZOpenSDK_Download_Inside::stopDownload(int index)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::stopDownload.\r\n");
    {
        CGuard guard(preparingLock());
        // Its worker finds the index gone and starts nothing.
        if (takePreparing(index)) return 0;
        // Erased before the manager is asked to stop, so a failure reported from here on finds no
        // P2P mark and does not restart a download the application has ended.
        eraseEntry(index);
    }
    // Outside the preparing list's lock: the stop waits for the download's
    // callbacks, which may start a download (a relay restart) and so take
    // that lock.
    if (WinDownloadManager::instance()->stopDownload(index)) return 0;
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::stopDownload WinDownloadManager::stopDownload failed!!!\r\n");
    return -1;
}

// Puts this object between the manager and the application. A null listener is allowed: reports
// are then dropped, though relay retries still happen.
void QZOpenSDK_Download_Inside::setDownloadListener(QZOpenSDK_DownloadListener* listener)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::setDownloadListener.\r\n");
    WinDownloadManager::instance()->setListener(this);
    m_listener = listener;
}

QZOpenSDK_DownloadListener* QZOpenSDK_Download_Inside::getDownloadListener() const
{
    return m_listener;
}

void QZOpenSDK_Download_Inside::onDownloadReceiveData(int index, int dataLen)
{
    // The pointer is read once into a local, so the null test and the call use the same value.
    if (QZOpenSDK_DownloadListener* listener = m_listener) listener->onDownloadReceiveData(index, dataLen);
}

void QZOpenSDK_Download_Inside::onDownloadState(int index, int code, int type)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::onDownloadState[index = %d, code = %d, type = %d].\r\n", index, code,
                   type);
    // Stays at its defaults when the index has no entry, so p2pTried is 0 and no retry follows. An
    // entry is used up by the first state report, whatever its code.
    DownloadEntry copy;
    {
        CGuard guard(m_tableMutex);
        auto it = m_table.find(index);
        if (it != m_table.end()) {
            copy = it->second;
            m_table.erase(it);
        }
    }
    if (type == kRtspStateType) {
        // Example: index 7 fails with code 99 and type 0 after its entry was marked. The stop
        // thread gets the copied parameters and the listener hears nothing yet. The relay start
        // stores an unmarked entry, so a second code 99 reaches the listener as "99".
        if ((code == kCodeBusy || code == kCodeAuthRetry) && copy.p2pTried != 0) {
            SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::onDownloadState try P2P failed, try MTS again.\r\n");
            // The stop thread stops the failed download and then starts it
            // again through the relay, so the new start never finds the old
            // download still holding the index.
            ReleaseThread::instance()->addThread(new RtspStopDownloadThread(index, copy), this);
            return;
        }
        if (code == kCodeFileOver) {
            // Stopped on another thread because a stop waits for the download's callbacks, and
            // this may be one of them. No owner is needed, as nothing is restarted. The listener
            // is still told below.
            ReleaseThread::instance()->addThread(new RtspStopDownloadThread(index), nullptr);
        }
    }
    QZOpenSDK_DownloadListener* listener = m_listener;
    if (listener == nullptr) return;
    const std::string text = std::to_string(code);
    SDK_LOG_DEBUGF("QZOpenSDK_Download_Inside::onDownloadState QZOpenSDK_DownloadListener::onDownloadState[index = "
                   "%d, code = %s, type = %d].\r\n",
                   index, text.c_str(), type);
    listener->onDownloadState(index, text.c_str(), type);
}

// False tells the worker that the entry is gone, and it then starts nothing.
bool QZOpenSDK_Download_Inside::markP2PTried(int index)
{
    CGuard guard(m_tableMutex);
    auto it = m_table.find(index);
    if (it == m_table.end()) return false;
    it->second.p2pTried = 1;
    return true;
}

void QZOpenSDK_Download_Inside::eraseEntry(int index)
{
    CGuard guard(m_tableMutex);
    m_table.erase(index);
}

bool QZOpenSDK_Download_Inside::hasEntry(int index)
{
    CGuard guard(m_tableMutex);
    return m_table.count(index) != 0;
}

// The two false arguments turn off the tunnel try and the server-config query, so the new worker
// goes straight to the relay and the retry cannot repeat itself.
void QZOpenSDK_Download_Inside::restart(int index, const DownloadEntry& e)
{
    if (e.fileName == kNoFileName) {
        startDownload(index, e.token.c_str(), e.savePath.c_str(), e.deviceId.c_str(), e.key.c_str(), e.channel,
                      e.beginTime, e.endTime, e.speed, false, false);
    } else {
        startDownload(index, e.token.c_str(), e.savePath.c_str(), e.deviceId.c_str(), e.key.c_str(),
                      e.fileName.c_str(), e.speed, false, false);
    }
}
