/*
 * Runs the media half of a streaming session behind the CMediaSession handle. Outgoing frames come
 * from a data source through onSendFrame() to the frame proc and the transport; incoming packets
 * enter at onMedia() and end in the data sink or, for RTCP, at the observer. A caller goes through
 * setDataSource(), setTransport(), configMedia() for a track, playMedia() and startStreaming(),
 * and ends with stopMedia() and destroy(). A timer sends RTCP reports meanwhile. Callers and
 * worker threads share the fields of CMediaSessionImpl, so methods copy what they need under its
 * lock and call out after releasing it.
 */
#include "streamsvr_mediasession/media_session.h"

#include <cstring>
#include <mutex>
#include <new>

#include "infra/random.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/rtcp_parser.h"
#include "streamsvr_mediasession/session_timer.h"
#include "varedovuradi/media_buffer.h"

#define SESSION_LOG(level, ...)                                                                                \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

const int kRtcpPeriodSeconds = 5;
const int kRtcpFrameSize = 1500;
const int kRtcpInterleaveHead = 4;
const int kMaxObservedRtcp = 1024;
const int kAlwaysSentMedia = 4;
const int kPacketTypeRtpPrivate = 5;

const char kConnectReset[] = "connect was reset";
const char kByeReceived[] = "receive rtcp bye packet";
const char kByeReason[] = "End of Stream";

// 'A' counts as a start here, yet onSendFrame(), which calls this, rules it out again, so a frame
// of that type is sent without opening the key frame gate.
bool startsSending(int type)
{
    return type == 'A' || type == 'I' || type == 'J' || type == 1;
}

}  // namespace

// One slot of the track table. configMedia() fills it and sets configured, playMedia() or
// getPlayResponseInfo() sets enabled, and stopMedia() clears the flags while leaving channels and
// direction in place. The direction holds dataIn and dataOut as bits; a report needs at least one
// of the two.
struct MediaTrack {
    bool configured = false;
    int direction = 0;
    int rtpChannel = -1;
    int rtcpChannel = -1;
    bool enabled = false;
};

// Its address is bound into the procs handed to the transport, the source, the sender and the
// timer, so it has to outlive their calls. cleanup() withdraws the procs from the source when the
// last track stops, and the destructor ends the timer if that has not happened yet.
class CMediaSessionImpl {
public:
    explicit CMediaSessionImpl(IMediaEventObserver* observer);
    ~CMediaSessionImpl();

    void onMedia(int channel, CMediaFrame& frame);
    void onSendFrame(int mediaIndex, CMediaFrame& frame);
    void onDataSourceEvent(int event, void* info);
    void onSendState(int queued, CMediaFrame& frame, void* extra);
    void onSenderSent(VarEdovuradi::CMediaPacket* info, int value, int64_t size);
    void sendRtcpAll();
    void sendRtcp(int mediaIndex, bool bye);
    void fillPlayResponse(const MediaPlayRequest& request, MediaPlayInfo* response);
    void cleanup();
    void raise(int event, int mediaIndex, int length, const void* data);

    IMediaEventObserver* m_observer;
    CFrameState* m_frameState;

    // Set-up runs on the RTSP session's thread while packets, frames and the
    // timer arrive on others: the table, the parsers and the pointers below
    // are read and written under this lock, and nothing is called with it.
    mutable std::mutex m_lock;
    // Set last by setTransport() and cleared with the last stopMedia(); while it is null, frames
    // still reach the frame proc but are not sent, and send states aren't passed to the source.
    CTransportChannel* m_transport = nullptr;
    VarEdovuradi::CMediaStreamSender* m_sender = nullptr;
    CSessionTimer* m_timer = nullptr;
    bool m_timerRunning = false;
    CRtcpParser* m_rtcp[CMediaSession::kMaxMedia] = {};
    // Per session, unlike the gate in CLiveDataSource: a session joining a running stream has to
    // wait for a key frame of its own.
    bool m_keyFrameSeen = false;
    bool m_paused = false;
    // The source is released and stopped once, however often the last
    // track is stopped (stopMedia(-1) after the last single stop).
    bool m_cleanedUp = false;
    int m_sumVerify = 0;
    bool m_countSentBytes = false;
    uint64_t m_sentBytes = 0;
    int m_timeZone = CRtcpParser::kDefaultTimeZone;

    // Obtained from CDataSourceManager and handed back to it in the destructor, also when a set-up
    // step after its creation failed.
    CDataSource* m_source = nullptr;
    CDataSink* m_sink = nullptr;
    int m_sourceType = dataSourceNone;
    bool m_needRtcp = true;
    // -1 until the first configMedia(); from then on the one packet type for the whole session.
    int m_packetType = -1;
    int m_direction = 0;
    SessionFrameProc m_frameProc;
    MediaTrack m_tracks[CMediaSession::kMaxMedia];
};

// A failed allocation leaves m_frameState null and the session usable, which is why the methods
// test the pointer before calling through it.
CMediaSessionImpl::CMediaSessionImpl(IMediaEventObserver* observer)
    : m_observer(observer), m_frameState(new (std::nothrow) CFrameState(observer))
{
}

// The timer goes first, then the parsers its reports use, then the source. The timer pointer is
// taken under the lock but stopped outside it, because a report in progress needs that same lock
// in sendRtcp() and stopping waits for it. When cleanup() has run already, the timer is merely
// closed.
CMediaSessionImpl::~CMediaSessionImpl()
{
    SESSION_LOG(SVR_LOG_INFO, "destory MediaSession\n");
    CSessionTimer* timer = nullptr;
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        timer = m_timer;
        running = m_timerRunning;
        m_timer = nullptr;
        m_timerRunning = false;
    }
    if (timer != nullptr) {
        // Stopping waits for a report in progress, which uses the parsers.
        if (running) {
            timer->stop();
        }
        timer->close();
    }
    for (CRtcpParser*& parser : m_rtcp) {
        delete parser;
        parser = nullptr;
    }
    if (m_source != nullptr) {
        DataSourceRef ref;
        ref.type = m_sourceType;
        ref.source = m_source;
        ref.userId = reinterpret_cast<std::uintptr_t>(m_observer);
        CDataSourceManager::instance()->destroyDataSource(ref);
        m_source = nullptr;
    }
    delete m_frameState;
}

