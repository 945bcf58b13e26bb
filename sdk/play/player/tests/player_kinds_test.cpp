// Every player kind whose source answers seeks or ends, driven as the tasks
// and their sources drive them. A seek's answer may come while the seek task
// still prepares, before it marks the seek done: the play must go on either
// way (a mark that found the answer gone by used to leave the player
// refusing all data, the picture frozen for good). A record's end notice may
// come after its last picture left the buffer empty: the end is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudplayer/cloud_players.h"
#include "directplayer/direct_players.h"
#include "kxnetsdk/kxnetsdk.h"
#include "kxplay/kxplay_test.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "rtspplayer/rtsp_players.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;

// How a kind is made, how its source answers a seek (data-driven sources
// answer with their first block) and how it tells the end of a record.
struct Kind {
    const char* name;
    std::function<StreamPlayer*()> make;
    std::function<void(StreamPlayer*, const std::vector<uint8_t>&)> answer;
    std::function<void(StreamPlayer*)> end;
};

CRTSPCamera* rtspCamera(bool playback)
{
    CRTSPCamera* c = new CRTSPCamera;
    c->rtspURL = "rtsp://127.0.0.1:1/x";
    c->isPlayBack = playback;
    c->context = "ctx";
    return c;
}

StreamPlayer* madeByFactory(CCamera* camera)
{
    registerRtspPlayers();
    testsupport::NullPlayerListener none;
    IPlayer* p = PlayerFactory::createPlayer(camera, &none, 200);
    if (p == nullptr) delete camera;
    return dynamic_cast<StreamPlayer*>(p);
}

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> all = {
        {"cloud record",
         [] {
             CCloudPBPlayer* p = new CCloudPBPlayer;
             CCloudCamera* c = new CCloudCamera;
             c->context = "ctx";
             p->setCamera(c);
             return p;
         },
         [](StreamPlayer* p, const std::vector<uint8_t>&) { dynamic_cast<CCloudPBPlayer*>(p)->onMessage(3); },
         [](StreamPlayer* p) { dynamic_cast<CCloudPBPlayer*>(p)->onMessage(2); }},
        {"RTSP record", [] { return madeByFactory(rtspCamera(true)); },
         [](StreamPlayer* p, const std::vector<uint8_t>&) { dynamic_cast<RTSPPBPlayer*>(p)->onMessage(4); },
         [](StreamPlayer* p) { dynamic_cast<RTSPPBPlayer*>(p)->onMessage(5); }},
        {"RTSP live", [] { return madeByFactory(rtspCamera(false)); },
         [](StreamPlayer* p, const std::vector<uint8_t>&) { dynamic_cast<RTSPRTPlayer*>(p)->onMessage(4); },
         nullptr},
        {"device record",
         [] {
             CDirectPBPlayer* p = new CDirectPBPlayer;
             CDirectPBCamera* c = new CDirectPBCamera;
             c->context = "ctx";
             p->setCamera(c);
             return p;
         },
         [](StreamPlayer* p, const std::vector<uint8_t>& block) {
             std::vector<uint8_t> copy = block;
             CDirectPBPlayer::onData(0, KX_DATA_STREAM, copy.data(), static_cast<uint32_t>(copy.size()), p);
         },
         [](StreamPlayer* p) { CDirectPBPlayer::onPosition(0, 0, -1, p); }},
    };
    return all;
}

