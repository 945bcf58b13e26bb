/*
 * Sends and receives the packets of one session over UDP, with one transport per channel number. A
 * frame to send is checked, passed through the media adapter when one is set, then either written
 * at once as datagrams or queued in the strategy, whose pacing calls onSend to write it later.
 * Received datagrams take the opposite way, from a transport through the adapter to the media
 * callback. One mutex guards the transport map and the packet options, a second one the callbacks
 * and the adapter. The pacing thread takes the stream channel's lock before the first mutex, so
 * calls into the strategy are made without holding it.
 */
#include <errno.h>
#include <string.h>

#include <atomic>
#include <map>
#include <new>
#include <mutex>

#include "infra/byte_reader.h"
#include "infra/mutex.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "channel_core.h"
#include "transport_impl.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// Send failures of every channel and thread, for the rate-limited warning.
std::atomic<uint32_t> g_send_fail_count{0};

using Ravud::getBe16;

}  // namespace

// The state behind the channel's m_impl. Transports hold a plain pointer to it as their data
// procedure's object, so it must outlive each transport's close; destroy keeps that order.
class CTransportChannelIndImpl : public CChannelCore<CTransportChannelIndepent> {
public:
    // A UDP transport's data procedure. Reactor thread.
    void onData(int channel, CMediaFrame& frame);
    // Writes the frame as datagrams; its length, or -1.
    int send(CMediaFrame& frame, int channel);
    // Under m_mutex: the transport of a channel number or null.
    CTransport* find(int channel);
    // The warning of a failed datagram send; true when the send would block.
    bool sendFailed(int ret, int size, bool all, int length, const char* what);

    // The channel has to close each transport in here. Code that takes one out must call its
    // close, and do so after releasing m_mutex.
    std::map<int, CTransport*> m_channels;  // guarded by m_mutex
    // Hands a frame to the strategy; its result.
    int pushToStrategy(CTransportStrategy* strategy, CMediaFrame& frame)
    {
        // The wrapper shares the frame's packets, so the frame can wait in the queue after the
        // caller's own copy is gone. When memory runs out the frame is lost and the result is -1.
        NetAutoAdaptor::MediaFramePtr wrapped(new (std::nothrow) CNAAMediaFrameImpl(frame));
        return wrapped ? strategy->pushFrame(wrapped) : -1;
    }
    // Held while datagrams are written, not just for the lookup, so a transport cannot be removed
    // and closed in the middle of a send.
    Ravud::CMutex m_mutex;
    // Set by the constructor and never changed, therefore read without the lock.
    int m_work_mode = 0;
    int m_mtu = 1460;
    // Not 0: frames are '$' packets and each payload becomes a datagram. 0: frames are raw data
    // cut by m_payload_size.
    int m_pkt_hdr = 1;
    int m_pkt_size = 1460;
    // Derived from m_mtu and m_pkt_size; setOption computes it again after each change of either.
    int m_payload_size = 1460;
};

// The pointer is good only while the caller keeps m_mutex. After that removeDataChannel may close
// the transport, so callers look it up again instead of keeping it.
CTransport* CTransportChannelIndImpl::find(int channel)
{
    auto it = m_channels.find(channel);
    return it == m_channels.end() ? nullptr : it->second;
}

// The callbacks and the adapter are copied under m_cb_lock and called without it. That lock is not
// recursive and sendMedia takes it too, so a callback that sends a reply would otherwise block
// itself.
void CTransportChannelIndImpl::onData(int channel, CMediaFrame& frame)
{
    ChannelMediaProc media;
    ChannelExceptionProc exception;
    bool mediaSet;
    bool exceptionSet;
    IMediaAdapter* adapter;
    {
        std::lock_guard<std::mutex> g(m_cb_lock);
        media = m_media_proc;
        exception = m_exception_proc;
        mediaSet = m_media_set;
        exceptionSet = m_exception_set;
        adapter = m_media_adapter;
    }
    // An invalid frame is the transport's failure report, and channel then carries the failing
    // result, which becomes the exception code. Without an exception callback the strategy is not
    // paused either.
    if (!frame.valid()) {
        if (exceptionSet) {
            reportFailure(exception, channel);
        }
        return;
    }
    if (!mediaSet) {
        SVR_ERR("CTransportChannelIndImpl>>>onData error.\n");
        return;
    }
    if (adapter == nullptr) {
        media(channel, frame);
        return;
    }
    // Both channels of a pair share one adapter index: channels 4 and 5 both give media index 2.
    adaptReceived(adapter, media, channel, frame);
}