// The record is on this stack and data may point into a received frame, so the observer has to
// copy whatever it keeps beyond the call.
void CMediaSessionImpl::raise(int event, int mediaIndex, int length, const void* data)
{
    if (m_observer == nullptr) {
        return;
    }
    MediaEventRecord record = {mediaIndex, length, data, nullptr};
    m_observer->onMediaEvent(event, &record);
}

// Handles a packet from the transport. The channel number selects the track and its kind: with a
// track on channels 0 and 1, channel 0 is RTP and goes to the sink, channel 1 is RTCP, which is
// searched for a BYE and then passed to the observer. The observer first gets a bare
// mediaEventPacket, even for a packet whose channel matches no track, so it can see traffic
// arriving.
void CMediaSessionImpl::onMedia(int channel, CMediaFrame& frame)
{
    if (m_observer != nullptr) {
        m_observer->onMediaEvent(mediaEventPacket, nullptr);
    }
    int index = -1;
    bool rtp = false;
    int direction = 0;
    CRtcpParser* parser = nullptr;
    CDataSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int i = 0; i < CMediaSession::kMaxMedia; ++i) {
            const MediaTrack& t = m_tracks[i];
            if (!t.configured || (t.rtpChannel != channel && t.rtcpChannel != channel)) {
                continue;
            }
            index = i;
            rtp = t.rtpChannel == channel;
            direction = t.direction;
            parser = m_rtcp[i];
            sink = m_sink;
            break;
        }
    }
    if (index < 0) {
        SESSION_LOG(SVR_LOG_WARN, "sendChannel:%d, frame leak!\n", channel);
        return;
    }
    if (rtp) {
        if (sink != nullptr && sink->putPacket(index, frame) < 0) {
            SESSION_LOG(SVR_LOG_ERR, "put packet failed, media index=%d \n", index);
        }
        return;
    }
    // playMedia() makes the parsers, so RTCP arriving before it, or with RTCP turned off, is
    // ignored.
    if (parser == nullptr) {
        return;
    }
    const uint8_t* data = frame.getBuffer();
    int length = static_cast<int>(frame.size());
    if (data == nullptr || length <= 0) {
        return;
    }
    // A report may still carry its interleaving head. '$' is 0x24, with 00 in the top two bits,
    // whereas an RTCP packet has version 2 there and starts at 0x80 or above, so the two can't be
    // confused. A 32-byte frame with the head leaves 28 bytes of RTCP.
    if (data[0] == '$') {
        if (length < kRtcpInterleaveHead) {
            return;
        }
        data += kRtcpInterleaveHead;
        length -= kRtcpInterleaveHead;
    }
    bool bye = false;
    CRtcpParser::parseData(data, length, bye, true);
    if (bye) {
        SESSION_LOG(SVR_LOG_INFO, "receive rtcp BYE, notify to upper .\n");
        // The length leaves out the terminating zero: 23 for this text. A BYE replaces the raw
        // report, which isn't passed on.
        raise(mediaEventRtcpBye, index, static_cast<int>(sizeof(kByeReceived) - 1), kByeReceived);
        return;
    }
    if (m_observer != nullptr && length <= kMaxObservedRtcp) {
        raise((direction & dataIn) ? mediaEventRecvRtcp : mediaEventSendRtcp, index, length, data);
    } else {
        SESSION_LOG(SVR_LOG_WARN, "m_observer:%p is null or datalen:%lu is too long \n",
                    static_cast<void*>(m_observer), static_cast<unsigned long>(length));
    }
}

// Called by the data source with a frame for this session, bound in startStreaming(). Until a
// frame of type 'I', 'J' or 1 comes by, others are dropped unless their type is 'A' or their media
// index is 4: a 'P' on index 0 is dropped, the same on index 4 goes out. The frame proc sees a
// frame before the transport does.
void CMediaSessionImpl::onSendFrame(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex >= CMediaSession::kMaxMedia) {
        return;
    }
    CTransportChannel* transport = nullptr;
    SessionFrameProc proc;
    int channel = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const MediaTrack& t = m_tracks[mediaIndex];
        if (!t.configured) {
            return;
        }
        if (!m_keyFrameSeen) {
            const int type = frame.getType();
            if (startsSending(type) && type != 'A') {
                m_keyFrameSeen = true;
            } else if (type != 'A' && mediaIndex != kAlwaysSentMedia) {
                return;
            }
        }
        transport = m_transport;
        proc = m_frameProc;
        channel = t.rtpChannel;
    }
    if (!frame.valid()) {
        raise(mediaEventConnectReset, mediaIndex, static_cast<int>(sizeof(kConnectReset) - 1), kConnectReset);
        return;
    }
    if (!proc.empty()) {
        proc(mediaIndex, frame);
    }
    {
        // Counted before sending, so the total includes frames the transport then refuses.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_countSentBytes) {
            m_sentBytes += frame.size();
        }
    }
    if (transport != nullptr && transport->sendMedia(frame, channel, 1) < 0) {
        SESSION_LOG(SVR_LOG_ERR, "send media data failed, media index=%d \n", mediaIndex);
    }
}

// Translates source events into observer calls. Events about the description carry info as an
// integer, which is the pointer itself, so the observer has to use it during the call. Nothing of
// this object is used after an observer call, as the observer may destroy the session from within
// it.
void CMediaSessionImpl::onDataSourceEvent(int event, void* info)
{
    if (m_observer == nullptr) {
        return;
    }
    switch (event) {
    case streamEventInitSdpSuccess:
    case streamEventInitSdpChange:
    case streamEventPlaybackStopped:
        m_observer->onSdpEvent(event, reinterpret_cast<std::intptr_t>(info));
        break;
    case streamEventStreamLost:
    case streamEventPlaybackFinished: {
        bool bye = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            bye = m_needRtcp && m_packetType != kPacketTypeRtpPrivate;
        }
        // The BYE goes out before the observer hears of the end, while tracks and transport are
        // still in place. Sessions without RTCP, or with packet type 5, skip it.
        if (bye) {
            for (int i = 0; i < CMediaSession::kMaxMedia; ++i) {
                sendRtcp(i, true);
            }
        }
        m_observer->onSdpEvent(event, 0);
        break;
    }
    case streamEventContentChange:
        m_observer->onMediaEvent(mediaEventContentChange, nullptr);
        break;
    default:
        m_observer->onSdpEvent(event, 0);
        break;
    }
}

