#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "infra/sps_reader.h"
#include "testsupport/bit_writer.h"

using namespace Korvex::Ravud;

namespace {

using Bytes = std::vector<uint8_t>;
using Bits = testsupport::BitWriter;


struct H264Fields {
    uint32_t profile = 66;
    uint32_t chroma = 1;
    bool scaling = false;  // one list present, with a delta that ends it
    uint32_t pocType = 0;
    uint32_t pocCycle = 0;
    uint32_t widthMbsMinus1 = 119;
    uint32_t heightUnitsMinus1 = 67;
    bool frameMbsOnly = true;
    bool crop = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool timing = false;
    uint32_t unitsInTick = 1, timeScale = 50;
    bool chromaFields = false;  // written whatever the profile
};

// An SPS body (no NAL header), and the number of bits up to the VUI flag.
Bytes h264Sps(const H264Fields& s, size_t* bitsBeforeVui = nullptr)
{
    Bits b;
    b.bits(s.profile, 8).bits(0, 8).bits(40, 8).ue(0);
    if (s.chromaFields || s.profile >= 100) {
        b.ue(s.chroma);
        if (s.chroma == 3) {
            b.bits(0, 1);
        }
        b.ue(0).ue(0).bits(0, 1).bits(s.scaling ? 1 : 0, 1);
        if (s.scaling) {
            const int lists = s.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                // Present, its first delta takes the scale to 0 (the list
                // ends there).
                b.bits(1, 1).se(-8);
            }
        }
    }
    b.ue(0).ue(s.pocType);
    if (s.pocType == 0) {
        b.ue(2);
    } else if (s.pocType == 1) {
        b.bits(0, 1).se(1).se(-1).ue(s.pocCycle);
        for (uint32_t i = 0; i < s.pocCycle; ++i) {
            b.se(2);
        }
    }
    b.ue(4).bits(0, 1).ue(s.widthMbsMinus1).ue(s.heightUnitsMinus1).bits(s.frameMbsOnly ? 1 : 0, 1);
    if (!s.frameMbsOnly) {
        b.bits(0, 1);
    }
    b.bits(1, 1).bits(s.crop ? 1 : 0, 1);
    if (s.crop) {
        b.ue(s.cropLeft).ue(s.cropRight).ue(s.cropTop).ue(s.cropBottom);
    }
    if (bitsBeforeVui != nullptr) {
        *bitsBeforeVui = b.bitCount();
    }
    b.bits(s.timing ? 1 : 0, 1);
    if (s.timing) {
        // No aspect ratio, overscan, signal type or chroma location; timing.
        b.bits(0, 4).bits(1, 1).bits(s.unitsInTick, 32).bits(s.timeScale, 32).bits(1, 1);
    }
    return b.trailing().data();
}

}  // namespace

// The shown size follows the chroma format and the field coding; the coded
// size does not.
TEST(H264SpsReader, CroppingUnitsFollowChromaAndFields)
{
    struct Case {
        const char* what;
        uint32_t profile, chroma;
        bool frameMbsOnly;
        uint32_t heightUnitsMinus1, cropRight, cropBottom;
        int64_t codedHeight, width, height;
    } cases[] = {
        {"4:2:0 progressive 1080", 100, 1, true, 67, 0, 4, 1088, 1920, 1080},
        {"4:2:0 field coded 1080", 100, 1, false, 33, 0, 2, 1088, 1920, 1080},
        {"4:2:2 field coded 1080", 122, 2, false, 33, 0, 4, 1088, 1920, 1080},
        {"4:2:2 progressive", 122, 2, true, 67, 1, 8, 1088, 1918, 1080},
        {"4:4:4", 244, 3, true, 67, 3, 8, 1088, 1917, 1080},
        {"monochrome", 100, 0, true, 67, 2, 8, 1088, 1918, 1080},
        {"baseline", 66, 1, true, 67, 0, 4, 1088, 1920, 1080},
    };
    for (const Case& c : cases) {
        H264Fields s;
        s.profile = c.profile;
        s.chroma = c.chroma;
        s.frameMbsOnly = c.frameMbsOnly;
        s.heightUnitsMinus1 = c.heightUnitsMinus1;
        s.crop = true;
        s.cropRight = c.cropRight;
        s.cropBottom = c.cropBottom;
        const Bytes body = h264Sps(s);
        CBitReader br(body.data(), body.size());
        H264Sps sps;
        ASSERT_EQ(SpsRead::kWhole, readH264Sps(br, sps)) << c.what;
        EXPECT_EQ(1920, sps.codedWidth()) << c.what;
        EXPECT_EQ(c.codedHeight, sps.codedHeight()) << c.what;
        EXPECT_EQ(c.width, sps.width()) << c.what;
        EXPECT_EQ(c.height, sps.height()) << c.what;
        EXPECT_EQ(c.frameMbsOnly, sps.frameMbsOnly) << c.what;
        EXPECT_EQ(40u, sps.level) << c.what;
    }
}

