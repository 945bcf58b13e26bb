/*
 * Runs downloads by index and decides who frees them. A start puts the obtainer in the table,
 * gives it a recorder and lets it run; a stop takes it out and frees it in the same call. A
 * download that ends from its own client's callback is queued instead and freed by the release
 * thread, which then tells the listener. m_mutex covers the table, m_controlLock keeps starts,
 * stops and releases apart, and m_releaseLock covers the queue. The facade at the end forwards to
 * this manager and puts an adapter before the application's listener.
 */
#include "download/download_manager.h"

#include <memory>

#include "download/download_obtainers.h"
#include "download/download_recorders.h"
#include "sdklog/sdk_log.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CRecursiveGuard;

#define MANAGER_LOG(level, ...) \
    log_print(__FILE__, __LINE__, __FUNCTION__, (level), "DownloadComponent", __VA_ARGS__)

// The target is loaded once, so the pointer tested is the pointer called even if another thread
// changes it in between. With no target the event is dropped.
void WinDownloadListenerAdapter::onDownloadReceiveData(int index, int dataLen)
{
    if (IWinDownloadListener* target = m_target.load()) target->onDownloadReceiveData(index, dataLen);
}

void WinDownloadListenerAdapter::onDownloadState(int index, int code, int type)
{
    if (IWinDownloadListener* target = m_target.load()) target->onDownloadState(index, code, type);
}

// ---- the obtainers' common part ----

CObtainer::CObtainer() = default;

// Runs after the derived destructors, which have ended their clients by then, so no callback is
// still using the recorder. Deleting a recorder that is still open also closes its file.
CObtainer::~CObtainer()
{
    delete m_recorder;
    m_recorder = nullptr;
}

// Takes ownership. The old recorder is deleted under the lock that data callbacks hold while
// writing, and passing the current one again leaves it alive.
void CObtainer::setRecorder(IDownloadRecorder* recorder)
{
    CRecursiveGuard guard(m_lock);
    if (m_recorder != recorder) delete m_recorder;
    m_recorder = recorder;
}

IDownloadRecorder* CObtainer::getRecorder()
{
    CRecursiveGuard guard(m_lock);
    return m_recorder;
}

// ---- the manager ----

CDownloadManager* CDownloadManager::instance()
{
    // Kept to the end of the process: workers and callbacks may still reach
    // it while the process exits.
    static CDownloadManager* manager = new CDownloadManager();
    return manager;
}

// The thread runs from here on, so the locks, the condition, the queue and the flags it uses have
// to be declared before m_releaser.
CDownloadManager::CDownloadManager() : m_releaser([this] { releaseLoop(); }) {}

CDownloadManager::~CDownloadManager()
{
    {
        std::lock_guard<std::mutex> guard(m_releaseLock);
        m_quit = true;
    }
    m_releaseWake.notify_all();
    if (m_releaser.joinable()) m_releaser.join();
}

void CDownloadManager::releaseLoop()
{
    std::unique_lock<std::mutex> guard(m_releaseLock);
    for (;;) {
        m_releaseWake.wait(guard, [&] { return m_quit || !m_toRelease.empty(); });
        // Quitting waits for an empty queue: downloads queued before m_quit was set are still
        // freed and reported.
        if (m_toRelease.empty()) return;
        std::vector<Ended> batch;
        batch.swap(m_toRelease);
        // Counted before the lock is let go. With three ended downloads the queue drops to 0 while
        // m_releasing is 3, so waitReleased keeps waiting until they are really gone.
        m_releasing += static_cast<int>(batch.size());
        guard.unlock();
        for (const Ended& e : batch) {
            {
                // A download may end before its start has returned: wait for it.
                std::lock_guard<std::mutex> control(m_controlLock);
                // endFromCallback has already taken this obtainer out of the table, so no
                // stopDownload can find it and it is freed only here.
                e.obtainer->stopDownload();
                MANAGER_LOG(SDK_LOG_INFO, "downloadTask stop\r\n");
                delete e.obtainer;
            }
            // Told once the file is finished and the client gone.
            if (IDownloadListener* listener = m_listener.load()) listener->onDownloadState(e.index, e.code, e.type);
        }
        guard.lock();
        m_releasing -= static_cast<int>(batch.size());
        m_releaseWake.notify_all();
    }
}

