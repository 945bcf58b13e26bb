/*
 * Feeds source frames through one transformat and hands each converted frame either to the
 * attached callbacks or to a media buffer shared by the senders. The existence of the buffer
 * decides the route: the first sender creates it, and it stays until the channel is destroyed.
 * With a transformat, setParameter has to come before frames are converted. The lock covers the
 * sender list and the receiver count but is not held while frames are delivered, which is why the
 * buffer pointer is atomic.
 */
#include "streamsvr_transformat/transformat_channel.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "infra/clock.h"
#include "infra/random.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/frame_state.h"
#include "varedovuradi/media_buffer.h"

namespace Korvex {
namespace StreamSvr {

namespace {

bool keyFrame(int type)
{
    return type == 'I' || type == 'J' || type == 1;
}

}  // namespace

// One random draw seeds all three values of a track: 12345 gives SSRC 12345, RTP time 12345 and
// sequence 345, as the sequence base is kept below 1000.
CTransformatChannel::CTransformatChannel(ITransformat* transformat)
    : m_transformat(transformat), m_receivers(0), m_buffer(nullptr), m_ready(false)
{
    memset(m_defaults, 0, sizeof(m_defaults));
    for (RtpHeaderInfo& track : m_defaults) {
        const int r = Ravud::Random::rand15();
        track.trackId = -1;
        track.ssrc = static_cast<uint32_t>(r);
        track.rtpTime = static_cast<uint32_t>(r);
        track.sequence = static_cast<uint16_t>(r % 1000);
    }
}

CTransformatChannel::~CTransformatChannel() {}

CTransformatChannel* CTransformatChannel::create(ITransformat* transformat)
{
    CTransformatChannel* channel = new (std::nothrow) CTransformatChannel(transformat);
    SVR_DEBUG("create transformat channel , ITransformat=%p \n", static_cast<void*>(transformat));
    return channel;
}

// The delivering thread must have stopped before this call, because onFrame uses the transformat
// and the buffer without taking the lock.
void CTransformatChannel::destroy(CTransformatChannel* channel)
{
    if (channel == nullptr) {
        return;
    }
    SVR_INFO("transformat channel destroy, this:%p!\n", static_cast<void*>(channel));
    if (channel->m_transformat != nullptr) {
        channel->m_transformat->release();
        channel->m_transformat = nullptr;
    }
    VarEdovuradi::CMediaBuffer* buffer = channel->m_buffer.exchange(nullptr);
    if (buffer != nullptr) {
        // The senders are their owners' to close: take them off the buffer
        // so none points at it any more.
        {
            Ravud::CGuard guard(channel->m_lock);
            for (VarEdovuradi::CMediaStreamSender* sender : channel->m_senders) {
                buffer->Detach(sender);
            }
            channel->m_senders.clear();
        }
        SVR_INFO("destroy transformat channel , ITransformat=%p \n", static_cast<void*>(buffer));
        delete buffer;
    }
    delete channel;
}

int CTransformatChannel::attach(const Receiver& receiver)
{
    if (receiver.sender != nullptr) {
        Ravud::CGuard guard(m_lock);
        if (std::find(m_senders.begin(), m_senders.end(), receiver.sender) != m_senders.end()) {
            return -1;
        }
        // Looked up and created under the lock, so two senders attaching at once still share one
        // buffer.
        VarEdovuradi::CMediaBuffer* buffer = m_buffer.load();
        if (buffer == nullptr) {
            buffer = new (std::nothrow) VarEdovuradi::CMediaBuffer;
            if (buffer == nullptr) {
                SVR_ERR("transformat channel attach failed!\n");
                return -1;
            }
            m_buffer.store(buffer);
        }
        buffer->Attach(receiver.sender);
        m_senders.push_back(receiver.sender);
        return ++m_receivers;
    }
    Ravud::CGuard guard(m_lock);
    // A refused callback leaves the receiver count as it was.
    const int ret = m_procs.attach(receiver.proc);
    if (ret < 0) {
        SVR_ERR("transformat channel attach failed!\n");
        return -1;
    }
    ++m_receivers;
    return ret;
}

int CTransformatChannel::detach(const Receiver& receiver)
{
    if (receiver.sender != nullptr) {
        Ravud::CGuard guard(m_lock);
        std::vector<VarEdovuradi::CMediaStreamSender*>::iterator it =
            std::find(m_senders.begin(), m_senders.end(), receiver.sender);
        VarEdovuradi::CMediaBuffer* buffer = m_buffer.load();
        // An unknown sender is turned away before the count changes, so detaching twice cannot
        // lower it twice.
        if (it == m_senders.end() || buffer == nullptr) {
            return -1;
        }
        buffer->Detach(receiver.sender);
        m_senders.erase(it);
        return --m_receivers;
    }
    // Waits, without the channel's lock, for a call of the callback running
    // on another thread: that call may itself attach or detach here.
    const int ret = m_procs.detach(receiver.proc, true);
    if (ret < 0) {
        SVR_ERR("transformat channel detach failed! ret=%d \n", ret);
        return -1;
    }
    // The lock is taken only now, after the wait, and just for the count.
    Ravud::CGuard guard(m_lock);
    --m_receivers;
    return ret;
}

int CTransformatChannel::getReceiverCount()
{
    Ravud::CGuard guard(m_lock);
    return m_receivers;
}

int CTransformatChannel::onFrame(int track, CMediaFrame& frame)
{
    if (m_transformat == nullptr) {
        // Callbacks take the frame by non-const reference, so they get a separate frame object and
        // the source's own keeps its type and index.
        CMediaFrame copy(frame);
        copy.setType(frame.getType());
        copy.setMediaIndex(frame.getMediaIndex());
        m_procs.emit(track, copy);
        return 0;
    }
    // Frames that arrive before setParameter are dropped and reported as 0, the same as a frame
    // taken without output.
    if (!m_ready.load()) {
        return 0;
    }
    const int ret = m_transformat->input(track, frame);
    if (ret == 1) {
        CMediaFrame out;
        // One input can yield several frames, so the transformat is drained until it has no more;
        // otherwise leftovers would wait for a later input.
        while (m_transformat->output(track, out) == 0) {
            deliver(track, frame, out);
            // Starts each round with an empty frame, so nothing of the previous output carries
            // over into the next.
            out = CMediaFrame();
        }
    }
    return ret;
}

// Gives the converted frame the identity and the six stage time stamps of its source, then picks
// the route. On the buffer route a failed allocation skips only that piece, and the rest is still
// put.
void CTransformatChannel::deliver(int track, CMediaFrame& source, CMediaFrame& out)
{
    out.setType(source.getType());
    out.setMediaIndex(source.getMediaIndex());
    out.setSequence(source.getSequence());
    out.setUserWord(source.getUserWord());
    for (int stage = 0; stage < 6; ++stage) {
        out.setTimeStamp(source.getTimeStamp(stage), stage);
    }
    VarEdovuradi::CMediaBuffer* buffer = m_buffer.load();
    if (buffer == nullptr) {
        m_procs.emit(track, out);
        return;
    }
    // The track sits in the top byte and the frame class below it: a key frame of track 2 gives
    // 0x02000001, any other frame of that track 0x0200000A.
    const int level = (track << 24) | (keyFrame(source.getType()) ? 1 : 10);
    // An extra packet goes into the buffer ahead of the frame it belongs to, with the same level.
    Stream::CMediaFrame extra = out.getExtraPacket();
    if (extra.size() > 0) {
        CMediaFrame* head = new (std::nothrow) CMediaFrame(extra);
        if (head != nullptr) {
            buffer->Put(head, 6, 0, level);
        }
    }
    CFrameInfo* info = new (std::nothrow) CFrameInfo;
    if (info != nullptr) {
        // The record is filled from the source frame, not the converted one. Only a filled record
        // is handed to the buffer; otherwise it is released here.
        if (framestate_get_frame_info(info->record(), 2 * track, 1, &source, Ravud::Clock::monotonicMillis()) == 0) {
            buffer->SetFrameInfo(info, 0);
        } else {
            info->release();
        }
    }
    // The buffer gets a heap copy because out is reset by the caller's loop as soon as this
    // returns.
    CMediaFrame* packet = new (std::nothrow) CMediaFrame(out);
    if (packet != nullptr) {
        buffer->Put(packet, out.size(), 1, level);
    }
}

int CTransformatChannel::setParameter(const StreamApp::SdpInfo& sdp)
{
    // Opens the gate that onFrame checks; nothing in the channel closes it again.
    m_ready.store(true);
    return m_transformat != nullptr ? m_transformat->setParameter(sdp) : 0;
}

int CTransformatChannel::setTrackEnable(int track, int enable)
{
    return m_transformat != nullptr ? m_transformat->setTrackEnable(track, enable) : 0;
}

int CTransformatChannel::getTrackInfo(RtpHeaderInfo& info, int track)
{
    if (m_transformat != nullptr) {
        return m_transformat->getTrackInfo(track, info);
    }
    // Keeps the index within m_defaults, that is 0 to 7; a transformat, when present, does its own
    // checking.
    if (track < 0 || track >= CTransformat::kMaxTracks) {
        SVR_ERR("invalid trackId:%d\n", track);
        return -1;
    }
    // Only these three fields are written; the rest of info stays as the caller left it.
    info.ssrc = m_defaults[track].ssrc;
    info.rtpTime = m_defaults[track].rtpTime;
    info.sequence = m_defaults[track].sequence;
    return 0;
}

int CTransformatChannel::getTrackAttr(int track)
{
    return m_transformat != nullptr ? m_transformat->getTrackAttr(track) : 0;
}

int CTransformatChannel::setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter)
{
    if (m_transformat != nullptr) {
        m_transformat->setMediaAdapter(adapter);
    }
    return 0;
}

}  // namespace StreamSvr
}  // namespace Korvex
