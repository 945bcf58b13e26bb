/*
 * Coordinates adjusters that share an encoder source or a user, and runs their queued requests on
 * one worker thread. Each adjuster sits in two groups, one keyed by channel and stream and one by
 * Uid, and testAdjust() consults both before a change. The worker starts with the first source
 * group and stops with the last. m_mutex guards the maps, m_pending and m_current, but
 * executeAdjust() runs without it. m_current names the adjuster being executed, and leave() and
 * cancelAdjust() wait on it before the caller may go on.
 */
#include "netautoadaptor/group_manager.h"

#include "naa_log.h"
#include "netautoadaptor/encode_adjust.h"
#include "netautoadaptor/shared_options.h"

namespace Korvex {
namespace NetAutoAdaptor {

CGroupManager* CGroupManager::instance()
{
    // Never destroyed: adjusters held by function statics may leave during exit.
    static CGroupManager* manager = new CGroupManager;
    return manager;
}

CGroupManager::CGroupManager() = default;

CGroupManager::~CGroupManager() = default;

// Stream in the upper 16 bits, channel in the lower: channel 3 with stream 1 gives 0x10003. Keys
// are distinct only for channels from 0 to 65535.
uint32_t CGroupManager::sourceKey(int channel, int stream)
{
    return (static_cast<uint32_t>(stream) << 16) | static_cast<uint32_t>(channel);
}

bool CGroupManager::join(const CSharedOptions& options, CEncodeAdjust* ea)
{
    if (ea == nullptr) {
        NAA_CHECK_FAILED("ea != NULL");
        return false;
    }
    const UserInfo& ui = options.userInfo();
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const uint32_t key = sourceKey(ui.ChannelId, ui.StreamType);
    auto source = m_sourceGroups.find(key);
    if (source == m_sourceGroups.end()) {
        // Tested before the insert, so the thread is created just once, for the first source
        // group.
        if (m_sourceGroups.empty()) {
            createThread();
        }
        source = m_sourceGroups.emplace(key, Group()).first;
    }
    // The two CArrayItem bases keep a separate index for each group. leave() must use the same
    // number for the same group, or it would remove the wrong entry.
    CArrayItem<1>::append(source->second, ea);
    CArrayItem<0>::append(m_uidGroups[ui.Uid], ea);
    return true;
}

bool CGroupManager::leave(const CSharedOptions& options, CEncodeAdjust* ea)
{
    if (ea == nullptr) {
        NAA_CHECK_FAILED("ea != NULL");
        return false;
    }
    const UserInfo& ui = options.userInfo();
    m_mutex.lock();
    // The mutex is released while sleeping because the worker needs it to clear m_current. A call
    // from executeAdjust(), or with m_mutex already held by the caller, would wait forever.
    while (m_current == ea) {
        m_mutex.unlock();
        Ravud::CThread::sleep(5);
        m_mutex.lock();
    }
    auto source = m_sourceGroups.find(sourceKey(ui.ChannelId, ui.StreamType));
    if (source == m_sourceGroups.end()) {
        m_mutex.unlock();
        return false;
    }
    CArrayItem<1>::remove(source->second, static_cast<CArrayItem<1>*>(ea)->arrayIndex());
    // Empty groups are erased, since an empty map is the signal to stop the worker here and to
    // start it again in join().
    if (source->second.empty()) {
        m_sourceGroups.erase(source);
        if (m_sourceGroups.empty()) {
            destroyThread();
        }
    }
    auto uid = m_uidGroups.find(ui.Uid);
    if (uid == m_uidGroups.end()) {
        m_mutex.unlock();
        return false;
    }
    CArrayItem<0>::remove(uid->second, static_cast<CArrayItem<0>*>(ea)->arrayIndex());
    if (uid->second.empty()) {
        m_uidGroups.erase(uid);
    }
    m_mutex.unlock();
    return true;
}

// Keeps one request per adjuster, the newest. Two quick posts leave one entry but raise the
// semaphore twice; the spare count just makes the worker look once more and find nothing.
bool CGroupManager::postAdjust(const CSharedOptions&, CEncodeAdjust* ea, const AdjustRequest& request)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_pending[ea] = request;
    m_semaphore.post();
    return true;
}

bool CGroupManager::cancelAdjust(const CSharedOptions&, CEncodeAdjust* ea)
{
    m_mutex.lock();
    // Erased before waiting, so the worker cannot pick the request up while the mutex is released
    // below.
    m_pending.erase(ea);
    while (m_current == ea) {
        m_mutex.unlock();
        Ravud::CThread::sleep(5);
        m_mutex.lock();
    }
    m_mutex.unlock();
    return true;
}

bool CGroupManager::hasPending(CEncodeAdjust* ea)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_pending.count(ea) != 0;
}

// Ties count as lowest: with fidelities 60, 80 and 60 both 60s pass and the 80 does not. Fidelity
// 0 passes without looking at the group.
bool CGroupManager::isLowest(CEncodeAdjust* ea, const Group& group)
{
    const int f = ea->fidelity();
    if (f == 0) {
        return true;
    }
    for (CEncodeAdjust* member : group) {
        if (member->fidelity() < f) {
            return false;
        }
    }
    return true;
}