// Covers downloads that have ended, not those still running. A listener called by the release
// thread must not wait here: its own batch is still counted in m_releasing.
void CDownloadManager::waitReleased()
{
    std::unique_lock<std::mutex> guard(m_releaseLock);
    m_releaseWake.wait(guard, [&] { return m_toRelease.empty() && m_releasing == 0; });
}

size_t CDownloadManager::count()
{
    CGuard guard(m_mutex);
    return m_obtainers.size();
}

// Owns the obtainer from the call on, whatever the result. The two pointers name one object seen
// through its two bases, and base is needed only to set the index.
bool CDownloadManager::start(int index, IObtainer* obtainer, CObtainer* base, const std::string& savePath,
                             int recorderType)
{
    // Starts and stops run one at a time, so a stop never meets an obtainer
    // that is still starting.
    std::lock_guard<std::mutex> control(m_controlLock);
    {
        CGuard guard(m_mutex);
        if (m_obtainers.count(index) != 0) {
            MANAGER_LOG(SDK_LOG_ERROR, "obtainer exist\r\n");
            delete obtainer;
            return false;
        }
        // Entered before it starts, because a callback may end the download before startDownload
        // returns, and endFromCallback accepts only obtainers it finds in the table.
        m_obtainers[index] = obtainer;
    }
    base->setIndex(index);
    IDownloadRecorder* recorder = CDownloadRecorderFactory::createRecorder(savePath, recorderType);
    bool started = false;
    if (recorder != nullptr) {
        obtainer->setRecorder(recorder);
        started = obtainer->startDownload();
    } else {
        MANAGER_LOG(SDK_LOG_ERROR, "no recorder of type %d\r\n", recorderType);
    }
    if (!started) {
        bool mine = false;
        {
            CGuard guard(m_mutex);
            auto it = m_obtainers.find(index);
            if (it != m_obtainers.end() && it->second == obtainer) {
                m_obtainers.erase(it);
                mine = true;
            }
        }
        // Otherwise the obtainer ended itself from a callback and is freed
        // by the release thread.
        if (mine) delete obtainer;
    }
    return started;
}

bool CDownloadManager::startDownload(int index, const std::string& savePath, const std::string& url, bool isEncrypt,
                                     const std::string& psk, int startMs, int recorderType, float speed)
{
    RTSPObtainer* obtainer = new RTSPObtainer(url, isEncrypt, psk, startMs, speed);
    return start(index, obtainer, obtainer, savePath, recorderType);
}

bool CDownloadManager::startDownload(int index, const std::string& savePath, const std::string& m3uUrl,
                                     const std::string& slicePrefix, int protocolType, bool needDecrypt,
                                     const std::string& decryptKey, int recorderType, int timeout,
                                     const std::string& extraInfo, const std::string& token)
{
    CHlsObtainer* obtainer = new CHlsObtainer();
    obtainer->setDownLoadParams(m3uUrl, slicePrefix, protocolType, needDecrypt, decryptKey, timeout, extraInfo,
                                token);
    return start(index, obtainer, obtainer, savePath, recorderType);
}

// Returns false for an unknown index, which includes a download that has just ended itself and
// waits in the release queue.
bool CDownloadManager::stopDownload(int index)
{
    std::lock_guard<std::mutex> control(m_controlLock);
    IObtainer* obtainer = nullptr;
    {
        CGuard guard(m_mutex);
        auto it = m_obtainers.find(index);
        if (it == m_obtainers.end()) {
            MANAGER_LOG(SDK_LOG_ERROR, "don't find the obtainer\r\n");
            return false;
        }
        obtainer = it->second;
        // Taken out first, so a late end message no longer finds the obtainer and cannot queue it
        // for a second delete. m_mutex is free again before the stop, since a callback being
        // waited for may need it.
        m_obtainers.erase(it);
    }
    obtainer->stopDownload();
    MANAGER_LOG(SDK_LOG_INFO, "downloadTask stop\r\n");
    delete obtainer;
    return true;
}

