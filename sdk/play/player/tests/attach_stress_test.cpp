// Attach and detach while the play library's callbacks and the source's
// data arrive; meant for the thread and address sanitizers.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kxplay/kxplay_test.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/stream_player.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

// The count is atomic because callbacks raise it from other threads while the test thread polls
// it. The string, sizes and times are ignored, since the test only asks whether callbacks still
// arrive.
class CountingListener : public testsupport::NullPlayerListener {
public:
    void onResolutionChanged(std::string, int, int) override { ++calls; }
    void onPlayBegan(std::string) override { ++calls; }
    void onPlayerTime(std::string, long) override { ++calls; }
    void onDraw(std::string, HDC) override { ++calls; }

    std::atomic<int> calls{0};
};

// A player without a source of its own: the stream methods just answer 0, and the test's feeder
// thread supplies the data through inputData. Being in the handle set lets the library's callbacks
// find it.
class FedPlayer : public StreamPlayer {
public:
    FedPlayer()
    {
        CRTSPCamera* camera = new CRTSPCamera();
        camera->context = "stress";
        setCamera(camera);
        CPlayHandleSet::addPlayHandle(this);
    }
    // Leaves the set while the object is still whole; removal waits for a callback that is inside,
    // so none runs on half-destroyed members.
    ~FedPlayer() override { CPlayHandleSet::removePlayHandle(this); }
    int getPlayMode() override { return 0; }
    bool isObtainerPlayer() override { return true; }
    int getStream() override { return 0; }
    int closeStream() override { return 0; }
    int pauseStream() override { return 0; }
    int resumeStream() override { return 0; }
};

TEST(AttachStressTest, ThousandAttachDetachCyclesWhileCallbacksFire)
{
    const std::string dir = testsupport::makeTempDir();
    testsupport::PrivateStream stream;
    std::string error;
    ASSERT_TRUE(testsupport::makeStream(dir, "h264", 160, 120, 10, 25, 5, stream, &error)) << error;
    // Taken before the player exists, so that a port left behind by one of the 1001 attaches shows
    // up in the comparison at the end.
    const int portsBefore = KXPLAY_TestPortCount();
    CountingListener listener;
    {
        // The inner scope destroys the player before the ports are counted again, while the
        // listener outside it lives longer than the player that points to it.
        FedPlayer player;
        player.setListener(&listener);
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            size_t i = 0;
            while (!done) {
                // The index wraps round, so the short stream repeats until done is set. The result
                // of inputData is not checked, as a block may arrive between a detach and the next
                // attach.
                const auto& f = stream.frames[i++ % stream.frames.size()];
                player.inputData(f.data(), static_cast<int>(f.size()));
            }
        });
        std::thread controller([&] {
            for (int cycle = 0; cycle < 200; ++cycle) {
                // Even cycles clear the listener and odd ones set it again, so that callbacks meet
                // both changes; cycle 199 leaves it set.
                player.setListener(cycle % 2 == 0 ? nullptr : &listener);
                std::this_thread::yield();
            }
        });
        for (int cycle = 0; cycle < 1000; ++cycle) {
            player.attachWindow(nullptr);
            KXPLAY_SetPacing(player.getPort(), 0);
            player.setState(PLAYER_STATE_PLAYING);
            if (cycle % 100 == 0) {
                // Now and then long enough for pictures to show.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            player.detachWindow();
        }
        // Joined before the final check, or a late nullptr from this thread could silence the
        // listener.
        controller.join();
        player.setListener(&listener);
        player.attachWindow(nullptr);
        player.setState(PLAYER_STATE_PLAYING);
        const int before = listener.calls.load();
        testsupport::waitUntil([&] { return listener.calls.load() != before; });
        // EXPECT, not ASSERT: returning here with the feeder still joinable would end the program
        // in std::terminate.
        EXPECT_GT(listener.calls.load(), before);
        // Set after the check, which still needs data coming in, and joined before the player that
        // the feeder uses goes out of scope.
        done = true;
        feeder.join();
    }
    EXPECT_EQ(portsBefore, KXPLAY_TestPortCount());
    testsupport::removeTree(dir);
}

}  // namespace