// The direct path, used when no strategy is set. The caller holds m_mutex. A failure part way
// returns -1 although the datagrams before it have already gone out, so a frame is not sent as a
// unit.
int CTransportChannelIndImpl::send(CMediaFrame& frame, int channel)
{
    const uint8_t* data = frame.getBuffer();
    const int n = static_cast<int>(frame.size());
    if (data == nullptr) {
        SVR_ERR("buf is null \n");
        return -1;
    }
    CTransport* t = find(channel);
    if (t == nullptr) {
        SVR_ERR("CTransportChannelIndepent::sendMedia >>> channel is not exist. channelId:%d\n", channel);
        return -1;
    }
    int p = 0;
    while (p < n) {
        if (m_pkt_hdr != 0) {
            // The size test comes first so that the header bytes are not read past the frame's
            // end. The header has one byte for the channel, so only the low 8 bits are compared:
            // channel 258 matches a header byte of 2.
            if (n - p < 4 || data[p] != '$' || data[p + 1] != (channel & 0xff)) {
                SVR_ERR("CTransportChannelIndImpl::send >>> invalid header, dollar=0x%x, hdr channel=%d, channelId=%d\n",
                        data[p], n - p > 1 ? data[p + 1] : -1, channel);
                return -1;
            }
            // Read as a signed 16-bit number, so a length of 0x8000 or more turns negative and is
            // refused by the next check.
            const int len = static_cast<int16_t>(getBe16(data + p + 2));
            // A length past the frame's end is refused, never read.
            if (len <= 0 || len > n - p - 4) {
                SVR_ERR("CTransportChannelIndImpl::send >>> invalid packetLen.\n");
                return -1;
            }
            // The 4 header bytes stay behind; the datagram is the payload alone. A result of 0
            // does not stop the loop: that datagram is skipped and the next one is tried.
            const int ret = t->send(reinterpret_cast<const char*>(data + p + 4), len, transportSendLast);
            if (ret < 0) {
                SVR_ERR("CTransportChannelIndImpl::send channel[%d], size[%d], packlen[%d]>>> send failed.\n", channel,
                        p, len);
                return -1;
            }
            p += len + 4;
        } else {
            // The last datagram takes what is left. With a payload size of 1316, a frame of 3000
            // bytes goes out as 1316, 1316 and 368.
            const int chunk = std::min(m_payload_size, n - p);
            const int ret = t->send(reinterpret_cast<const char*>(data + p), chunk, transportSendLast);
            if (ret < 0) {
                SVR_ERR("CTransportChannelIndImpl::send channel[%d], size[%d], packlen[%d]>>> send failed.\n", channel,
                        p, 0);
                return -1;
            }
            p += chunk;
        }
    }
    return n;
}

bool CTransportChannelIndImpl::sendFailed(int ret, int size, bool all, int length, const char* what)
{
    // Saved before anything else, because the calls below may change errno.
    const int err = errno;
    const uint32_t count = g_send_fail_count.fetch_add(1);
    // The counter starts at 0, so the 1st, 31st and 61st failures are logged and those between are
    // only counted.
    if (count % 30 == 0) {
        char text[512];
        // This strerror_r returns the text and may leave the buffer untouched, so the returned
        // pointer is printed, not the buffer.
        const char* msg = strerror_r(err, text, sizeof(text));
        SVR_WARN("send ret = %d, %s = %d, allFlag = %d, length = %d, sendFailCount = %u, error: %s\n", ret, what, size,
                 all ? 1 : 0, length, count, msg);
    }
    // A datagram refused for lack of room is sent again next time; any other
    // failure counts it as sent. The socket layer reports a full buffer as 0.
    return ret == 0 || err == EAGAIN || err == EWOULDBLOCK;
}

// ---- CTransportChannelIndepent

CTransportChannelIndepent::CTransportChannelIndepent(int workMode) : CTransportChannel(kindIndependent)
{
    CTransportChannelIndImpl* in = new CTransportChannelIndImpl;
    in->m_work_mode = workMode;
    m_impl = in;
}

