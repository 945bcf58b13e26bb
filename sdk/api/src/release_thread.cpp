#include "release_thread.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "infra/random.h"
#include "login/login_manager.h"
#include "open_api_inside.h"
#include "relay_retry.h"
#include "report/reporter_manager.h"
#include "sdk_settings.h"
#include "sdklog/sdk_log.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;
using Korvex::Ravud::CThread;

namespace {

const int kReapIntervalMs = 10;

std::atomic<ReleaseThread*> g_instance{nullptr};
// Set by the exit handler: a registry made afterwards accepts no worker.
std::atomic<bool> g_exited{false};

CMutex& creationMutex()
{
    static CMutex* lock = new CMutex;  // kept: used until the process ends
    return *lock;
}

}  // namespace

OpenApiThread::OpenApiThread(const char* name, int generation)
    : CThread(name, CThread::priorityNormal, CThread::policyNormal, 0), m_generation(generation)
{
}

OpenApiThread::~OpenApiThread() {}

ReleaseThread* ReleaseThread::instance()
{
    ReleaseThread* registry = g_instance.load();
    if (registry != nullptr) {
        return registry;
    }
    CGuard guard(creationMutex());
    registry = g_instance.load();
    if (registry == nullptr && g_exited.load()) {
        // Late callers during exit get a closed registry without a reaper.
        registry = new ReleaseThread(false);
        g_instance.store(registry);
    } else if (registry == nullptr) {
        // Everything a worker touches is created before the exit handler is
        // registered, so at exit it is destroyed only after the handler has
        // waited for the workers.
        Korvex::QZCommon::CLogManager::instance();
        // OpenSSL sets up its random generator on first use and tears it
        // down at exit; the requests' nonces need it.
        unsigned char seed;
        (void)Korvex::Ravud::Random::bytes(&seed, 1);
        QZOpenSDK_Api_Inside::GetInstance();
        QZOpenSDK_Settings::get();
        Korvex::QZCommon::CLoginManager::instance();
        Korvex::QZCommon::CReporterManager::instance();
        registry = new ReleaseThread(true);
        g_instance.store(registry);
        std::atexit(&ReleaseThread::onProcessExit);
    }
    return registry;
}

ReleaseThread::ReleaseThread(bool open)
    : CThread("Release Thread", CThread::priorityNormal, CThread::policyNormal, 0), m_closed(!open)
{
    if (open && !CreateThread()) {
        SDK_LOG(SDK_LOG_ERROR, "ReleaseThread::reaper did not start.\r\n");
    }
    SDK_LOG_DEBUGF("ReleaseThread::created.\r\n");
}

ReleaseThread::~ReleaseThread()
{
    SDK_LOG_DEBUGF("ReleaseThread::destroyed.\r\n");
}

void ReleaseThread::onProcessExit()
{
    stopRelayRetries();
    g_exited = true;
    if (ReleaseThread* registry = g_instance.load()) {
        registry->shutdown();
        // Deleted, so that its thread is joined; later callers get a new,
        // closed registry.
        g_instance.store(nullptr);
        delete registry;
    }
}

void ReleaseThread::shutdown()
{
    // The reaper first, so that no entry goes away while the workers are
    // waited for.
    DestroyThread();
    {
        CGuard guard(m_mutex);
        m_closed = true;
        for (ReleaseEntry& entry : m_threads) {
            entry.owner = nullptr;
        }
    }
    // Closed: the list no longer changes, and workers only read it.
    for (ReleaseEntry& entry : m_threads) {
        entry.thread->DestroyThread();
    }
    std::list<ReleaseEntry> finished;
    {
        CGuard guard(m_mutex);
        finished.swap(m_threads);
    }
    for (ReleaseEntry& entry : finished) {
        delete entry.thread;
    }
}

bool ReleaseThread::addThread(OpenApiThread* thread, void* owner)
{
    if (thread == nullptr) {
        return false;
    }
    CGuard guard(m_mutex);
    if (m_closed) {
        delete thread;
        return false;
    }
    m_threads.push_back(ReleaseEntry{thread, owner});
    // Started under the mutex, so an exit cannot take the worker away
    // between listing and starting it.
    return thread->CreateThread();
}

void* ReleaseThread::getOwner(OpenApiThread* thread)
{
    CGuard guard(m_mutex);
    for (const ReleaseEntry& entry : m_threads) {
        if (entry.thread == thread) {
            return entry.owner;
        }
    }
    return nullptr;
}

void ReleaseThread::withdraw(void* owner)
{
    if (owner == nullptr) {
        return;
    }
    CGuard guard(m_mutex);
    for (ReleaseEntry& entry : m_threads) {
        if (entry.owner == owner) {
            entry.owner = nullptr;
        }
    }
}

size_t ReleaseThread::getThreadCount()
{
    CGuard guard(m_mutex);
    return m_threads.size();
}

void ReleaseThread::threadProc()
{
    while (looping()) {
        CThread::sleep(kReapIntervalMs);
        std::vector<OpenApiThread*> over;
        {
            CGuard guard(m_mutex);
            for (auto it = m_threads.begin(); it != m_threads.end();) {
                if (it->thread->isThreadOver()) {
                    over.push_back(it->thread);
                    it = m_threads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Unlisted under the mutex; deleted outside it, since deleting a
        // CThread joins its (already ended) body.
        for (OpenApiThread* thread : over) {
            delete thread;
            SDK_LOG_DEBUGF("ReleaseThread::threadProc one thread object destroyed.\r\n");
        }
    }
}
