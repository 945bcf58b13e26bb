// The application reads options on many threads while another replaces them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtspsvr_loader/server_options.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Supplies an address for the writer to store as a callback; the test itself never calls it.
int generation(const RtspMsgProcIn*, RtspMsgProcOut* out) { return out->status; }

TEST(ServerOptionsRace, EightReadersAndOneWriter) {
    CRtspServerOptions options;
    {
        RbnkEncryptInfo first;
        first.Level = 0;
        // Readers compare Level with psklen from their first pass, so a matching block is in place
        // before they start. An ASSERT is fine here, since leaving early would not yet destroy
        // running threads.
        ASSERT_EQ(0, options.setConfig(RtspSvrConfigRBNKEncrypt, &first));
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it. The other captures are references,
        // which hold until the joins below.
        readers.emplace_back([&, t] {
            while (!done.load()) {
                int maxConns = 0;
                RbnkEncryptInfo block;
                SendFrameEventOption frame = {0, CSessionEventHandler::FrameEventProc()};
                RtspMsgPreProc pre;
                if (options.getConfig(RtspSvrConfigMaxConns, &maxConns) != 0 ||
                    options.getConfig(RtspSvrConfigRBNKEncrypt, &block) != 0 ||
                    options.getConfig(RtspSvrConfigSendFrameEventProc, &frame) != 0 ||
                    options.getConfig(RtspSvrConfigRtspMsgPreProc, &pre) != 0) {
                    ++bad;
                }
                // A block is replaced whole: its level and key length agree.
                if (block.Level != block.psklen) ++bad;
                if (t % 2 == 0) {
                    const RtspSvrConfig record = options.record();
                    // The writer stores 0 to 499, so a value below -1 cannot come from it.
                    if (record.RtspSvrConfigMaxConns < -1) ++bad;
                }
                ++reads;
            }
        });
    }
    for (int i = 0; i < 500; ++i) {
        int maxConns = i;
        options.setConfig(RtspSvrConfigMaxConns, &maxConns);
        RbnkEncryptInfo block;
        block.Level = i;
        block.psklen = i;
        options.setConfig(RtspSvrConfigRBNKEncrypt, &block);
        // i % 4 runs through all four combinations of the two flag bits, with an empty proc each
        // time.
        SendFrameEventOption frame = {i % 4, CSessionEventHandler::FrameEventProc()};
        options.setConfig(RtspSvrConfigSendFrameEventProc, &frame);
        const RtspMsgProc msg(&generation);
        options.setConfig(RtspSvrConfigRtspMsgProc, &msg);
    }
    // Waits for eight more passes after the last write, so the finished state is read too. The
    // passes may come from fewer than eight threads.
    const long target = reads.load() + 8;
    while (reads.load() < target) std::this_thread::yield();
    done = true;
    // Joining comes before bad is checked, so no reader can still add to it. Destroying a joinable
    // thread would end the program.
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
