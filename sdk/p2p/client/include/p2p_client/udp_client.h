// A datagram socket polled by the process's "udp client thread": its owner
// reacts to incoming datagrams without a thread of its own.
#ifndef P2P_CLIENT_UDP_CLIENT_H
#define P2P_CLIENT_UDP_CLIENT_H

#include <list>
#include <memory>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

class IUdpClientNotify {
public:
    virtual ~IUdpClientNotify() {}
    // On every poll (about every 10 ms), on the worker thread; must not block.
    virtual void onReadable() = 0;
    // Right after onReadable.
    virtual void onPolled() = 0;
    // Once per close, on the closing thread; the owner may delete itself.
    virtual void onClosed() = 0;
    // Reserved; never raised.
    virtual void onIdleTimeout() = 0;
};

// A polled task; one that returns false is dropped.
typedef Ravud::TFunction0<bool> UdpPollTask;

// The one worker: runs every task in registration order about every 10 ms.
class CUdpClientSingleThread : public Ravud::CThread {
public:
    static CUdpClientSingleThread* instance();
    void addTask(const UdpPollTask& task);
    // Removes the first equal task; nothing when none matches. From another
    // thread it waits for the current pass to end.
    void removeTask(const UdpPollTask& task);
    void stop();
    bool onWorkerThread() const;
    size_t taskCount();

    ~CUdpClientSingleThread() override;

private:
    CUdpClientSingleThread();
    void threadProc() override;

    std::list<UdpPollTask> m_tasks;
    int m_count;
    Ravud::CMutex m_lock;
    std::list<UdpPollTask> m_removals;  // asked for by a task during a pass
    bool m_inPass;
};

class CUdpClient {
public:
    explicit CUdpClient(IUdpClientNotify* notify);
    ~CUdpClient();
    CUdpClient(const CUdpClient&) = delete;
    CUdpClient& operator=(const CUdpClient&) = delete;

    // Makes the socket (bound to local when given), then starts polling.
    bool open(const Address* local);
    int sendTo(const void* data, int length, const Address& to);
    // Without waiting: bytes, or 0 or less when nothing is there.
    int recvFrom(void* buffer, int size, Address& from);
    // Stops polling, drops the socket and calls onClosed. Not on the worker
    // thread (a task must not close its own client): refused there.
    bool close();

private:
    bool pollStep();

    IUdpClientNotify* m_notify;
    std::shared_ptr<Socket> m_socket;
    UdpPollTask m_task;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
