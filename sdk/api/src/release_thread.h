#ifndef API_SRC_RELEASE_THREAD_H
#define API_SRC_RELEASE_THREAD_H

#include <cstddef>
#include <list>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "infra/thread.h"

// Base of every request worker: one thread that runs the slow part of one
// request (Open API queries, tunnel and login set-up) and delivers its outcome
// to the object that started it. A worker copies every request argument at
// construction and never deletes itself; the reaper does, after its thread
// has ended.
class OpenApiThread : public Korvex::Ravud::CThread {
public:
    // generation: the owner's request counter right after the request this
    // worker serves; an outcome is delivered only while the counter still
    // has this value.
    OpenApiThread(const char* name, int generation);
    ~OpenApiThread() override;

    int getGeneration() const { return m_generation; }

private:
    const int m_generation;
};

// One registry entry: the worker (owned by the registry) and the object that
// started it, null once that object has withdrawn.
struct ReleaseEntry {
    OpenApiThread* thread;
    void* owner;
};

// Process-wide registry of the request workers and the reaper that deletes
// finished ones every 10 ms. Its mutex guards the list and is held around
// every delivery of an outcome to an owner, so an owner that has withdrawn
// is never called again. Lock order: the registry mutex before any mutex of
// an owner; an owner never takes it while holding one of its own.
//
// At process exit every owner is withdrawn, no worker is accepted any more,
// and the workers still running are waited for, before the singletons they
// use go away.
class ReleaseThread : public Korvex::Ravud::CThread {
public:
    // Created on first use and kept until the process ends. Any thread.
    static ReleaseThread* instance();

    // Takes ownership of thread, lists it under owner (null: none) and starts
    // it. false when the process is exiting (the worker is deleted unstarted)
    // or the thread could not start (the reaper deletes it). Any thread; not
    // under a mutex of the owner.
    bool addThread(OpenApiThread* thread, void* owner);
    // Owner of a listed worker; null when unlisted or withdrawn. The caller
    // holds getMutex().
    void* getOwner(OpenApiThread* thread);
    // Clears owner in every entry naming it. Once this returns no worker
    // calls into owner again. Any thread; not under a mutex of the owner.
    void withdraw(void* owner);
    // The registry mutex (re-entrant).
    Korvex::Ravud::CMutex& getMutex() RAVUD_RETURN_CAPABILITY(m_mutex) { return m_mutex; }

    // Number of listed workers (finished ones included until reaped).
    size_t getThreadCount();

    void threadProc() override;

private:
    // open: false for a closed registry without a reaper.
    explicit ReleaseThread(bool open);
    ~ReleaseThread() override;
    static void onProcessExit();
    // Reads the closed list without the mutex: once closed it no longer changes.
    void shutdown() RAVUD_NO_THREAD_SAFETY_ANALYSIS;

    std::list<ReleaseEntry> m_threads RAVUD_GUARDED_BY(m_mutex);
    bool m_closed RAVUD_GUARDED_BY(m_mutex) = false;
    Korvex::Ravud::CMutex m_mutex;
};

// Holds the registry mutex for a scope.
class CReleaseGuard {
public:
    CReleaseGuard() : m_guard(ReleaseThread::instance()->getMutex()) {}

private:
    Korvex::Ravud::CGuard m_guard;
};

#endif