// What each caller's rules change: which profiles carry the chroma fields,
// how many scaling lists 4:4:4 has, how long a picture order cycle may be.
TEST(H264SpsReader, RulesOfTheCallers)
{
    H264Fields p244;
    p244.profile = 244;
    p244.chroma = 3;
    p244.scaling = true;
    p244.timing = true;
    const Bytes body244 = h264Sps(p244);
    H264Fields p244Bare = p244;
    p244Bare.chromaFields = false;
    p244Bare.profile = 66;  // written without chroma fields ...
    Bytes bare = h264Sps(p244Bare);
    bare[0] = 244;  // ... and then named 244

    H264SpsRules four;
    four.fourHighProfilesOnly = true;
    four.eightScalingLists = true;
    four.maxPocCycle = 15;
    {
        CBitReader br(body244.data(), body244.size());
        H264Sps sps;
        ASSERT_EQ(SpsRead::kWhole, readH264Sps(br, sps));
        EXPECT_EQ(3u, sps.chromaFormat);
        EXPECT_EQ(1920, sps.codedWidth());
        EXPECT_TRUE(sps.timing);
        EXPECT_EQ(50u, sps.timeScale);
    }
    {
        CBitReader br(bare.data(), bare.size());
        H264Sps sps;
        readH264Sps(br, sps);
        EXPECT_NE(1920, sps.codedWidth()) << "read with chroma fields it does not have";
    }
    {
        CBitReader br(bare.data(), bare.size());
        H264Sps sps;
        ASSERT_EQ(SpsRead::kWhole, readH264Sps(br, sps, four));
        EXPECT_EQ(1u, sps.chromaFormat);
        EXPECT_EQ(1920, sps.codedWidth());
        EXPECT_EQ(50u, sps.timeScale);
    }
    H264Fields cycle;
    cycle.pocType = 1;
    cycle.pocCycle = 16;
    const Bytes longCycle = h264Sps(cycle);
    {
        CBitReader br(longCycle.data(), longCycle.size());
        H264Sps sps;
        EXPECT_EQ(SpsRead::kWhole, readH264Sps(br, sps));
        CBitReader limited(longCycle.data(), longCycle.size());
        EXPECT_EQ(SpsRead::kRefused, readH264Sps(limited, sps, four));
        EXPECT_EQ(0u, sps.widthInMbsMinus1) << "nothing after the refusal is read";
    }
    H264Fields poc3;
    poc3.pocType = 3;
    const Bytes bad = h264Sps(poc3);
    CBitReader br(bad.data(), bad.size());
    H264Sps sps;
    EXPECT_EQ(SpsRead::kRefused, readH264Sps(br, sps));
}

// Cut anywhere: never a read past the end; before the cropping is whole the
// SPS is cut, inside the VUI only the VUI is.
TEST(H264SpsReader, EveryCutIsSeen)
{
    H264Fields s;
    s.profile = 100;
    s.scaling = true;
    s.crop = true;
    s.cropBottom = 4;
    s.timing = true;
    size_t beforeVui = 0;
    const Bytes body = h264Sps(s, &beforeVui);
    for (size_t length = 0; length <= body.size(); ++length) {
        const Bytes cut(body.begin(), body.begin() + static_cast<long>(length));
        // An exact heap copy, so a read past the end would be seen.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length + 1]);
        std::copy(cut.begin(), cut.end(), exact.get());
        CBitReader br(exact.get(), length);
        H264Sps sps;
        const SpsRead read = readH264Sps(br, sps);
        if (length * 8 < beforeVui) {
            EXPECT_EQ(SpsRead::kCut, read) << length;
        } else if (length + 4 < body.size()) {
            // The 65 bits of timing are not all there.
            EXPECT_EQ(SpsRead::kVuiCut, read) << length;
            EXPECT_EQ(1080, sps.height()) << length;
        } else if (length == body.size()) {
            EXPECT_EQ(SpsRead::kWhole, read);
            EXPECT_EQ(1080, sps.height());
            EXPECT_EQ(50u, sps.timeScale);
        }
    }
}

