// Play, stop, pause, resume and seek from several application threads on
// the process pool, while a play-library-like thread calls back into the
// players it was given; ends with every player gone and unregistered.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/win_player_manager.h"
#include "testsupport/fake_player.h"
#include "testsupport/wait.h"

using namespace testsupport;

namespace {

// Four control threads each drive a facade of their own through rounds of create, play and random
// commands, while a library thread calls back into the players still registered. The factory
// function records each new player's address in g_handed, and the library thread works from copies
// of that list. Callbacks go on until the control threads have finished and the count of live
// players is back at its start, so they overlap with the destruction of players. Only then is the
// library thread stopped and each address checked to be unregistered.
std::mutex g_mutex;
// Addresses only, with no share in the players' lifetime: an entry stays after its player is
// deleted, so it may be dereferenced only behind a valid CPlayHandleReader. Guarded by g_mutex.
std::vector<void*> g_handed;  // what the play library was given as user values
std::atomic<unsigned> g_seed{1};

// The seed mixes slow players with failing ones: the sleep cycles through 0 to 1200 microseconds,
// and every fourth player's play returns 99. Seed 8 sleeps 900 and fails; seed 9 sleeps 1200 and
// succeeds.
IPlayer* makeStressPlayer()
{
    auto* player = new FakePlayer("s");
    unsigned seed = g_seed.fetch_add(1);
    player->opSleepUs = static_cast<int>(seed % 5) * 300;
    player->playResult = seed % 4 == 0 ? 99 : 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handed.push_back(player);
    return player;
}


class CountingTarget : public IWinPlayerListener {
public:
    std::atomic<int> calls{0};
    void onPlayerResult(std::string, int, int) override { ++calls; }
    void onResolutionChanged(std::string, int, int) override { ++calls; }
    void onFrameLost(std::string) override { ++calls; }
    void onPlayBegan(std::string) override { ++calls; }
    void onRecordStop(std::string, int) override { ++calls; }
    void onReceiveData(std::string, int) override { ++calls; }
    void onStreamCallback(std::string, const unsigned char*, int) override { ++calls; }
    void onPlayFinished(std::string) override { ++calls; }
    void onFileTime(std::string, int, int) override { ++calls; }
    void onPlayerTime(std::string, long) override { ++calls; }
    void onNetworkDisconnected(std::string) override { ++calls; }
    void onBadFile(std::string) override { ++calls; }
    void onDraw(std::string, HDC) override { ++calls; }
};

// Thread 2 in round 5 asks for login handle 0, the same text as thread 0 gets. The cloud path
// holds both thread and round, so it never repeats within a run, and the file path repeats only
// within its thread.
std::string cameraJson(int thread, int round)
{
    // Some descriptions are shared between threads, so their tasks meet on
    // one queue; some are device channels, so stops purge.
    switch (round % 4) {
    case 0:
        return R"({"className":"RTSPCamera","rtspCamera":{"rtspURL":"rtsp://127.0.0.1:8554/shared"},"context":"c"})";
    case 1:
        return R"({"className":"DirectRTCamera","directRTCamera":{"loginHandle":")" + std::to_string(thread % 2) +
               R"(","channel":1},"context":"d"})";
    case 2:
        return R"({"className":"CloudCamera","cloudCamera":{"m3uUrl":"http://127.0.0.1/)" +
               std::to_string(thread) + "/" + std::to_string(round) + R"(.m3u8","iProtoType":2}})";
    default:
        return R"({"className":"FileCamera","fileCamera":{"filePath":"f)" + std::to_string(thread) + R"(.kav"}})";
    }
}

TEST(PlayerStressTest, ControlsFromSeveralThreadsWithCallbacks)
{
    for (int kind = 0; kind < PLAYER_KIND_COUNT; ++kind) {
        PlayerFactory::setPlayerCreator(static_cast<PlayerKind>(kind), &makeStressPlayer);
    }
    int before = FakePlayer::liveCount().load();
    std::atomic<bool> done{false};
    std::atomic<long> admitted{0};
    CountingTarget targets[2];

    // The play library's threads: callbacks with the players as user values.
    std::thread library([&] {
        while (!done.load()) {
            std::vector<void*> handed;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                // Copied so that the callbacks below run without g_mutex, which the factory
                // function needs for each new player.
                handed = g_handed;
            }
            for (void* user : handed) {
                CPlayHandleReader reader(user);
                if (!reader.isValid()) {
                    continue;
                }
                auto* player = static_cast<FakePlayer*>(user);
                player->onCallback();
                // The listener is fetched and called under one hold of the lock, so a change made
                // under that lock can't fall between the two.
                Korvex::Ravud::CGuard guard(player->getListenerLock());
                if (IPlayerListener* listener = player->getListener()) {
                    listener->onPlayerTime(player->getCamera() != nullptr ? player->getCamera()->context : "", 1);
                }
                ++admitted;
            }
            std::this_thread::yield();
        }
    });

    const int kThreads = 4;
    const int kRounds = 40;
    std::vector<std::future<void>> apps;
    for (int t = 0; t < kThreads; ++t) {
        // The async policy forces a real thread; a deferred future would never be ready and would
        // trip the watchdog. The loop variable is captured by value because it changes while the
        // threads run.
        apps.push_back(std::async(std::launch::async, [&, t] {
            std::mt19937 random(t + 1);
            WinPlayerManager facade;
            int window = 0;
            for (int round = 0; round < kRounds; ++round) {
                facade.setPlayerListener(&targets[(t + round) % 2]);
                facade.setPlayParameter(200);
                facade.createPlayer(cameraJson(t, round).c_str());
                facade.setPlayWindow(&window);
                facade.play();
                for (int op = 0; op < 6; ++op) {
                    switch (random() % 5) {
                    case 0:
                        facade.seek(static_cast<long>(random() % 100));
                        break;
                    case 1:
                        facade.pause();
                        break;
                    case 2:
                        facade.resume();
                        break;
                    case 3:
                        facade.setStreamCallback(static_cast<int>(random() % 3));
                        break;
                    default:
                        facade.playAudio();
                        break;
                    }
                }
                // About half the rounds leave their player unstopped, so the next createPlayer or
                // the facade's destructor meets one that was not stopped first.
                if (random() % 2 == 0) {
                    facade.stop();
                }
            }
        }));
    }

    // Watchdog: a deadlock shows as a clear failure, not as a hung run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // One deadline serves all the waits, so the 240 seconds cover the four threads and the
    // draining together.
    for (auto& app : apps) {
        if (app.wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "watchdog: control threads stuck\n");
            // Returning from the test would not help: the destructor of a future from std::async
            // waits for its thread, so a stuck one would hang the run.
            std::abort();
        }
    }
    // Every facade is gone; the queued tasks drain and drop the players.
    if (!waitUntil([&] { return FakePlayer::liveCount().load() == before; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        std::fprintf(stderr, "watchdog: players still alive: %d\n", FakePlayer::liveCount().load() - before);
        std::abort();
    }
    done = true;
    library.join();

    // Without at least one admitted callback the run would have shown nothing about callbacks.
    EXPECT_GT(admitted.load(), 0);
    std::vector<void*> handed;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handed.swap(g_handed);
    }
    for (void* user : handed) {
        CPlayHandleReader reader(user);
        EXPECT_FALSE(reader.isValid());
    }
    for (int kind = 0; kind < PLAYER_KIND_COUNT; ++kind) {
        PlayerFactory::setPlayerCreator(static_cast<PlayerKind>(kind), nullptr);
    }
}

}  // namespace
