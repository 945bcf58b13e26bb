// One transformat fanned out to every consumer of a packet type: a data
// source feeds each frame in once, and the converted frames go to bound
// callbacks, or, once a network stream sender is attached, into one media
// buffer that all the senders share.
#ifndef STREAMSVR_TRANSFORMAT_TRANSFORMAT_CHANNEL_H
#define STREAMSVR_TRANSFORMAT_TRANSFORMAT_CHANNEL_H

#include <atomic>
#include <vector>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/signal.h"
#include "infra/thread_annotations.h"
#include "memory/shared_ptr.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace VarEdovuradi {
class CMediaBuffer;
class CMediaStreamSender;
}  // namespace VarEdovuradi

namespace StreamSvr {

// onFrame runs on the source's delivering thread; attach, detach and the
// queries may come from any thread. A callback detached from another thread
// has returned from its last call when detach returns.
class CTransformatChannel {
public:
    typedef Ravud::TFunction<void, int, CMediaFrame&> FrameProc;

    // A sender, when given, is the receiver and the callback is ignored.
    struct Receiver {
        FrameProc proc;
        VarEdovuradi::CMediaStreamSender* sender = nullptr;
    };

    // Owns the transformat (may be null: frames pass unchanged); null when
    // memory is short.
    static CTransformatChannel* create(ITransformat* transformat);
    // Releases the transformat and the media buffer. Senders stay the
    // caller's; they are detached from the buffer first.
    static void destroy(CTransformatChannel* channel);

    // The receiver count, or -1 (a sender attached twice, an empty or
    // repeated callback, no free slot).
    int attach(const Receiver& receiver);
    // The receiver count, or -1 when it was not attached.
    int detach(const Receiver& receiver);
    int getReceiverCount();

    // The transformat's input result, or 0.
    int onFrame(int track, CMediaFrame& frame);
    // Makes the channel ready; the transformat's result, or 0 without one.
    int setParameter(const StreamApp::SdpInfo& sdp);
    int setTrackEnable(int track, int enable);
    // Without a transformat: the channel's own SSRC, RTP time base and
    // sequence base of the track.
    int getTrackInfo(RtpHeaderInfo& info, int track);
    int getTrackAttr(int track);
    int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter);

    CTransformatChannel(const CTransformatChannel&) = delete;
    CTransformatChannel& operator=(const CTransformatChannel&) = delete;

private:
    explicit CTransformatChannel(ITransformat* transformat);
    ~CTransformatChannel();

    void deliver(int track, CMediaFrame& source, CMediaFrame& out);

    ITransformat* m_transformat;
    Ravud::TSignal<FrameProc> m_procs;
    Ravud::CMutex m_lock;
    int m_receivers RAVUD_GUARDED_BY(m_lock);
    RtpHeaderInfo m_defaults[CTransformat::kMaxTracks];
    // Made at the first sender attach and read by the delivering thread.
    std::atomic<VarEdovuradi::CMediaBuffer*> m_buffer;
    std::vector<VarEdovuradi::CMediaStreamSender*> m_senders RAVUD_GUARDED_BY(m_lock);
    std::atomic<bool> m_ready;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
