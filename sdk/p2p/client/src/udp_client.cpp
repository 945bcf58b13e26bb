/*
 * Polls UDP clients from one shared background thread. Opening a client creates its socket and
 * puts its poll task on the worker's list; the worker calls the tasks in turn under m_lock, and
 * pollStep passes the call to the client's notify object, which can then read with recvFrom. The
 * worker is created on first use and stopped by an exit handler. Closing takes the task off the
 * list before it drops the socket, and is refused on the worker thread. An opened client must be
 * closed before it is destroyed, because its task keeps a pointer to it.
 */
#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "infra/clock.h"
#include "p2p_client/udp_client.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {
std::mutex g_workerCreate;
std::atomic<CUdpClientSingleThread*> g_worker{nullptr};
// Set by threadProc on its own thread and nowhere else, so it reads true just there; removeTask
// and close decide by it.
thread_local bool t_onUdpWorker = false;

void stopUdpWorkerAtExit()
{
    // The thread is joined before the process's globals go away.
    CUdpClientSingleThread* worker = g_worker.exchange(nullptr);
    if (worker != nullptr) {
        worker->stop();
        delete worker;
    }
}
}  // namespace

CUdpClientSingleThread* CUdpClientSingleThread::instance()
{
    CUdpClientSingleThread* worker = g_worker.load();
    if (worker != nullptr) {
        return worker;
    }
    // Two first callers can both see a null pointer above, so the second load under the lock keeps
    // them from creating two workers.
    std::lock_guard<std::mutex> guard(g_workerCreate);
    worker = g_worker.load();
    if (worker == nullptr) {
        // Lives until the process ends; its thread is stopped and joined at exit.
        worker = new CUdpClientSingleThread();
        g_worker.store(worker);
        if (std::atexit(stopUdpWorkerAtExit) != 0) {
            NYX_LOG(nyxError, "CUdpClientSingleThread atexit failed\n");
        }
        // A failed start is only logged: the worker is still returned and takes tasks, but no pass
        // runs them.
        if (!worker->CreateThread()) {
            NYX_LOG(nyxError, "udp client thread not started\n");
        }
    }
    return worker;
}

CUdpClientSingleThread::CUdpClientSingleThread()
    : Ravud::CThread("udp client thread", priorityNormal, policyNormal, 0), m_count(0), m_inPass(false)
{
}

CUdpClientSingleThread::~CUdpClientSingleThread()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
    Ravud::CGuard guard(m_lock);
    m_tasks.clear();
    m_count = 0;
}

void CUdpClientSingleThread::addTask(const UdpPollTask& task)
{
    Ravud::CGuard guard(m_lock);
    m_tasks.push_back(task);
    ++m_count;
}

void CUdpClientSingleThread::removeTask(const UdpPollTask& task)
{
    Ravud::CGuard guard(m_lock);
    // The pass already holds m_lock on this thread, so the lock has to let its owner take it
    // again. Erasing here could free the list node whose call is still running, hence the queue.
    if (m_inPass && onWorkerThread()) {
        // Called by a task: the pass removes it once the call returns.
        m_removals.push_back(task);
        return;
    }
    for (std::list<UdpPollTask>::iterator it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (*it == task) {
            m_tasks.erase(it);
            --m_count;
            return;
        }
    }
}

size_t CUdpClientSingleThread::taskCount()
{
    Ravud::CGuard guard(m_lock);
    return static_cast<size_t>(m_count);
}

bool CUdpClientSingleThread::onWorkerThread() const { return t_onUdpWorker; }

void CUdpClientSingleThread::stop()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
    NYX_LOG(nyxWarn, "Stop CUdpClientSingleThread\n");
}

void CUdpClientSingleThread::threadProc()
{
    t_onUdpWorker = true;
    while (looping()) {
        {
            Ravud::CGuard guard(m_lock);
            m_inPass = true;
            for (std::list<UdpPollTask>::iterator it = m_tasks.begin(); it != m_tasks.end();) {
                // Runs with m_lock held, so a removeTask from another thread gets through only
                // between passes.
                bool keep = (*it)();
                bool dropCurrent = !keep;
                for (const UdpPollTask& removal : m_removals) {
                    for (std::list<UdpPollTask>::iterator other = m_tasks.begin(); other != m_tasks.end(); ++other) {
                        if (*other == removal) {
                            // Erasing the current node here would leave the outer iterator
                            // dangling. It is erased once below, even if the task also returned
                            // false.
                            if (other == it) {
                                dropCurrent = true;
                            } else {
                                m_tasks.erase(other);
                                --m_count;
                            }
                            break;
                        }
                    }
                }
                m_removals.clear();
                if (dropCurrent) {
                    it = m_tasks.erase(it);
                    --m_count;
                } else {
                    ++it;
                }
            }
            m_inPass = false;
        }
        // Sleeps after the guard's block has ended, so other threads can take m_lock between
        // passes.
        sleep(Ravud::Clock::realWaitMillis(10));
    }
}

CUdpClient::CUdpClient(IUdpClientNotify* notify) : m_notify(notify), m_task(&CUdpClient::pollStep, this) {}

CUdpClient::~CUdpClient()
{
    m_notify = nullptr;
    m_socket.reset();
}

bool CUdpClient::open(const Address* local)
{
    std::shared_ptr<Socket> socket(new Socket(true));
    Address kindOf = local != nullptr ? *local : Address();
    if (socket->createSocket(kindOf) < 0) {
        return false;
    }
    if (local != nullptr && socket->bind(*local) != 0) {
        return false;
    }
    socket->setConnected(true);
    // Set before addTask, so the first poll already finds the socket.
    m_socket = socket;
    CUdpClientSingleThread::instance()->addTask(m_task);
    return true;
}

int CUdpClient::sendTo(const void* data, int length, const Address& to)
{
    std::shared_ptr<Socket> socket = m_socket;
    // A negative length would become a huge size_t in the cast below.
    if (!socket || length < 0) {
        return -1;
    }
    return socket->sendTo(data, static_cast<size_t>(length), to);
}

int CUdpClient::recvFrom(void* buffer, int size, Address& from)
{
    std::shared_ptr<Socket> socket = m_socket;
    if (!socket || size <= 0) {
        return -1;
    }
    return socket->recvFrom(buffer, static_cast<size_t>(size), from, 0);
}

bool CUdpClient::close()
{
    CUdpClientSingleThread* worker = CUdpClientSingleThread::instance();
    if (worker->onWorkerThread()) {
        NYX_LOG(nyxError, "CUdpClient::close on the udp client thread refused\n");
        return false;
    }
    // Waits for a running pass to end. From then on no pollStep of this client is under way, so
    // the socket can go and onClosed comes last.
    worker->removeTask(m_task);
    m_socket.reset();
    if (m_notify != nullptr) {
        m_notify->onClosed();
    }
    return true;
}

bool CUdpClient::pollStep()
{
    if (m_notify != nullptr) {
        m_notify->onReadable();
        m_notify->onPolled();
    }
    // True keeps the task on the list; it leaves through close().
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