// Passes the transport's send state on to the source. setTransport() installs it for VOD sources
// alone, and clearing m_transport in stopMedia() silences it.
void CMediaSessionImpl::onSendState(int queued, CMediaFrame& frame, void* extra)
{
    CDataSource* source = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_transport != nullptr) {
            source = m_source;
        }
    }
    if (source != nullptr) {
        source->notifySendState(queued, &frame, extra);
    }
}

// The packet's data starts with a FrameInfoRecord. Bound in startStreaming() when frame state is
// enabled.
void CMediaSessionImpl::onSenderSent(VarEdovuradi::CMediaPacket* info, int, int64_t)
{
    if (m_frameState != nullptr && info != nullptr && info->data() != nullptr) {
        m_frameState->onSendFrame(reinterpret_cast<const FrameInfoRecord*>(info->data()));
    }
}

// Timer procedure, also called once directly by startStreaming() so that a first report precedes
// the media. Slots without a configured track or parser drop out in sendRtcp().
void CMediaSessionImpl::sendRtcpAll()
{
    for (int i = 0; i < CMediaSession::kMaxMedia; ++i) {
        sendRtcp(i, false);
    }
}

// Builds one RTCP packet and sends it behind an interleaving head. The track's direction picks the
// form: dataIn yields a receiver report with the loss figures from the sink, dataOut a sender
// report with the packet and octet counts from the source; with both bits set dataIn wins. With
// bye set, a BYE packet takes the report's place. Field values are copied under the lock, so
// source and sink are asked without it.
void CMediaSessionImpl::sendRtcp(int mediaIndex, bool bye)
{
    CRtcpParser* parser = nullptr;
    MediaTrack track;
    CDataSink* sink = nullptr;
    CDataSource* source = nullptr;
    CTransportChannel* transport = nullptr;
    VarEdovuradi::CMediaStreamSender* sender = nullptr;
    int packetType = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        track = m_tracks[mediaIndex];
        parser = m_rtcp[mediaIndex];
        sink = m_sink;
        source = m_source;
        transport = m_transport;
        sender = m_sender;
        packetType = m_packetType;
    }
    if (!track.configured || parser == nullptr) {
        return;
    }
    CMediaFrame frame(kRtcpFrameSize, MEDIA_MEMORY_PACKET);
    if (!frame.valid()) {
        SESSION_LOG(SVR_LOG_ERR, "msg is invalid, insufficient memory frame \n");
        return;
    }
    uint8_t buffer[kRtcpFrameSize];
    int length = kRtcpFrameSize - kRtcpInterleaveHead;
    uint8_t* compound = nullptr;
    if (track.direction & dataIn) {
        RtpHeaderInfo info;
        std::memset(&info, 0, sizeof(info));
        if (sink == nullptr || sink->getTrackInfo(mediaIndex, info) < 0) {
            return;
        }
        parser->resetReport();
        RtcpReceiverBlock block;
        block.sourceSsrc = info.ssrc;
        // The RFC's fraction (lost / expected in 256ths), not the count.
        block.fractionLost = CDataSink::fractionLost(info);
        block.cumulativeLost = info.lostTotal;
        block.extendedHighestSequence = info.sequence;
        parser->setReceiverInfo(&block);
        compound = bye ? parser->buildBye(buffer + kRtcpInterleaveHead, length, kByeReason, sizeof(kByeReason) - 1)
                       : parser->buildRR(buffer + kRtcpInterleaveHead, length);
    } else if (track.direction & dataOut) {
        RtpHeaderInfo info;
        // Cleared because a source may fill in just part of it: CLiveDataSource writes no counters
        // for packet types other than 2, 3 and 5.
        std::memset(&info, 0, sizeof(info));
        if (source == nullptr || source->getTrackInfo(info, mediaIndex, packetType) < 0) {
            return;
        }
        parser->resetReport();
        RtcpSenderBlock block;
        block.packetCount = info.packets;
        block.octetCount = info.octets;
        block.rtpTimestamp = info.rtpTime;
        parser->setSenderInfo(&block);
        compound = bye ? parser->buildBye(buffer + kRtcpInterleaveHead, length, kByeReason, sizeof(kByeReason) - 1)
                       : parser->buildSR(buffer + kRtcpInterleaveHead, length);
    } else {
        SESSION_LOG(SVR_LOG_ERR, "invalid m_data_info.media_info[%d].data_direction: %d\n", mediaIndex,
                    track.direction);
        return;
    }
    if (compound == nullptr || length <= 0) {
        return;
    }
    // Interleaving head: '$', the RTCP channel, then the length without the head, high byte first.
    // A report of 300 bytes gives 0x01 and 0x2c, and 304 bytes are sent.
    buffer[0] = '$';
    buffer[1] = static_cast<uint8_t>(track.rtcpChannel);
    buffer[2] = static_cast<uint8_t>(length >> 8);
    buffer[3] = static_cast<uint8_t>(length);
    frame.putBuffer(buffer, length + kRtcpInterleaveHead);
    frame.setMediaIndex(1);
    if (sender != nullptr) {
        sender->put_other_data(reinterpret_cast<const char*>(buffer), length + kRtcpInterleaveHead);
    } else if (transport != nullptr) {
        transport->sendMedia(frame, track.rtcpChannel, 1);
    }
}

// Fills the range part of the answer for playMedia() and getPlayResponseInfo(). A VOD source is
// asked for its real range; a live one gets an open range, such as NPT 0 to -1. Track ids are
// reset to -1 here, so callers must write them after this call.
void CMediaSessionImpl::fillPlayResponse(const MediaPlayRequest& request, MediaPlayInfo* response)
{
    response->mediaIndex = request.mediaIndex;
    response->rangeKind = request.rangeKind;
    for (RtpHeaderInfo& t : response->tracks) {
        t.trackId = -1;
    }
    const bool vod = m_sourceType == dataSourceVod && m_source != nullptr;
    switch (request.rangeKind) {
    case rangeNpt:
        if (vod) {
            int64_t start = 0;
            int64_t end = 0;
            m_source->getNptRange(&start, &end, true);
            // Whole seconds: the division is done on integers, so 7900000 microseconds become 7.0.
            response->nptStart = static_cast<double>(start / 1000000);
            response->nptEnd = static_cast<double>(end / 1000000);
        } else {
            response->nptStart = 0;
            response->nptEnd = -1;
        }
        break;
    case rangeClock:
        if (vod) {
            m_source->getClockRange(&response->clockStart, &response->clockEnd);
        } else {
            response->clockStart = request.clockStart;
            response->clockEnd = ClockTime();
            response->clockEnd.year = 0;
        }
        break;
    case rangeByte:
        if (vod) {
            response->byteEnd = 2147483647;
            m_source->getByteRange(&response->byteStart, &response->byteEnd);
        } else {
            SESSION_LOG(SVR_LOG_ERR, "invalid request parameter(BYTE range only for VOD).\n");
        }
        break;
    case rangeIndex:
        break;
    // An unknown range kind is answered for VOD in NPT, and rangeKind is rewritten to say so.
    default:
        if (vod) {
            int64_t start = 0;
            int64_t end = 0;
            m_source->getNptRange(&start, &end, false);
            response->nptStart = static_cast<double>(start / 1000000);
            response->nptEnd = static_cast<double>(end / 1000000);
            response->rangeKind = rangeNpt;
        }
        break;
    }
}

