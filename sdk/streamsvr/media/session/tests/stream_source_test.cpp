// A stream source that implements only what it has: the rest answers the
// interface's failure values, and the reserved slots set the last error.
#include <gtest/gtest.h>

#include "infra/error.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamSvr {
namespace {

// Overrides start alone, so the other calls the test makes, destroy included, reach the
// interface's own versions.
struct BareLive : ILiveStreamSource {
    int start(const StreamFrameProc&) override { return 0; }
};

// Overrides pause alone, for the same purpose on the playback interface.
struct BareVod : IVodStreamSource {
    int pause() override { return 0; }
};

TEST(StreamSourceTest, DefaultsOfTheLiveInterface) {
    ILiveStreamSource* live = new BareLive;
    EXPECT_EQ(0, live->start(StreamFrameProc()));
    EXPECT_EQ(-1, live->init(StreamEventProc()));
    EXPECT_EQ(-1, live->setIFrame());
    EXPECT_EQ(-1, live->enableOneMedia(0));
    int ssrc[8] = {};
    // Starts at 8 so that the 0 expected below can only come from getSsrc writing it.
    int count = 8;
    live->getSsrc(ssrc, &count);
    EXPECT_EQ(0, count) << "no SSRCs";
    Ravud::setLastError(0);
    // Pointers to members let one loop check all twelve slots through the interface pointer.
    bool (ILiveStreamSource::*const slots[])() = {
        &ILiveStreamSource::reserved1, &ILiveStreamSource::reserved2,  &ILiveStreamSource::reserved3,
        &ILiveStreamSource::reserved4, &ILiveStreamSource::reserved5,  &ILiveStreamSource::reserved6,
        &ILiveStreamSource::reserved7, &ILiveStreamSource::reserved8,  &ILiveStreamSource::reserved9,
        &ILiveStreamSource::reserved10, &ILiveStreamSource::reserved11, &ILiveStreamSource::reserved12};
    for (auto slot : slots) {
        // Cleared before each call; otherwise the error left by the previous slot would satisfy
        // the check for one that sets nothing.
        Ravud::setLastError(0);
        EXPECT_FALSE((live->*slot)());
        EXPECT_EQ(static_cast<uint32_t>(kStreamSourceReservedError), Ravud::getLastError());
    }
    live->destroy();
}

// Calls the one overridden method first, then checks that the inherited ones report failure: -1
// from those returning int, false from replay.
TEST(StreamSourceTest, DefaultsOfThePlaybackInterface) {
    IVodStreamSource* vod = new BareVod;
    EXPECT_EQ(0, vod->pause());
    EXPECT_EQ(-1, vod->resume());
    EXPECT_EQ(-1, vod->setSpeed(2.0f));
    EXPECT_EQ(-1, vod->seekByByte(10));
    EXPECT_FALSE(vod->replay());
    int64_t position = 5;
    EXPECT_EQ(-1, vod->getPosition(&position));
    uint8_t iOnly = 1;
    EXPECT_EQ(-1, vod->setOption(IVodStreamSource::kOptionIFrameOnly, &iOnly));
    int ssrc[8] = {};
    int count = 8;
    vod->getSsrc(ssrc, &count);
    EXPECT_EQ(0, count);
    // Cleared so that the error read below comes from the reserved slot and not from an earlier
    // call.
    Ravud::setLastError(0);
    EXPECT_FALSE(vod->reserved12());
    EXPECT_EQ(static_cast<uint32_t>(kStreamSourceReservedError), Ravud::getLastError());
    vod->destroy();
}

}  // namespace
}  // namespace StreamSvr
}  // namespace Korvex