CTransportChannelIndepent::~CTransportChannelIndepent()
{
    delete impl();
}

CTransportChannelIndepent* CTransportChannelIndepent::create(int workMode)
{
    return new (std::nothrow) CTransportChannelIndepent(workMode);
}

// The order matters. The strategy is closed first, so that no consumer call can still look for a
// transport; the transports follow, so that no delivery still uses the adapter or the callbacks;
// only then are the adapter, the strategy and the channel deleted.
void CTransportChannelIndepent::destroy()
{
    CTransportChannelIndImpl* in = impl();
    CTransportStrategy* strategy = in->beginDestroy();
    std::map<int, CTransport*> channels;
    {
        Ravud::CGuard guard(in->m_mutex);
        for (auto& c : in->m_channels) {
            c.second->stopRecv();
        }
        // From here the channel's own map is empty, so find returns null for every number while
        // the transports are being closed.
        channels.swap(in->m_channels);
    }
    // Closed outside the channel's lock: close waits for a delivery in
    // progress, and a delivery (a failure report pausing the pacing) takes
    // locks that the pacing thread holds while it waits for ours.
    for (auto& c : channels) {
        c.second->close();
    }
    in->finishDestroy(strategy);
    delete this;
}

// An unknown name gives a warning and still returns 0. The new values apply from the next send or
// onSend, since both read them under the same lock.
int CTransportChannelIndepent::setOption(const char* name, int* value, int)
{
    CTransportChannelIndImpl* in = impl();
    if (name == nullptr || value == nullptr) {
        SVR_ERR("Invalid parameter\n");
        return -1;
    }
    Ravud::CGuard guard(in->m_mutex);
    if (strcmp(name, "MTU") == 0) {
        in->m_mtu = *value;
    } else if (strcmp(name, "PKTSIZE") == 0) {
        if (*value <= 0) {
            // The datagram size is a multiple of it.
            SVR_ERR("Invalid parameter\n");
            return -1;
        }
        in->m_pkt_size = *value;
    } else if (strcmp(name, "PKTHDR") == 0) {
        in->m_pkt_hdr = *value;
    } else {
        SVR_WARN("Unrecongized opt (%s), which will take no effect\n", name);
    }
    // A datagram holds whole units. With an MTU of 1460 and a unit of 188, 1460 / 188 gives 7
    // units, so 1316 bytes. A unit larger than the MTU is not split but sent alone, leaving the
    // fragmenting to IP.
    if (in->m_mtu < in->m_pkt_size) {
        SVR_WARN("packet size[%d] is bigger than MTU[%d], will cause IP Fragments\n", in->m_pkt_size, in->m_mtu);
        in->m_payload_size = in->m_pkt_size;
    } else {
        in->m_payload_size = in->m_mtu / in->m_pkt_size * in->m_pkt_size;
    }
    return 0;
}

int CTransportChannelIndepent::getPayloadSize() const
{
    CTransportChannelIndImpl* in = impl();
    Ravud::CGuard guard(in->m_mutex);
    return in->m_payload_size;
}

