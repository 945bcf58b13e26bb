/*
 * Decides how a session's media is sent and attaches the result to its channels. The choice is
 * made by free functions that depend only on their arguments, while the session methods apply it.
 * The handler either hands the media session an outside sender or builds a strategy object, which
 * is initialised, configured and then attached, in that order. A state field remembers the chosen
 * way and, after success, turns further calls into no-ops.
 */
#include <cstring>
#include <memory>
#include <new>

#include "rtspsvr_tcp/rtsp_svr_session.h"
#include "rtspsvr_tcp/sender_factory_lookup.h"
#include "rtspsvr_tcp/transport_strategy_choice.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "varedovuradi/media_buffer.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamApp {

// Uses this, so it compiles only inside member functions; the file and line logged are those of
// the call site.
#define STRATEGY_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

// Starts from a zeroed option, so a field not copied here stays 0. The casts make each value
// unsigned: -1 would become 4294967295.
StreamSvr::TransStrategyOption to_strategy_option(const StreamSendStrategy& record) {
    StreamSvr::TransStrategyOption option = {};
    option.streamStrategy = static_cast<uint32_t>(record.optionStrategy);
    option.policy = static_cast<uint32_t>(record.policy);
    option.maxQueueDelay = static_cast<uint32_t>(record.maxQueueDelay);
    option.maxDataLength = static_cast<uint32_t>(record.maxDataLength);
    option.threshold = static_cast<uint32_t>(record.threshold);
    return option;
}

// The sender way needs all three conditions. With a factory present, urlType 0 and transport 0
// give kStrategySender, while transport 1 gives kStrategyOwn.
int choose_strategy_way(bool senderFactory, int urlType, int transportType) {
    return senderFactory && urlType == 0 && transportType == 0 ? kStrategySender : kStrategyOwn;
}

// A source mark of 1 wins over the SVC setting: it yields 0x20 even when enableSvc is on.
// Otherwise the result is 8 with SVC and 0 without.
int strategy_algorithm(const RtspSvrConfig& config, int sourceMark) {
    return sourceMark == 1 ? 0x20 : (config.enableSvc ? 8 : 0);
}

// Computes the values for both initialisation and later configuration, so each caller uses only
// its part. For example, urlType 1 on transport 0 with playback blocking off gives hdlPolicy 0,
// sendMode 3 and the playback record; with blocking on, sendMode stays 1 and blockingSend is true.
StrategyChoice choose_strategy(const RtspSvrConfig& config, int urlType, int transportType, int sourceMark,
                               bool naaFlag) {
    StrategyChoice choice;
    choice.initRecord = to_strategy_option(StreamSendStrategy());
    // This branch comes first, so the playback record below is never used for transport types 1
    // and 4 when the UDP setting is 1.
    if (config.RtspSvrConfigUdpSendStrategy == 1 && (transportType == 1 || transportType == 4)) {
        choice.hdlPolicy = 1;
        choice.sendMode = 0;
    } else {
        choice.hdlPolicy = 0;
        choice.sendMode = 1;
        if (urlType == 1 && !config.RtspSvrConfigPlaybackBlock) {
            choice.sendMode = 3;
            StreamSendStrategy playback;
            playback.optionStrategy = 5;
            playback.policy = 0;
            playback.maxQueueDelay = 8000;
            playback.maxDataLength = 0x6000;
            playback.threshold = 2000;
            choice.initRecord = to_strategy_option(playback);
        }
    }
    choice.setRecord = to_strategy_option(config.RtspSvrConfigStreamSendStrategy);
    if (urlType == 0 && naaFlag) {
        // Sets only the lowest bit and keeps the configured ones, so a policy of 2 becomes 3.
        choice.setRecord.policy |= 1u;
    }
    choice.algorithm = strategy_algorithm(config, sourceMark);
    choice.blockingSend = urlType == 1 && config.RtspSvrConfigPlaybackBlock;
    return choice;
}

// The caller must supply at least 32 bytes, that is eight int32_t values. The object's address
// keeps keys of simultaneously live sessions apart even when channel and subtype match.
int CRtspSvrSession::fill_source_key(int32_t* key) {
    // {channel, subtype, session, zero}: 32 bytes.
    std::memset(key, 0, 32);
    key[0] = m_url_info.channel;
    key[1] = m_url_info.subtype;
    const void* self = static_cast<const void*>(this);
    // Copying bytes avoids writing a pointer through an int32_t address. With 8-byte pointers this
    // fills key[2] and key[3], leaving the last four elements zero.
    std::memcpy(key + 2, &self, sizeof(self));
    return 0;
}

