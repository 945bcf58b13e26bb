// The RTSP live player against gst-rtsp-server on 127.0.0.1: frames reach
// the player on the reactor's threads, and a player stopped or dropped while
// they flow lets no callback into freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "player/camera.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "rtspplayer/rtsp_players.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"

namespace {

using testsupport::waitUntil;

class Counts : public testsupport::NullPlayerListener {
public:
    std::atomic<int> blocks{0};
    std::atomic<int> playing{0};
    std::atomic<int> other{0};
    void onPlayerResult(std::string, int code, int source) override { ++(code == 4 && source == 0 ? playing : other); }
    void onReceiveData(std::string, int) override { ++blocks; }
};

StreamPlayer* livePlayer(const std::string& url, IPlayerListener* listener)
{
    registerRtspPlayers();
    CRTSPCamera* camera = new CRTSPCamera;
    camera->rtspURL = url;
    camera->context = "7";
    IPlayer* p = PlayerFactory::createPlayer(camera, listener, 200);
    if (p == nullptr) delete camera;
    return dynamic_cast<StreamPlayer*>(p);
}

TEST(RTSPPlayerPeer, PlayersDroppedWhileFramesFlow)
{
    if (!testsupport::haveGstRtspServer()) QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    options.shared = true;
    ASSERT_TRUE(server.start(options));
    for (int round = 0; round < 8; ++round) {
        Counts counts;
        StreamPlayer* player = livePlayer(server.url(), &counts);
        ASSERT_NE(nullptr, player);
        ASSERT_EQ(0, player->getStream());
        ASSERT_TRUE(waitUntil([&] { return counts.blocks >= 10; })) << "round " << round << ", " << counts.other;
        EXPECT_EQ(1, counts.playing.load());
        EXPECT_EQ(0, counts.other.load());
        // Odd rounds stop first, as the stop task does; even rounds drop the
        // player with the stream still open.
        if (round % 2 == 1) EXPECT_EQ(0, player->closeStream());
        delete player;
    }
}

}  // namespace