int CTransportChannelIndepent::addDataChannel(int descriptor, int channel, const char* address, int port, bool ownSock)
{
    CTransportChannelIndImpl* in = impl();
    if (channel < 0 || (descriptor == 0 && address == nullptr)) {
        SVR_ERR("CTransportChannelIndepent::addDataChannel >>> invalid parameter. channelId:%d\n", channel);
        return -1;
    }
    {
        Ravud::CGuard guard(in->m_mutex);
        // An early refusal, before any socket is made. The lock is released afterwards, so the
        // same test is repeated when the transport is put into the map.
        if (in->m_channels.count(channel) != 0) {
            SVR_ERR("CTransportChannelIndepent::addDataChannel >>> current channel has been set already. channelId:%d\n",
                    channel);
            return -1;
        }
    }
    // The transport is made ready outside the channel's lock: its own lock is
    // taken by deliveries that lead to the pacing thread, which holds its lock
    // while it waits for ours.
    const bool remote = address != nullptr && address[0] != '\0' && port != 0;
    VarEdovuradi::CSockAddrStorage addr;
    if (remote && addr.SetAddr(address, static_cast<uint16_t>(port)) != 0) {
        SVR_ERR("CTransportChannelIndepent::addDataChannel >>> setOption failed.\n");
        return -1;
    }
    if (descriptor <= 0) {
        // No socket given: one of our own for the destination's family.
        VarEdovuradi::CSockDgram own;
        VarEdovuradi::CSockAddrStorage any(addr.GetFamilyType() == VarEdovuradi::SOCKADDR_TYPE_IPV6 ? "::" : "0.0.0.0",
                                           0);
        // Without a destination there is no address family to open a socket for, so a call with
        // neither a descriptor nor a usable address and port fails here.
        if (!remote || own.Open(&any) != 0) {
            SVR_ERR("CTransportChannelIndepent::addDataChannel >>>  create object failed.\n");
            return -1;
        }
        // The caller never sees this descriptor and could not close it, so the transport must own
        // it, whatever ownSock was passed.
        descriptor = own.Detach();
        ownSock = true;
    }
    CTransport* t = CTransport::create(CTransport::sockTypeUdp, descriptor, ownSock);
    if (t == nullptr) {
        SVR_ERR("CTransportChannelIndepent::addDataChannel >>>  create object failed.\n");
        return -1;
    }
    if (remote && t->setOption(transportOptRemoteAddr, &addr, static_cast<int>(sizeof(addr))) != 0) {
        t->close();
        SVR_ERR("CTransportChannelIndepent::addDataChannel >>> setOption failed.\n");
        return -1;
    }
    // The channel id and the data procedure are set before startRecv. The procedure is not guarded
    // by the transport's lock, and reordering is chosen when the channel is set.
    t->setChannelId(channel);
    const bool receive = in->m_work_mode != workModeSendOnly;
    if (receive) {
        t->setDataProc(TransportDataProc(&CTransportChannelIndImpl::onData, in));
    }
    {
        Ravud::CGuard guard(in->m_mutex);
        if (in->m_channels.count(channel) == 0) {
            in->m_channels[channel] = t;
            if (!receive) {
                SVR_WARN("transport->startReceive() is not supported while working on workModeSendOnly, channelId:%d \n",
                         channel);
            } else {
                // Started under the lock that also covers the insertion, so removeDataChannel
                // cannot stop and close the transport between the two steps.
                t->startRecv();
            }
            return 0;
        }
    }
    // Another thread added the channel meanwhile.
    t->close();
    SVR_ERR("CTransportChannelIndepent::addDataChannel >>> current channel has been set already. channelId:%d\n",
            channel);
    return -1;
}

int CTransportChannelIndepent::removeDataChannel(int channel)
{
    CTransportChannelIndImpl* in = impl();
    CTransport* t = nullptr;
    {
        Ravud::CGuard guard(in->m_mutex);
        t = in->find(channel);
        if (t == nullptr) {
            SVR_ERR("CTransportChannelIndepent::removeDataChannel >>> invalid parameter. channelId:%d\n", channel);
            return -1;
        }
        t->stopRecv();
        in->m_channels.erase(channel);
    }
    // Out of the map, so no send reaches it; closed outside the lock (see
    // destroy).
    t->close();
    return 0;
}

int CTransportChannelIndepent::setChannelOption(int channel, int option, int value)
{
    CTransportChannelIndImpl* in = impl();
    // Indexed by option id; the table is also the list of supported options. A null entry, like an
    // id outside 0 to 6, gives a warning and returns 0 without touching a transport.
    static const char* const kTexts[] = {"udp send buf is %d\n", "udp recv buf is %d\n", nullptr, nullptr,
                                         "TTL is %d\n",          nullptr,                "ssrc is 0x%x\n"};
    if (option < 0 || option > 6 || kTexts[option] == nullptr) {
        SVR_WARN("Now do not support optionName(%d)\n", option);
        return 0;
    }
    Ravud::CGuard guard(in->m_mutex);
    CTransport* t = in->find(channel);
    if (t == nullptr) {
        SVR_WARN("the channelId(%d) is invalid\n", channel);
        return -1;
    }
    if (option == transportOptMulticastTTL) {
        // The TTL is handed over as a single byte, so a larger value is cut to its low 8 bits: 300
        // becomes 44. The other options go as a 4-byte integer.
        const unsigned char ttl = static_cast<unsigned char>(value);
        t->setOption(option, &ttl, 1);
    } else {
        t->setOption(option, &value, 4);
    }
    SVR_INFO(kTexts[option], value);
    return 0;
}

