// What the interleaved and the independent channel keep alike: the receive
// callbacks, the media adapter and the sending strategy, their set-up and
// their tear-down. Each channel passes its own log lines.
#ifndef STREAMSVR_TRANSPORT_CHANNEL_CORE_H
#define STREAMSVR_TRANSPORT_CHANNEL_CORE_H

#include <atomic>
#include <mutex>

#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"

namespace Korvex {
namespace StreamSvr {

template <class Owner>
class CChannelCore {
public:
    // One-time setters: a second call is refused with the caller's text.
    int setMediaCallback(const ChannelMediaProc& proc, const char* setAlready)
    {
        std::lock_guard<std::mutex> g(m_cb_lock);
        if (m_media_set) {
            SVR_ERR("%s", setAlready);
            return -1;
        }
        m_media_proc = proc;
        m_media_set = true;
        return 0;
    }

    // An empty procedure removes the one installed.
    int setExceptionCallback(const ChannelExceptionProc& proc, const char* setAlready)
    {
        std::lock_guard<std::mutex> g(m_cb_lock);
        if (proc.empty()) {
            m_exception_set = false;
            return 0;
        }
        if (m_exception_set) {
            SVR_ERR("%s", setAlready);
            return -1;
        }
        m_exception_proc = proc;
        m_exception_set = true;
        return 0;
    }

    int setMediaAdapter(IMediaAdapter* adapter, const char* invalid, const char* setAlready)
    {
        if (adapter == nullptr) {
            SVR_ERR("%s", invalid);
            return -1;
        }
        std::lock_guard<std::mutex> g(m_cb_lock);
        if (m_media_adapter != nullptr) {
            SVR_ERR("%s", setAlready);
            return -1;
        }
        m_media_adapter = adapter;
        return 0;
    }

    // Takes the strategy once for owner; false when one was taken before.
    bool claimStrategy(CTransportStrategy* strategy, Owner* owner)
    {
        CTransportStrategy* expected = nullptr;
        if (!m_trans_strategy.compare_exchange_strong(expected, strategy)) {
            return false;
        }
        m_owner = owner;
        return true;
    }

    // Starts the claimed strategy's pacing towards the owner's onSend.
    int startStrategy(CTransportStrategy* strategy)
    {
        const int r =
            strategy->setFrameCallback(NetAutoAdaptor::CStreamChannel::ConsumeProc(&CChannelCore::onStrategyFrame, this));
        if (r == 0) {
            strategy->Start();
        }
        return r;
    }

    // The connection failed: queued frames cannot reach it any more.
    void reportFailure(const ChannelExceptionProc& exception, int channel)
    {
        CTransportStrategy* strategy = m_trans_strategy.load();
        if (strategy != nullptr) {
            strategy->Pause();
            strategy->resetbuffer();
        }
        exception(channel);
    }

    // A received frame through the adapter (one per channel pair) to the
    // media callback.
    static void adaptReceived(IMediaAdapter* adapter, const ChannelMediaProc& media, int channel, CMediaFrame& frame)
    {
        if (adapter->input(channel / 2, frame) == 1) {
            CMediaFrame out;
            while (adapter->output(channel / 2, out) != -1) {
                media(channel, out);
            }
        }
    }

    // First half of destroy: no frame state, no consumer call from now on.
    // The strategy, if any, for finishDestroy.
    CTransportStrategy* beginDestroy()
    {
        m_frame_state.store(nullptr);
        CTransportStrategy* strategy = m_trans_strategy.load();
        if (strategy != nullptr) {
            // Waits for a consumer call in progress; none follows.
            strategy->close();
        }
        return strategy;
    }

    // Second half, once the transports are closed.
    void finishDestroy(CTransportStrategy* strategy)
    {
        if (m_media_adapter != nullptr) {
            m_media_adapter->destroy();
            m_media_adapter = nullptr;
        }
        if (strategy != nullptr) {
            m_trans_strategy.store(nullptr);
            delete strategy;
        }
    }

    // Callbacks: set on the owner's thread, read on reactor threads.
    std::mutex m_cb_lock;
    ChannelMediaProc m_media_proc;
    ChannelExceptionProc m_exception_proc;
    bool m_media_set = false;
    bool m_exception_set = false;
    IMediaAdapter* m_media_adapter = nullptr;
    // Set once on the owner's thread; read on sending and receive threads.
    std::atomic<CTransportStrategy*> m_trans_strategy{nullptr};
    std::atomic<void*> m_frame_state{nullptr};

private:
    // The consumer the strategy's pacing thread calls.
    int onStrategyFrame(NetAutoAdaptor::MediaFramePtr& frame, int length, bool all, const NetAutoAdaptor::UserInfo&)
    {
        return m_owner->onSend(frame.get(), length, all);
    }

    Owner* m_owner = nullptr;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
