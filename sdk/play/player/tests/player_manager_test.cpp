// The player factory, the player manager, its facade and the handle set,
// with player doubles made through the factory's creation table.
#include <gtest/gtest.h>

#include <thread>

#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/player_manager.h"
#include "player/task_thread_pool.h"
#include "player/win_player_manager.h"
#include "testsupport/fake_player.h"
#include "testsupport/wait.h"

using namespace testsupport;

namespace {

// Guards g_made, which the creators fill and lastMade reads.
std::mutex g_madeMutex;
// The pointers are not owned and stay here after their players are deleted, so an entry may be
// followed only while its player is known to live.
std::vector<FakePlayer*> g_made;
// Shared by the fake players and longer-lived than they are, so a test can read what a player did
// after it was deleted.
Journal g_journal;
// Meant for one player: the next one made takes the gate and leaves null behind. It must be set
// before createPlayer.
std::atomic<Gate*> g_nextPlayGate{nullptr};
// Unlike the gate, this stays in force for each player made until the fixture's constructor sets
// it back to 0.
std::atomic<int> g_nextPlayResult{0};

// A template, since the creation table holds plain functions that take no argument; each kind gets
// its own function, which names the fake after the class it stands in for.
template <int Kind>
IPlayer* makeFake()
{
    auto* player = new FakePlayer(PlayerFactory::getPlayerKindName(Kind), &g_journal);
    // The exchange hands the gate to this player alone, so a replacement made later in the same
    // test is not held up by it.
    player->playGate = g_nextPlayGate.exchange(nullptr);
    player->playResult = g_nextPlayResult.load();
    std::lock_guard<std::mutex> lock(g_madeMutex);
    g_made.push_back(player);
    return player;
}

// Gives nullptr when no player has been made since the fixture was set up.
FakePlayer* lastMade()
{
    std::lock_guard<std::mutex> lock(g_madeMutex);
    return g_made.empty() ? nullptr : g_made.back();
}

// The position in the table is the kind's number, so the order must follow PlayerKind.
const PlayerCreator kCreators[PLAYER_KIND_COUNT] = {makeFake<0>, makeFake<1>, makeFake<2>, makeFake<3>,
                                                     makeFake<4>, makeFake<5>, makeFake<6>};

class PlayerManagerTest : public ::testing::Test {
protected:
    PlayerManagerTest() : pool(4, 64, 15000)
    {
        for (int kind = 0; kind < PLAYER_KIND_COUNT; ++kind) {
            PlayerFactory::setPlayerCreator(static_cast<PlayerKind>(kind), kCreators[kind]);
        }
        std::lock_guard<std::mutex> lock(g_madeMutex);
        g_made.clear();
        g_nextPlayResult = 0;
    }
    // The factory's table is shared by the whole process, so the creators are taken out again and
    // later tests do not get fakes. The pool, a member, is destroyed after this body.
    ~PlayerManagerTest() override
    {
        for (int kind = 0; kind < PLAYER_KIND_COUNT; ++kind) {
            PlayerFactory::setPlayerCreator(static_cast<PlayerKind>(kind), nullptr);
        }
    }
    // Waits until the pool ran everything queued so far.
    void drain()
    {
        EXPECT_TRUE(waitUntil([&] {
            // The load counts running tasks as well as queued ones, so at 0 their effects on the
            // player can be checked.
            pool.sweep();
            return pool.getTotalLoad() == 0;
        }));
    }
    // Uses the handle as a key and does not follow it, so it may be asked about a deleted player.
    // The reader holds off removals while it exists, hence its short life here.
    static bool isRegistered(void* handle)
    {
        CPlayHandleReader reader(handle);
        return reader.isValid();
    }

