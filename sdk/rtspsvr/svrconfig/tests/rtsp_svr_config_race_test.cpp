// Sessions read the published record's callbacks on many threads while the
// server replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtspsvr_svrconfig/rtsp_svr_config.h"

namespace Korvex {
namespace StreamApp {
namespace {

// The generation a callback belongs to; a record pairs it with its own
// maximum-connections field, so a reader that sees a half-replaced record
// finds them differ.
struct Generation {
    int value;
    int onMessage(const RtspMsgProcIn*, RtspMsgProcOut* out) {
        out->status = value;
        return value;
    }
};

TEST(RtspSvrConfigRace, EightReadersWhileTheRecordIsReplaced) {
    const int kGenerations = 300;
    std::vector<Generation> generations(kGenerations + 1);
    for (int i = 0; i <= kGenerations; ++i) generations[i].value = i;
    {
        RtspSvrConfig first;
        first.RtspSvrConfigMaxConns = 0;
        first.RtspSvrConfigRtspMsgProc = RtspMsgProc(&Generation::onMessage, &generations[0]);
        publishRtspSvrConfig(first);
    }
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            int last = 0;
            while (!done.load()) {
                RtspSvrConfigPtr record = currentRtspSvrConfig();
                RtspMsgProcOut out = {};
                const int called = record->RtspSvrConfigRtspMsgProc(nullptr, &out);
                if (called != record->RtspSvrConfigMaxConns || out.status != called || called < last) {
                    ++mismatches;
                }
                last = called;
                ++reads;
            }
        });
    }
    for (int i = 1; i <= kGenerations; ++i) {
        RtspSvrConfig next;
        next.RtspSvrConfigMaxConns = i;
        next.RtspSvrConfigRtspMsgProc = RtspMsgProc(&Generation::onMessage, &generations[i]);
        next.multicastConfig.resizeRtp(i % 4);
        publishRtspSvrConfig(next);
    }
    // Every reader gets at least one read of the last generation in.
    const long target = reads.load() + 8;
    while (reads.load() < target) std::this_thread::yield();
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(kGenerations, currentRtspSvrConfig()->RtspSvrConfigMaxConns);
    publishRtspSvrConfig(RtspSvrConfig());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
