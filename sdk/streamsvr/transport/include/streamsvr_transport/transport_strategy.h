// Adaptive sending for a transport channel: the channel pushes each frame
// into the strategy; the strategy's policy queues, measures and drops by
// level; a pacing thread pops the frames and calls the channel's consumer,
// which writes them. The strategy owns one policy and one stream channel
// and turns a few user choices (preset, buffer strategy, algorithm) into
// their configuration.
#ifndef STREAMSVR_TRANSPORT_TRANSPORT_STRATEGY_H
#define STREAMSVR_TRANSPORT_TRANSPORT_STRATEGY_H

#include <stdint.h>

#include "netautoadaptor/naa_policy.h"
#include "netautoadaptor/stream_channel.h"

namespace Korvex {
namespace StreamSvr {

// A stream strategy preset: 1 default, 2 fluency, 3 realtime, 4 quality,
// 5 user (the fields below as given).
struct TransStrategyOption {
    uint32_t streamStrategy;
    uint32_t policy;         // ORed into the preset; the whole word for 5
    uint32_t maxQueueDelay;  // ms, preset 5
    uint32_t maxDataLength;  // KiB, every preset
    uint32_t threshold;      // ms, preset 5
    uint8_t reserved[80];
};

struct TransStrategyParam {
    int32_t srcMode;
    int32_t hdlPolicy;
    int32_t sendMode;
    TransStrategyOption transStrategy;
    NetAutoAdaptor::UserInfo* userInfo;         // null: a fresh identity
    NetAutoAdaptor::IEncodeConfig* encodeConfig;  // taken over; may be null
};

class CTransportStrategyImpl;

// Owner's thread, except pushFrame (the sending thread) and Pause and
// resetbuffer after a connection failure (a receive thread). The owner calls
// close before deleting: pacing threads hold the stream channel.
class CTransportStrategy {
public:
    // Starts the pacing threads once per process; 0, or -1.
    static int globalInit(int threads, int priority, int policy, int slot);
    static int globalDeinit();

    CTransportStrategy();
    ~CTransportStrategy();
    CTransportStrategy(const CTransportStrategy&) = delete;
    CTransportStrategy& operator=(const CTransportStrategy&) = delete;

    int init(const TransStrategyParam& param);
    // Queues a frame while started; -1 when refused (the frame is lost).
    int pushFrame(NetAutoAdaptor::MediaFramePtr& frame);
    int setFrameCallback(const NetAutoAdaptor::CStreamChannel::ConsumeProc& proc);
    int setChannelStrategy(const NetAutoAdaptor::ChannelInfo& info);
    // An unknown preset becomes 1, also in the caller's record.
    int setTransStrategy(TransStrategyOption& option);
    int configTransStrategy(const NetAutoAdaptor::NAAConfig& config);
    int setAlgorithm(int algorithm);
    int Start();
    int Pause();
    int close();
    int resetbuffer();
    int setBufferStrategy(int strategy);
    int frameSize(int level);

    // The preset last applied (1..5).
    int streamStrategy() const;
    NetAutoAdaptor::NAAPolicyPtr policy() const;

private:
    CTransportStrategyImpl* m_impl;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