    // Managers in the tests are locals and go before the fixture, so the pool outlives those that
    // point to it.
    CTaskThreadPool pool;
};

// The context "7" comes back as the first argument in the listener calls the tests expect.
const char* const kFileJson = R"({"className":"FileCamera","fileCamera":{"filePath":"a.kav"},"context":"7"})";
const char* const kRtspJson =
    R"({"className":"RTSPCamera","rtspCamera":{"rtspURL":"rtsp://127.0.0.1:1/x"},"context":"r"})";

// RTSP is split by isPlayBack. For a cloud camera the protocols 0, 1, 4 and 5 choose the record
// player and the other tested values, -1 included, the live one.
TEST_F(PlayerManagerTest, FactoryChoosesThePlayerByTypeFlagAndProtocol)
{
    struct Case {
        const char* json;
        const char* player;
    } cases[] = {
        {kFileJson, "FilePlayer"},
        {R"({"className":"RTSPCamera","rtspCamera":{"isPlayBack":true}})", "RTSPPBPlayer"},
        {R"({"className":"RTSPCamera","rtspCamera":{"isPlayBack":false}})", "RTSPRTPlayer"},
        {R"({"className":"DirectRTCamera"})", "CDirectRTPlayer"},
        {R"({"className":"DirectPBCamera"})", "CDirectPBPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":0}})", "CCloudPBPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":1}})", "CCloudPBPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":4}})", "CCloudPBPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":5}})", "CCloudPBPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":2}})", "CCloudRTPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":3}})", "CCloudRTPlayer"},
        {R"({"className":"CloudCamera","cloudCamera":{"iProtoType":-1}})", "CCloudRTPlayer"},
    };
    RecordingListener<IPlayerListener> listener;
    for (const Case& c : cases) {
        CCamera* camera = CCameraFactory::createCamera(c.json);
        ASSERT_NE(camera, nullptr) << c.json;
        IPlayer* player = PlayerFactory::createPlayer(camera, &listener, 200);
        ASSERT_NE(player, nullptr) << c.json;
        // The cast holds because the fixture filled the whole table with makeFake.
        auto* fake = static_cast<FakePlayer*>(player);
        EXPECT_EQ(fake->m_name, c.player) << c.json;
        // The camera is set last, after the listener and the play parameter.
        EXPECT_EQ(fake->calls(), (std::vector<std::string>{"setListener", "setPlayParameter:200", "setCamera"}));
        EXPECT_EQ(fake->getCamera(), camera);
        EXPECT_EQ(fake->getListener(), &listener);
        delete player;  // deletes the camera with it
    }
}

TEST_F(PlayerManagerTest, FactoryRefusesUnknownTypeAndMissingCreator)
{
    // This camera lives on the stack, so a factory that deleted it on failure would crash: a
    // refused camera stays with the caller.
    TestCamera odd(9, "x");
    EXPECT_EQ(PlayerFactory::createPlayer(&odd, nullptr, 0), nullptr);
    EXPECT_EQ(PlayerFactory::choosePlayerKind(&odd), -1);

    // setPlayerCreator answers with the creator it replaced; afterwards the file kind has none.
    EXPECT_EQ(PlayerFactory::setPlayerCreator(PLAYER_KIND_FILE, nullptr), kCreators[PLAYER_KIND_FILE]);
    auto* camera = new CFileCamera;
    EXPECT_EQ(PlayerFactory::createPlayer(camera, nullptr, 0), nullptr);
    delete camera;  // still the caller's

    PlayerManager manager(&pool);
    // The manager hits the same gap in the table, reports false and holds no player.
    EXPECT_FALSE(manager.createPlayer(kFileJson));
    EXPECT_FALSE(manager.getPlayer());
}

TEST_F(PlayerManagerTest, ControlsWithoutPlayerDoNothing)
{
    PlayerManager manager(&pool);
    manager.play();
    manager.stop();
    manager.pause();
    manager.resume();
    manager.seek(3);
    // Neither a task nor a key reached the pool, so the queued controls ended in the manager
    // itself; the direct ones below answer -1.
    EXPECT_EQ(pool.getTotalLoad(), 0);
    EXPECT_EQ(pool.getKeyCount(), 0);
    EXPECT_EQ(manager.playAudio(), -1);
    EXPECT_EQ(manager.stopAudio(), -1);
    EXPECT_EQ(manager.snapPic("/tmp/x.jpg"), -1);
    EXPECT_EQ(manager.startRecord("/tmp/x.mp4", 1, 4294967295u, 0), -1);
    EXPECT_EQ(manager.stopRecord(), -1);
}

