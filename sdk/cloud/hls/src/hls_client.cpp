/*
 * Puts a plain function interface over the HLS worker and gives that worker a thread to run its
 * state machine on. Pause, resume, seek and stop are passed on as state requests to the worker,
 * which the caller and the machine's thread share. A null client is answered with false, 0 or -1.
 */
#include "hls/hls_client.h"

#include <memory>
#include <thread>

#include "hls/hls_log.h"
#include "hls/hls_work.h"
#include "infra/semaphore.h"

namespace QZHLS {

// Runs the state machine on its own thread. The thread holds its own
// reference to the worker, so the worker outlives a client destroyed while
// the thread finishes.
class CHLSClientImp {
public:
    CHLSClientImp() : m_work(std::make_shared<CHLSWork>()) {}
    ~CHLSClientImp()
    {
        // Abort comes first so that the machine's loop can end. The thread is then detached,
        // because destroying a joinable std::thread terminates the program.
        m_work->setState(kStateAbort);
        HLS_INFO("~CHLSClientImp\n");
        if (m_thread.joinable()) m_thread.detach();
    }

    bool start(int skipCount)
    {
        // The thread stays joinable after its loop has ended, so a client downloads only once.
        if (m_thread.joinable()) return false;
        if (skipCount > 0) m_work->setSkipCount(static_cast<unsigned int>(skipCount));
        // Skip count and Init request are set before the thread exists, so its first step already
        // finds them.
        m_work->setState(kStateInit);
        std::shared_ptr<CHLSWork> work = m_work;
        Korvex::Ravud::CSemaphore* started = &m_started;
        try {
            m_thread = std::thread([work, started] {
                started->post();
                while (work->step()) {
                }
                HLS_INFO("operation return false, stateMachine will stop !!!!\n");
            });
        } catch (const std::system_error&) {
            // m_thread is still not joinable here, so a later start is not refused.
            return false;
        }
        // The thread uses m_started through a raw pointer, so start must not return before the
        // post.
        m_started.pend();
        return true;
    }

    CHLSWork& work() { return *m_work; }

private:
    std::shared_ptr<CHLSWork> m_work;
    std::thread m_thread;
    Korvex::Ravud::CSemaphore m_started{0};
};

class CHLSClient {
public:
    CHLSClientImp* imp = new CHLSClientImp();
    ~CHLSClient() { delete imp; }
};

CHLSClient* hls_client_create()
{
    return new CHLSClient();
}

bool hls_client_set_param(CHLSClient* client, const HLSParam* param)
{
    if (client == nullptr || param == nullptr) return false;
    return client->imp->work().setParam(*param);
}

bool hls_client_download(CHLSClient* client, int skipCount)
{
    return client != nullptr && client->imp->start(skipCount);
}

bool hls_client_seek(CHLSClient* client, float seconds)
{
    if (client == nullptr) return false;
    // The time is stored before the request, so the Seek state cannot run with an older one.
    client->imp->work().setActiveSeekTime(seconds);
    return client->imp->work().setState(kStateSeek);
}

double hls_client_seek_origin(CHLSClient* client)
{
    // -1 matches the worker's own mark for an unknown origin.
    return client != nullptr ? client->imp->work().m_seekOrigin.load() : -1;
}

bool hls_client_pause(CHLSClient* client)
{
    return client != nullptr && client->imp->work().setState(kStatePause);
}

bool hls_client_resume(CHLSClient* client)
{
    return client != nullptr && client->imp->work().setState(kStateResume);
}

bool hls_client_stop_download(CHLSClient* client)
{
    return client != nullptr && client->imp->work().setState(kStateAbort);
}

int hls_client_get_duration(CHLSClient* client)
{
    return client != nullptr ? client->imp->work().getDuration() : 0;
}

void hls_client_destroy(CHLSClient* client)
{
    delete client;
}

int hls_live_work_count()
{
    return CHLSWork::liveCount();
}

}  // namespace QZHLS

namespace QZHLS {

long hls_client_step_count(CHLSClient* client)
{
    return client != nullptr ? client->imp->work().steps() : 0;
}

}  // namespace QZHLS
