/*
 * Carries numbered media channels and commands over one connection, with channel -1 standing for
 * commands. Incoming pieces reach onData, which hands them to the command or the media callback,
 * the latter through the media adapter when one is set. Outgoing media passes the same adapter in
 * sendMedia and then either enters the transport strategy or is written directly, while onSend
 * writes frames wrapped for the strategy. setInterleaveChannelSock has to come before options, the
 * separator and sending. Callbacks belong before setStreamSeparator, which starts receiving only
 * if a command or media callback is present.
 */
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <map>
#include <mutex>

#include "infra/mutex.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "channel_core.h"
#include "transport_impl.h"

namespace Korvex {
namespace StreamSvr {

// Two locks split the state: m_cb_lock covers the callbacks and the adapter pointer, while m_mutex
// covers the channel map and is held for a whole sendMedia call. Where both are needed, m_mutex is
// taken first. The atomics are read without either lock.
class CTransportChannelIntImpl : public CChannelCore<CTransportChannelInterleave> {
public:
    ~CTransportChannelIntImpl() { SVR_DEBUG("CTransportChannelIntImpl destory. \n"); }

    // The transport's data procedure: every piece cut from the connection,
    // and once an invalid frame when the connection fails. Reactor thread.
    void onData(int channel, CMediaFrame& frame);
    // Writes the whole frame directly; its length or -1.
    int send(int channel, CMediaFrame& frame);
    // Takes the transport create makes (once) as the connection.
    int setSock(const std::function<CTransport*()>& create);

