/*
 * Shares one media session among many RTSP users and sends its frames to multicast groups. Source
 * events enter at onSdpEvent, are stored and go out to the attached users; frames enter at
 * sendToGroups and leave through the transport of each group on the matching channel. m_lock
 * guards the counts and the source state, m_groupLock the group list and its transports. Calls
 * into the base session or a user's handler are made without m_lock, because they may come back
 * into the channel. A leaving user needs both a stop of every medium and delUser, since streaming
 * and attached users are counted apart.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rtspsvr_multicast/multicast_channel.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport_channel.h"

namespace Korvex {
namespace StreamApp {

// Passes this to the logger, so it works only inside member functions.
#define MULTICAST_CHANNEL_LOG(level, ...)                                                              \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

enum { kEventSdpSuccess = 0, kEventSdpChange = 2, kEventSourceReady = 12, kEventSdpChanging = 14 };
enum { kChannelOptionSendBuffer = 0, kChannelOptionTtl = 4 };

// A datagram socket on the wildcard address and the group's port, shared
// with other sockets on it (several groups may use one port).
int openGroupSocket(bool ipv6, int port)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Must come before bind: without it a second group on the same port would fail there with the
    // address in use.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (ipv6) {
        sockaddr_in6 address;
        std::memset(&address, 0, sizeof address);
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The ttl counts too: the same address and port with ttl 16 and with ttl 32 are two groups, each
// with its own socket. The channel id is not part of this and is compared by the callers.
bool sameGroup(const MulticastCfgInfo& a, const MulticastCfgInfo& b)
{
    return a.multicastAddr == b.multicastAddr && a.localAddrType == b.localAddrType && a.port == b.port &&
           a.ttl == b.ttl;
}

}  // namespace

// A group's socket, closed with the last holder.
struct MulticastSocketHolder {
    // Owned from construction on. Share the holder by shared_ptr only, since a copy would close
    // the descriptor twice.
    int fd;
    explicit MulticastSocketHolder(int descriptor) : fd(descriptor) {}
    ~MulticastSocketHolder() { ::close(fd); }
};

struct CRtspMulticastChannel::Group {
    MulticastCfgInfo info;
    int channelId = 0;
    // SETUPs that share this entry; removeGroup drops the entry when it reaches 0.
    int users = 0;
    std::shared_ptr<MulticastSocketHolder> socket;
    std::shared_ptr<StreamSvr::CTransportChannelIndepent> transport;

    ~Group()
    {
        // The transport lets go of the channel before its socket closes.
        if (transport) {
            // Only this group's channel is taken out, because other groups may still send through
            // the same transport.
            transport->removeDataChannel(channelId);
        }
        transport.reset();
        socket.reset();
    }
};

// The channel is the observer of its own media session, so the source's events arrive at
// onSdpEvent here and are passed on from there.
CRtspMulticastChannel::CRtspMulticastChannel() : StreamSvr::CMediaSession(this), m_users(kMaxUsers) {}

CRtspMulticastChannel::~CRtspMulticastChannel()
{
    MULTICAST_CHANNEL_LOG(StreamSvr::SVR_LOG_INFO, "~CRtspMulticastChannel\n");
    // Waits for a send under way, then frees the groups while the rest of the channel still
    // exists.
    std::lock_guard<std::mutex> guard(m_groupLock);
    m_groups.clear();
}

int CRtspMulticastChannel::addUser(StreamSvr::IMediaEventObserver* user)
{
    if (user == nullptr) {
        return -1;
    }
    // A user the list cannot hold would wait for events forever.
    if (m_users.attach(UserProc(&StreamSvr::IMediaEventObserver::onSdpEvent, user)) < 0) {
        MULTICAST_CHANNEL_LOG(StreamSvr::SVR_LOG_WARN, "multicast channel full, user %p refused\n",
                              static_cast<void*>(user));
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Counts users that have not stopped yet. stopMedia lowers it and delUser lowers m_userNum, so
    // the media can stop while users are still attached.
    ++m_streaming;
    return ++m_userNum;
}

int CRtspMulticastChannel::delUser(StreamSvr::IMediaEventObserver* user)
{
    if (user == nullptr) {
        return -1;
    }
    // Waits for a call into this user that is under way on another thread;
    // its own handler may call in here.
    if (m_users.detach(UserProc(&StreamSvr::IMediaEventObserver::onSdpEvent, user)) < 0) {
        return -1;
    }
    int left;
    {
        // Taken only after detach has returned: a handler that detach waits for may itself need
        // m_lock, and holding it there would deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        left = --m_userNum;
    }
    MULTICAST_CHANNEL_LOG(StreamSvr::SVR_LOG_INFO, "delref : session = %p, m_userNum = %d\n",
                          static_cast<void*>(user), left);
    return left;
}

int CRtspMulticastChannel::userCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_userNum;
}

// The state decides the answer. In 0 the caller makes the source; in 1 it gets 0 now and the
// events later through the signal; in 2 the stored description is replayed to the listener alone.
int CRtspMulticastChannel::attachSource(StreamSvr::IMediaEventObserver* listener,
                                        const StreamSvr::DataSourceInfo& info)
{
    int state;
    int last;
    StreamApp::SdpInfo stored;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        state = m_sourceState;
        // Checked and set under one lock, so of two DESCRIBEs at the same time only one makes the
        // source.
        if (state == 0) {
            m_sourceState = 1;
            ++m_sourceCreations;
        }
        last = m_lastEvent;
        // Copied because the listener is called without the lock, while a new event may overwrite
        // m_stored. The pointer it gets is valid only during the call.
        stored = m_stored;
    }
    if (state == 0) {
        // Called without the lock, since an event raised during the call would take it in
        // onSdpEvent.
        const int result = setDataSource(info);
        if (result < 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            // Back to 0 lets a later user try again, but only if no event has moved the state on
            // to 2 meanwhile.
            if (m_sourceState == 1) {
                m_sourceState = 0;
            }
        }
        return result;
    }
    if (state == 2 && listener != nullptr) {
        // A late user sees the order an early one saw: with last event 12 it gets 0 with the
        // description, then 12.
        if (last == kEventSourceReady) {
            listener->onSdpEvent(kEventSdpSuccess, reinterpret_cast<std::intptr_t>(&stored));
        }
        listener->onSdpEvent(last, reinterpret_cast<std::intptr_t>(&stored));
    }
    return 0;
}

int CRtspMulticastChannel::onSdpEvent(int type, std::intptr_t info)
{
    const StreamApp::SdpInfo* sdp = reinterpret_cast<const StreamApp::SdpInfo*>(info);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if ((type == kEventSdpChange || type == kEventSdpSuccess) && sdp != nullptr) {
            m_stored = *sdp;
            m_hasStored = true;
        }
        // A change updates the description but not the last event. After 12 and then 2, a late
        // user still gets 0 and 12, now with the new description.
        if (type != kEventSdpChange && type != kEventSdpChanging) {
            m_lastEvent = type;
        }
        m_sourceState = 2;
    }
    // Outside the lock: a user's handler may call back into the channel.
    m_users.emit(type, info);
    return 0;
}

int CRtspMulticastChannel::playMedia(const StreamSvr::MediaPlayRequest& request, StreamSvr::MediaPlayInfo* response)
{
    bool started;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Read and set in one step, so two PLAYs at the same time cannot both start the media.
        started = m_playing;
        m_playing = true;
    }
    // Outside the lock: the media may report events into the channel.
    if (started) {
        StreamSvr::CMediaSession::getPlayResponseInfo(request, response);
    } else {
        // The base class is named because a plain playMedia call would enter this override again.
        StreamSvr::CMediaSession::playMedia(request, response);
    }
    return 0;
}

int CRtspMulticastChannel::stopMedia(const int* mediaIndex)
{
    if (mediaIndex == nullptr || *mediaIndex != -1) {
        return 0;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With two users the stops go 2 to 1, then 1 to 0, and only the second stops the media. A
        // further stop finds 0 and does nothing.
        if (m_streaming > 0) {
            last = --m_streaming == 0;
        }
        if (last) {
            m_playing = false;
            // Makes the next attachSource create the data source again instead of replaying the
            // old state.
            m_sourceState = 0;
        }
    }
    if (last) {
        const int all = -1;
        StreamSvr::CMediaSession::stopMedia(&all);
    }
    return 0;
}

// The caller's frame callback is not used: frames go once to the groups and not to each session.
int CRtspMulticastChannel::startStreaming(const StreamSvr::SessionFrameProc&)
{
    return StreamSvr::CMediaSession::startStreaming(
        StreamSvr::SessionFrameProc(&CRtspMulticastChannel::sendToGroups, this));
}

void CRtspMulticastChannel::sendToGroups(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    // Held during the sends, so that removeGroup cannot release a transport in use.
    std::lock_guard<std::mutex> guard(m_groupLock);
    for (const std::shared_ptr<Group>& group : m_groups) {
        // Media 1 goes to channel 2. Groups on odd channel ids get no frames from here.
        if (group->channelId == 2 * mediaIndex) {
            group->transport->sendMedia(frame, 2 * mediaIndex, 1);
        }
    }
}

bool CRtspMulticastChannel::addGroup(const RtspSvrConfig& config, const MulticastCfgInfo& group, int channelId)
{
    // Held to the end, so two identical SETUPs cannot both miss the entry and open a socket each.
    std::lock_guard<std::mutex> guard(m_groupLock);
    bool otherOnChannel = false;
    for (const std::shared_ptr<Group>& g : m_groups) {
        if (g->channelId != channelId) {
            continue;
        }
        if (sameGroup(g->info, group)) {
            ++g->users;
            return true;
        }
        otherOnChannel = true;
    }
    const bool ipv6 = group.multicastAddr.find(':') != std::string::npos;
    // The range check matters because the port is cast to 16 bits: 65536 would become 0 and bind
    // to an arbitrary port.
    const int fd = group.port > 0 && group.port < 65536 ? openGroupSocket(ipv6, group.port) : -1;
    if (fd < 0) {
        MULTICAST_CHANNEL_LOG(StreamSvr::SVR_LOG_ERR, "sock->Open fail! addr[%s:%d]\n", group.multicastAddr.c_str(),
                              group.port);
        return false;
    }
    std::shared_ptr<Group> entry = std::make_shared<Group>();
    entry->info = group;
    entry->channelId = channelId;
    entry->users = 1;
    // From here the entry owns the descriptor, so each early return below closes it.
    entry->socket = std::make_shared<MulticastSocketHolder>(fd);
    // A transport addresses its data channels by id, so it cannot hold two groups on one id. With
    // group A on channel 0 using T1, A on channel 2 joins T1, but B on channel 0 gets a transport
    // of its own.
    if (m_groups.empty() || otherOnChannel) {
        StreamSvr::CTransportChannelIndepent* made =
            StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly);
        if (made == nullptr) {
            return false;
        }
        entry->transport.reset(made, [](StreamSvr::CTransportChannelIndepent* t) { t->destroy(); });
    } else {
        // The media of one channel normally share one transport.
        entry->transport = m_groups.front()->transport;
    }
    if (entry->transport->addDataChannel(fd, channelId, group.multicastAddr.c_str(), group.port, false) < 0) {
        MULTICAST_CHANNEL_LOG(StreamSvr::SVR_LOG_ERR, "add multicast channel %d failed, addr[%s:%d]\n", channelId,
                              group.multicastAddr.c_str(), group.port);
        // Cleared so that the destructor of Group does not remove a channel that was never added.
        entry->transport.reset();
        return false;
    }
    entry->transport->setChannelOption(channelId, kChannelOptionTtl, group.ttl);
    // 0 means not configured and leaves the transport's buffer size alone.
    if (config.udpSndBufLen != 0) {
        entry->transport->setChannelOption(channelId, kChannelOptionSendBuffer, config.udpSndBufLen);
    }
    m_groups.push_back(entry);
    return true;
}

bool CRtspMulticastChannel::removeGroup(const MulticastCfgInfo& group, int channelId)
{
    std::shared_ptr<Group> dropped;
    {
        std::lock_guard<std::mutex> guard(m_groupLock);
        for (auto it = m_groups.begin(); it != m_groups.end(); ++it) {
            if ((*it)->channelId == channelId && sameGroup((*it)->info, group)) {
                if (--(*it)->users <= 0) {
                    // Keeps the group alive past the erase. The erase invalidates the iterator, so
                    // the loop has to end right after it.
                    dropped = *it;
                    m_groups.erase(it);
                }
                break;
            }
        }
        // Released under the lock: no send may be using its transport.
        dropped.reset();
    }
    return true;
}

int CRtspMulticastChannel::setTransStrategyProcessor(StreamSvr::CTransportStrategy* strategy)
{
    std::lock_guard<std::mutex> guard(m_groupLock);
    // Stops at the first transport that accepts; -1 means that none did or that there are no
    // groups.
    for (const std::shared_ptr<Group>& group : m_groups) {
        if (group->transport->setTransStrategyProcessor(strategy) == 0) {
            return 0;
        }
    }
    return -1;
}

int CRtspMulticastChannel::groupCount() const
{
    std::lock_guard<std::mutex> guard(m_groupLock);
    return static_cast<int>(m_groups.size());
}

int CRtspMulticastChannel::transportCount() const
{
    std::lock_guard<std::mutex> guard(m_groupLock);
    // Groups may share a transport, so distinct pointers are counted: three groups on T1, T1 and
    // T2 give 2.
    std::vector<const void*> seen;
    for (const std::shared_ptr<Group>& group : m_groups) {
        const void* t = group->transport.get();
        bool known = false;
        for (const void* s : seen) {
            known = known || s == t;
        }
        if (!known) {
            seen.push_back(t);
        }
    }
    return static_cast<int>(seen.size());
}

bool CRtspMulticastChannel::playing() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_playing;
}

int CRtspMulticastChannel::sourceCreations() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sourceCreations;
}

}  // namespace StreamApp
}  // namespace Korvex