TEST_F(PlayerManagerTest, CreatedPlayerGetsSettingsAndRegistration)
{
    PlayerManager manager(&pool);
    // The manager keeps both settings while there is no player and hands them over at creation, as
    // the checks on the fake show.
    manager.setStreamCallback(2);  // before any player
    manager.setPlayParameter(200);
    ASSERT_TRUE(manager.createPlayer(kFileJson));
    FakePlayer* fake = lastMade();
    EXPECT_EQ(fake->streamMode.load(), 2);
    // Nobody set a colour in this test, so opaque black is what the manager gives a new player.
    EXPECT_EQ(fake->red, 0);
    EXPECT_EQ(fake->green, 0);
    EXPECT_EQ(fake->blue, 0);
    EXPECT_EQ(fake->alpha, 255);
    EXPECT_EQ(fake->count("setPlayParameter:200"), 1);
    EXPECT_TRUE(isRegistered(fake));

    // With a player present the mode is passed on at once.
    manager.setStreamCallback(1);
    EXPECT_EQ(fake->streamMode.load(), 1);

    // Direct controls reach the player with their arguments.
    EXPECT_EQ(manager.playAudio(), 11);
    // The fake answers each control with a different number, so a call that went to the wrong
    // method or lost its result would be noticed.
    EXPECT_EQ(manager.stopAudio(), 12);
    EXPECT_EQ(manager.snapPic("/tmp/s.jpg"), 13);
    EXPECT_EQ(manager.startRecord("/tmp/r.mp4", 1, 4294967295u, 0), 14);
    EXPECT_EQ(manager.stopRecord(), 15);
    EXPECT_EQ(fake->count("startRecord:/tmp/r.mp4:1:4294967295:0"), 1);
}

TEST_F(PlayerManagerTest, PlayAttachesTheWindowAndQueuesThePlay)
{
    PlayerManager manager(&pool);
    ASSERT_TRUE(manager.createPlayer(kRtspJson));
    FakePlayer* fake = lastMade();
    Gate gate;
    fake->playGate = &gate;
    // Any address will do for a window, as the fake stores it and the test compares it.
    int window = 0;
    manager.setPlayWindow(&window);
    manager.play();
    // Waits until a pool thread stands inside the player's play, so the checks that follow see the
    // state during the play.
    ASSERT_TRUE(gate.waitForWaiters(1));
    EXPECT_EQ(fake->getState(), PLAYER_STATE_PREPARING);
    EXPECT_EQ(fake->window.load(), &window);
    // The camera's URL is the key under which the pool queues tasks, and this first key went to
    // thread 0.
    EXPECT_EQ(pool.getThreadIdOfKey("rtsp://127.0.0.1:1/x"), 0);
    gate.open();
    drain();
    EXPECT_EQ(fake->getState(), PLAYER_STATE_PLAYING);
    std::vector<std::string> calls = fake->calls();
    // Creating the player already logged several calls, so just the last three are compared: an
    // old window is detached before the new one is attached, and the play comes after both.
    std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"detachWindow", "attachWindow", "play"}));

    manager.stop();
    drain();
    EXPECT_EQ(fake->getState(), PLAYER_STATE_STOPPED);
    EXPECT_EQ(fake->count("stop"), 1);
    // Stopping also detaches the window.
    EXPECT_EQ(fake->window.load(), nullptr);
}

TEST_F(PlayerManagerTest, PauseAndResumeAreNotQueuedForAStoppedPlayer)
{
    PlayerManager manager(&pool);
    ASSERT_TRUE(manager.createPlayer(kRtspJson));
    FakePlayer* fake = lastMade();
    ASSERT_EQ(fake->getState(), PLAYER_STATE_STOPPED);
    manager.pause();
    // No key appears in the pool, so a stopped player does not occupy a queue with controls that
    // mean nothing to it.
    manager.resume();
    EXPECT_EQ(pool.getKeyCount(), 0);

    // Set by hand, since the state is what pause looks at and no real play is needed.
    fake->setState(PLAYER_STATE_PLAYING);
    manager.pause();
    // The state changes in the caller's thread at once, before the pool has run the pause itself.
    EXPECT_EQ(fake->getState(), PLAYER_STATE_PAUSED);
    drain();
    manager.resume();
    EXPECT_EQ(fake->getState(), PLAYER_STATE_PLAYING);
    manager.seek(77);
    // The resume and the seek are both queued here, and both have reached the player when the load
    // is 0.
    drain();
    EXPECT_EQ(fake->count("pause"), 1);
    EXPECT_EQ(fake->count("resume"), 1);
    EXPECT_EQ(fake->lastSeek.load(), 77);
}

