// Exchanges on several threads share the process-wide freshness settings and
// replay cache; the settings change under them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testsupport/mikey_test_util.h"
#include "streamsvr_mikey/mikeysettings.h"

using namespace Korvex::StreamSvr;
using namespace mikeytest;

namespace {

TEST(MikeyConcurrency, ParallelExchangesAndSettingChanges)
{
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread tuner([&] {
        int i = 0;
        while (!stop) {
            CMikeySettings::setTimestampWindow(i % 2 ? 3600 : CMikeySettings::kDefaultTimestampWindow);
            // Both sizes hold every message of the run: a full cache would
            // refuse fresh ones.
            CMikeySettings::setReplayCacheSize(i % 3 ? 64 : 48);
            if (i % 5 == 0) {
                CMikeySettings::clearReplayCache();
            }
            ++i;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                Initiator server = makeInitiator(static_cast<uint32_t>(t * 100 + i));
                auto client = CKeyAgreementPSK::create(testPsk().data(),
                                                       static_cast<int>(testPsk().size()));
                client->setTgk(nullptr, 192);
                auto m = CMikeyMessage::parseMessage(server.bytes.data(),
                                                     static_cast<int>(server.bytes.size()));
                if (!m) {
                    ++failures;
                    continue;
                }
                client->setInitiatorMessage(std::move(m));
                // Fresh messages with fresh RANDs: neither window nor cache refuses them.
                if (client->initiatorMessage()->authenticate(client.get()) ||
                    client->initiatorMessage()->setOffer(client.get()) != 0) {
                    ++failures;
                    continue;
                }
                // A second look at the same message is a replay unless the
                // cache was just cleared.
                client->initiatorMessage()->authenticate(client.get());
            }
        });
    }
    for (auto& w : workers) w.join();
    stop = true;
    tuner.join();
    EXPECT_EQ(failures.load(), 0);
    CMikeySettings::setTimestampWindow(CMikeySettings::kDefaultTimestampWindow);
    CMikeySettings::setReplayCacheSize(CMikeySettings::kDefaultReplayCacheSize);
}

}  // namespace