// Runs on the client's own thread, so it only hands the obtainer over: deleting it here would make
// the client wait for the callback it is in. m_controlLock is not taken, as a start or stop may
// hold it while waiting for this callback.
void CDownloadManager::endFromCallback(int index, IObtainer* obtainer, int code, int type)
{
    {
        CGuard guard(m_mutex);
        auto it = m_obtainers.find(index);
        // The index alone is not enough. If download 3 has ended and a new one already runs as 3,
        // a second end message of the old one must not remove the new entry.
        if (it == m_obtainers.end() || it->second != obtainer) {
            MANAGER_LOG(SDK_LOG_ERROR, "CDownloadManager::getInstance()->stopDownload error\r\n");
            return;
        }
        m_obtainers.erase(it);
    }
    {
        std::lock_guard<std::mutex> guard(m_releaseLock);
        m_toRelease.push_back(Ended{obtainer, index, code, type});
    }
    m_releaseWake.notify_all();
}

void CDownloadManager::setListener(IDownloadListener* listener)
{
    MANAGER_LOG(SDK_LOG_INFO, "CDownloadManager::setListener [%p] \r\n", static_cast<void*>(listener));
    // The order is m_mutex first, then the obtainers' locks. Code that holds an obtainer's lock
    // must not ask for m_mutex, or two threads could wait for each other.
    CGuard guard(m_mutex);
    // Every live obtainer's lock is held while the listener changes, so no
    // callback of theirs runs meanwhile.
    std::vector<std::unique_ptr<CRecursiveGuard>> held;
    for (auto& entry : m_obtainers) {
        CObtainer* base = dynamic_cast<CObtainer*>(entry.second);
        if (base != nullptr) held.emplace_back(new CRecursiveGuard(base->lock()));
    }
    m_listener = listener;
}

// ---- the facade ----

WinDownloadManager* WinDownloadManager::instance()
{
    static WinDownloadManager* manager = new WinDownloadManager();
    return manager;
}

bool WinDownloadManager::startDownload(int index, const std::string& savePath, const std::string& url,
                                       bool isEncrypt, const std::string& psk, int startMs, int recorderType,
                                       float speed)
{
    return CDownloadManager::instance()->startDownload(index, savePath, url, isEncrypt, psk, startMs, recorderType,
                                                       speed);
}

bool WinDownloadManager::startDownload(int index, const std::string& savePath, const std::string& m3uUrl,
                                       const std::string& slicePrefix, int protocolType, bool needDecrypt,
                                       const std::string& decryptKey, int recorderType, int timeout,
                                       const std::string& extraInfo, const std::string& token)
{
    return CDownloadManager::instance()->startDownload(index, savePath, m3uUrl, slicePrefix, protocolType,
                                                       needDecrypt, decryptKey, recorderType, timeout, extraInfo,
                                                       token);
}

bool WinDownloadManager::stopDownload(int index)
{
    return CDownloadManager::instance()->stopDownload(index);
}

void WinDownloadManager::setListener(IWinDownloadListener* listener)
{
    std::lock_guard<std::mutex> guard(m_adapterLock);
    // The adapter is installed in the manager once. Later calls only change its target and need
    // none of the obtainers' locks.
    if (m_adapter == nullptr) {
        // Kept for the life of the process: callbacks may still read it.
        m_adapter = new WinDownloadListenerAdapter();
        CDownloadManager::instance()->setListener(m_adapter);
    }
    m_adapter->setTarget(listener);
}

void WinDownloadManager::removeListener(IWinDownloadListener* listener)
{
    std::lock_guard<std::mutex> guard(m_adapterLock);
    if (m_adapter != nullptr) m_adapter->removeTarget(listener);
}
