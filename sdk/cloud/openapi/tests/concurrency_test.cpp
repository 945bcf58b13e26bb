// Several threads share one client: ids stay unique and every request verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "sim_fixture.h"

using namespace QZOpenApi;

// Runs 48 blocking requests, six from each of eight threads, through the one client of the
// fixture. Afterwards the main thread compares the success count with what the simulator recorded.
TEST_F(SimFixture, EightThreadsShareOneClient) {
    sim_.setAnswer("/openapi/userTokenByAccount", answer("0", "{\"userToken\":\"u\"}"));
    constexpr int kThreads = 8, kEach = 6;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto* req = qzopenapi_api_init_UserTokenByAccountRequest();
                auto* resp = qzopenapi_api_init_UserTokenByAccountResponse();
                req->params.account = qz_strdup(("acct" + std::to_string(t)).c_str());
                if (qzopenapi_client_request(client_, &req->base, &resp->base, 20) == 0 && resp->data.userToken &&
                    std::string(resp->data.userToken) == "u")
                    ok++;
                req->base.op_free(&req->base);
                resp->base.op_free(&resp->base);
            }
        });
    }
    // All threads must be joined before the counter and the recorded requests are read, since the
    // lambdas write to locals of this test.
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads * kEach, ok.load());
    const auto seen = sim_.requests();
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), seen.size());
    std::set<std::string> ids;
    for (const auto& r : seen) {
        EXPECT_TRUE(r.signatureOk) << r.error;
        ids.insert(r.id);
    }
    // A set drops duplicates, so one repeated id would leave 47 entries against 48 requests.
    EXPECT_EQ(seen.size(), ids.size());
}