class PlayerKinds : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite()
    {
        s_dir = testsupport::makeTempDir();
        std::string error;
        s_before = new testsupport::PrivateStream();
        s_after = new testsupport::PrivateStream();
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 160, 120, 25, 25, 25, *s_before, &error)) << error;
        ASSERT_TRUE(testsupport::makeStream(s_dir, "h264", 160, 120, 25, 25, 25, *s_after, &error, 100)) << error;
    }
    static void TearDownTestSuite()
    {
        delete s_before;
        delete s_after;
        testsupport::removeTree(s_dir);
    }
    void SetUp() override { ASSERT_NE(nullptr, s_after); }

    static void feed(StreamPlayer* player, const testsupport::PrivateStream& s)
    {
        for (const auto& f : s.frames) {
            ASSERT_EQ(0, player->inputData(f.data(), static_cast<int>(f.size())));
        }
    }
    // The kind's player, stopped and gone also when an assertion ends the
    // test early.
    typedef std::unique_ptr<StreamPlayer, void (*)(StreamPlayer*)> Owned;
    static Owned make(const Kind& kind, IPlayerListener* listener)
    {
        Owned owned(kind.make(), [](StreamPlayer* p) {
            p->setState(PLAYER_STATE_STOPPED);
            p->detachWindow();
            CPlayHandleSet::removePlayHandle(p);
            delete p;
        });
        if (owned) {
            CPlayHandleSet::addPlayHandle(owned.get());
            owned->setListener(listener);
            owned->attachWindow(nullptr);
        }
        return owned;
    }
    static long long shown(StreamPlayer* player)
    {
        KxPortTestState st{};
        return KXPLAY_TestPortState(player->getPort(), &st) == 1 ? st.framesShown : -1;
    }

    static std::string s_dir;
    static testsupport::PrivateStream* s_before;
    static testsupport::PrivateStream* s_after;
};

std::string PlayerKinds::s_dir;
testsupport::PrivateStream* PlayerKinds::s_before = nullptr;
testsupport::PrivateStream* PlayerKinds::s_after = nullptr;

std::string kindName(const ::testing::TestParamInfo<size_t>& info)
{
    std::string name = kinds()[info.param].name;
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    return name;
}

class SeekAnswer : public PlayerKinds {};
class EndNotice : public PlayerKinds {};

TEST_P(SeekAnswer, AnsweredBeforeTheMarkThePicturesMoveOn)
{
    const Kind& kind = kinds()[GetParam()];
    testsupport::NullPlayerListener listener;
    Owned owned = make(kind, &listener);
    StreamPlayer* player = owned.get();
    ASSERT_NE(nullptr, player);
    ASSERT_GE(player->getPort(), 0);
    player->setState(PLAYER_STATE_PLAYING);
    feed(player, *s_before);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 25; })) << shown(player);

    // As the seek task does around the player's seekByTime; the source
    // answers before the mark.
    player->setState(PLAYER_STATE_PREPARING);
    player->notifyStreamDataReStart();
    player->resetBuffers();
    kind.answer(player, s_after->frames[0]);
    player->setState(PLAYER_STATE_SEEK_DONE);
    EXPECT_EQ(PLAYER_STATE_PLAYING, player->getState());
    feed(player, *s_after);
    ASSERT_TRUE(waitUntil([&] { return shown(player) >= 50; })) << shown(player);

    // A later seek marked done waits for its own answer, which then lets
    // the play go on.
    player->setState(PLAYER_STATE_PREPARING);
    player->setState(PLAYER_STATE_SEEK_DONE);
    EXPECT_EQ(PLAYER_STATE_SEEK_DONE, player->getState());
    EXPECT_EQ(-1, player->inputData(s_after->frames[0].data(), static_cast<int>(s_after->frames[0].size())));
    kind.answer(player, s_after->frames[0]);
    EXPECT_EQ(PLAYER_STATE_PLAYING, player->getState());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeekAnswer, ::testing::Range<size_t>(0, 4), kindName);

class Finished : public testsupport::NullPlayerListener {
public:
    std::atomic<int> count{0};
    void onPlayFinished(std::string) override { ++count; }
};

TEST_P(EndNotice, AfterTheLastPictureEmptiedTheBufferTheEndIsReportedOnce)
{
    const Kind& kind = kinds()[GetParam()];
    Finished listener;
    Owned owned = make(kind, &listener);
    StreamPlayer* player = owned.get();
    ASSERT_NE(nullptr, player);
    ASSERT_GE(player->getPort(), 0);
    player->setState(PLAYER_STATE_PLAYING);
    feed(player, *s_before);
    ASSERT_TRUE(waitUntil([&] { return shown(player) == 25 && player->isPlaySdkBufferEmpty(); })) << shown(player);
    EXPECT_EQ(0, listener.count);
    // No buffer report follows: the notice itself finds the buffer empty.
    kind.end(player);
    EXPECT_EQ(1, listener.count);
    kind.end(player);
    EXPECT_EQ(1, listener.count);
}

// The live kinds have no end of record.
INSTANTIATE_TEST_SUITE_P(Records, EndNotice, ::testing::Values<size_t>(0, 1, 3), kindName);

}  // namespace
