// Tunnel play failures racing new play requests, stops, controls and
// re-initialisation on two play handles, through the class interface, the
// real player manager facade and task pool, the relay retry thread and the
// request registry. Workers are fast doubles that deliver like the live
// worker (a tunnel address first, the relay on a retry) without network.
// A watchdog ends the process when the rounds do not finish.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "empty_player_listener.h"
#include "play_fixture.h"
#include "sdklog/sdk_log.h"

using namespace playtest;

namespace {

std::atomic<int> g_seed{1};

// Delivers like the live worker: marks the P2P try and hands over a tunnel
// address, or (as a relay retry) hands over a relay address.
class FastWorker : public VideoWorker {
public:
    FastWorker(const VideoRequest& r, int generation)
        : VideoWorker("Fast Worker", generation), m_tryP2P(r.tryP2P), m_seed(g_seed.fetch_add(1))
    {
    }
    void threadProc() override
    {
        if (!checkOwner()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(m_seed % 7 * 300));
        if (m_seed % 11 == 0) {
            report("FastWorker onPlayerResult[index = %d, code = %s, resultSource = %d].\r\n", 0, "-1000");
            return;
        }
        const std::string address = m_tryP2P ? "rtsp://u:p@127.0.0.1:40000/cam/" + std::to_string(m_seed % 3)
                                             : "rtsp://relay.example/live/" + std::to_string(m_seed % 3);
        if (m_tryP2P && !markP2PTried()) {
            return;
        }
        deliver([&](IVideoWorkerOwner* owner) { owner->doPlayRtspReal(address, "psk", false); });
    }

private:
    bool m_tryP2P;
    int m_seed;
};

OpenApiThread* makeFastWorker(const VideoRequest& r, int generation)
{
    return new FastWorker(r, generation);
}

class CountingListener : public EmptyPlayerListener {
public:
    std::atomic<int> results{0};
    void onPlayerResult(int, const char*, int) override { ++results; }
};

// Ends the process when done() is not called in time: a deadlock must fail
// the run rather than hang it.
class Watchdog {
public:
    explicit Watchdog(int seconds)
        : m_thread([this, seconds] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: the stress rounds did not finish (deadlock?)\n");
                  std::fflush(stderr);
                  std::abort();
              }
          })
    {
    }
    ~Watchdog() { done(); }
    void done()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

TEST(PlayStress, TunnelFailuresRaceNewRequests)
{
    log_set_level(2, "");  // the rounds log thousands of debug lines
    installPlayerDoubles();
    playerLog().reset();
    playerLog().tunnelResult = 99;  // every tunnel play fails before it began
    playerLog().otherResult = 3;    // relay plays fail too, and are reported
    const VideoWorkerCreator saved = setVideoWorkerCreator(VIDEO_WORKER_RTSP_REAL, &makeFastWorker);
    const int playersBefore = testsupport::FakePlayer::liveCount().load();
    CountingListener listener;
    {
        Watchdog watchdog(600);
        QZOpenSDK_VideoPlay handles[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(0, handles[i].initVideoPlay(i, nullptr));
            handles[i].setPlayerListener(&listener);
        }
        const int kThreads = 4;
        const int kRounds = 250;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&handles, &listener, t] {
                std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
                for (int round = 0; round < kRounds; ++round) {
                    QZOpenSDK_VideoPlay& h = handles[random() % 2];
                    // Results depend on the interleaving; only crashes and races count.
                    switch (random() % 10) {
                    case 0:
                    case 1:
                    case 2:
                    case 3:
                        (void)h.playRtspReal("tok", "SN1", "k", 0, 1);
                        break;
                    case 4:
                        (void)h.stopRtspReal();
                        break;
                    case 5:
                        (void)h.seek(static_cast<long>(round));
                        break;
                    case 6:
                        (void)h.pause();
                        (void)h.resume();
                        break;
                    case 7:
                        (void)h.snapShot("x.jpg");
                        (void)h.playAudio();
                        break;
                    case 8:
                        h.setStreamCallback(static_cast<int>(round % 3));
                        break;
                    default:
                        if (round % 5 == 0) {
                            // A new play object while workers, retries and
                            // player callbacks may be in flight.
                            h.uninitVideoPlay();
                            (void)h.initVideoPlay(static_cast<int>(&h - handles), nullptr);
                            h.setPlayerListener(&listener);
                        }
                        break;
                    }
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
        for (QZOpenSDK_VideoPlay& h : handles) {
            h.uninitVideoPlay();
        }
        EXPECT_TRUE(workersDone(300));
        watchdog.done();
    }
    // Every player is let go once its last queued task has run.
    EXPECT_TRUE(waitUntil([&] { return testsupport::FakePlayer::liveCount().load() == playersBefore; },
                          std::chrono::seconds(120)));
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_Inside::liveCount());
    EXPECT_GT(listener.results.load(), 0);
    setVideoWorkerCreator(VIDEO_WORKER_RTSP_REAL, saved);
    log_set_level(5, "");
}

}  // namespace