int CTransportChannelIndepent::setExceptionCallback(const ChannelExceptionProc& proc)
{
    return impl()->setExceptionCallback(
        proc, "CTransportChannelIndepent::setExceptionCallback >>> exception call back has been set already.\n");
}

int CTransportChannelIndepent::setTransStrategyProcessor(CTransportStrategy* strategy)
{
    if (strategy == nullptr) {
        SVR_ERR("CTransportChannelIndepent::setTransStrategyProcessor >>> invalid parameter.\n");
        return -1;
    }
    CTransportChannelIndImpl* in = impl();
    {
        Ravud::CGuard guard(in->m_mutex);
        // Once claimed, the strategy belongs to the channel, and destroy closes and deletes it,
        // even if starting it fails below. A strategy refused here stays with the caller.
        if (!in->claimStrategy(strategy, this)) {
            SVR_ERR("CTransportChannelIndepent::setTransStrategyProcessor >>> transport strategy has been set "
                    "already. \n");
            return -1;
        }
    }
    // Outside the lock: the consumer takes it after the stream channel's.
    return in->startStrategy(strategy);
}

int CTransportChannelIndepent::setMediaAdapter(IMediaAdapter* adapter)
{
    // An accepted adapter belongs to the channel, which destroys it in destroy. A refused one
    // stays with the caller.
    return impl()->setMediaAdapter(adapter, "CTransportChannelIndepent::setMediaAdapter >>> invalid parameter.\n",
                                   "CTransportChannelIndepent::setMediaAdapter >>> media adaptor has been set "
                                   "already. \n");
}

int CTransportChannelIndepent::setMediaCallback(const ChannelMediaProc& proc)
{
    CTransportChannelIndImpl* in = impl();
    // Returns 0 although nothing is installed: in this mode addDataChannel sets no data procedure
    // and starts no receiving, so the callback would never be called.
    if (in->m_work_mode == workModeSendOnly) {
        SVR_WARN("setMediaCallback is not supported while working on workModeSendOnly!\n");
        return 0;
    }
    return in->setMediaCallback(
        proc, "CTransportChannelIndepent::setMediaCallback >>> media call back has been set already.\n");
}

int CTransportChannelIndepent::sendMedia(CMediaFrame& frame, int channel, int)
{
    CTransportChannelIndImpl* in = impl();
    {
        Ravud::CGuard guard(in->m_mutex);
        // This is an early check only. The lock is released before the frame is sent, so send and
        // onSend look the channel up again and fail if it was removed meanwhile.
        if (channel < 0 || in->find(channel) == nullptr) {
            SVR_ERR("CTransportChannelIndepent::sendMedia >>> invalid channel_id. channelId:%d\n", channel);
            return -1;
        }
    }
    if (!frame.valid()) {
        SVR_ERR("CTransportChannelIndepent::sendMedia >>> frame is not valid.\n");
        return -1;
    }
    IMediaAdapter* adapter;
    {
        std::lock_guard<std::mutex> g(in->m_cb_lock);
        adapter = in->m_media_adapter;
    }
    int ret = 0;
    // Pushed outside the lock: in synchronous mode the push runs the
    // consumer, which takes it after the stream channel's lock.
    CTransportStrategy* strategy = in->m_trans_strategy.load();
    if (adapter == nullptr) {
        // The stream number carries the channel through the strategy's queue; onSend reads it back
        // to find the transport.
        frame.setStreamNumber(channel);
        if (strategy != nullptr) {
            // A refused frame is the strategy's to log.
            in->pushToStrategy(strategy, frame);
            return 0;
        }
        Ravud::CGuard guard(in->m_mutex);
        ret = in->send(frame, channel);
    } else {
        const int r = adapter->input(channel / 2, frame);
        if (r == -1) {
            SVR_ERR("CTransportChannelIndepent::sendMedia >>> adapt media failed.\n");
            return -1;
        }
        if (r == 1) {
            CMediaFrame out;
            // One input may give several frames, so the adapter is emptied until it returns -1. A
            // failed send is remembered in ret but does not end the loop, so no output is left
            // over for the next call.
            while (adapter->output(channel / 2, out) != -1) {
                out.setStreamNumber(channel);
                if (strategy != nullptr) {
                    in->pushToStrategy(strategy, out);
                    continue;
                }
                // Taken for each output frame and not around the loop, so the adapter runs without
                // the lock and other senders can get in between.
                Ravud::CGuard guard(in->m_mutex);
                if (in->send(out, channel) < 0) {
                    ret = -1;
                }
            }
        }
    }
    // A datagram the socket refused for good fails the call; one that found
    // no room counts as sent.
    return ret < 0 ? -1 : 0;
}

