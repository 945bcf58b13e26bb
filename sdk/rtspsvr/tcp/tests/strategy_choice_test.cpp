/*
 * Checks the pure decisions behind a session's sending strategy, with no session or socket
 * involved. Tables of URL type, transport and configuration go through choose_strategy_way, which
 * picks between the session's own strategy and an outside sender, and through choose_strategy,
 * which fills in the values for the session's own one. Option records are copied into a small
 * local struct so that they can be compared and printed whole. In these tables URL type 0 is live
 * and 1 is playback; transport 0 is TCP, 1 UDP and 4 multicast.
 */
#include <gtest/gtest.h>

#include "rtspsvr_tcp/transport_strategy_choice.h"

using namespace Korvex::StreamApp;

namespace {

struct Record {
    uint32_t strategy, policy, delay, length, threshold;
};

// The initializer is positional, so its order must follow the fields of Record.
Record of(const Korvex::StreamSvr::TransStrategyOption& o) {
    return {o.streamStrategy, o.policy, o.maxQueueDelay, o.maxDataLength, o.threshold};
}

bool operator==(const Record& a, const Record& b) {
    return a.strategy == b.strategy && a.policy == b.policy && a.delay == b.delay && a.length == b.length &&
           a.threshold == b.threshold;
}

// Lets a failed EXPECT_EQ print the values instead of raw bytes. It has to stay in the namespace
// of Record, where gtest finds it by argument lookup.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{" << r.strategy << "," << r.policy << "," << r.delay << "," << r.length << ","
              << r.threshold << "}";
}

TEST(StrategyChoice, WayTakenOnTheFirstDecision) {
    struct Row {
        bool factory;
        int urlType, transport, way;
    } rows[] = {
        {false, 0, 0, kStrategyOwn},
        {false, 1, 0, kStrategyOwn},
        {false, 0, 1, kStrategyOwn},
        {true, 0, 0, kStrategySender},
        {true, 1, 0, kStrategyOwn},
        // An outside sender writes to the connection only: UDP and
        // multicast sessions keep their own strategy.
        {true, 0, 1, kStrategyOwn},
        {true, 0, 4, kStrategyOwn},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(choose_strategy_way(r.factory, r.urlType, r.transport), r.way)
            << r.factory << " " << r.urlType << " " << r.transport;
    }
}

TEST(StrategyChoice, ValuesByUrlTransportAndConfiguration) {
    const Record standard{1, 0, 0, 8192, 0};
    // Expected only for playback over TCP with blocking turned off; the other rows start from the
    // standard record.
    const Record playbackQueue{5, 0, 8000, 24576, 2000};
    struct Row {
        const char* name;
        int urlType, transport, udpUniform;
        bool playbackBlock;
        int hdlPolicy, sendMode;
        Record init;
        bool blocking;
    } rows[] = {
        {"live tcp", 0, 0, 0, true, 0, 1, standard, false},
        {"live tcp, uniform udp asked", 0, 0, 1, true, 0, 1, standard, false},
        {"live udp, uniform", 0, 1, 1, true, 1, 0, standard, false},
        {"live multicast, uniform", 0, 4, 1, true, 1, 0, standard, false},
        {"live udp", 0, 1, 0, true, 0, 1, standard, false},
        {"playback tcp, blocking", 1, 0, 0, true, 0, 1, standard, true},
        {"playback tcp, queued", 1, 0, 0, false, 0, 3, playbackQueue, false},
        {"playback udp, uniform", 1, 1, 1, false, 1, 0, standard, false},
    };
    RtspSvrConfig config;
    // Strategy 3 and length 4096 occur in neither expected initial record, so a mix-up of
    // initRecord and setRecord would show.
    config.RtspSvrConfigStreamSendStrategy.optionStrategy = 3;
    config.RtspSvrConfigStreamSendStrategy.maxDataLength = 4096;
    for (const Row& r : rows) {
        // The config object is reused, so each row sets both switches and nothing carries over
        // from the row before. The live rows leave playbackBlock on to show that it does not make
        // them blocking.
        config.RtspSvrConfigUdpSendStrategy = r.udpUniform;
        config.RtspSvrConfigPlaybackBlock = r.playbackBlock;
        const StrategyChoice c = choose_strategy(config, r.urlType, r.transport, 0, false);
        EXPECT_EQ(c.hdlPolicy, r.hdlPolicy) << r.name;
        EXPECT_EQ(c.sendMode, r.sendMode) << r.name;
        EXPECT_EQ(of(c.initRecord), r.init) << r.name;
        // setTransStrategy always gets the configured record.
        EXPECT_EQ(of(c.setRecord), (Record{3, 0, 0, 4096, 0})) << r.name;
        EXPECT_EQ(c.blockingSend, r.blocking) << r.name;
    }
}

TEST(StrategyChoice, AdaptiveSourceSetsPolicyBitForLiveOnly) {
    RtspSvrConfig config;
    config.RtspSvrConfigStreamSendStrategy.policy = 4;
    // The adaptive flag adds bit 0 to the configured policy: 4 | 1 = 5. With URL type 1 the flag
    // is ignored and the policy stays 4.
    EXPECT_EQ(choose_strategy(config, 0, 0, 0, true).setRecord.policy, 5u);
    EXPECT_EQ(choose_strategy(config, 0, 0, 0, false).setRecord.policy, 4u);
    EXPECT_EQ(choose_strategy(config, 1, 0, 0, true).setRecord.policy, 4u);
}

TEST(StrategyChoice, Algorithm) {
    RtspSvrConfig config;
    EXPECT_EQ(strategy_algorithm(config, 0), 0);
    EXPECT_EQ(strategy_algorithm(config, 1), 0x20);
    config.enableSvc = true;
    EXPECT_EQ(strategy_algorithm(config, 0), 8);
    // Playback gives 0x20 whether enableSvc is on or off; only the live value changes, from 0 to
    // 8.
    EXPECT_EQ(strategy_algorithm(config, 1), 0x20);
    EXPECT_EQ(choose_strategy(config, 0, 0, 0, false).algorithm, 8);
}

}  // namespace
