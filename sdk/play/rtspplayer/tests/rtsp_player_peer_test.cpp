// The RTSP players against gst-rtsp-server on 127.0.0.1: frames reach the
// live player on the reactor's threads, and a player stopped or dropped while
// they flow lets no callback into freed memory; the playback player shows
// first the picture of the asked time, although the server starts at the key
// frame before it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "player/camera.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "rtspplayer/rtsp_players.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/null_player_listener.h"
#include "testsupport/peer_required.h"
#include "testsupport/playback_seek.h"
#include "testsupport/wait.h"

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
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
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
        if (round % 2 == 1) {
            EXPECT_EQ(0, player->closeStream());
        }
        delete player;
    }
}

// ffmpeg's record with B-frames and a key frame every two seconds: the
// server answers a PLAY from an odd second with the even one before it. A
// seek's answer names where the playing media is when it answers, which can
// be a frame or two after that key frame when it already sent them.
TEST(RTSPPlayerPeer, PlaybackShowsThePictureOfTheAskedTimeFirst)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_rtsp_pb_seek"));
    const std::string record = (dir.path() / "rec.mp4").string();
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 10 -pix_fmt yuv420p "
                         "-c:v libx264 -g 50 '" + record + "'")
                            .c_str()));
    testsupport::FfmpegPictures frames;
    ASSERT_TRUE(frames.load(record, (dir.path() / "rec.yuv").string(), 160, 120));
    ASSERT_EQ(250u, frames.count());
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    options.mount = "/rec";
    options.launch = "( filesrc location=" + record + " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )";
    ASSERT_TRUE(server.start(options));

    // Keys at 0, 2, 4, 6 and 8 s.
    for (const testsupport::PlaybackSeekCase c : {testsupport::PlaybackSeekCase{3, -1, 75, 25},
                                                  testsupport::PlaybackSeekCase{0, 5, 125, 25},
                                                  testsupport::PlaybackSeekCase{0, 7, 175, 25}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " seek " << c.seek);
        std::vector<int> shown;
        ASSERT_TRUE(testsupport::playRtspRecord(server.url(), c, frames, &shown));
        EXPECT_TRUE(testsupport::firstShownIsTheAskedOne(shown, c, c.seek / 2 * 50, c.seek >= 0 ? 2 : 0));
    }
}

}  // namespace
