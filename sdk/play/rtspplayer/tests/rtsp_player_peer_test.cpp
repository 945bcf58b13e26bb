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
#include "testsupport/shown_pictures.h"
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

// ffmpeg's record with B-frames and a key frame every two seconds: the
// server answers a PLAY from an odd second with the even one before it.
TEST(RTSPPlayerPeer, PlaybackShowsThePictureOfTheAskedTimeFirst)
{
    if (!testsupport::haveGstRtspServer()) QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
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

    struct Case {
        int start;  // the camera's start time
        int seek;   // -1: none
        int first;  // the first frame shown from the asked time
    };
    for (const Case c : {Case{3, -1, 75}, Case{0, 5, 125}, Case{0, 7, 175}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " seek " << c.seek);
        testsupport::ShownPictures pictures;
        ASSERT_EQ(1, KxRenderSink_Register(pictures.sink()));
        std::vector<int> shown;
        {
            registerRtspPlayers();
            CRTSPCamera* camera = new CRTSPCamera;
            camera->rtspURL = server.url();
            camera->isPlayBack = true;
            camera->startTime = c.start;
            camera->context = "8";
            Counts counts;
            IPlayer* made = PlayerFactory::createPlayer(camera, &counts, 200);
            RTSPPBPlayer* player = dynamic_cast<RTSPPBPlayer*>(made);
            ASSERT_NE(nullptr, player);
            player->attachWindow(pictures.sink());
            player->setState(PLAYER_STATE_PLAYING);
            ASSERT_EQ(0, player->play());
            ASSERT_TRUE(waitUntil([&] { return pictures.size() >= 1; }));
            if (c.seek >= 0) {
                // As the seek task does around the player's seekByTime.
                player->setState(PLAYER_STATE_PREPARING);
                player->notifyStreamDataReStart();
                player->resetBuffers();
                ASSERT_EQ(0, player->seekByTime(c.seek));
                player->setState(PLAYER_STATE_SEEK_DONE);
            }
            // A second of pictures from the asked time on.
            ASSERT_TRUE(waitUntil([&] {
                for (int i : frames.indexesOf(pictures.luma())) {
                    if (i >= c.first + 25) return true;
                }
                return false;
            })) << testing::PrintToString(frames.indexesOf(pictures.luma()));
            player->stop();
            delete player;
            shown = frames.indexesOf(pictures.luma());
        }
        KxRenderSink_Unregister(pictures.sink());
        // Before a seek: pictures from the start, all before the key frame
        // the server seeks to.
        size_t at = 0;
        if (c.seek >= 0) {
            while (at < shown.size() && shown[at] >= 0 && shown[at] < c.seek / 2 * 50) ++at;
            ASSERT_GE(at, 1u);
        }
        std::vector<int> after(shown.begin() + static_cast<long>(at), shown.end());
        ASSERT_GE(after.size(), 26u) << testing::PrintToString(shown);
        after.resize(26);
        std::vector<int> want;
        for (int i = c.first; i <= c.first + 25; ++i) want.push_back(i);
        EXPECT_EQ(want, after) << "shown " << testing::PrintToString(shown);
    }
}

}  // namespace