TEST_F(PlayerManagerTest, ReplacedPlayersQueuedPlayOnlySetsItsState)
{
    RecordingListener<IWinPlayerListener> target;
    WinPlayerManager facade(&pool);
    facade.setPlayerListener(&target);
    Gate gate;
    // Set before createPlayer, where the first player takes it; the replacement finds none.
    g_nextPlayGate = &gate;
    g_nextPlayResult = 5;  // every play fails, so a report would show
    ASSERT_TRUE(facade.createPlayer(kRtspJson));
    FakePlayer* first = lastMade();
    // A second reference keeps the first player alive after it is replaced, so the checks below
    // may still read it.
    Korvex::Memory::TSharedPtr<IPlayer> keep = facade.getPlayerManager()->getPlayer();
    facade.play();  // held at the gate
    // Makes sure the first play is already running; otherwise the second could not be known to
    // wait behind it.
    ASSERT_TRUE(gate.waitForWaiters(1));
    facade.play();  // queued behind it
    // Replacing releases the old player: it leaves the handle set and loses its listener although
    // a play is still inside it.
    ASSERT_TRUE(facade.createPlayer(kRtspJson));
    EXPECT_FALSE(isRegistered(first));
    EXPECT_FALSE(first->isListenerValid());
    EXPECT_EQ(first->getListener(), nullptr);
    gate.open();
    drain();
    // One call, from the play held at the gate. The queued play found the player released and did
    // not call play.
    EXPECT_EQ(first->count("play"), 1);
    EXPECT_EQ(first->getState(), PLAYER_STATE_FAILED);
    // The listener went with the release: neither the held play's failure
    // nor the queued play reaches the application.
    EXPECT_TRUE(target.calls().empty());
}

TEST_F(PlayerManagerTest, ReleasedPlayerLivesUntilItsLastTaskAndStillStops)
{
    // The counter covers the whole process, so the test looks at the difference.
    int before = FakePlayer::liveCount().load();
    Gate gate;
    FakePlayer* fake = nullptr;
    {
        PlayerManager manager(&pool);
        g_nextPlayGate = &gate;
        ASSERT_TRUE(manager.createPlayer(kRtspJson));
        fake = lastMade();
        manager.play();
        ASSERT_TRUE(gate.waitForWaiters(1));
        // Queued behind the held play, so when the manager is destroyed two tasks still refer to
        // the player.
        manager.stop();
    }
    // The manager let it go; the running play and the queued stop hold it.
    EXPECT_FALSE(isRegistered(fake));
    EXPECT_EQ(FakePlayer::liveCount().load(), before + 1);
    // stop set the state at once in this thread; the player's own stop has yet to run.
    EXPECT_EQ(fake->getState(), PLAYER_STATE_STOPPED);
    // The journal also holds entries from earlier tests, so the wait below is for one entry more
    // than now.
    size_t journalled = g_journal.entries().size();
    gate.open();
    ASSERT_TRUE(g_journal.waitFor(journalled + 1));
    drain();
    // The count is polled because the last reference may go a moment after the load reaches 0. The
    // result is not needed, as the next line checks the same.
    waitUntil([&] { return FakePlayer::liveCount().load() == before; });
    EXPECT_EQ(FakePlayer::liveCount().load(), before);
    // Read from the journal since the player is gone: its stop ran although the manager no longer
    // existed.
    EXPECT_EQ(g_journal.entries().back(), "RTSPRTPlayer:stop");
}

TEST_F(PlayerManagerTest, UnknownClassLeavesNoPlayer)
{
    PlayerManager manager(&pool);
    ASSERT_TRUE(manager.createPlayer(kFileJson));
    FakePlayer* first = lastMade();
    // Class names are case-sensitive, so this is refused, but the old player is released all the
    // same: a failed creation leaves the manager empty rather than with the previous camera.
    EXPECT_FALSE(manager.createPlayer(R"({"className":"rtspCamera"})"));
    EXPECT_FALSE(manager.getPlayer());
    EXPECT_FALSE(isRegistered(first));
    manager.play();
    EXPECT_EQ(pool.getKeyCount(), 0);
    EXPECT_EQ(manager.playAudio(), -1);
}

