// The player's converters: refused cleanly while none is installed, made
// once they are, and a stream converter fed junk produces nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "player/recorder.h"
#include "player/stream_converters.h"
#include "player_convert/player_converters.h"
#include "testsupport/files.h"

namespace {

TEST(PlayerConverters, WithoutMakersRecordingIsRefusedAndNothingIsMade)
{
    // The makers are shared by the whole process, so they are cleared here in case another test
    // has installed them; the other tests install their own and depend on no order.
    setPlayerConverterMakers(nullptr, nullptr);
    EXPECT_EQ(nullptr, makePlayerFileConverter("MP4"));
    EXPECT_EQ(nullptr, makePlayerStreamConverter("ts"));

    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("player_convert"));
    const std::string dir = tmp.path().string();
    MP4Recorder recorder;
    EXPECT_FALSE(recorder.startRecord((dir + "/a.mp4").c_str(), 0xFFFFFFFFu, 0));
    int error = 0;
    const unsigned char block[4] = {0, 0, 0, 1};
    // After the refused start the recorder must hold no half-open recording: both data and stop
    // are refused too.
    EXPECT_FALSE(recorder.recordData(block, sizeof block, &error));
    EXPECT_FALSE(recorder.stopRecord());
}

TEST(PlayerConverters, InstalledMakersMakeWhatThePlayerAsksFor)
{
    installPlayerConverters();
    std::unique_ptr<IPlayerFileConverter> mp4(makePlayerFileConverter("MP4"));
    EXPECT_NE(nullptr, mp4);
    for (const char* target : {"ps", "ts"}) {
        // Names the target in a failure message, since both pass through the same check.
        SCOPED_TRACE(target);
        std::unique_ptr<IPlayerStreamConverter> s(makePlayerStreamConverter(target));
        EXPECT_NE(nullptr, s);
    }
}

TEST(PlayerConverters, JunkGivesNoOutputAndAnUnopenedFileIsNotWritten)
{
    installPlayerConverters();
    std::unique_ptr<IPlayerStreamConverter> ts(makePlayerStreamConverter("ts"));
    // An assertion rather than an expectation, because the pointer is used right after.
    ASSERT_NE(nullptr, ts);
    const std::vector<uint8_t> junk(4096, 0x5A);
    // The result is not checked: junk may be accepted or refused, as long as no output follows.
    ts->inputData(junk.data(), static_cast<int32_t>(junk.size()));
    const unsigned char* out = nullptr;
    int length = -1;
    EXPECT_FALSE(ts->getOutput(&out, &length));

    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("player_convert"));
    const std::string dir = tmp.path().string();
    std::unique_ptr<IPlayerFileConverter> mp4(makePlayerFileConverter("MP4"));
    ASSERT_NE(nullptr, mp4);
    // The parent folders do not exist, so the file cannot be created and open has to report it.
    EXPECT_FALSE(mp4->open((dir + "/no/such/dir/a.mp4").c_str()));
}

}  // namespace
