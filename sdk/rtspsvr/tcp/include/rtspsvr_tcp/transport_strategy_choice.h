// How a server session's media are paced: the decision table between an
// outside sender and the session's own adaptive strategy, and the values the
// strategy is made with. Pure functions, so the table is checked without a
// connection.
#pragma once

#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "streamsvr_transport/transport_strategy.h"

namespace Korvex {
namespace StreamApp {

// Strategy state of a session.
enum { kStrategyUndecided = 0, kStrategyOwn = 1, kStrategySender = 2, kStrategyDone = 3 };

// The way a session takes when it first decides: an outside sender only for
// a live session whose media go interleaved in the connection (any other
// transport could not carry the sender's stream and would fail PLAY), the
// own strategy otherwise.
int choose_strategy_way(bool senderFactory, int urlType, int transportType);

// What the own strategy is made with.
struct StrategyChoice {
    int hdlPolicy = 0;                               // 0 normal, 1 uniform pacing
    int sendMode = 1;                                // 0, 1 or 3
    StreamSvr::TransStrategyOption initRecord = {};  // given to init
    StreamSvr::TransStrategyOption setRecord = {};   // given to setTransStrategy
    int algorithm = 0;
    bool blockingSend = false;  // the channel sends blocking (playback)
};

// The values for a session of urlType (0 live, 1 playback) and
// transportType (0 interleaved, 1 UDP, 4 multicast); sourceMark and
// naaFlag come from the session's source.
StrategyChoice choose_strategy(const RtspSvrConfig& config, int urlType, int transportType, int sourceMark,
                               bool naaFlag);

// The sending algorithm: 0x20 for a source marked 1, else 8 with temporal
// layers, else 0.
int strategy_algorithm(const RtspSvrConfig& config, int sourceMark);

StreamSvr::TransStrategyOption to_strategy_option(const StreamSendStrategy& record);

}  // namespace StreamApp
}  // namespace Korvex