    // Null until setSock succeeds and null again once destroy has begun its hand-over, so the
    // other methods use it as their test for a usable connection.
    CTransport* m_transport = nullptr;  // owned until destroy hands it to the reactor
    // Under m_cb_lock, as the other callbacks.
    bool m_cmd_set = false;
    ChannelCommandProc m_cmd_proc;
    Ravud::CMutex m_mutex;  // serialises sendMedia and the hand-over in destroy
    // Consulted by sendMedia and open to any non-negative number, whereas the bit set below covers
    // only channels 0 to 255.
    std::map<int, bool> m_channels;
    // Channels added, one bit each, read by the receive path without the
    // mutex; used when m_added_only is set.
    std::atomic<uint64_t> m_receiving[4]{};
    // Off by default, in which case received pieces are delivered whether or not their channel was
    // added.
    std::atomic<bool> m_added_only{false};
    // Also paces the warning: it is logged for the first dropped packet and then for every 1024th
    // one.
    std::atomic<uint32_t> m_dropped{0};
    // Any non-zero value makes send write directly although a strategy is set. Written and read
    // back through type 1 of setStrategy and getStrategy.
    std::atomic<uint8_t> m_bypass_strategy{0};
    ChannelSendStateProc m_send_state_proc;
};

// Tests run in a fixed order: failure first, then the filter for channels never added, then media,
// then commands. A piece that no callback takes is logged and discarded.
void CTransportChannelIntImpl::onData(int channel, CMediaFrame& frame)
{
    bool mask[3];
    ChannelCommandProc cmd;
    ChannelMediaProc media;
    ChannelExceptionProc exception;
    IMediaAdapter* adapter;
    {
        // Everything is copied out under the lock and used after it is released, so a callback may
        // call a setter that takes m_cb_lock without deadlocking.
        std::lock_guard<std::mutex> g(m_cb_lock);
        mask[0] = m_cmd_set;
        mask[1] = m_media_set;
        mask[2] = m_exception_set;
        cmd = m_cmd_proc;
        media = m_media_proc;
        exception = m_exception_proc;
        adapter = m_media_adapter;
    }
    if (!frame.valid()) {
        if (mask[2]) {
            reportFailure(exception, channel);
        }
        return;
    }
    // Channel -1 skips this filter, so commands arrive even when only added channels are accepted.
    // The mask with 3 keeps the index inside the four words for any channel number.
    if (channel >= 0 && m_added_only.load(std::memory_order_relaxed) &&
        ((m_receiving[(channel >> 6) & 3].load(std::memory_order_relaxed) >> (channel & 63)) & 1) == 0) {
        // Logged now and then: a broken peer may send many.
        if ((m_dropped.fetch_add(1, std::memory_order_relaxed) & 1023) == 0) {
            SVR_WARN("CTransportChannelIntImpl>>> packet on channel %d that was never set up dropped\n", channel);
        }
        return;
    }
    if (channel != -1 && mask[1]) {
        // Without an adapter the frame is passed on as it came, so a raw one is not copied and its
        // bytes still lie in the separator's buffer during the callback.
        if (adapter == nullptr) {
            media(channel, frame);
            return;
        }
        CMediaFrame in;
        if (frame.getMemoryKind() == MEDIA_MEMORY_RAW) {
            // The bytes lie in the separator's buffer; the adapter gets a copy.
            CMediaFrame copy(static_cast<int>(frame.size()), MEDIA_MEMORY_PACKET);
            if (copy.valid() && copy.putBuffer(frame.getBuffer(), static_cast<int>(frame.size())) ==
                                    static_cast<int>(frame.size())) {
                in = copy;
            }
        } else {
            in = frame;
        }
        adaptReceived(adapter, media, channel, in);
        return;
    }
    if (channel == -1 && mask[0]) {
        cmd(frame);
        return;
    }
    // Reached, for example, by a command when only the media callback is set. The three flags in
    // the message show which callbacks were present.
    SVR_WARN("CTransportChannelIntImpl>>> Data Leak. channel=%d,mask[0]=%d, mask[1]=%d, mask[2]=%d\n", channel,
             mask[0] ? 1 : 0, mask[1] ? 1 : 0, mask[2] ? 1 : 0);
}

// Gives three kinds of result: 0 when the frame went to the strategy, the byte count after a
// direct write, and -1 on failure. sendMedia therefore tests only for negative values.
int CTransportChannelIntImpl::send(int channel, CMediaFrame& frame)
{
    frame.setStreamNumber(channel);
    CTransportStrategy* strategy = m_trans_strategy.load();
    if (strategy != nullptr && m_bypass_strategy.load() == 0) {
        // The strategy logs a refused frame; the caller is not told.
        NetAutoAdaptor::MediaFramePtr wrapped(new (std::nothrow) CNAAMediaFrameImpl(frame));
        if (wrapped) {
            strategy->pushFrame(wrapped);
        }
        return 0;
    }
    // The extra packet goes out ahead of the frame's own bytes, and one offset, sent, runs across
    // both parts.
    Stream::CMediaFrame extra = frame.getExtraPacket();
    const int e = static_cast<int>(extra.size());
    const int n = static_cast<int>(frame.size());
    const char* extraBytes = reinterpret_cast<const char*>(extra.getBuffer());
    const char* bytes = reinterpret_cast<const char*>(frame.getBuffer());
    if ((e > 0 && extraBytes == nullptr) || (n > 0 && bytes == nullptr)) {
        SVR_ERR("send failed\n");
        return -1;
    }
    CTransportTcp* tcp = static_cast<CTransportTcp*>(m_transport);
    int sent = 0;
    // A write may take only part of the data, so the loop resumes at the offset. With 12 extra
    // bytes and a body of 1000, a first write of 5 leaves 7 extra bytes to send; once sent is 12,
    // the body starts at its offset 0. The caller waits here until everything is written or a
    // write fails.
    while (sent < e + n) {
        int r;
        if (sent < e) {
            // The body follows unless there is none.
            r = tcp->send(extraBytes + sent, e - sent, n > 0 ? transportSendLeading : transportSendLast);
        } else {
            r = tcp->send(bytes + (sent - e), n - (sent - e), transportSendLast);
        }
        if (r > 0) {
            sent += r;
        } else if (r == 0) {
            // The socket takes nothing now; the transport fails the write
            // once it has stalled too long.
            tcp->waitWritable(10);
        } else {
            SVR_ERR("send failed\n");
            return -1;
        }
    }
    return e + n;
}

// ---- CTransportChannelInterleave

CTransportChannelInterleave::CTransportChannelInterleave() : CTransportChannel(kindInterleave)
{
    m_impl = new CTransportChannelIntImpl;
}

CTransportChannelInterleave::~CTransportChannelInterleave()
{
    delete impl();
}

// Returns null when the object cannot be allocated. The object is released through destroy, which
// deletes it.
CTransportChannelInterleave* CTransportChannelInterleave::create()
{
    return new (std::nothrow) CTransportChannelInterleave;
}

// The strategy is obtained first but passed to finishDestroy only after the transport has stopped
// and closed. The object deletes itself at the end, so the caller must not touch it afterwards.
void CTransportChannelInterleave::destroy()
{
    CTransportChannelIntImpl* in = impl();
    CTransportStrategy* strategy = in->beginDestroy();
    CTransport* transport;
    {
        // Taking the mutex waits for a sendMedia in progress. One that gets the mutex later finds
        // a null transport and returns -1.
        Ravud::CGuard guard(in->m_mutex);
        transport = in->m_transport;
        in->m_transport = nullptr;
    }
    if (transport != nullptr) {
        // stopRecv waits for a delivery in progress; none follows.
        transport->stopRecv();
        transport->close();
    }
    in->finishDestroy(strategy);
    delete this;
}

// Receives a factory instead of a finished transport, so a refused second call creates nothing.
int CTransportChannelIntImpl::setSock(const std::function<CTransport*()>& create)
{
    if (m_transport != nullptr) {
        SVR_ERR("CTransportChannelInterleave::setInterleaveChannelSock >>> interleave channel sock has been set "
                "already.\n");
        return -1;
    }
    CTransport* t = create();
    if (t == nullptr) {
        SVR_ERR("CTransportChannelInterleave::setInterleaveChannelSock >>> create transport object failed.\n");
        return -1;
    }
    // The data procedure is installed before the transport is stored, and so before
    // setStreamSeparator can start receiving on it.
    t->setDataProc(TransportDataProc(&CTransportChannelIntImpl::onData, this));
    m_transport = t;
    return 0;
}

int CTransportChannelInterleave::setInterleaveChannelSock(int descriptor, bool ownSock)
{
    // Capturing by reference works because setSock runs the lambda before it returns and does not
    // keep it.
    return impl()->setSock([&] { return CTransport::create(CTransport::sockTypeTcp, descriptor, ownSock); });
}

int CTransportChannelInterleave::setInterleaveChannelSock(const std::shared_ptr<VarEdovuradi::CSockStream>& sock,
                                                          bool ownSock)
{
    return impl()->setSock([&] { return CTransport::create(sock, ownSock); });
}

// Can be set once; a second call returns -1 and leaves the first callback in place.
int CTransportChannelInterleave::setCommandCallback(const ChannelCommandProc& proc)
{
    CTransportChannelIntImpl* in = impl();
    std::lock_guard<std::mutex> g(in->m_cb_lock);
    if (in->m_cmd_set) {
        SVR_ERR("CTransportChannelInterleave::setCommandCallback >>> cmd call back has been set already.\n");
        return -1;
    }
    in->m_cmd_proc = proc;
    in->m_cmd_set = true;
    return 0;
}

int CTransportChannelInterleave::setMediaCallback(const ChannelMediaProc& proc)
{
    return impl()->setMediaCallback(
        proc, "CTransportChannelInterleave::setMediaCallback >>> media call back has been set already.\n");
}

int CTransportChannelInterleave::setExceptionCallback(const ChannelExceptionProc& proc)
{
    return impl()->setExceptionCallback(
        proc, "CTransportChannelInterleave::setExceptionCallback >>> exception call back has been set already.\n");
}

int CTransportChannelInterleave::setOption(const char* name, int* value, int length)
{
    CTransportChannelIntImpl* in = impl();
    if (in->m_transport == nullptr) {
        SVR_ERR("CTransportChannelInterleave::setOption >>> setInterleaveChannelSock first.\n");
        return -1;
    }
    if (name == nullptr) {
        SVR_ERR("CTransportChannelInterleave::setOption >>> unsupport option.\n");
        return -1;
    }
    // Callers pass these names as strings and strcmp compares them exactly, so their spelling is
    // part of the interface.
    static const struct {
        const char* name;
        int option;
    } kOptions[] = {
        {"RecvInteval", transportOptLowSpeedRecv},
        {"TransportOptRecvBuffer", transportOptRecvBuffer},
        {"TransportOptSndBuffer", transportOptSndBuffer},
        {"TransportRtpPacketOptimizing", transportOptRtpPacketOptimizing},
    };
    for (const auto& o : kOptions) {
        if (strcmp(name, o.name) == 0) {
            in->m_transport->setOption(o.option, value, length);
            return 0;
        }
    }
    SVR_ERR("CTransportChannelInterleave::setOption >>> unsupport option.\n");
    return -1;
}

// Adding a channel twice changes nothing. Channel 130, for example, sets bit 2 of word 2, since
// 130 >> 6 is 2 and 130 & 63 is 2.
int CTransportChannelInterleave::addInterleaveChannel(int channel)
{
    if (channel < 0) {
        SVR_ERR("CTransportChannelInterleave::addInterleaveChannel >>> invalid parameter.\n");
        return -1;
    }
    CTransportChannelIntImpl* in = impl();
    Ravud::CGuard guard(in->m_mutex);
    in->m_channels[channel] = true;
    // Keeps the index within the four words. A higher channel is entered in the map alone, which
    // is enough for sending.
    if (channel < 256) {
        in->m_receiving[channel >> 6].fetch_or(uint64_t(1) << (channel & 63));
    }
    return 0;
}

void CTransportChannelInterleave::setReceiveAddedOnly(bool on)
{
    impl()->m_added_only.store(on);
}

int CTransportChannelInterleave::setStreamSeparator(IStreamSeparator* separator, bool ownSeparator)
{
    CTransportChannelIntImpl* in = impl();
    if (separator == nullptr) {
        SVR_ERR("CTransportChannelInterleave::setStreamSeparator >>> invalid parameter.\n");
        return -1;
    }
    if (in->m_transport == nullptr) {
        SVR_ERR("CTransportChannelInterleave::setStreamSeparator >>> setInterleaveChannelSock first.\n");
        return -1;
    }
    // A non-zero result is returned unchanged, and receiving is then not started.
    const int ret = in->m_transport->setStreamSeparator(separator, ownSeparator);
    if (ret != 0) {
        return ret;
    }
    bool receive;
    {
        std::lock_guard<std::mutex> g(in->m_cb_lock);
        receive = in->m_cmd_set || in->m_media_set;
    }
    // An exception callback alone does not start receiving, nor does setCommandCallback when
    // called later. The flag was read under m_cb_lock, but the start happens outside it because
    // onData takes that lock.
    if (receive) {
        in->m_transport->startRecv();
    }
    return 0;
}

int CTransportChannelInterleave::sendCommand(CMediaFrame& frame)
{
    CTransportChannelIntImpl* in = impl();
    if (in->m_transport == nullptr) {
        SVR_ERR("CTransportChannelInterleave::sendCommand >>> setInterleaveChannelSock first. \n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(in->m_cb_lock);
        // A missing command callback is only logged; the command is still sent.
        if (!in->m_cmd_set) {
            SVR_ERR("CTransportChannelInterleave::sendCommand >>> cmd call back has not been set.\n");
        }
    }
    const char* bytes = reinterpret_cast<const char*>(frame.getBuffer());
    if (bytes == nullptr) {
        return -1;
    }
    // The command flag sets these bytes apart from media writes, which are marked leading or last,
    // so that the transport can keep a command from landing inside a packet. The result is the
    // transport's own.
    return in->m_transport->send(bytes, static_cast<int>(frame.size()), transportSendCommand);
}

int CTransportChannelInterleave::setTransStrategyProcessor(CTransportStrategy* strategy)
{
    if (strategy == nullptr) {
        SVR_ERR("CTransportChannelInterleave::setTransStrategyProcessor >>> invalid parameter.\n");
        return -1;
    }
    CTransportChannelIntImpl* in = impl();
    // Claiming comes before starting, so a strategy offered when one is already set is refused
    // without being started.
    if (!in->claimStrategy(strategy, this)) {
        SVR_ERR("CTransportChannelInterleave::setTransStrategyProcessor >>> transport strategy has been set already.\n");
        return -1;
    }
    return in->startStrategy(strategy);
}

int CTransportChannelInterleave::setMediaAdapter(IMediaAdapter* adapter)
{
    return impl()->setMediaAdapter(adapter, "CTransportChannelInterleave::setMediaAdapter >>> invalid parameter.\n",
                                   "CTransportChannelInterleave::setMediaAdapter >>> media adaptor has been set "
                                   "already.\n");
}

// Holding the mutex throughout keeps frames from different threads from mixing on the connection
// and keeps destroy from taking the transport midway.
int CTransportChannelInterleave::sendMedia(CMediaFrame& frame, int channel, int)
{
    CTransportChannelIntImpl* in = impl();
    Ravud::CGuard guard(in->m_mutex);
    if (!frame.valid()) {
        SVR_ERR("CTransportChannelInterleave::sendMedia >>> frame is not valid.\n");
        return -1;
    }
    if (in->m_transport == nullptr) {
        SVR_ERR("CTransportChannelInterleave::sendMedia >>> setInterleaveChannelSock first.\n");
        return -1;
    }
    if (channel < 0) {
        SVR_ERR("CTransportChannelInterleave::sendMedia >>> invalid parameter %d.\n", channel);
        return -1;
    }
    // Only channels registered through addInterleaveChannel may send, whatever setReceiveAddedOnly
    // says.
    auto it = in->m_channels.find(channel);
    if (it == in->m_channels.end() || !it->second) {
        SVR_ERR("CTransportChannelInterleave::sendMedia >>> channel %d is not enabled.\n", channel);
        return -1;
    }
    IMediaAdapter* adapter;
    {
        std::lock_guard<std::mutex> g(in->m_cb_lock);
        adapter = in->m_media_adapter;
    }
    int ret = 0;
    if (adapter == nullptr) {
        ret = in->send(channel, frame);
    } else {
        // Two neighbouring channels share one adapter stream: channels 2 and 3 both give 1.
        const int r = adapter->input(channel / 2, frame);
        if (r == -1) {
            SVR_ERR("CTransportChannelInterleave::sendMedia >>> adapt media failed.\n");
            return -1;
        }
        // One input can yield several frames, so output is called until it returns -1. For any
        // result other than 1 or -1 nothing is sent now, and ret stays 0, which counts as success.
        if (r == 1) {
            CMediaFrame out;
            while (adapter->output(channel / 2, out) != -1) {
                ret = in->send(channel, out);
            }
        }
    }
    if (ret < 0) {
        SVR_ERR("CTransportChannelInterleave::sendMedia error. ret = %d \n", ret);
        return -1;
    }
    return 0;
}

// Ends receiving only. The transport stays in place, so sending remains possible until destroy.
void CTransportChannelInterleave::stop()
{
    CTransportChannelIntImpl* in = impl();
    if (in->m_transport == nullptr) {
        SVR_ERR("CTransportChannelInterleave::stop failed. \n");
        return;
    }
    in->m_transport->stopRecv();
}

// A null value is refused for each type. Types 0 and 2 need a strategy to be set already, while
// type 1 works without one.
int CTransportChannelInterleave::setStrategy(int type, int* value)
{
    CTransportChannelIntImpl* in = impl();
    if (value == nullptr) {
        SVR_ERR("set config failed, invalid parameter\n");
        return -1;
    }
    switch (type) {
    case 0: {
        CTransportStrategy* strategy = in->m_trans_strategy.load();
        if (strategy == nullptr) {
            SVR_ERR("CTransportChannelInterleave::setStrategy error. \n");
            return -1;
        }
        strategy->setAlgorithm(*value);
        return 0;
    }
    case 1:
        // Only the low byte counts: 1 turns the bypass on, while 256 is stored as 0 and leaves it
        // off.
        in->m_bypass_strategy.store(static_cast<uint8_t>(*value & 0xff));
        return 0;
    case 2: {
        CTransportStrategy* strategy = in->m_trans_strategy.load();
        if (strategy == nullptr) {
            SVR_ERR("invalid parameter[%p , %p]\n", static_cast<void*>(value), static_cast<void*>(strategy));
            return -1;
        }
        return strategy->setBufferStrategy(*value);
    }
    default:
        return -1;
    }
}

void CTransportChannelInterleave::setFrameState(void* state)
{
    impl()->m_frame_state.store(state);
}

int CTransportChannelInterleave::getStrategy(int type, char* out)
{
    if (out == nullptr) {
        SVR_ERR("getStrategy, invalid args \n");
        return -1;
    }
    if (type != 1) {
        SVR_ERR("getStrategy, invalid optName:%d \n", type);
        return -1;
    }
    *out = static_cast<char>(impl()->m_bypass_strategy.load());
    return 0;
}

// Unlike the command callback, this one may be replaced at any time.
int CTransportChannelInterleave::setSendStateCallback(const ChannelSendStateProc& proc)
{
    CTransportChannelIntImpl* in = impl();
    std::lock_guard<std::mutex> g(in->m_cb_lock);
    in->m_send_state_proc = proc;
    return 0;
}

// Returns 0 when there is nothing to write or no transport, otherwise the transport's result,
// negative on failure.
int CTransportChannelInterleave::onSend(NetAutoAdaptor::IMediaFrame* frame, int length, bool)
{
    CTransportChannelIntImpl* in = impl();
    CTransport* t = in->m_transport;
    if (t == nullptr || frame == nullptr) {
        return 0;
    }
    CNAAMediaFrameImpl* f = static_cast<CNAAMediaFrameImpl*>(frame);
    const int r = f->remaining();
    const char* p = reinterpret_cast<const char*>(f->current());
    if (p == nullptr || length <= 0) {
        return 0;
    }
    // Bytes from the read position to the end of the frame. A part is sent as
    // the last one only when it reaches that end, so that the transport keeps
    // commands out of a packet still being written.
    const int left = f->length() - f->advance(0);
    int result;
    // With a 12-byte header, a 1000-byte body and the read position at 0, r is 12 and left is
    // 1012. A length of 1012 exceeds r, so header and body go out together.
    if (r < length && r < left) {
        // The rest of the header and the body in one write.
        f->advance(r);
        const char* body = reinterpret_cast<const char*>(f->current());
        const int bodyLength = f->remaining();
        // Undoes the step to the body, so the frame's read position is the same after the write as
        // before, whatever the result.
        f->advance(-r);
        result = body != nullptr && bodyLength > 0
                     ? static_cast<CTransportTcp*>(t)->sendPair(p, r, body, bodyLength)
                     : t->send(p, r, transportSendLeading);
    } else if (r < length) {
        result = t->send(p, r, r < left ? transportSendLeading : transportSendLast);
        if (result == r && r < left) {
            f->advance(r);
            const int second =
                t->send(reinterpret_cast<const char*>(f->current()), f->remaining(), transportSendLast);
            f->advance(-r);
            result = second < 0 ? second : result + second;
        }
    } else {
        // The request fits in the current contiguous part. With 1000 bytes left, a length of 500
        // is sent as leading and a length of 1000 as last.
        result = t->send(p, length, length < left ? transportSendLeading : transportSendLast);
    }
    ChannelSendStateProc proc;
    {
        std::lock_guard<std::mutex> g(in->m_cb_lock);
        proc = in->m_send_state_proc;
    }
    // Called after failed writes too, and without the result. It runs outside m_cb_lock, and the
    // size it gets is 0 when no strategy is set.
    if (!proc.empty()) {
        CTransportStrategy* strategy = in->m_trans_strategy.load();
        proc(strategy != nullptr ? strategy->frameSize(0) : 0, *f->getMediaFrame(), nullptr);
    }
    return result;
}

}  // namespace StreamSvr
}  // namespace Korvex
