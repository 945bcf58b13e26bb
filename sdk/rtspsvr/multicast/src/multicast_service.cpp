/*
 * Shares one multicast channel among the users of a source id and decides when that channel is
 * freed. getMediaSession finds or creates the channel and adds the user; delMediaSession takes the
 * user out, and the last departure moves the channel to a retired list under that user.
 * destroyMediaSession then deletes what the user retired, so it has to follow delMediaSession. The
 * live list and the retired list have separate locks, which are never held together.
 */
#include "rtspsvr_multicast/multicast_channel.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

#define MULTICAST_SERVICE_LOG(level, ...)                                                              \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

CRtspMulticastService* CRtspMulticastService::instance()
{
    static CRtspMulticastService service;
    return &service;
}

// A channel sits in at most one of the two lists, so whatever is left at process exit is deleted
// once.
CRtspMulticastService::~CRtspMulticastService()
{
    for (Entry& entry : m_channels) {
        delete entry.channel;
    }
    for (auto& retired : m_retired) {
        delete retired.second;
    }
}

CRtspMulticastChannel* CRtspMulticastService::getMediaSession(const char* sourceId,
                                                              StreamSvr::IMediaEventObserver* user)
{
    if (sourceId == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_listLock);
    CRtspMulticastChannel* channel = nullptr;
    for (Entry& entry : m_channels) {
        if (entry.sourceId == sourceId) {
            channel = entry.channel;
            break;
        }
    }
    bool made = false;
    if (channel == nullptr) {
        channel = new (std::nothrow) CRtspMulticastChannel();
        if (channel == nullptr) {
            return nullptr;
        }
        made = true;
    }
    // A new channel that refuses its first user is deleted again, while an existing one stays
    // listed for its other users. Listing waits until the user is in, so a failed call leaves no
    // empty channel behind.
    if (channel->addUser(user) < 0) {
        if (made) {
            delete channel;
        }
        return nullptr;
    }
    if (made) {
        m_channels.push_back(Entry{sourceId, channel});
    }
    return channel;
}

int CRtspMulticastService::delMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* user)
{
    if (sourceId == nullptr) {
        MULTICAST_SERVICE_LOG(StreamSvr::SVR_LOG_ERR, "delMediaSession invalid parameter,NULL dataSource\n");
        return -1;
    }
    CRtspMulticastChannel* taken = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_listLock);
        for (auto it = m_channels.begin(); it != m_channels.end(); ++it) {
            if (it->sourceId != sourceId) {
                continue;
            }
            CRtspMulticastChannel* channel = it->channel;
            const int all = -1;
            channel->stopMedia(&all);
            // userCount is asked as well, so a channel with users left stays listed whatever
            // delUser returned for this one.
            if (channel->delUser(user) > 0 || channel->userCount() > 0) {
                return 0;
            }
            taken = channel;
            // The erase invalidates the iterator, so the loop has to end here.
            m_channels.erase(it);
            break;
        }
    }
    if (taken != nullptr) {
        std::lock_guard<std::mutex> guard(m_retiredLock);
        MULTICAST_SERVICE_LOG(StreamSvr::SVR_LOG_INFO, "add to map, invalid multicastchannel ID:%s\n", sourceId);
        m_retired.emplace_back(user, taken);
    }
    return 0;
}

int CRtspMulticastService::destroyMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* user)
{
    if (sourceId == nullptr) {
        MULTICAST_SERVICE_LOG(StreamSvr::SVR_LOG_ERR, "destroyMediaSession invalid parameter,NULL dataSource\n");
        return -1;
    }
    std::vector<CRtspMulticastChannel*> doomed;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(m_retiredLock);
        for (auto it = m_retired.begin(); it != m_retired.end();) {
            // Matching is by user alone: one call takes every channel this user retired, and
            // sourceId serves only the null check and the log.
            if (it->first == user) {
                doomed.push_back(it->second);
                it = m_retired.erase(it);
            } else {
                ++it;
            }
        }
        left = m_retired.size();
    }
    // Deletion runs after the lock is released, so channel destructors do not hold up other
    // callers of the retired list.
    for (CRtspMulticastChannel* channel : doomed) {
        delete channel;
        MULTICAST_SERVICE_LOG(StreamSvr::SVR_LOG_INFO, "destroy live data src:%s , map size = %d\n", sourceId,
                              static_cast<int>(left));
    }
    return 0;
}

size_t CRtspMulticastService::channelCount() const
{
    std::lock_guard<std::mutex> guard(m_listLock);
    return m_channels.size();
}

size_t CRtspMulticastService::retiredCount() const
{
    std::lock_guard<std::mutex> guard(m_retiredLock);
    return m_retired.size();
}

}  // namespace StreamApp
}  // namespace Korvex