// A decrease needs only that both groups exist. An increase must come from the lowest fidelity in
// the Uid group and in the source group, so the worst off recovers first.
bool CGroupManager::testAdjust(const CSharedOptions& options, CEncodeAdjust* ea, const AdjustRequest& request)
{
    const UserInfo& ui = options.userInfo();
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto uid = m_uidGroups.find(ui.Uid);
    if (uid == m_uidGroups.end()) {
        NAA_FATAL("obj:%p Uid group for channel:%d, stream:%d, uid:%d, is inexistent.\n", static_cast<const void*>(this),
                  ui.ChannelId, ui.StreamType, ui.Uid);
        return false;
    }
    if (request.method == AdjustRequest::methodIncrease && !isLowest(ea, uid->second)) {
        NAA_TRACE(traceAdjust, NAA_UI_FMT " try to %d bitrate but failed.\n", NAA_UI_ARGS(this, ui),
                  static_cast<int>(request.method));
        return false;
    }
    auto source = m_sourceGroups.find(sourceKey(ui.ChannelId, ui.StreamType));
    if (source == m_sourceGroups.end()) {
        NAA_FATAL("obj:%p Source group for channel:%d, stream:%d, uid:%d is inexistent.\n",
                  static_cast<const void*>(this), ui.ChannelId, ui.StreamType, ui.Uid);
        return false;
    }
    bool pass = true;
    if (request.method == AdjustRequest::methodIncrease) {
        pass = isLowest(ea, source->second);
    } else if (request.method == AdjustRequest::methodRestore) {
        // Going back to the full format is allowed only to the sole user of the source.
        pass = source->second.size() == 1;
    }
    if (!pass) {
        NAA_TRACE(traceAdjust, NAA_UI_FMT " try to %d bitrate but failed.\n", NAA_UI_ARGS(this, ui),
                  static_cast<int>(request.method));
        return false;
    }
    return true;
}

void CGroupManager::threadProc(Ravud::CThreadLite& thread)
{
    while (thread.looping()) {
        // Must not block here: leave() holds the mutex while destroyThread() waits for this thread
        // to end. A failed try leads back to the loop flag instead of a deadlock.
        if (!m_mutex.try_lock()) {
            Ravud::CThread::sleep(1);
            continue;
        }
        m_current = nullptr;
        if (m_pending.empty()) {
            m_mutex.unlock();
            // Waits without the mutex so that postAdjust() can get in. A post made between the
            // unlock and this call is counted by the semaphore and not lost.
            m_semaphore.pend();
            // leave() stops the worker while holding the mutex: look at the
            // loop flag before taking it again.
            continue;
        }
        auto first = m_pending.begin();
        CEncodeAdjust* ea = first->first;
        // Copied, because the map entry is erased before the request is used.
        const AdjustRequest request = first->second;
        m_pending.erase(first);
        // Set under the same lock as the erase, so cancelAdjust() sees the request either as
        // pending or as current, with no gap between.
        m_current = ea;
        m_mutex.unlock();
        ea->executeAdjust(request);
    }
    // m_current may still name the last adjuster: the next loop clears it,
    // and a stop comes only once no adjuster is left.
}

void CGroupManager::createThread()
{
    NAA_TRACE(traceAdjust, "obj:%p Create Thread for encode adjust.\n", static_cast<const void*>(this));
    // Reset before the thread exists, since it may still name an adjuster from the previous
    // worker.
    m_current = nullptr;
    m_worker = new Ravud::CThreadLite(Ravud::CThreadLite::ThreadProc(&CGroupManager::threadProc, this),
                                      "NAA_GroupManager", 64, 0, 0);
    if (!m_worker->CreateThread()) {
        NAA_ERROR("obj:%p Create Thread for encode adjust failed.\n", static_cast<const void*>(this));
    }
}

// The caller holds m_mutex, so no join() can start a new worker meanwhile.
bool CGroupManager::destroyThread()
{
    if (m_worker == nullptr) {
        return true;
    }
    // The order matters: the flag is changed first, then the post wakes a worker blocked in
    // pend(), which then sees the flag and leaves its loop.
    m_worker->cancelThread();
    m_semaphore.post();
    // threadProc() still uses the thread object until it returns, so the delete has to wait.
    while (!m_worker->isThreadOver()) {
        Ravud::CThread::sleep(1);
    }
    delete m_worker;
    m_worker = nullptr;
    NAA_TRACE(traceAdjust, "obj:%p Destroy Thread for encode adjust.\n", static_cast<const void*>(this));
    return true;
}

bool CGroupManager::workerRunning()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_worker != nullptr && !m_worker->isThreadOver();
}

int CGroupManager::sourceGroupCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return static_cast<int>(m_sourceGroups.size());
}

int CGroupManager::uidGroupCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return static_cast<int>(m_uidGroups.size());
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
