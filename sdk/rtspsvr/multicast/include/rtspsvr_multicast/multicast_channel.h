// A multicast stream shared by every RTSP session that asks for it: one
// media session whose data source sends each medium once to its groups. It
// counts its users, keeps the source's description so that a late user is
// answered at once, starts streaming with the first PLAY and stops with the
// last user's stop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/function.h"
#include "infra/signal.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr_mediasession/media_session.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannelIndepent;
class CTransportStrategy;
}
namespace StreamApp {

class CRtspMulticastChannel : public StreamSvr::CMediaSession, public StreamSvr::IMediaEventObserver {
public:
    // Users whose events the channel passes on; one more is refused.
    enum { kMaxUsers = 128 };

    CRtspMulticastChannel();
    ~CRtspMulticastChannel() override;

    // The new user count; -1 for null or when the channel is full (the user
    // then gets nothing from it and is not counted).
    int addUser(StreamSvr::IMediaEventObserver* user);
    // The users left; -1 for null or a user that is not attached.
    int delUser(StreamSvr::IMediaEventObserver* user);
    int userCount() const;

    // A user's DESCRIBE: the first makes the data source; while it is being
    // made later users wait for its events; afterwards a user gets the
    // stored description at once (0, then the source's last event when that
    // was readiness).
    int attachSource(StreamSvr::IMediaEventObserver* listener, const StreamSvr::DataSourceInfo& info);

    // The data source's events: stored, then passed to every user.
    int onSdpEvent(int type, std::intptr_t info) override;
    int onMediaEvent(int event, const StreamSvr::MediaEventRecord* record) override { return -1; }

    // Starts the media once; later callers get the play answer only.
    int playMedia(const StreamSvr::MediaPlayRequest& request, StreamSvr::MediaPlayInfo* response) override;
    // Only a stop of every medium (-1) counts: the last one stops the media.
    int stopMedia(const int* mediaIndex) override;
    // Streams through the groups: media i to the groups of channel 2i.
    int startStreaming(const StreamSvr::SessionFrameProc& proc) override;

    // A SETUP's group for channel id: an identical one gets one more user,
    // otherwise a socket on the group's port and a send-only transport.
    bool addGroup(const RtspSvrConfig& config, const MulticastCfgInfo& group, int channelId);
    // One user less of the identical group; the last one drops it.
    bool removeGroup(const MulticastCfgInfo& group, int channelId);
    // Offers the strategy to the groups' transports; 0 when one took it.
    int setTransStrategyProcessor(StreamSvr::CTransportStrategy* strategy);

    // For inspection.
    int groupCount() const;
    int transportCount() const;
    bool playing() const;
    // The data source's creations so far.
    int sourceCreations() const;

private:
    typedef Ravud::TFunction<int, int, std::intptr_t> UserProc;
    struct Group;

    void sendToGroups(int mediaIndex, StreamSvr::CMediaFrame& frame);

    mutable std::mutex m_lock;
    int m_userNum = 0;
    int m_streaming = 0;
    bool m_playing = false;
    StreamApp::SdpInfo m_stored;
    bool m_hasStored = false;
    int m_sourceState = 0;  // 0 none, 1 being made, 2 an event came
    int m_lastEvent = -1;
    int m_sourceCreations = 0;

    mutable std::mutex m_groupLock;
    std::vector<std::shared_ptr<Group>> m_groups;

    Ravud::TSignal<UserProc> m_users;
};

// The process-wide registry of shared channels by source id. A channel that
// loses its last user is kept until that user's session is destroyed, since
// the session may still be inside one of its callbacks.
class CRtspMulticastService {
public:
    static CRtspMulticastService* instance();

    // The channel of the source id (made on first use) with user added;
    // null for a null id or when the channel has no room for the user.
    CRtspMulticastChannel* getMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* user);
    // The user leaves: stops its streaming, and retires the channel when it
    // was the last user. 0, or -1 for a null id.
    int delMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* user);
    // Deletes the channels this user retired. 0, or -1 for a null id.
    int destroyMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* user);

    // For inspection.
    size_t channelCount() const;
    size_t retiredCount() const;

private:
    CRtspMulticastService() = default;
    ~CRtspMulticastService();

    struct Entry {
        std::string sourceId;
        CRtspMulticastChannel* channel;
    };
    mutable std::mutex m_listLock;
    std::vector<Entry> m_channels;
    mutable std::mutex m_retiredLock;
    // One user may have retired several channels (one per source).
    std::vector<std::pair<StreamSvr::IMediaEventObserver*, CRtspMulticastChannel*>> m_retired;
};

}  // namespace StreamApp
}  // namespace Korvex