// Detaches the session from its source once the last track has stopped. Under the lock it claims
// the work by setting m_cleanedUp, so a second call gets a null source and does no more than stop
// the timer. m_source itself stays set, because the destructor still has to give the source back.
void CMediaSessionImpl::cleanup()
{
    CSessionTimer* timer = nullptr;
    CDataSource* source = nullptr;
    int direction = 0;
    int packetType = -1;
    VarEdovuradi::CMediaStreamSender* sender = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        timer = m_timerRunning ? m_timer : nullptr;
        m_timerRunning = false;
        source = m_source;
        direction = m_direction;
        packetType = m_packetType;
        sender = m_sender;
        if (m_cleanedUp) {
            source = nullptr;
        }
        m_cleanedUp = true;
    }
    if (timer != nullptr) {
        timer->stop();
    }
    if (!(direction & dataOut) || source == nullptr) {
        return;
    }
    if (source->unRegisterEventProc(DataSourceEventProc(&CMediaSessionImpl::onDataSourceEvent, this)) < 0) {
        SESSION_LOG(SVR_LOG_ERR, "media session unRegisterEventProc failed!\n");
        return;
    }
    DataSourceRef ref;
    ref.type = m_sourceType;
    ref.source = source;
    ref.userId = reinterpret_cast<std::uintptr_t>(m_observer);
    // Release comes before stop: CLiveDataSource::stop() halts the stream only when m_ref has
    // reached 0.
    CDataSourceManager::instance()->releaseDataSource(ref);
    // The same packet type, proc and sender that startStreaming() attached with, so that the
    // source finds the receiver to remove.
    SendProcInfo info;
    info.dstPacketType = packetType;
    info.sendProc = DataSourceSendProc(&CMediaSessionImpl::onSendFrame, this);
    info.sender = sender;
    if (source->stop(info) < 0) {
        SESSION_LOG(SVR_LOG_ERR, "data src stop failed.\n");
    }
    SESSION_LOG(SVR_LOG_INFO, "CMediaSessionImpl::cleanup.........\n");
}

// ---------------------------------------------------------------------------

CMediaSession* CMediaSession::create(IMediaEventObserver* observer)
{
    CMediaSession* session = new (std::nothrow) CMediaSession(observer);
    if (session == nullptr) {
        return nullptr;
    }
    if (session->m_impl == nullptr) {
        delete session;
        return nullptr;
    }
    SVR_INFO("create MediaSession\n");
    return session;
}

// A session set up with dataIn loses its sink before the implementation is deleted. m_sink is
// cleared as it is taken, or the CMediaSession destructor would destroy the sink a second time.
void CMediaSession::destroy(CMediaSession* session)
{
    if (session == nullptr) {
        return;
    }
    CMediaSessionImpl* impl = session->m_impl;
    if (impl != nullptr) {
        CDataSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> guard(impl->m_lock);
            if (impl->m_direction & dataIn) {
                sink = impl->m_sink;
                impl->m_sink = nullptr;
            }
        }
        if (sink != nullptr) {
            sink->destroy();
        }
    }
    delete session;
}

long CMediaSession::getDataSourceRefCount(const char* sourceId)
{
    return CDataSourceManager::instance()->getRefCount(sourceId);
}

CMediaSession::CMediaSession(IMediaEventObserver* observer)
    : m_impl(new (std::nothrow) CMediaSessionImpl(observer))
{
}

CMediaSession::~CMediaSession()
{
    if (m_impl != nullptr) {
        CDataSink* sink = m_impl->m_sink;
        delete m_impl;
        m_impl = nullptr;
        // A sink the session made without dataIn in its flags.
        if (sink != nullptr) {
            sink->destroy();
        }
    }
}

bool CMediaSession::hasRtcpParser(int mediaIndex) const
{
    if (m_impl == nullptr || mediaIndex < 0 || mediaIndex >= kMaxMedia) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_impl->m_lock);
    return m_impl->m_rtcp[mediaIndex] != nullptr;
}

#define IMPL_LOG(level, ...)                                                                                      \
    svr_log_print_obj(CSvrLog::instance(), m_impl, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

// Binds the session to its channel and installs the callbacks before m_transport is set.
// setDataSource() has to run first, because the send state callback is installed for dataSourceVod
// alone. A second channel is refused until the last stopMedia() has cleared m_transport, though a
// sender missing so far is still taken from such a call.
int CMediaSession::setTransport(CTransportChannel* channel, VarEdovuradi::CMediaStreamSender* sender)
{
    if (channel == nullptr || m_impl == nullptr) {
        IMPL_LOG(SVR_LOG_ERR, "init failed, invalid parameter.\n");
        return -1;
    }
    CMediaSessionImpl* impl = m_impl;
    bool alreadySet = false;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        if (impl->m_sender == nullptr) {
            impl->m_sender = sender;
        }
        alreadySet = impl->m_transport != nullptr;
    }
    if (alreadySet) {
        IMPL_LOG(SVR_LOG_ERR, "m_transport  has been set already!\n");
        return -1;
    }
    if (channel->setMediaCallback(ChannelMediaProc(&CMediaSessionImpl::onMedia, impl)) < 0) {
        IMPL_LOG(SVR_LOG_ERR, "set media callback failed.\n");
        return -1;
    }
    channel->setFrameState(impl->m_frameState);
    if (impl->m_sourceType == dataSourceVod) {
        char bypass = 0;
        if (channel->getStrategy(1, &bypass) < 0 || bypass == 0) {
            channel->setSendStateCallback(ChannelSendStateProc(&CMediaSessionImpl::onSendState, impl));
        }
    }
    std::lock_guard<std::mutex> guard(impl->m_lock);
    impl->m_transport = channel;
    return 0;
}

