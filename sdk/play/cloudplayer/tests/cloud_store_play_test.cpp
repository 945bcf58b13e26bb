// The cloud playback player against the cloud store simulator: the index is
// asked for with X-WSSE, then AES-128 HLS whose slices are KAV sealed with
// the device's stream key. The right key shows every picture and reports
// the end once; another key is refused once ("11") and shows nothing. The
// store's password and token reach no log line.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_listener.h"
#include "cloudplayer/cloud_players.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "servicesim/service_simulators.h"
#include "testsupport/files.h"
#include "testsupport/hls_vod.h"
#include "testsupport/kit_log_capture.h"
#include "testsupport/play_ports.h"
#include "testsupport/sealed_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;
namespace fs = std::filesystem;

const char kUserKey[] = "store-user-key-1";
const int kPictures = 75;

using cloudtest::countFrame;
using cloudtest::Listener;

class CloudStorePlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.make("qz_cloud_store_play"));
        const fs::path folder = dir.path() / "store";
        fs::create_directories(folder);
        // Three one-second slices of sealed pictures, AES-128 on top; the
        // key by its full address on the store, as a store names it.
        testsupport::PrivateStream sealed;
        std::string error;
        ASSERT_TRUE(testsupport::makeSealedStream(dir.path().string(), 160, 120, kPictures, 25, 25,
                                                  testsupport::deviceStreamKey(kUserKey), sealed, &error))
            << error;
        std::vector<std::vector<uint8_t>> slices(3);
        for (size_t i = 0; i < sealed.frames.size(); ++i) {
            slices[i / 25].insert(slices[i / 25].end(), sealed.frames[i].begin(), sealed.frames[i].end());
        }
        qzsim::CloudStoreSimulator::Options o;
        o.user = "store-user";
        o.password = "store-pass-99";
        o.bucket = "bkt";
        o.host = "obj.example";
        o.folder = folder.string();
        store.reset(new qzsim::CloudStoreSimulator(o));
        ASSERT_TRUE(store->start());
        std::vector<uint8_t> key(16);
        for (int i = 0; i < 16; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + 5);
        testsupport::writeHlsPlaylist(folder, slices, {1.0, 1.0, 1.0}, "kav", ".kav", key,
                                      store->base() + "/objects/key.bin");
    }

    CCloudCamera* camera(const std::string& userKey)
    {
        CCloudCamera* c = new CCloudCamera();
        c->iProtoType = 4;
        c->extraInfo = "{\"username\":\"store-user\",\"password\":\"store-pass-99\",\"host\":\"obj.example\","
                       "\"bucket\":\"bkt\",\"path\":\"index.m3u8\",\"url\":\"" + store->base() + "\"}";
        c->needDecrypt = true;
        c->decryptKey = testsupport::deviceStreamKey(userKey);
        c->timeout = 10;
        c->context = "ctx";
        return c;
    }

    testsupport::TempDir dir;
    std::unique_ptr<qzsim::CloudStoreSimulator> store;
};

// One play of the record with the given user key, until done says so.
struct StorePlay {
    Listener listener;
    std::atomic<int> frames{0};
    KxRenderSink sink = {countFrame, nullptr, &frames};
    CCloudPBPlayer player;

    bool start(CCloudCamera* camera)
    {
        if (KxRenderSink_Register(&sink) != 1) return false;
        CPlayHandleSet::addPlayHandle(&player);
        player.setCamera(camera);
        player.setListener(&listener);
        player.attachWindow(&sink);
        player.setState(PLAYER_STATE_PLAYING);
        return player.play() == 0;
    }
    ~StorePlay()
    {
        player.stop();
        CPlayHandleSet::removePlayHandle(&player);
        KxRenderSink_Unregister(&sink);
    }
};

TEST_F(CloudStorePlay, SealedKavSlicesPlayWithTheUsersKeyAndAnotherKeyIsRefusedOnce)
{
    testsupport::KitLogCapture log;
    {
        StorePlay run;
        ASSERT_TRUE(run.start(camera(kUserKey)));
        ASSERT_TRUE(waitUntil([&] { return run.listener.count("finished:ctx") == 1; }, 120000))
            << testing::PrintToString(run.listener.events()) << " frames " << run.frames.load();
        EXPECT_EQ(kPictures, run.frames.load());
        EXPECT_EQ(0, run.listener.count("result:ctx,11,1"));
        EXPECT_EQ(1, run.listener.count("finished:ctx"));
    }
    EXPECT_EQ(0, store->wsseFailures());
    // The slices came from the store, each asked for with its token.
    int sliceRequests = 0;
    for (const auto& r : store->requests()) sliceRequests += r.path == "/dowload/file-stream/s3?client-id=1" ? 1 : 0;
    EXPECT_EQ(3, sliceRequests);
    {
        StorePlay run;
        const long long before = testsupport::openPortFrames(false);
        ASSERT_TRUE(run.start(camera("not-the-key")));
        ASSERT_TRUE(waitUntil([&] { return run.listener.count("result:ctx,11,1") >= 1; }, 120000))
            << testing::PrintToString(run.listener.events());
        // Once every picture of the three slices has been refused.
        ASSERT_TRUE(waitUntil([&] { return testsupport::openPortFrames(false) - before >= kPictures; }, 120000))
            << testsupport::openPortFrames(false) - before;
        EXPECT_EQ(1, run.listener.count("result:ctx,11,1")) << testing::PrintToString(run.listener.events());
        EXPECT_EQ(0, run.frames.load());
    }
    EXPECT_FALSE(log.text().empty());
    EXPECT_FALSE(log.contains("store-pass-99"));
    EXPECT_FALSE(log.contains("store-token-7"));
}

}  // namespace