TEST_F(PlayerManagerTest, FailedPlayReachesTheApplicationThroughTheAdapter)
{
    RecordingListener<IWinPlayerListener> target;
    WinPlayerManager facade(&pool);
    facade.setPlayerListener(&target);
    g_nextPlayResult = -7;
    ASSERT_TRUE(facade.createPlayer(kFileJson));
    facade.play();
    drain();
    // The camera's context 7 comes first and the result -7 of the failed play second, passed from
    // the pool's task through the adapter to the target.
    EXPECT_EQ(target.calls(), std::vector<std::string>{"onPlayerResult|7|-7|2"});
}

TEST_F(PlayerManagerTest, SecondListenerReplacesTheTargetOfTheSameAdapter)
{
    RecordingListener<IWinPlayerListener> one, two;
    WinPlayerManager facade(&pool);
    ASSERT_TRUE(facade.createPlayer(kFileJson));
    FakePlayer* fake = lastMade();
    // No listener was given yet, so the player has none; setPlayerListener later puts the adapter
    // into the existing player.
    EXPECT_EQ(fake->getListener(), nullptr);
    facade.setPlayerListener(&one);
    WinPlayerListenerAdapter* adapter = facade.getListenerAdapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(fake->getListener(), adapter);
    facade.setPlayerListener(&two);
    // The adapter stays and just its target changes, so the pointer held by the player remains
    // valid.
    EXPECT_EQ(facade.getListenerAdapter(), adapter);
    EXPECT_EQ(adapter->getTarget(), &two);
    // Called through the player's own pointer, as a real player would, to show that the call now
    // reaches the second listener.
    fake->getListener()->onPlayBegan("7");
    EXPECT_TRUE(one.calls().empty());
    EXPECT_EQ(two.calls(), std::vector<std::string>{"onPlayBegan|7"});
}

TEST_F(PlayerManagerTest, FacadeControlsWithoutPlayerAnswerMinusOne)
{
    WinPlayerManager facade(&pool);
    // The facade answers like the manager does without a player, and the queued controls leave the
    // pool untouched.
    EXPECT_EQ(facade.playAudio(), -1);
    EXPECT_EQ(facade.stopAudio(), -1);
    EXPECT_EQ(facade.snapPic("/tmp/a.jpg"), -1);
    EXPECT_EQ(facade.startRecord("/tmp/a.mp4", 1, 4294967295u, 0), -1);
    EXPECT_EQ(facade.stopRecord(), -1);
    facade.play();
    facade.pause();
    facade.seek(1);
    EXPECT_EQ(pool.getKeyCount(), 0);
}

// Nothing was played, so no task holds a reference and the player is deleted together with the
// facade.
TEST_F(PlayerManagerTest, DestroyingTheFacadeLetsThePlayerGo)
{
    RecordingListener<IWinPlayerListener> target;
    int before = FakePlayer::liveCount().load();
    FakePlayer* fake = nullptr;
    {
        WinPlayerManager facade(&pool);
        facade.setPlayerListener(&target);
        ASSERT_TRUE(facade.createPlayer(kFileJson));
        fake = lastMade();
        EXPECT_TRUE(isRegistered(fake));
    }
    // The player is deleted by now; its address serves as a key and is not followed.
    EXPECT_FALSE(isRegistered(fake));
    EXPECT_EQ(FakePlayer::liveCount().load(), before);
}