void CTransportChannelIndepent::stop()
{
    CTransportChannelIndImpl* in = impl();
    Ravud::CGuard guard(in->m_mutex);
    // Only receiving ends. The transports stay in the map, where sendMedia still finds them, until
    // removeDataChannel or destroy closes them.
    for (auto& c : in->m_channels) {
        c.second->stopRecv();
    }
}

int CTransportChannelIndepent::setStrategy(int type, int* value)
{
    if (value == nullptr) {
        SVR_ERR("set config failed, invalid parameter\n");
        return -1;
    }
    if (type != 0) {
        return -1;
    }
    CTransportChannelIndImpl* in = impl();
    CTransportStrategy* strategy = in->m_trans_strategy.load();
    if (strategy == nullptr) {
        SVR_ERR("CTransportChannelIndepent::setStrategy error. \n");
        return -1;
    }
    strategy->setAlgorithm(*value);
    return 0;
}

void CTransportChannelIndepent::setFrameState(void* state)
{
    impl()->m_frame_state.store(state);
}

// Returns how many bytes of the frame are done, counted in whole packets with their headers, or
// -1. The frame's read position is left to the caller. Without all, a packet cut off by length is
// left for a later call; with all, a cut packet is an error.
int CTransportChannelIndepent::onSend(NetAutoAdaptor::IMediaFrame* frame, int length, bool all)
{
    CTransportChannelIndImpl* in = impl();
    if (frame == nullptr) {
        return -1;
    }
    const int channel = frame->getStreamNumber();
    Ravud::CGuard guard(in->m_mutex);
    // The loop below trusts length as its bound, so it must not exceed what the frame has left.
    if (frame->length() < length) {
        SVR_ERR("CTransportChannelIndImpl::onSend >>> param length invalid.\n");
        return -1;
    }
    CTransport* t = in->find(channel);
    const uint8_t* data = frame->current();
    if (t == nullptr || data == nullptr) {
        return -1;
    }
    int p = 0;
    while (p < length) {
        if (in->m_pkt_hdr != 0) {
            if (length - p < 4 || data[p] != '$' || data[p + 1] != (channel & 0xff)) {
                if (length - p < 4 && !all) {
                    return p;
                }
                SVR_ERR("CTransportChannelIndImpl::onSend >>> invalid header,header->dollar=0x%x, head_channel = %d, "
                        "channel = %d\n",
                        data[p], length - p > 1 ? data[p + 1] : -1, channel);
                return -1;
            }
            const int len = getBe16(data + p + 2);
            if (len == 0) {
                SVR_ERR("CTransportChannelIndImpl::onSend >>> invalid packetLen.\n");
                return -1;
            }
            // Example: two packets of 504 bytes with a length of 1000. The first is sent; the
            // second would end at 1008, so without all the call returns 504. With all the cut
            // packet is logged and counted as done.
            if (p + len + 4 > length) {
                if (!all) {
                    return p;
                }
                SVR_ERR("CTransportChannelIndImpl::onSend >>> param length invalid.\n");
                return length;
            }
            const int ret = t->send(reinterpret_cast<const char*>(data + p + 4), len, transportSendLast);
            // p still stands at the header of the refused packet, so the next attempt starts at a
            // '$' again and nothing is sent twice.
            if (ret <= 0 && in->sendFailed(ret, len, all, length, "packetLen")) {
                return p;
            }
            p += len + 4;
        } else {
            const int chunk = std::min(in->m_payload_size, length - p);
            const int ret = t->send(reinterpret_cast<const char*>(data + p), chunk, transportSendLast);
            // As above, the refused chunk is not counted, and the next call cuts again from the
            // same byte.
            if (ret <= 0 && in->sendFailed(ret, chunk, all, length, "per_sent")) {
                return p;
            }
            p += chunk;
        }
    }
    return length;
}

}  // namespace StreamSvr
}  // namespace Korvex