namespace {

struct H265Fields {
    uint32_t subLayersMinus1 = 0;
    bool subProfile = true;
    uint32_t spsId = 0;
    uint32_t chroma = 1;
    uint32_t width = 1920, height = 1088;
    bool window = false;
    uint32_t winBottom = 0, winRight = 0;
    uint32_t depthMinus8 = 0;
    uint32_t minCbMinus3 = 0, diff = 3;
};

Bytes h265Sps(const H265Fields& s)
{
    Bits b;
    b.bits(0, 4).bits(s.subLayersMinus1, 3).bits(1, 1);
    b.bits(0x01, 8).bits(0x60000000, 32).bits(0x900000000000ull, 48).bits(123, 8);
    for (uint32_t i = 0; i < s.subLayersMinus1; ++i) {
        b.bits(s.subProfile ? 1 : 0, 1).bits(1, 1);
    }
    if (s.subLayersMinus1 > 0) {
        for (uint32_t i = s.subLayersMinus1; i < 8; ++i) {
            b.bits(0, 2);
        }
    }
    for (uint32_t i = 0; i < s.subLayersMinus1; ++i) {
        if (s.subProfile) {
            b.bits(0, 88);
        }
        b.bits(90, 8);
    }
    b.ue(s.spsId).ue(s.chroma);
    if (s.chroma == 3) {
        b.bits(0, 1);
    }
    b.ue(s.width).ue(s.height).bits(s.window ? 1 : 0, 1);
    if (s.window) {
        b.ue(0).ue(s.winRight).ue(0).ue(s.winBottom);
    }
    b.ue(s.depthMinus8).ue(s.depthMinus8).ue(4).bits(1, 1);
    for (uint32_t i = 0; i <= s.subLayersMinus1; ++i) {
        b.ue(4).ue(2).ue(0);
    }
    b.ue(s.minCbMinus3).ue(s.diff);
    return b.trailing().data();
}

}  // namespace

TEST(H265SpsReader, ValuesWindowAndFaults)
{
    using R = H265SpsResult;
    struct Case {
        const char* what;
        H265Fields fields;
        R::Fault fault;
        int64_t shownWidth, shownHeight;
    };
    H265Fields base;
    H265Fields window = base;
    window.window = true;
    window.winBottom = 4;
    window.winRight = 1;
    H265Fields window444 = window;
    window444.chroma = 3;
    H265Fields layers = base;
    layers.subLayersMinus1 = 2;
    H265Fields seven = base;
    seven.subLayersMinus1 = 7;
    H265Fields id32 = base;
    id32.spsId = 32;
    H265Fields bigBlock = base;
    bigBlock.minCbMinus3 = 28;
    H265Fields bigDiff = base;
    bigDiff.diff = 31;
    const Case cases[] = {
        {"1088 coded", base, R::kNone, 1920, 1088},
        {"4:2:0 window", window, R::kNone, 1918, 1080},
        {"4:4:4 window", window444, R::kNone, 1919, 1084},
        {"sub-layers", layers, R::kNone, 1920, 1088},
        {"seven sub-layers", seven, R::kSubLayers, 0, 0},
        {"sps id 32", id32, R::kSpsId, 0, 0},
        {"minimum coding block 31", bigBlock, R::kMinCodingBlock, 1920, 1088},
        {"coding block difference 31", bigDiff, R::kCodingBlockDifference, 1920, 1088},
    };
    for (const Case& c : cases) {
        const Bytes body = h265Sps(c.fields);
        CBitReader br(body.data(), body.size());
        H265Sps sps;
        const R r = readH265Sps(br, sps, H265SpsPart::kCodingBlocks);
        EXPECT_EQ(c.fault, r.fault) << c.what;
        if (c.shownWidth != 0) {
            EXPECT_EQ(c.shownWidth, sps.shownWidth()) << c.what;
            EXPECT_EQ(c.shownHeight, sps.shownHeight()) << c.what;
            EXPECT_EQ(0x01, sps.ptl.profileByte) << c.what;
            EXPECT_EQ(0x60000000u, sps.ptl.compatibility) << c.what;
            EXPECT_EQ(0x900000000000ull, sps.ptl.constraints) << c.what;
            EXPECT_EQ(123, sps.ptl.level) << c.what;
        }
    }
}

// A part that is not asked for is not read: a fault after it goes unseen.
TEST(H265SpsReader, StopsAtThePartAskedFor)
{
    H265Fields s;
    s.diff = 31;
    const Bytes body = h265Sps(s);
    for (H265SpsPart part : {H265SpsPart::kSize, H265SpsPart::kWindow, H265SpsPart::kBitDepths}) {
        CBitReader br(body.data(), body.size());
        H265Sps sps;
        EXPECT_EQ(H265SpsResult::kNone, readH265Sps(br, sps, part).fault);
        EXPECT_EQ(1920u, sps.width);
    }
}

TEST(H265SpsReader, CutsAndShortProfiles)
{
    H265Fields s;
    s.subLayersMinus1 = 1;
    const Bytes body = h265Sps(s);
    int seen = 0;
    for (size_t length = 0; length < body.size(); ++length) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length + 1]);
        std::copy(body.begin(), body.begin() + static_cast<long>(length), exact.get());
        CBitReader br(exact.get(), length);
        H265Sps sps;
        const H265SpsResult r = readH265Sps(br, sps, H265SpsPart::kCodingBlocks);
        EXPECT_NE(H265SpsResult::kNone, r.fault) << length;
        seen |= 1 << r.fault;
    }
    EXPECT_TRUE(seen & (1 << H265SpsResult::kCut));
    EXPECT_TRUE(seen & (1 << H265SpsResult::kPtlCut));
    EXPECT_TRUE(seen & (1 << H265SpsResult::kSubLayerProfileCut));
}