// Takes the session's direction from the flags and creates the source, the sink or both. The event
// proc is registered before init(), because init() on a source shared with running sessions
// replays the cached event at once, and onDataSourceEvent() must be ready for it. m_source is
// stored earlier still, since that event may lead the observer to use the session.
int CMediaSession::setDataSource(const DataSourceInfo& info)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        impl->m_sourceType = info.type;
        impl->m_direction = info.flags & (dataIn | dataOut);
    }
    if (info.flags & DataSourceInfo::makeSource) {
        if (info.type != dataSourceLive && info.type != dataSourceVod) {
            IMPL_LOG(SVR_LOG_ERR, "unknown data source type:%d\n", info.type);
            return -1;
        }
        // sourceId may fill its array without a terminating zero, so the copy has one more byte
        // for it.
        char id[sizeof(info.sourceId) + 1];
        std::memcpy(id, info.sourceId, sizeof(info.sourceId));
        id[sizeof(info.sourceId)] = '\0';
        CDataSource* source = CDataSourceManager::instance()->createDataSource(info.type, id);
        if (source != nullptr) {
            {
                std::lock_guard<std::mutex> guard(impl->m_lock);
                impl->m_source = source;
            }
            if (source->registerEventProc(DataSourceEventProc(&CMediaSessionImpl::onDataSourceEvent, impl)) < 0) {
                IMPL_LOG(SVR_LOG_ERR, "media session register event proc failed!\n");
                return -1;
            }
            if (info.type == dataSourceLive) {
                if (source->init(info.liveCreateProc) < 0) {
                    IMPL_LOG(SVR_LOG_ERR, "init live data source failed\n");
                    return -1;
                }
            } else if (source->init(info.vodCreateProc) < 0) {
                IMPL_LOG(SVR_LOG_ERR, "init vod data source failed\n");
                return -1;
            }
        }
    }
    if (info.flags & DataSourceInfo::makeSink) {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        if (impl->m_sink == nullptr) {
            impl->m_sink = CDataSink::create();
            if (impl->m_sink == nullptr) {
                return -1;
            }
            // The sink takes this option once, on creation, so optionSumVerify has to be set
            // before the sink is made.
            int sumVerify = impl->m_sumVerify;
            impl->m_sink->setOption(CDataSink::kOptionSumVerify, &sumVerify, sizeof(sumVerify));
        }
    }
    return 0;
}

// Sets up one track and returns its index and SSRC. The first call fixes the packet type for the
// session: after a track with type 2, one with type 3 is refused, as is type -1. An incoming track
// initialises the sink, an outgoing one has the source prepare its channel, so setDataSource()
// must have made the one needed.
int CMediaSession::configMedia(const MediaConfigInfo& info, int* mediaIndex, uint32_t* ssrc)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr) {
        return -1;
    }
    IMPL_LOG(SVR_LOG_INFO, "configMedia command, mediaIndex=%d \n", info.mediaIndex);
    if (info.mediaIndex < 0 || info.mediaIndex >= kMaxMedia) {
        IMPL_LOG(SVR_LOG_ERR, "config info invalid for session(%p).\n", static_cast<void*>(this));
        return -1;
    }
    CDataSink* sink = nullptr;
    CDataSource* source = nullptr;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        if ((impl->m_packetType != -1 && impl->m_packetType != info.pkttype) || info.pkttype == -1) {
            IMPL_LOG(SVR_LOG_ERR, "packet type = %d, config type = %d\n", impl->m_packetType, info.pkttype);
            return -1;
        }
        impl->m_packetType = info.pkttype;
        MediaTrack& t = impl->m_tracks[info.mediaIndex];
        t.rtpChannel = info.rtpChannel;
        t.rtcpChannel = info.rtcpChannel;
        t.direction = info.dataDirection;
        t.configured = true;
        impl->m_needRtcp = info.needRtcp;
        sink = impl->m_sink;
        source = impl->m_source;
    }
    IMPL_LOG(SVR_LOG_INFO, "config media, configInfo.dataDirection=%d,config.pkttype=%d, dataSinkTransformatProc=%d\n",
             info.dataDirection, info.pkttype, info.dataSinkTransformatProc.empty() ? 0 : 1);
    if (info.dataDirection & dataIn) {
        IMPL_LOG(SVR_LOG_INFO, "data_sink->init, dataSinkTransformatProc=%d\n",
                 info.dataSinkTransformatProc.empty() ? 0 : 1);
        if (sink == nullptr || sink->init(info.pkttype, info.sdp, info.dataSinkTransformatProc, info.needRtcp) < 0) {
            IMPL_LOG(SVR_LOG_ERR, "data sink init failed.\n");
            return -1;
        }
    }
    if (info.dataDirection & dataOut) {
        PacketAttr attr;
        attr.dstPacketType = info.pkttype;
        attr.mediaIndex = info.mediaIndex;
        attr.interleavedChannel = info.rtpChannel;
        attr.transformatCreateProc = info.transformatCreateProc;
        attr.packetSize = info.packetSize;
        if (source == nullptr || source->setPacketAttr(attr) < 0) {
            IMPL_LOG(SVR_LOG_ERR, "set packet attr failed. packet_type:%d, data source: %p \n", info.pkttype,
                     static_cast<void*>(source));
            return -1;
        }
    }
    RtpHeaderInfo track;
    std::memset(&track, 0, sizeof(track));
    bool haveTrack = false;
    if (source != nullptr) {
        // Failure is tolerated: without track information the SSRC is given as 0 and the call
        // still succeeds.
        if (source->getTrackInfo(track, info.mediaIndex, info.pkttype) < 0) {
            IMPL_LOG(SVR_LOG_WARN, "get track info failed, it's ok when packettype is not rtp, index=%d.\n",
                     info.mediaIndex);
        } else {
            haveTrack = true;
        }
    }
    if (mediaIndex != nullptr) {
        *mediaIndex = info.mediaIndex;
    }
    if (ssrc != nullptr) {
        *ssrc = haveTrack ? track.ssrc : 0;
    }
    return 0;
}