// Returns 0 when the work is done, was done before or does not apply to the transport type, and -1
// on failure. A failure leaves the state short of kStrategyDone, so a later call tries again.
int CRtspSvrSession::handle_transportStrategy() {
    if (m_strategy_state == kStrategyDone) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "transport strategy has handled already\n");
        return 0;
    }
    if (m_transport_type != 0 && m_transport_type != 1 && m_transport_type != 4) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "transtype: %d\n", m_transport_type);
        return 0;
    }
    // The way is picked once; a retry after a failure keeps it, even if the factory's availability
    // has changed since.
    if (m_strategy_state == kStrategyUndecided) {
        m_strategy_state =
            choose_strategy_way(sender_factory_available(), m_url_info.urlType, m_transport_type);
    }
    bool ready = false;
    if (m_strategy_state == kStrategySender) {
        if (m_sender == nullptr && m_transport_type == 0 && m_sock) {
            m_sender = create_outside_sender();
            // A sender that rejects the socket is closed and cleared, so the readiness check fails
            // and a retry can create another.
            if (m_sender != nullptr && m_sender->SetStream(m_sock.get()) != 0) {
                m_sender->Close();
                m_sender = nullptr;
            }
        }
        if (StreamSvr::CMediaSession* media = media_session()) {
            (void)media->setTransport(m_channel, m_sender);
        }
        ready = m_sender != nullptr;
    } else {
        StreamSvr::CTransportStrategy* strategy = new (std::nothrow) StreamSvr::CTransportStrategy;
        if (strategy == nullptr) {
            STRATEGY_LOG(StreamSvr::SVR_LOG_ERR,
                         "failed in creating transport strategy, transport type(%d)\n", m_transport_type);
            return -1;
        }
        const char* failed = nullptr;
        // The steps stop at the first failure. Attaching comes last, so a channel receives only a
        // strategy that has passed the two earlier steps.
        if (initTransportStrategy(strategy) != 0) {
            failed = "handle_transportStrategy initTransportStrategy failed \n";
        } else if (setTransportStrategy(strategy) != 0) {
            failed = "handle_transportStrategy setTransportStrategy failed \n";
        } else if (setTransStrategyProcessor(strategy) != 0) {
            failed = "handle_transportStrategy setTransStrategyProcessor failed \n";
        }
        // On failure the strategy still belongs to this method, which closes it before deleting
        // it. After success it is not touched here again.
        if (failed != nullptr) {
            STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "%s", failed);
            strategy->close();
            delete strategy;
            return -1;
        }
        ready = true;
    }
    if (!ready) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "update transport failed, streamsend and strategy is null \n");
        return -1;
    }
    m_strategy_state = kStrategyDone;
    return 0;
}

int CRtspSvrSession::initTransportStrategy(StreamSvr::CTransportStrategy* strategy) {
    if (strategy == nullptr) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "invalid args. \n");
        return -1;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    // Passing false for the flag is harmless because it affects only setRecord, which is not used
    // during initialisation.
    const StrategyChoice choice =
        choose_strategy(*config, m_url_info.urlType, m_transport_type, source_mark(), false);
    int32_t key[8];
    if (fill_source_key(key) != 0) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "get session key_info failed! \n");
        return -1;
    }
    NetAutoAdaptor::UserInfo user;
    static_assert(sizeof(user) == sizeof(key), "the source key is the strategy's identity");
    std::memcpy(&user, key, sizeof(user));
    StreamSvr::TransStrategyParam param = {};
    param.srcMode = 0;
    param.hdlPolicy = choice.hdlPolicy;
    param.sendMode = choice.sendMode;
    param.transStrategy = choice.initRecord;
    param.userInfo = &user;
    param.encodeConfig = nullptr;
    (void)strategy->init(param);
    return 0;
}

// Runs after initialisation and applies setRecord and the algorithm. The channel is checked as
// well because blocking playback sets an option on it directly.
int CRtspSvrSession::setTransportStrategy(StreamSvr::CTransportStrategy* strategy) {
    if (strategy == nullptr || m_channel == nullptr) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "invalid args, strategy:%p \n", static_cast<void*>(strategy));
        return -1;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    StrategyChoice choice = choose_strategy(*config, m_url_info.urlType, m_transport_type, source_mark(),
                                            m_url_info.urlType == 0 && naa_flag());
    (void)strategy->setTransStrategy(choice.setRecord);
    (void)strategy->setAlgorithm(choice.algorithm);
    if (choice.blockingSend) {
        int on = 1;
        (void)m_channel->setStrategy(1, &on);
    }
    return 0;
}

// Returning nonzero makes handle_transportStrategy close and delete the strategy, so a path that
// disposes of it here must return 0.
int CRtspSvrSession::setTransStrategyProcessor(StreamSvr::CTransportStrategy* strategy) {
    if (strategy == nullptr || m_channel == nullptr) {
        STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "invalid args, strategy: %p \n", static_cast<void*>(strategy));
        return -1;
    }
    switch (m_transport_type) {
        case 0:
            // The null sender tells the media session that no outside sender is in use, the
            // counterpart of the sender path in handle_transportStrategy.
            if (StreamSvr::CMediaSession* media = media_session()) {
                (void)media->setTransport(m_channel, nullptr);
            }
            STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "tcpstrategy \n");
            return m_channel->setTransStrategyProcessor(strategy);
        case 1:
            STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "udpstrategy \n");
            if (m_udp_channel == nullptr) {
                STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "transport udp not existed\n");
                return -1;
            }
            return m_udp_channel->setTransStrategyProcessor(strategy);
        case 4:
            if (m_url_info.multicast) {
                STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "multicaststrategy \n");
                const int ret = offer_multicast_strategy(strategy);
                if (ret < 0) {
                    // The shared channel keeps the strategy of its first session.
                    STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "multicast setTransStrategyProcessor ret = %d\n",
                                 ret);
                    // The strategy was not taken, so it is released here. Returning 0 then counts
                    // as success and prevents a second delete by the caller.
                    strategy->close();
                    delete strategy;
                }
                return 0;
            } else {
                STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "set multicaststrategy\n");
                const int ret =
                    m_udp_channel != nullptr ? m_udp_channel->setTransStrategyProcessor(strategy) : -1;
                // Positive results are turned into 0, since the caller treats any nonzero value as
                // failure.
                if (ret >= 0) {
                    return 0;
                }
                STRATEGY_LOG(StreamSvr::SVR_LOG_INFO, "ret = %d\n", ret);
                return -1;
            }
        // handle_transportStrategy lets through only types 0, 1 and 4, so a new type must be added
        // both there and in this switch.
        default:
            STRATEGY_LOG(StreamSvr::SVR_LOG_ERR, "invalid transType:%d \n", m_transport_type);
            return -1;
    }
}

}  // namespace StreamApp
}  // namespace Korvex
