// Many threads query through the one Open API object at once: every request
// is signed, ids stay unique, and the device cache sees no race.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "api_sim_fixture.h"

// The fixture's static members are defined here, once for this test program.
qzsim::HttpsSimulator* ApiSim::https_ = nullptr;
bool ApiSim::started_ = false;

TEST_F(ApiSim, EightThreadsOfAHundredQueries)
{
    https_->sim.setAnswer("/openapi/deviceInfo",
                          answer("0", "{\"platForm\":3,\"keyRule\":1,\"port\":9000,\"userName\":\"u\","
                                      "\"ability\":\"RBEncrypt\",\"password\":\"p\"}"));
    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Five serials for each thread, 40 in all, so cache entries are rewritten and read
                // again throughout the run.
                const std::string serial = "SN" + std::to_string(t) + "-" + std::to_string(i % 5);
                DeviceInfo info;
                ConstDeviceInfo cached;
                // getDeviceInfo asks the service each time and fills the cache; the second query
                // then reads that entry. 1600 queries therefore make 800 requests.
                if (QZOpenSDK_Inside::getDeviceInfo("tok", serial.c_str(), &info) == "OK" && info.encrypt &&
                    QZOpenSDK_Inside::getConstDeviceInfo(&cached, serial.c_str(), "tok") == "OK" &&
                    cached.platForm == 3) {
                    ok++;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(kThreads * kEach, ok.load());
    const auto seen = https_->sim.requests();
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), seen.size());  // the cache answered the rest
    std::set<std::string> ids;
    for (const auto& r : seen) {
        // A signature mixed up between threads would show here.
        EXPECT_TRUE(r.signatureOk) << r.error;
        ids.insert(r.id);
    }
    // A repeated id would make the set smaller than the list.
    EXPECT_EQ(seen.size(), ids.size());
}