// Starts or resumes delivery and fills the response. In order, it starts the RTCP timer, makes a
// parser for a configured track that has none, has a VOD source play the requested range, and
// enables one track or, for index -1, the configured ones. Live sources skip the range step, as
// their stream is started by startStreaming().
int CMediaSession::playMedia(const MediaPlayRequest& request, MediaPlayInfo* response)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr || response == nullptr) {
        return -1;
    }
    {
        // Sessions that share this media configure it from their own threads.
        std::lock_guard<std::mutex> guard(impl->m_lock);
        IMPL_LOG(SVR_LOG_INFO, "playMedia command. %d, need_rtcp:%d \n", impl->m_packetType,
                 impl->m_needRtcp ? 1 : 0);
    }
    if (request.mediaIndex >= kMaxMedia || request.mediaIndex < -1) {
        IMPL_LOG(SVR_LOG_ERR, "play info invalid.\n");
        return -1;
    }
    bool needTimer = false;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        needTimer = impl->m_needRtcp && impl->m_timer == nullptr;
    }
    // The timer is created once and stored after it runs. A report that fires before the parsers
    // below exist finds none and returns.
    if (needTimer) {
        CSessionTimer* timer = CSessionTimer::create();
        if (timer == nullptr ||
            timer->start(kRtcpPeriodSeconds, CSessionTimer::Procedure(&CMediaSessionImpl::sendRtcpAll, impl)) < 0) {
            if (timer != nullptr) {
                timer->close();
            }
            IMPL_LOG(SVR_LOG_ERR, "start rtcp timer failed\n");
            return -1;
        }
        std::lock_guard<std::mutex> guard(impl->m_lock);
        impl->m_timer = timer;
        impl->m_timerRunning = true;
    }
    MediaTrack tracks[kMaxMedia];
    CDataSource* source = nullptr;
    bool paused = false;
    bool needRtcp = false;
    int packetType = -1;
    int direction = 0;
    int sourceType = dataSourceNone;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        for (int i = 0; i < kMaxMedia; ++i) {
            tracks[i] = impl->m_tracks[i];
        }
        source = impl->m_source;
        paused = impl->m_paused;
        needRtcp = impl->m_needRtcp;
        packetType = impl->m_packetType;
        direction = impl->m_direction;
        sourceType = impl->m_sourceType;
    }
    for (int i = 0; i < kMaxMedia; ++i) {
        std::memset(&response->tracks[i], 0, sizeof(RtpHeaderInfo));
        response->tracks[i].trackId = -1;
        if (!tracks[i].configured) {
            continue;
        }
        // An outgoing track reports under the SSRC of its media. A receiving one has no SSRC of
        // its own to take over, so a random 32-bit value is drawn.
        uint32_t ssrc = 0;
        if (tracks[i].direction & dataOut) {
            RtpHeaderInfo info;
            std::memset(&info, 0, sizeof(info));
            if (source == nullptr || source->getTrackInfo(info, i, packetType) < 0) {
                IMPL_LOG(SVR_LOG_ERR, "get track info failed, index=%d.\n", i);
                return -1;
            }
            response->tracks[i] = info;
            ssrc = info.ssrc;
            // Resuming after pauseMedia(): the outgoing tracks are refreshed before the source
            // plays on.
            if (paused && sourceType == dataSourceVod) {
                source->refreshTrack(i);
            }
        } else if (tracks[i].direction & dataIn) {
            ssrc = Ravud::Random::uniform(0, 0xffffffffu);
        }
        response->tracks[i].trackId = i;
        std::lock_guard<std::mutex> guard(impl->m_lock);
        // An existing parser is kept with its SSRC and time zone, so optionTimeZone takes effect
        // for parsers made after it is set.
        if (needRtcp && impl->m_rtcp[i] == nullptr) {
            CRtcpParser* parser = new (std::nothrow) CRtcpParser(ssrc);
            if (parser != nullptr) {
                parser->setTimeZone(impl->m_timeZone);
            }
            impl->m_rtcp[i] = parser;
        }
    }
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        impl->m_paused = false;
    }
    // A receiving session is done here: timer and parsers are in place, while the ranges in the
    // response and the enabled flags stay as they were.
    if (!(direction & dataOut)) {
        IMPL_LOG(SVR_LOG_WARN, "playMedia with no dataOut attribute. \n");
        return 0;
    }
    if (sourceType == dataSourceVod && source != nullptr) {
        const float speed = static_cast<float>(request.speed);
        int ret = 0;
        switch (request.rangeKind) {
        case rangeNpt: {
            // NPT seconds become microseconds: 12.5 gives 12500000. An end of 0 stands for no end
            // and is passed as -1.
            const int64_t start = static_cast<int64_t>(request.nptStart * 1000000.0);
            const int64_t end = request.nptEnd == 0 ? -1 : static_cast<int64_t>(request.nptEnd * 1000000.0);
            ret = source->playByNpt(start, end, speed, request.iFrameOnly);
            break;
        }
        case rangeClock: {
            ClockTime start = request.clockStart;
            ClockTime end = request.clockEnd;
            ret = source->playByClock(&start, &end, speed, request.iFrameOnly);
            break;
        }
        case rangeByte: {
            int64_t start = request.byteStart;
            int64_t end = request.byteEnd;
            ret = source->playByByte(&start, &end, speed, request.iFrameOnly);
            break;
        }
        case rangeIndex: {
            int start = request.indexStart;
            int end = request.indexEnd;
            ret = source->playByIndex(&start, &end, speed);
            break;
        }
        default:
            ret = source->playByNpt(-1, -1, speed, request.iFrameOnly);
            break;
        }
        if (ret == -1) {
            IMPL_LOG(SVR_LOG_ERR, "CMediaSession::playMedia failed.\n");
            return -1;
        }
    }
    // This sets the track ids to -1, so they are written again below. After a request for one
    // index, that track alone has an id.
    impl->fillPlayResponse(request, response);
    if (request.mediaIndex == -1) {
        for (int i = 0; i < kMaxMedia; ++i) {
            if (!tracks[i].configured) {
                response->tracks[i].trackId = -1;
                std::lock_guard<std::mutex> guard(impl->m_lock);
                impl->m_tracks[i].enabled = false;
                continue;
            }
            if (source == nullptr || source->enableMedia(i) < 0) {
                IMPL_LOG(SVR_LOG_ERR, "media session enable media index:%d failed!\n", i);
                return -1;
            }
            response->tracks[i].trackId = i;
            std::lock_guard<std::mutex> guard(impl->m_lock);
            impl->m_tracks[i].enabled = true;
        }
    } else {
        const int i = request.mediaIndex;
        if (tracks[i].configured && (source == nullptr || source->enableMedia(i) < 0)) {
            IMPL_LOG(SVR_LOG_ERR, "media session enable media index:%d failed!\n", i);
            return -1;
        }
        response->tracks[i].trackId = i;
        {
            std::lock_guard<std::mutex> guard(impl->m_lock);
            impl->m_tracks[i].enabled = true;
        }
        IMPL_LOG(SVR_LOG_INFO, "media session enable media index %d \n", i);
    }
    return 0;
}

