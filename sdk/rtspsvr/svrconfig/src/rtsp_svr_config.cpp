/*
 * Answers which multicast group and port a track uses, and holds the process's one published
 * RtspSvrConfig behind a shared pointer. Publishing copies the caller's record and swaps the
 * pointer atomically, so a reader gets either the old record or the new one, whole. A replaced
 * record lives until its last holder lets go of it.
 */
#include "rtspsvr_svrconfig/rtsp_svr_config.h"

#include <atomic>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Indexed by subtype and compared as text with a group's streamType; the upper bound of 4 in
// get_multicast_cfginfo must match the length of this table.
const char* const kSubtypeNames[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};

#define SVRCONFIG_LOG(obj, level, ...)                                                                    \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), (obj), 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

// The slot of the published record; made on first use, so a static
// initialiser elsewhere may read it, and never destroyed, so a thread that
// outlives main may too.
struct PublishedRecord {
    RtspSvrConfigPtr record = std::make_shared<const RtspSvrConfig>();
};

PublishedRecord& published()
{
    static PublishedRecord* slot = new PublishedRecord;
    return *slot;
}

}  // namespace

RtspSvrConfig::RtspSvrConfig()
{
    initListenAddr(RtspSvrConfigListenAddr);
}

int RtspSvrConfig::get_multicast_cfginfo(int configItem, MulticastCfgInfo& result, const void* session, int channel,
                                         int subtype, int track) const
{
    if (track > 7 || track < 0 || channel < 0 || subtype < 0 || subtype > 4 || configItem < 0 || configItem > 1) {
        SVRCONFIG_LOG(session, StreamSvr::SVR_LOG_ERR,
                      "get_multicast_cfginfo error, mediaIndex:%d, channel:%d, subtype:%d configItem:%d\n", track,
                      channel, subtype, configItem);
        return -1;
    }
    // Audio tracks count their ports from track 1: with base port 40000, track 1 gets 40000 and
    // track 2 gets 40002, while track 3 gets 40006. The same rule applies to configItem 1,
    // although its groups are not split by media.
    const bool audioTrack = track == 1 || track == 2;
    const MulticastGroupConfig* groups = nullptr;
    int count = 0;
    if (configItem == 1) {
        groups = multicastConfig.m_kx_multicast;
        count = multicastConfig.m_kx_element_size;
    } else if (audioTrack) {
        groups = multicastConfig.m_rtp_multicast_audio;
        count = multicastConfig.m_rtp_audio_element_size;
    } else {
        groups = multicastConfig.m_rtp_multicast;
        count = multicastConfig.m_rtp_element_size;
    }
    for (int i = 0; groups != nullptr && i < count; ++i) {
        const MulticastGroupConfig& group = groups[i];
        // The first enabled match wins; a disabled entry is passed over, so a later one for the
        // same channel and stream can still answer.
        if (group.channel != channel || group.streamType != kSubtypeNames[subtype] || !group.enable) {
            continue;
        }
        result.multicastAddr = group.multicastAddr;
        result.localAddrType = group.localAddrType;
        result.ttl = group.ttl;
        // One base port serves video on track 0 and audio on track 1, each
        // with its RTCP port next to it.
        result.port = audioTrack ? group.port + 2 * track - 2 : group.port + 2 * track;
        return 0;
    }
    if (configItem == 0) {
        SVRCONFIG_LOG(session, StreamSvr::SVR_LOG_WARN, "Multicast of Media[%d] is NOT enabled!\n", track);
    } else {
        SVRCONFIG_LOG(session, StreamSvr::SVR_LOG_WARN, "MulitRTPKX of Media[%d] is NOT enabled!\n", track);
    }
    return -1;
}

RtspSvrConfigPtr currentRtspSvrConfig()
{
    // Has to be an atomic load: a plain copy of the shared pointer would race with the store in
    // publishRtspSvrConfig.
    return std::atomic_load(&published().record);
}

void publishRtspSvrConfig(const RtspSvrConfig& record)
{
    RtspSvrConfigPtr copy = std::make_shared<const RtspSvrConfig>(record);
    std::atomic_store(&published().record, std::move(copy));
}

}  // namespace StreamApp
}  // namespace Korvex
