/*
 * Runs one client's RTSP session on its TCP connection. init gives an interleaved channel a
 * duplicate of the connection, serves the messages already read, then hands over the separator so
 * that later messages arrive in onCommand. Track setup adds interleaved channels to it or opens a
 * UDP channel, which unicast and this session's own multicast sending share. An end by exit, kill
 * or network exception goes through take_exit, where the first cause wins under m_exit_lock, and
 * then through end_session, unless init is running on another thread and has to finish first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <thread>

#include "rtspsvr_multicast/multicast_channel.h"
#include "rtspsvr_tcp/rtsp_svr_session.h"
#include "streamsvr/kxseparator.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "varedovuradi/media_buffer.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

// Logs with this as the object, so it can be used only inside non-static member functions.
#define TCP_SESSION_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)
#define TS_INFO StreamSvr::SVR_LOG_INFO
#define TS_WARN StreamSvr::SVR_LOG_WARN
#define TS_ERR StreamSvr::SVR_LOG_ERR

namespace {

// A difference in one of the four fields makes another group: the same address and port with TTL
// 32 instead of 64 counts as a change.
bool sameGroup(const MulticastCfgInfo& a, const MulticastCfgInfo& b) {
    return a.multicastAddr == b.multicastAddr && a.localAddrType == b.localAddrType && a.port == b.port &&
           a.ttl == b.ttl;
}

}  // namespace

CRtspSvrSession::CRtspSvrSession(IRtspSessionManager* manager) : m_manager(manager) {
    TCP_SESSION_LOG(TS_INFO, "create svrsession, manager is [%p]\n", static_cast<void*>(manager));
}

CRtspSvrSession::~CRtspSvrSession() {
    // No request reaches the handlers of this class from here on.
    stop_requests();
    TCP_SESSION_LOG(TS_INFO, "destroy svrsession \n");
    // Already null when destroy_session has run; this covers a session freed without it.
    if (m_udp_channel != nullptr) {
        m_udp_channel->destroy();
        m_udp_channel = nullptr;
    }
    // destroy_session only stops this channel, so a session whose init succeeded keeps it until
    // here.
    if (m_channel != nullptr) {
        m_channel->destroy();
        m_channel = nullptr;
    }
    if (m_sender != nullptr) {
        (void)m_sender->DetachStream();
        m_sender->Close();
        m_sender = nullptr;
    }
    if (m_url_info.multicast) {
        for (const auto& entry : m_multicast_groups) {
            leave_multicast_group(entry.first, entry.second);
        }
    }
    m_multicast_groups.clear();
    TCP_SESSION_LOG(TS_INFO, "destroy svrsession, manager is [%p]\n", static_cast<void*>(m_manager));
    // The connection closes with the last holder of its socket.
    m_sock.reset();
    m_attr.sessionSlot.reset();
}

// Decides which of several ends counts. Say kill comes from another thread while init runs: the
// cause becomes kKilled, the caller gets true with *runNow false, and init runs the end later. A
// second end gets false and *runNow is not written, so callers set it to false beforehand.
bool CRtspSvrSession::take_exit(int cause, bool* runNow) {
    std::lock_guard<std::mutex> guard(m_exit_lock);
    if (m_exit_cause != kRunning) {
        return false;
    }
    m_exit_cause = cause;
    // While init attaches the connection on another thread, init ends the
    // session once it is done with it.
    *runNow = !m_initializing || std::this_thread::get_id() == m_init_thread;
    if (!*runNow) {
        m_end_pending = true;
    }
    return true;
}

// Clears the mark and takes the pending end under the lock that take_exit uses. An end from
// another thread therefore either comes before this and is reported here, or comes after it and
// runs itself; none falls in between.
bool CRtspSvrSession::settle_init() {
    std::lock_guard<std::mutex> guard(m_exit_lock);
    m_initializing = false;
    const bool pending = m_end_pending;
    m_end_pending = false;
    return pending;
}

// Once this gives something other than kRunning the value stays, as take_exit only replaces
// kRunning. A kRunning answer may be outdated as soon as the lock is released.
int CRtspSvrSession::exit_cause() const {
    std::lock_guard<std::mutex> guard(m_exit_lock);
    return m_exit_cause;
}

int CRtspSvrSession::init(const ConnectAttr* attr, const std::shared_ptr<VarEdovuradi::CSock>& sock,
                          const char* bytes, int length) {
    // A socket that is not a stream gives null here and is refused with the other invalid
    // parameters below.
    std::shared_ptr<VarEdovuradi::CSockStream> stream =
        std::dynamic_pointer_cast<VarEdovuradi::CSockStream>(sock);
    {
        std::lock_guard<std::mutex> guard(m_exit_lock);
        if (m_exit_cause != kRunning) {
            // Ended before it began (and collected then).
            return -1;
        }
        // Set under the same lock as the check above, so no end can slip in between the two and
        // run while the connection is being attached.
        m_initializing = true;
        m_init_thread = std::this_thread::get_id();
    }
    // Even where empty first bytes are allowed, the pointer itself must not be null.
    if (!stream || bytes == nullptr || length < 0 || (length == 0 && !m_first_bytes_optional)) {
        TCP_SESSION_LOG(TS_ERR, "invalid parameter,preReadBuf=%p, sock.get()=%p\n",
                        static_cast<const void*>(bytes), static_cast<void*>(sock.get()));
        exit(true);
        (void)settle_init();
        return -1;
    }
    if (attr != nullptr) {
        // Copied before a request is served, because create_auth_module reads the kind from it
        // when the first request arrives.
        m_attr = *attr;
        // The slot gets the address of the IServerSession part, which can differ from this in a
        // class with two bases. Whoever reads the slot must cast it back to IServerSession and not
        // to the session class.
        if (m_attr.sessionSlot) {
            *m_attr.sessionSlot = reinterpret_cast<uintptr_t>(static_cast<IServerSession*>(this));
        }
    }
    (void)sock->GetRemoteAddr(m_peer_addr);
    m_sock = sock;

    // Every failure from here ends the session without the connection: the
    // manager gives a refused socket back itself.
    auto refuse = [this]() {
        // With no cause set yet, exit ends the session at once, as this is the init thread. If
        // another thread set a cause first, exit does nothing, and settle_init reports the end
        // that was left for this thread to run.
        exit(true);
        if (settle_init()) {
            end_session(true);
        }
        // A request already handed over may still be answering on the
        // serialiser's thread: it finishes before the channel goes.
        stop_requests();
        if (m_channel != nullptr) {
            m_channel->destroy();
            m_channel = nullptr;
        }
        m_sock.reset();
        return -1;
    };

    if (m_channel == nullptr) {
        m_channel = StreamSvr::CTransportChannelInterleave::create();
        if (m_channel == nullptr) {
            return refuse();
        }
    }
    // The channel gets a descriptor of its own, which it closes whenever its
    // transport goes (on the reactor, possibly after this session): the
    // caller's socket is never closed or kept behind its back.
    std::shared_ptr<VarEdovuradi::CSockStream> own = std::make_shared<VarEdovuradi::CSockStream>();
    // Both descriptors refer to the same open socket, so options set through one hold for the
    // other, while closing one leaves the connection open for the other. The duplicate is not
    // inherited across exec.
    const int duplicate = ::fcntl(stream->GetHandle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0 || own->Attach(duplicate) != 0) {
        // Closes the duplicate only if own did not take it; otherwise own closes it and a second
        // close could hit a descriptor opened meanwhile by another thread.
        if (duplicate >= 0 && !own->IsValid()) {
            ::close(duplicate);
        }
        return refuse();
    }
    (void)own->SetBlockOpt(stream->GetBlockOpt());
    if (m_channel->setInterleaveChannelSock(own, true) != 0) {
        return refuse();
    }
    // A client feeds only the channels its tracks were given.
    m_channel->setReceiveAddedOnly(true);
    (void)m_channel->setCommandCallback(StreamSvr::ChannelCommandProc(&CRtspSvrSession::onCommand, this));
    (void)m_channel->setExceptionCallback(
        StreamSvr::ChannelExceptionProc(&CRtspSvrSession::onException, this));
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    // 0 leaves the connection's send buffer as it is.
    if (config->RtspSvrConfigTcpSndBufLen != 0) {
        int value = config->RtspSvrConfigTcpSndBufLen;
        (void)m_channel->setOption("TransportOptSndBuffer", &value, 4);
    }

    // Owned here until the channel accepts it, so every refusal in between frees it.
    std::unique_ptr<StreamSvr::CRtspSeparator> separator(new (std::nothrow) StreamSvr::CRtspSeparator);
    m_separator_kind = 0;
    int room = 0;
    uint8_t* buffer = separator ? separator->GetBuffer(&room) : nullptr;
    // The bytes already read go in with one copy, so they must fit the room offered at once; a
    // failed allocation ends here too, with room still 0.
    if (buffer == nullptr || room < length) {
        TCP_SESSION_LOG(TS_ERR, "insufficient buffer,left buf len=%d, data len=%d.\n", room, length);
        return refuse();
    }
    std::memcpy(buffer, bytes, static_cast<size_t>(length));
    const int cut = length > 0 ? separator->separate(length) : 0;
    if (cut < 0) {
        TCP_SESSION_LOG(TS_ERR, "separate failed, preReadBuf=%.*s\n", length, bytes);
        return refuse();
    }
    int count = 0;
    StreamSvr::SeparatorItem* items = length > 0 ? separator->getPacket(&count) : nullptr;
    for (int i = 0; items != nullptr && i < count; ++i) {
        // Interleaved data before the first answer has no track to go to.
        if (items[i].channel != -1) {
            continue;
        }
        // An end caused by an earlier message, or coming from another thread, drops the messages
        // behind it.
        if (exit_cause() != kRunning) {
            break;
        }
        if (recv_request(reinterpret_cast<const char*>(items[i].frame.getBuffer()),
                         static_cast<int>(items[i].frame.size())) < 0) {
            TCP_SESSION_LOG(TS_ERR, "handle request failed.\n");
            return refuse();
        }
    }
    // Handed over only after the first messages were served, so the channel cannot deliver newer
    // ones ahead of them. It is the same object that took the first bytes, so an unfinished
    // message at their end can be completed by what the channel reads next.
    if (m_channel->setStreamSeparator(separator.get(), true) != 0) {
        return refuse();
    }
    (void)separator.release();
    if (settle_init()) {
        // Ended while attaching: the end runs now, and the connection goes
        // back to the caller as after a failure.
        end_session(true);
        // The same order as in refuse: requests finish before the channel they answer on is
        // destroyed.
        stop_requests();
        m_channel->destroy();
        m_channel = nullptr;
        m_sock.reset();
        return -1;
    }
    return 0;
}

void CRtspSvrSession::onCommand(StreamSvr::CMediaFrame& frame) {
    const char* text = reinterpret_cast<const char*>(frame.getBuffer());
    const int length = static_cast<int>(frame.size());
    {
        std::unique_lock<std::mutex> guard(m_exit_lock);
        if (m_exit_cause == kRunning) {
            // Released before the request runs: its handlers may end the session, and take_exit
            // locks the same non-recursive mutex, which would deadlock.
            guard.unlock();
            (void)recv_request(text, length);
            return;
        }
    }
    // Reached only after an end has begun: the request is logged and gets no answer.
    TCP_SESSION_LOG(TS_WARN, "recv req:%.*s\n", text != nullptr ? length : 0, text != nullptr ? text : "");
}

void CRtspSvrSession::onException(int code) {
    bool now = false;
    // An exception that arrives once another end has begun is ignored, so the first cause stays on
    // record.
    if (!take_exit(kNetException, &now)) {
        return;
    }
    TCP_SESSION_LOG(TS_WARN, "net exception occurs, exception code(%d)\n", code);
    // False only while init runs on another thread; init then finds the pending end in settle_init
    // and runs it.
    if (now) {
        end_session(true);
    }
}

void CRtspSvrSession::onUdpException(int code) {
    // A UDP receive failure (the client's ports gone, an ICMP error) is
    // reported on the channel's own thread, while the connection's thread
    // may be answering a request: the session does not end here but through
    // its connection, a TEARDOWN or the keep-alive check. The channel has
    // already paused its sending.
    TCP_SESSION_LOG(TS_WARN, "udp transport exception, code(%d), left to the connection\n", code);
}

// If init is running on another thread, the end is left to it and runs there with an exception
// value of true, whatever was passed here.
void CRtspSvrSession::exit(bool exception) {
    bool now = false;
    if (!take_exit(kExited, &now)) {
        return;
    }
    TCP_SESSION_LOG(TS_WARN, "exit status,bException=%d\n", exception ? 1 : 0);
    if (now) {
        end_session(exception);
    }
}

// True tells the caller that its kill is the one that counts, though the end may still be waiting
// for init to finish. False means the session was already ending. The event is only logged.
bool CRtspSvrSession::kill(int event) {
    bool now = false;
    if (!take_exit(kKilled, &now)) {
        return false;
    }
    TCP_SESSION_LOG(TS_WARN, "session was killed,  cleanup for event(%d)....\n", event);
    if (now) {
        end_session(true);
    }
    return true;
}

void CRtspSvrSession::end_session(bool exception) {
    // Tells the application and the client, then destroy_session.
    CSvrSessionBase::end_session(exception);
}

bool CRtspSvrSession::naa_flag() {
    // The result of the query is ignored, so the flag starts at 0 and a query that writes nothing
    // reads as false.
    uint8_t flag = 0;
    (void)get_naa_flag(flag);
    return flag != 0;
}

bool CRtspSvrSession::join_multicast_group(int track, const MulticastCfgInfo& group, int channelId) {
    // The base class is named on purpose. An unqualified call would reach this class's override,
    // which goes through update_multicast_transport back to this method without end.
    return CSvrSessionBase::update_multicast_group(track, group, channelId) == 0;
}

int CRtspSvrSession::offer_multicast_strategy(StreamSvr::CTransportStrategy* strategy) {
    return m_multicast_channel != nullptr ? m_multicast_channel->setTransStrategyProcessor(strategy) : -1;
}

int CRtspSvrSession::update_multicast_group(int track, const MulticastCfgInfo& group, int channelId) {
    if (track < 0 || track >= kMaxTracks) {
        return -1;
    }
    // SETUP's group (the client's port and TTL) replaces the description's.
    m_multicast_groups[track] = group;
    return update_multicast_transport(track, 2, channelId);
}

void CRtspSvrSession::destroy_session() {
    StreamSvr::CMediaSession* media = media_session();
    TCP_SESSION_LOG(TS_INFO, "CRtspSvrSession::destroy_session,media_session is %p, has back stream=%d\n",
                    static_cast<void*>(media), m_back_channel ? 1 : 0);
    // The connection is stopped first and running requests are waited out, so that no handler
    // works on the media while they are taken down.
    if (m_channel != nullptr) {
        m_channel->stop();
    }
    stop_requests();
    // Media of a multicast URL belong to a shared channel that may serve other sessions, so they
    // are left in release_media and not stopped here.
    if (media != nullptr && !m_url_info.multicast) {
        const int all = -1;
        (void)media->stopMedia(&all);
    }
    // The UDP channel hands the client's RTCP to the media session from its
    // own threads: it goes first (its destroy waits for a delivery in
    // progress), then the media.
    if (m_udp_channel != nullptr) {
        m_udp_channel->destroy();
        m_udp_channel = nullptr;
    }
    // The media goes while this session's handlers still exist: a shared
    // channel is left, an own media session stopped and freed.
    release_media();
    // Comes last, when nothing of the media is left. init goes on using members after an end it
    // ran on its own thread, so collect must not free the session before returning.
    if (m_manager != nullptr) {
        (void)m_manager->collect(this);
    }
}

int CRtspSvrSession::send_msg(const char* text, int length) {
    if (text == nullptr || length <= 0) {
        TCP_SESSION_LOG(TS_ERR, "invalid paramtert\n");
        return -1;
    }
    // Writing past the sender could put the text in the middle of a media packet it is sending.
    if (m_sender != nullptr && m_playing) {
        // Out in order with the media on the same connection.
        return m_sender->put_other_data(text, length) ? 0 : -1;
    }
    // Without a channel, as after a refused init, the text is dropped and this still counts as
    // success.
    if (m_channel == nullptr) {
        return 0;
    }
    StreamSvr::CMediaFrame frame(length, 0);
    // A partial copy is an error too, so a cut-off message is never sent.
    if (!frame.valid() || frame.putBuffer(text, length) != length) {
        TCP_SESSION_LOG(TS_ERR, "media frame alloc failed, alloc size=%u \n", static_cast<unsigned>(length));
        return -1;
    }
    frame.setType(0);
    return m_channel->sendCommand(frame) < 0 ? -1 : 0;
}

// Makes the one UDP channel that all tracks of the session share, at the first track that needs
// it. Its exceptions go to onUdpException, which does not end the session.
bool CRtspSvrSession::ensure_udp_channel() {
    if (m_udp_channel != nullptr) {
        return true;
    }
    m_udp_channel =
        StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendRecv);
    if (m_udp_channel == nullptr) {
        return false;
    }
    (void)m_udp_channel->setExceptionCallback(
        StreamSvr::ChannelExceptionProc(&CRtspSvrSession::onUdpException, this));
    return true;
}

int CRtspSvrSession::update_transport(int track) {
    if (track < 0 || track >= kMaxTracks || m_channel == nullptr) {
        TCP_SESSION_LOG(TS_ERR, "update transport failed, mediaIndex[%d] is out of range\n", track);
        return -1;
    }
    MediaTransportEntry& entry = m_media_entries[track];
    TCP_SESSION_LOG(TS_INFO, "update_transport:mediaIndex %d, packetType %d, transType %d \n", track,
                    entry.packetType, entry.transportType);
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if (entry.packetType == 1 && m_back_channel) {
        // The separator is switched once per session; a later track of this kind finds the mark
        // set and keeps the one in use, with the bytes it may hold.
        if (m_separator_kind != 1) {
            StreamSvr::CKXSeparator* separator = new (std::nothrow) StreamSvr::CKXSeparator;
            if (separator == nullptr || m_channel->setStreamSeparator(separator, true) == -1) {
                TCP_SESSION_LOG(TS_ERR, "set StreamSeparator failed ! \n");
                // A separator the channel did not take still belongs to this method; deleting null
                // is harmless.
                delete separator;
                return -1;
            }
            m_separator_kind = 1;
        }
        // Values of 10 or less are not passed on, so the channel keeps its own interval.
        if (config->RtspSvrConfigOnvifRecvInterval > 10) {
            int value = config->RtspSvrConfigOnvifRecvInterval;
            (void)m_channel->setOption("RecvInteval", &value, 4);
        }
    }
    // 5 means that no track has chosen yet, and the first one decides for the session. If track 0
    // came with type 0, a track 1 with type 1 is refused.
    if (m_transport_type == 5) {
        m_transport_type = entry.transportType;
    } else if (m_transport_type != entry.transportType) {
        TCP_SESSION_LOG(TS_ERR, "transtype[%d, %d] not same in a session, media = %d \n", m_transport_type,
                        entry.transportType, track);
        return -1;
    }
    if (entry.transportType == 0) {
        (void)m_channel->addInterleaveChannel(entry.rtpChannelId);
        (void)m_channel->addInterleaveChannel(entry.rtcpChannelId);
    } else if (entry.transportType == 1) {
        if (!ensure_udp_channel()) {
            TCP_SESSION_LOG(TS_ERR, "update transport failed, mediaIndex[%d] is out of range\n", track);
            return -1;
        }
        char ip[32] = {0};
        if (m_peer_addr.GetIpStr(ip, sizeof(ip)) == nullptr) {
            ip[0] = '\0';
        }
        // A repeated SETUP of the track keeps the channels it has.
        const unsigned bit = 1u << track;
        if ((m_udp_tracks & bit) == 0) {
            VarEdovuradi::CSockAddrStorage client;
            // The address object only proves that the client's address can be used; the channel
            // gets the text and the port. Both ports are checked as full integers because the
            // 16-bit cast would turn 70000 into 4464.
            if (client.SetAddr(ip, static_cast<uint16_t>(entry.clientRtpPort)) != 0 ||
                entry.clientRtpPort <= 0 || entry.clientRtpPort > 65535 || entry.clientRtcpPort <= 0 ||
                entry.clientRtcpPort > 65535) {
                TCP_SESSION_LOG(TS_ERR, "update transport failed, mediaIndex[%d] is out of range\n", track);
                return -1;
            }
            // The channel gets descriptors of its own: its transports go later
            // on the reactor, and the entry's sockets stay with the session.
            const int sockets[2] = {entry.serverRtpSock, entry.serverRtcpSock};
            const int ports[2] = {entry.clientRtpPort, entry.clientRtcpPort};
            // Each track has two data channels, RTP on the even number and RTCP on the odd one:
            // track 1 uses 2 and 3.
            for (int i = 0; i < 2; ++i) {
                const int own = sockets[i] > 0 ? ::fcntl(sockets[i], F_DUPFD_CLOEXEC, 0) : -1;
                // Not closed here after a failed hand-over: the channel may
                // have closed it already.
                if (own < 0 || m_udp_channel->addDataChannel(own, 2 * track + i, ip, ports[i], true) != 0) {
                    TCP_SESSION_LOG(TS_ERR, "update transport failed, mediaIndex[%d] is out of range\n",
                                    track);
                    return -1;
                }
            }
            // Set only when both sockets were handed over, so a failure halfway does not mark the
            // track as done.
            m_udp_tracks |= bit;
        }
        if (StreamSvr::CMediaSession* media = media_session()) {
            (void)media->setTransport(m_udp_channel, nullptr);
        }
        // Only the track's RTP channel gets the configured size; 0 leaves it as it is.
        if (config->udpSndBufLen != 0) {
            (void)m_udp_channel->setChannelOption(2 * track, 0, config->udpSndBufLen);
        }
    }
    set_transportbuff(track);
    return 0;
}

void CRtspSvrSession::set_transportbuff(int track) {
    if (m_channel == nullptr || track < 0 || track >= kMaxTracks) {
        TCP_SESSION_LOG(TS_ERR, "CRtspSvrSession::set_transportbuff fail!\n");
        return;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    // Only playback interleaved in the connection is changed. As this runs at track setup, a size
    // set here replaces the one init took from RtspSvrConfigTcpSndBufLen.
    if (m_url_info.urlType == 1 && m_media_entries[track].transportType == 0 && config->sndbuf_len[0] > 0) {
        int value = config->sndbuf_len[0];
        (void)m_channel->setOption("TransportOptSndBuffer", &value, 4);
    }
}

int CRtspSvrSession::update_multicast_transport(int track, int transport, int channelId) {
    (void)transport;
    StreamSvr::CMediaSession* media = media_session();
    // With no media session there is nothing to send yet. This counts as success, and a group
    // recorded by the caller stays in the map.
    if (media == nullptr) {
        return 0;
    }
    if (track < 0 || track >= kMaxTracks) {
        TCP_SESSION_LOG(TS_ERR, "update_multicast_transport fail!\n");
        return -1;
    }
    MulticastCfgInfo group;
    auto found = m_multicast_groups.find(track);
    if (found != m_multicast_groups.end()) {
        group = found->second;
    } else {
        const RtspSvrConfigPtr config = currentRtspSvrConfig();
        // The TTL that holds if the configuration does not fill one in; is_multicast_addr_update
        // starts from the same 64, so both lookups compare alike.
        group.ttl = 64;
        if (config->get_multicast_cfginfo(m_url_info.privateMulticast ? 1 : 0, group, this,
                                          m_url_info.channel, m_url_info.subtype, track) != 0) {
            TCP_SESSION_LOG(TS_ERR, "update_multicast_transport fail!\n");
            return -1;
        }
    }
    if (m_url_info.multicast) {
        if (!join_multicast_group(track, group, channelId)) {
            TCP_SESSION_LOG(TS_ERR, "update_multicast_transport fail!\n");
            return -1;
        }
        return 0;
    }
    // A multicast transport on an ordinary address: this session alone sends
    // to the group.
    const bool v6 = group.multicastAddr.find(':') != std::string::npos;
    // Bound to the group's port on any local address, in the group's own address family, which a
    // colon in the address tells apart.
    VarEdovuradi::CSockAddrStorage local(v6 ? "::" : "0.0.0.0", static_cast<uint16_t>(group.port));
    if ((m_udp_tracks & (1u << track)) != 0) {
        // A repeated SETUP of the track keeps its group.
        return 0;
    }
    VarEdovuradi::CSockAddrStorage destination;
    VarEdovuradi::CSockDgram sock;
    // The range check stands first, so Open is not reached with a port that the 16-bit cast above
    // has changed.
    if (group.port <= 0 || group.port > 65535 ||
        destination.SetAddr(group.multicastAddr.c_str(), static_cast<uint16_t>(group.port)) != 0 ||
        sock.Open(&local, true) != 0) {
        TCP_SESSION_LOG(TS_ERR, "update_multicast_transport open fail!\n");
        return -1;
    }
    // Comes before Detach, so that after a failure here the descriptor still belongs to sock.
    if (!ensure_udp_channel()) {
        TCP_SESSION_LOG(TS_ERR, "update_multicast_transport open fail!\n");
        return -1;
    }
    const int descriptor = sock.Detach();
    // Not closed here after a failed hand-over: the channel may have closed
    // it already.
    if (m_udp_channel->addDataChannel(descriptor, 2 * track, group.multicastAddr.c_str(), group.port, true) !=
        0) {
        TCP_SESSION_LOG(TS_ERR, "update_multicast_transport fail!\n");
        return -1;
    }
    m_udp_tracks |= 1u << track;
    (void)m_udp_channel->setChannelOption(2 * track, 4, group.ttl);
    (void)media->setTransport(m_udp_channel, nullptr);
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if (config->udpSndBufLen != 0) {
        (void)m_udp_channel->setChannelOption(2 * track, 0, config->udpSndBufLen);
    }
    return 0;
}

void CRtspSvrSession::add_multicast_info(int track, const MulticastCfgInfo& info) {
    if (track < 0 || track >= kMaxTracks) {
        TCP_SESSION_LOG(TS_ERR, "set Multicast info of Media[%d] error!\n", track);
        return;
    }
    // A record that is the only one in the map is kept; otherwise the track's record is added or
    // replaced. With only track 0 recorded, new data for track 0 are ignored, while with tracks 0
    // and 1 recorded, data for track 1 replace the old.
    if (m_multicast_groups.size() == 1 && m_multicast_groups.count(track) == 1) {
        return;
    }
    TCP_SESSION_LOG(TS_INFO, "add Multicast info of Media[%d] !\n", track);
    m_multicast_groups[track] = info;
}

std::map<int, MulticastCfgInfo> CRtspSvrSession::multicast_groups() const { return m_multicast_groups; }

bool CRtspSvrSession::is_multicast_addr_update() {
    if (m_url_info.channel < 0 || m_url_info.subtype < 0) {
        TCP_SESSION_LOG(TS_ERR, "Function is_multicast_addr_update failed, channel:%d, subtype:%d \n",
                        m_url_info.channel, m_url_info.subtype);
        return false;
    }
    // Nothing recorded means this session sends to no group that could have changed.
    if (m_multicast_groups.empty()) {
        TCP_SESSION_LOG(TS_WARN, " MulticastTable has no member! not need update.\n");
        return false;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    // The first track that differs decides, and the rest are not looked up.
    for (const auto& entry : m_multicast_groups) {
        // A fresh record per track, and a group the configuration no longer
        // has counts as changed.
        MulticastCfgInfo current;
        current.ttl = 64;
        const int found = config->get_multicast_cfginfo(m_url_info.privateMulticast ? 1 : 0, current, this,
                                                        m_url_info.channel, m_url_info.subtype, entry.first);
        if (found == 0 && sameGroup(current, entry.second)) {
            continue;
        }
        TCP_SESSION_LOG(TS_INFO, "%s %s:%d %d \n", current.localAddrType.c_str(),
                        current.multicastAddr.c_str(), current.port, current.ttl);
        TCP_SESSION_LOG(TS_INFO, "%s %s:%d %d\n", entry.second.localAddrType.c_str(),
                        entry.second.multicastAddr.c_str(), entry.second.port, entry.second.ttl);
        return true;
    }
    return false;
}

void CRtspSvrSession::update_send_frame_event() {
    // After an end has begun the media may be on their way out, so the option is left alone.
    if (exit_cause() != kRunning) {
        return;
    }
    if (StreamSvr::CMediaSession* media = media_session()) {
        const int32_t value = currentRtspSvrConfig()->RtspSvrConfigSendFrameEventProc;
        (void)media->setOption(StreamSvr::CMediaSession::optionFrameState, &value, 4);
    }
}

int CRtspSvrSession::setAlgorithm(int flag) {
    (void)flag;
    if (m_channel == nullptr && m_udp_channel == nullptr) {
        TCP_SESSION_LOG(TS_ERR, "CRtspSvrSession::setAlgorithm fail!\n");
        return -1;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    // A source marked 1 wins over the layers setting: mark 1 gives 0x20 even with enableSvc on,
    // otherwise enableSvc gives 8, and without it the value is 0. The flag argument plays no part.
    int algorithm = source_mark() == 1 ? 0x20 : (config->enableSvc ? 8 : 0);
    // When both channels exist the media go over UDP, and the connection carries only the RTSP
    // messages.
    if (m_udp_channel != nullptr) {
        TCP_SESSION_LOG(TS_INFO, "setAlgorithm udp, algorithm=%#x \n", algorithm);
        return m_udp_channel->setStrategy(0, &algorithm);
    }
    TCP_SESSION_LOG(TS_INFO, "setAlgorithm tcp, algorithm=%#x \n", algorithm);
    return m_channel->setStrategy(0, &algorithm);
}

// Either value makes the session work the algorithm out again from its source and the current
// configuration.
void CRtspSvrSession::notifySvc(bool enable) { (void)setAlgorithm(enable ? 1 : 0); }

int CRtspSvrSession::set_buffer_strategy(int value) {
    // Track 0 speaks for the whole session, since update_transport refuses tracks of different
    // transport types.
    if (m_media_entries[0].transportType == 0 && m_channel != nullptr) {
        return m_channel->setStrategy(2, &value);
    }
    TCP_SESSION_LOG(TS_ERR, "do not support udp or multi[%d]\n", m_media_entries[0].transportType);
    return -1;
}

void CRtspSvrSession::create_auth_module(const char* request) {
    // Made only while there is no module yet, so later requests on the connection keep the first
    // one.
    if (m_attr.kind == 1 && m_auth_module == nullptr) {
        // The application vouched for this connection: no credentials,
        // whatever the request asks for.
        m_auth_module = createAuthModule(kAuthNone, kAccountDevice);
        m_auth_type = kAuthNone;
    }
    make_auth_module(request, currentRtspSvrConfig()->RtspSvrConfigRtspAuthType, m_attr.kind != 1);
}

void CRtspSvrSession::sessionInfo(int method, RtspSessionInfo& info) {
    (void)get_rtspsession_state(2, info, method);
}

SessionMediaFacts CRtspSvrSession::mediaFacts() {
    SessionMediaFacts facts;
    if (StreamSvr::CMediaSession* media = media_session()) {
        // Set before the statistics are asked for: if that query fails, the caller still learns
        // that media exist, and kind and bytes keep their defaults.
        facts.hasMedia = true;
        int kind = 2;
        uint64_t bytes = 0;
        if (media->getSendStatistics(&kind, &bytes) == 0) {
            facts.kind = kind;
            facts.bytes = bytes;
        }
    }
    return facts;
}

}  // namespace StreamApp
}  // namespace Korvex
