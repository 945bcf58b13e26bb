/*
 * Keeps what the TS and UDP multicasts have in common: a channel owns one session and one
 * transport for one group, and a service holds its channels by group index. setConfig stores the
 * item and hands each group to its channel, whose start goes through startLive. The derived
 * onSdpEvent later adds sockets with addGroupChannel and ends in startStreaming, which sets
 * m_started. A channel's group and started flag are guarded by m_lock, the service's map and held
 * item by m_channelsLock.
 */
#include <string.h>

#include <memory>
#include <mutex>

#include "rtspsvr_multicastsvc/multicast_service.h"
#include "rtspsvr_multicastsvc_private.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// ---------------------------------------------------------------- channel

CMulticastChannelBase::~CMulticastChannelBase()
{
    // The derived destructors call release too, so that the session ends before the derived part
    // of the object does; this run then finds both pointers empty.
    release();
}

void CMulticastChannelBase::renew()
{
    m_session.reset();
    // A shared pointer given a deleter runs it even for a null pointer, hence the null checks in
    // both deleters.
    m_transport.reset(StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly),
                      [](StreamSvr::CTransportChannelIndepent* t) {
                          if (t != nullptr) t->destroy();
                      });
    m_session.reset(StreamSvr::CMediaSession::create(this), [](StreamSvr::CMediaSession* s) {
        if (s != nullptr) StreamSvr::CMediaSession::destroy(s);
    });
    if (!m_session) {
        SVR_ERR("media session create failed! \n");
    }
}

void CMulticastChannelBase::stopMedia()
{
    if (m_session) {
        const int all = -1;
        m_session->stopMedia(&all);
    }
}

void CMulticastChannelBase::release()
{
    // A channel released while it streams (its service ends) stops first,
    // so that its data source is let go.
    stopMedia();
    // The session sends through the transport: it goes first.
    m_session.reset();
    m_transport.reset();
}

bool CMulticastChannelBase::started()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

MulticastGroupConfig CMulticastChannelBase::element()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_element;
}

// Reads and clears the flag under one lock, so of several callers only the first gets true and
// goes on to stop the channel.
bool CMulticastChannelBase::takeStarted()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const bool was = m_started;
    m_started = false;
    return was;
}

bool CMulticastChannelBase::replaceElement(const MulticastGroupConfig& group, const char* kind, bool* wasStarted)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // An equal group leaves wasStarted unwritten, so callers set it to false beforehand.
    if (group == m_element) {
        SVR_INFO("%s multicast config is not change .\n", kind);
        return false;
    }
    m_element = group;
    *wasStarted = m_started;
    m_started = false;
    return true;
}

int CMulticastChannelBase::startLive()
{
    return multicastsvc::startLiveSession(m_session.get(), m_transport.get(), element());
}

// Uses m_transport unchecked: onSdpEvent must have tested it before.
bool CMulticastChannelBase::addGroupChannel(const MulticastGroupConfig& element, int channel, int port)
{
    const int fd = multicastsvc::openGroupSocket(element, port);
    if (fd < 0) {
        return false;
    }
    if (m_transport->addDataChannel(fd, channel, element.multicastAddr.c_str(), port, true) != 0) {
        SVR_ERR("m_transportChannel->addDataChannel error! fd:%d, chn:%d, mult ip:%s, port:%d\n", fd, channel,
                element.multicastAddr.c_str(), port);
        return false;
    }
    m_transport->setChannelOption(channel, 4, element.ttl);
    const int sndbuf = multicastsvc::sendBufferLength();
    if (sndbuf > 0) {
        m_transport->setChannelOption(channel, 0, sndbuf);
    }
    return true;
}

void CMulticastChannelBase::startStreaming()
{
    StreamSvr::MediaPlayRequest request;
    request.mediaIndex = -1;
    StreamSvr::MediaPlayInfo response;
    m_session->playMedia(request, &response);
    m_session->startStreaming(StreamSvr::SessionFrameProc());
    // Taken only after the session calls, so none of them runs under this non-recursive mutex.
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = true;
}

// ---------------------------------------------------------------- service

template <class Channel>
bool CMulticastServiceBase<Channel>::setConfig(const CMulticastConfig* item)
{
    if (item == nullptr || item->*m_list.size <= 0 || item->*m_list.groups == nullptr) {
        SVR_ERR("multCfg.m_%s_element_size is 0!\n", m_list.name);
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    if (*item == m_held) {
        SVR_WARN("m_%sMulticastInfo is same as multCfg! no changed!\n", m_list.name);
        return m_sameIsApplied;
    }
    // Stored before the channels are touched and under m_channelsLock, because heldGroup later
    // reads the group of a replaced channel from here.
    m_held = *item;
    // Channels past the end of a smaller item stay in the map as they are.
    for (int i = 0; i < item->*m_list.size; ++i) {
        std::shared_ptr<Channel>& c = m_channels[i];
        if (!c) {
            c = makeChannel();
        }
        c->applyConfig((item->*m_list.groups)[i]);
    }
    return true;
}

template <class Channel>
bool CMulticastServiceBase<Channel>::setRemoteChannels(const CRemoteChannelsConfig* item)
{
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    for (auto& c : m_channels) {
        c.second->onRemoteChannels(item);
    }
    return true;
}

// Takes no lock and points into m_held, so the caller holds m_channelsLock for as long as it uses
// the result.
template <class Channel>
const MulticastGroupConfig* CMulticastServiceBase<Channel>::heldGroup(int i) const
{
    if (i < 0 || i >= m_held.*m_list.size || m_held.*m_list.groups == nullptr) {
        return nullptr;
    }
    return &(m_held.*m_list.groups)[i];
}

template <class Channel>
std::shared_ptr<Channel> CMulticastServiceBase<Channel>::channel(int index)
{
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    auto it = m_channels.find(index);
    return it != m_channels.end() ? it->second : nullptr;
}

template <class Channel>
size_t CMulticastServiceBase<Channel>::channelCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    return m_channels.size();
}

// The template bodies live in this source file, so each channel type needs its instantiation here
// for other sources to link.
template class CMulticastServiceBase<CTsMulticastChannel>;
template class CMulticastServiceBase<CUdpMulticastChannel>;

namespace multicastsvc {

int trackNumberOf(const char* control, int fallback)
{
    const char* at = control != nullptr ? strstr(control, "trackID=") : nullptr;
    if (at == nullptr) {
        return fallback;
    }
    at += strlen("trackID=");
    if (*at < '0' || *at > '9') {
        return fallback;
    }
    int n = 0;
    // Stopping at 1000 keeps n from overflowing: "trackID=123456" gives 1234, which the callers
    // refuse as above 7.
    while (*at >= '0' && *at <= '9' && n < 1000) {
        n = n * 10 + (*at++ - '0');
    }
    return n;
}

}  // namespace multicastsvc

}  // namespace StreamApp
}  // namespace Korvex