// Pausing applies to VOD. A receiving or live session returns 0 without doing anything, and
// m_paused is set only after the source has paused, since playMedia() takes it as the sign to
// refresh the tracks.
int CMediaSession::pauseMedia()
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr) {
        return -1;
    }
    IMPL_LOG(SVR_LOG_INFO, "media session receive pauseMedia command \n");
    CDataSource* source = nullptr;
    int direction = 0;
    int sourceType = dataSourceNone;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        source = impl->m_source;
        direction = impl->m_direction;
        sourceType = impl->m_sourceType;
    }
    if (!(direction & dataOut)) {
        return 0;
    }
    if (sourceType == dataSourceLive) {
        IMPL_LOG(SVR_LOG_INFO, "live stream does't support pause msg.\n");
        return 0;
    }
    if (source == nullptr || source->pause() < 0) {
        IMPL_LOG(SVR_LOG_ERR, "data src pause failed.\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(impl->m_lock);
    impl->m_paused = true;
    return 0;
}

// Stops one track, or with -1 the outgoing enabled ones. When none remains configured, or with -1,
// the session also drops its transport and leaves the source. With tracks 0 and 1 configured,
// stopping 0 leaves 1 and the rest intact; stopping 1 then triggers the clean-up, and a further -1
// finds it already done.
int CMediaSession::stopMedia(const int* mediaIndex)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr || mediaIndex == nullptr) {
        return -1;
    }
    IMPL_LOG(SVR_LOG_INFO, "media session receive stopMedia command \n");
    const int index = *mediaIndex;
    if (index < -1 || index >= kMaxMedia) {
        IMPL_LOG(SVR_LOG_ERR, "stop info invalid.\n");
        return -1;
    }
    CDataSource* source = nullptr;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        source = impl->m_source;
    }
    bool last = false;
    if (index == -1) {
        for (int i = 0; i < kMaxMedia; ++i) {
            bool disable = false;
            {
                std::lock_guard<std::mutex> guard(impl->m_lock);
                MediaTrack& t = impl->m_tracks[i];
                disable = t.configured && t.enabled && (t.direction & dataOut);
                // Cleared before disableMedia(), so onSendFrame() already drops frames still on
                // their way, and a concurrent stop doesn't disable the track twice.
                if (disable) {
                    t.configured = false;
                    t.enabled = false;
                }
            }
            if (disable && source != nullptr) {
                source->disableMedia(i);
            }
        }
        last = true;
    } else {
        bool disable = false;
        {
            std::lock_guard<std::mutex> guard(impl->m_lock);
            MediaTrack& t = impl->m_tracks[index];
            t.configured = false;
            disable = (t.direction & dataOut) && t.enabled;
            if (disable) {
                t.enabled = false;
            }
            last = true;
            for (const MediaTrack& other : impl->m_tracks) {
                if (other.configured) {
                    last = false;
                }
            }
        }
        if (disable && source != nullptr) {
            source->disableMedia(index);
        }
    }
    if (last) {
        if (impl->m_frameState != nullptr) {
            impl->m_frameState->reset(0);
        }
        {
            std::lock_guard<std::mutex> guard(impl->m_lock);
            // From here on onSendFrame() finds no transport for frames still arriving from the
            // source, which cleanup() detaches next; setTransport() is possible again.
            impl->m_transport = nullptr;
        }
        impl->cleanup();
    }
    return 0;
}

int CMediaSession::attachDataProc(int dstPacketType, const CDataSink::DataProc& proc)
{
    CDataSink* sink = m_impl != nullptr ? m_impl->m_sink : nullptr;
    if (sink == nullptr) {
        IMPL_LOG(SVR_LOG_ERR, "invalid state when just as sender, no data sink.\n");
        return -1;
    }
    return sink->attach(dstPacketType, proc);
}

int CMediaSession::detachDataProc(int dstPacketType)
{
    CDataSink* sink = m_impl != nullptr ? m_impl->m_sink : nullptr;
    if (sink == nullptr) {
        IMPL_LOG(SVR_LOG_ERR, "invalid state when just as sender, no data sink.\n");
        return -1;
    }
    return sink->detach(dstPacketType);
}

// Attaches the session to its source as a receiver and so starts the frame flow. configMedia()
// must have run, because a live source looks for the channel of this packet type, and the source's
// description must have arrived, or start() refuses. The frame proc is stored first, since frames
// can arrive before start() returns. Without a source there is nothing to start and the call
// succeeds.
int CMediaSession::startStreaming(const SessionFrameProc& proc)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr) {
        return -1;
    }
    IMPL_LOG(SVR_LOG_INFO, "startStreaming \n");
    CDataSource* source = nullptr;
    bool needRtcp = false;
    VarEdovuradi::CMediaStreamSender* sender = nullptr;
    int packetType = -1;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        impl->m_frameProc = proc;
        source = impl->m_source;
        needRtcp = impl->m_needRtcp;
        sender = impl->m_sender;
        packetType = impl->m_packetType;
    }
    if (source == nullptr) {
        return 0;
    }
    if (needRtcp) {
        impl->sendRtcpAll();
    }
    if (sender != nullptr && impl->m_frameState != nullptr && impl->m_frameState->isEnabled()) {
        if (!sender->AttachSendProc(
                VarEdovuradi::CMediaStreamSender::SendProc(&CMediaSessionImpl::onSenderSent, impl))) {
            IMPL_LOG(SVR_LOG_ERR, "CMediaStreamSender AttachSendProc faild!\n");
        }
    }
    SendProcInfo info;
    info.dstPacketType = packetType;
    info.sendProc = DataSourceSendProc(&CMediaSessionImpl::onSendFrame, impl);
    info.sender = sender;
    return source->start(info);
}