TEST(WinPlayerListenerAdapterTest, ForwardsEveryCallUnchanged)
{
    WinPlayerListenerAdapter adapter;
    adapter.onPlayBegan("nobody");  // no target: nothing happens
    RecordingListener<IWinPlayerListener> target;
    adapter.setTarget(&target);
    // The zero in the middle shows that the data goes by its length and is not cut like a C
    // string.
    const unsigned char bytes[] = {'a', 'b', 0, 'c'};
    adapter.onPlayerResult("c", 99, 3);
    adapter.onResolutionChanged("c", 1920, 1080);
    adapter.onFrameLost("c");
    adapter.onPlayBegan("c");
    adapter.onRecordStop("c", 1);
    adapter.onReceiveData("c", 512);
    adapter.onStreamCallback("c", bytes, 4);
    adapter.onPlayFinished("c");
    adapter.onFileTime("c", 10, 20);
    adapter.onPlayerTime("c", 1700000000L);
    adapter.onNetworkDisconnected("c");
    adapter.onBadFile("c");
    adapter.onDraw("c", reinterpret_cast<HDC>(0x1234));
    // The length 23 is the 19 characters of "onStreamCallback|c|" plus the 4 data bytes; without
    // it the string would end at the zero. The HDC 0x1234 is logged in decimal as 4660.
    EXPECT_EQ(target.calls(),
              (std::vector<std::string>{"onPlayerResult|c|99|3", "onResolutionChanged|c|1920|1080", "onFrameLost|c",
                                        "onPlayBegan|c", "onRecordStop|c|1", "onReceiveData|c|512",
                                        std::string("onStreamCallback|c|ab\0c", 23), "onPlayFinished|c",
                                        "onFileTime|c|10|20", "onPlayerTime|c|1700000000",
                                        "onNetworkDisconnected|c", "onBadFile|c", "onDraw|c|4660"}));
}

TEST(PlayHandleSetTest, CallbackForARemovedHandleDoesNotTouchIt)
{
    FakePlayer player;
    // Follows the pattern of a library callback: the user pointer is followed only after the
    // reader has found it in the set, and the reader stays alive for the whole use.
    auto callback = [](void* user) {
        CPlayHandleReader reader(user);
        if (!reader.isValid()) {
            return false;
        }
        static_cast<FakePlayer*>(user)->onCallback();
        return true;
    };
    EXPECT_FALSE(callback(&player));
    CPlayHandleSet::addPlayHandle(&player);
    // The set does not count additions, so the single removal below is enough to shut callbacks
    // out.
    CPlayHandleSet::addPlayHandle(&player);  // once is enough
    EXPECT_TRUE(callback(&player));
    CPlayHandleSet::removePlayHandle(&player);
    EXPECT_FALSE(callback(&player));
    CPlayHandleSet::removePlayHandle(&player);  // absent: harmless
    EXPECT_FALSE(callback(nullptr));
    // Of the four calls only the one made while the player was registered touched it.
    EXPECT_EQ(player.touched.load(), 1);
}

TEST(PlayHandleSetTest, RemovalWaitsForTheCallbackInside)
{
    FakePlayer player;
    CPlayHandleSet::addPlayHandle(&player);
    // One gate tells the test that the callback is inside, the other keeps it there until the test
    // has seen the removal wait.
    Gate inside, release;
    std::atomic<bool> removed{false};
    std::thread callback([&] {
        // The reader lives until the end of the lambda, and for that long the removal has to wait.
        CPlayHandleReader reader(&player);
        ASSERT_TRUE(reader.isValid());
        inside.open();
        release.wait();
        // Still registered while the callback runs.
        EXPECT_FALSE(removed.load());
        player.onCallback();
    });
    // The remover must not start before the reader holds the set, or it would finish without
    // waiting.
    inside.wait();
    std::atomic<pid_t> removerId{0};
    std::thread remover([&] {
        // The id is published before the call, so the test can watch this thread while it is
        // blocked; 0 means that it has not started yet.
        removerId = testsupport::currentThreadId();
        CPlayHandleSet::removePlayHandle(&player);
        removed = true;
    });
    // The removal waits (the set's lock spins): it has spent a while in the
    // call, or, wrongly, finished.
    long cpuAtStart = -1;
    EXPECT_TRUE(waitUntil([&] {
        if (removed.load()) return true;
        const pid_t id = removerId.load();
        if (id == 0) return false;
        if (cpuAtStart < 0) cpuAtStart = threadCpuMillis(id);
        // The thread either sleeps on the lock or has used 30 ms of processor time since the first
        // look: starting from 2 ms, the wait ends at 32. A removal that finished ends the wait as
        // well, and the next check then fails.
        return threadSleeps(id) || threadCpuMillis(id) - cpuAtStart >= 30;
    }));
    EXPECT_FALSE(removed.load());
    // Only now may the callback end; its reader goes with it and lets the removal finish.
    release.open();
    callback.join();
    remover.join();
    EXPECT_TRUE(removed.load());
}

}  // namespace