// Builds the same kind of answer as playMedia(), without timer, parsers or playback. The caller
// should clear the response, since for a live source getTrackInfo() may write just part of a
// track. Tracks it reports are marked enabled, so that a later stopMedia() disables them at the
// source.
int CMediaSession::getPlayResponseInfo(const MediaPlayRequest& request, MediaPlayInfo* response)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr || response == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        IMPL_LOG(SVR_LOG_INFO, "media getPlayResponseInfo. %d, need_rtcp:%d \n", impl->m_packetType,
                 impl->m_needRtcp ? 1 : 0);
    }
    if (request.mediaIndex >= kMaxMedia || request.mediaIndex < -1) {
        IMPL_LOG(SVR_LOG_ERR, "play info invalid.\n");
        return -1;
    }
    MediaTrack tracks[kMaxMedia];
    CDataSource* source = nullptr;
    int direction = 0;
    int packetType = -1;
    {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        for (int i = 0; i < kMaxMedia; ++i) {
            tracks[i] = impl->m_tracks[i];
        }
        source = impl->m_source;
        direction = impl->m_direction;
        packetType = impl->m_packetType;
    }
    if (!(direction & dataOut)) {
        IMPL_LOG(SVR_LOG_WARN, "playMedia with no dataOut attribute. \n");
        return 0;
    }
    impl->fillPlayResponse(request, response);
    if (request.mediaIndex == -1) {
        for (int i = 0; i < kMaxMedia; ++i) {
            if (!tracks[i].configured) {
                response->tracks[i].trackId = -1;
                std::lock_guard<std::mutex> guard(impl->m_lock);
                impl->m_tracks[i].enabled = false;
                continue;
            }
            // Not under the session's lock: the source's frames take its own
            // lock first and then the session's.
            if (source == nullptr || source->getTrackInfo(response->tracks[i], i, packetType) < 0) {
                IMPL_LOG(SVR_LOG_ERR, "get track info failed, index=%d.\n", i);
                return -1;
            }
            response->tracks[i].trackId = i;
            std::lock_guard<std::mutex> guard(impl->m_lock);
            impl->m_tracks[i].enabled = true;
        }
    } else {
        const int i = request.mediaIndex;
        response->tracks[i].trackId = i;
        {
            std::lock_guard<std::mutex> guard(impl->m_lock);
            impl->m_tracks[i].enabled = true;
        }
        IMPL_LOG(SVR_LOG_INFO, "media session enable media index %d \n", i);
    }
    return 0;
}

int CMediaSession::setOption(int option, const void* value, int length)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr || value == nullptr || length <= 0) {
        return -1;
    }
    int word = 0;
    // No more than an int's worth of bytes is read; a shorter value leaves the remaining bytes
    // zero, so on a little-endian machine a single byte 5 becomes 5.
    std::memcpy(&word, value, static_cast<size_t>(length) < sizeof(word) ? static_cast<size_t>(length) : sizeof(word));
    switch (option) {
    case optionSumVerify: {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        impl->m_sumVerify = word;
        return 0;
    }
    case optionCountSentBytes: {
        std::lock_guard<std::mutex> guard(impl->m_lock);
        impl->m_countSentBytes = *static_cast<const uint8_t*>(value) != 0;
        return 0;
    }
    case optionFrameState: {
        // Sessions sharing a multicast channel set it from their own threads.
        std::lock_guard<std::mutex> guard(impl->m_lock);
        if (impl->m_frameState != nullptr) {
            impl->m_frameState->reset(word);
        }
        return 0;
    }
    case optionTimeZone:
        if (word < 0 || word >= CRtcpParser::kTimeZoneCount) {
            IMPL_LOG(SVR_LOG_WARN, " invalid parameter timezone:%d,m_impl:%p \n", word, static_cast<void*>(impl));
            return -1;
        }
        {
            std::lock_guard<std::mutex> guard(impl->m_lock);
            impl->m_timeZone = word;
        }
        return 0;
    default:
        return -1;
    }
}

// Returns the bytes sent since the previous call and resets the counter, also when sentBytes is
// null. After 3000 bytes the first call gives 3000 and one right behind it 0. The counter moves
// only while optionCountSentBytes is on.
int CMediaSession::getSendStatistics(int* dataSourceType, uint64_t* sentBytes)
{
    CMediaSessionImpl* impl = m_impl;
    if (impl == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(impl->m_lock);
    if (dataSourceType != nullptr) {
        *dataSourceType = impl->m_sourceType;
    }
    if (sentBytes != nullptr) {
        *sentBytes = impl->m_sentBytes;
    }
    impl->m_sentBytes = 0;
    return 0;
}

// A live source gives the adapter to the channels it has at that moment, so configMedia() should
// come first. A null adapter yields -1, a session without implementation -2.
int CMediaSession::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter)
{
    if (!adapter) {
        IMPL_LOG(SVR_LOG_ERR, "media adapter NULL\n");
        return -1;
    }
    if (m_impl == nullptr) {
        SVR_ERR("invalid key pointer impl(%p)", static_cast<void*>(m_impl));
        return -2;
    }
    CDataSink* sink = nullptr;
    CDataSource* source = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_impl->m_lock);
        sink = m_impl->m_sink;
        source = m_impl->m_source;
    }
    if (sink != nullptr) {
        sink->setMediaAdapter(adapter);
    }
    if (source != nullptr) {
        source->setMediaAdapter(adapter);
    }
    return 0;
}

// Looks up the source's entry for the session's packet type, so with a live source it fails until
// configMedia() has run. The number a live source returns is the channel's address.
int CMediaSession::getInfo(int64_t* out)
{
    CDataSource* source = nullptr;
    int packetType = -1;
    if (m_impl != nullptr) {
        std::lock_guard<std::mutex> guard(m_impl->m_lock);
        source = m_impl->m_source;
        packetType = m_impl->m_packetType;
    }
    if (source == nullptr) {
        IMPL_LOG(SVR_LOG_ERR, "null pointer %p \n", static_cast<void*>(m_impl));
        return -1;
    }
    if (source->getInfo(packetType, out) != 0) {
        IMPL_LOG(SVR_LOG_ERR, "get info failed\n");
        return -1;
    }
    return 0;
}

// Returns the source's own result, or -1 when setDataSource() has made no source.
int CMediaSession::updateMedia(StreamApp::SdpInfo* sdp)
{
    CDataSource* source = nullptr;
    if (m_impl != nullptr) {
        std::lock_guard<std::mutex> guard(m_impl->m_lock);
        source = m_impl->m_source;
    }
    if (source == nullptr) {
        SVR_ERR("updateMedia failed! m_impl is NULL or m_impl->m_data_info.data_src is NULL \n");
        return -1;
    }
    return source->updateMedia(sdp);
}

}  // namespace StreamSvr
}  // namespace Korvex
