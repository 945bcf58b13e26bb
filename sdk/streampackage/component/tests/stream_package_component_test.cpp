// The "StreamPackage" component: made by name through the registry, frames
// described by property maps, output handed back per frame.
#include "streampackage_component/stream_package_component.h"

#include <gtest/gtest.h>

#include <ctime>

#include "infra/error.h"
#include "streampackage_base/stream_package.h"

using namespace Korvex;
using namespace Korvex::StreamPackage;

namespace {

// init() runs before each creation, so a test works alone or in any order. A name without a
// packager still gives a non-null object, so a non-null result says nothing about the format being
// known.
Component::TComPtr<IStreamPackage> make(const char* name)
{
    init();
    return Component::createComponentObject<IStreamPackage>(Component::ClassID(), Component::defaultServerInfo(),
                                                            std::string(name));
}

// Builds an Annex B frame: the start code 00 00 00 01, then 0x65, whose low five bits give NAL
// type 5 (an IDR slice). The filler 0x5A has no zero bytes, so no second start code can appear. n
// must be at least 5, as the first five bytes are written unconditionally.
std::vector<uint8_t> idr(size_t n)
{
    std::vector<uint8_t> v(n, 0x5A);
    v[0] = 0;
    v[1] = 0;
    v[2] = 0;
    v[3] = 1;
    v[4] = 0x65;
    return v;
}

// subtype is in the map's own numbering, one above the SG values used here: 1 becomes SG_SUBTYPE_I
// and 2 becomes SG_SUBTYPE_P.
PropertyMap videoMap(int64_t subtype, int64_t ts)
{
    PropertyMap m;
    m["frametype"] = 'V';
    m["framesubtype"] = subtype;
    m["encodetype"] = 2;  // H.264 in the parser's numbering
    m["timestamp"] = ts;
    m["width"] = 640;
    m["height"] = 480;
    m["rate"] = 25;
    return m;
}

}  // namespace

TEST(StreamPackageComponent, FormatNames)
{
    // A format name matches when it is all lower case or all upper case; the second loop shows
    // that a mix is not accepted.
    for (const char* name : {"ts", "TS", "ps", "PS", "kxps", "KXPS", "rizori", "RIZORI", "raza", "RAZA"}) {
        auto c = make(name);
        ASSERT_TRUE(c) << name;
        const SGEncodeTypeInfo* list = nullptr;
        uint32_t count = 0;
        EXPECT_TRUE(c->getSupportedEncodeTypes(0, &list, &count)) << name;
    }
    // Mixed case and unknown names make a component without a packager.
    for (const char* name : {"Ps", "tS", "mp4", ""}) {
        auto c = make(name);
        ASSERT_TRUE(c) << name;
        // Frames and maps built the same way are accepted by "ts" and "ps" in the tests below, so
        // the refusal here comes from the name alone.
        const std::vector<uint8_t> frame = idr(100);
        PropertyMap m = videoMap(1, 1000);
        EXPECT_FALSE(c->inputFrame(frame.data(), static_cast<uint32_t>(frame.size()), m)) << name;
        Memory::CPacket packet(4096, 0);
        EXPECT_FALSE(c->inputFrameTo(frame.data(), static_cast<uint32_t>(frame.size()), m, packet)) << name;
        EXPECT_FALSE(c->setParam("rtp_ssrc", 1)) << name;
        StreamPackageDataPtr out;
        // Refused input leaves nothing waiting, and getOutput sets its own error code over
        // whatever the earlier failures left.
        EXPECT_FALSE(c->getOutput(out));
        EXPECT_EQ(errPackageNoOutput, Ravud::getLastError());
    }
    EXPECT_EQ(PACKAGE_ASF_STREAM, CStreamPackage::packageTypeOf("asf"));
    EXPECT_EQ(PACKAGE_FLV_STREAM, CStreamPackage::packageTypeOf("FLV"));
    EXPECT_EQ(PACKAGE_KAV, CStreamPackage::packageTypeOf("kav"));
    EXPECT_EQ(PACKAGE_RTP, CStreamPackage::packageTypeOf("RTP"));
    EXPECT_EQ(-1, CStreamPackage::packageTypeOf("Ts"));
}

// Feeds the same frames through the component and through the C handle interface and compares the
// joined bytes. Both sides must get equal field values, or the comparison would fail for reasons
// unrelated to packaging.
TEST(StreamPackageComponent, OutputEqualsTheHandleInterfaceBytes)
{
    for (const char* name : {"ts", "ps"}) {
        auto c = make(name);
        ASSERT_TRUE(c);
        std::vector<uint8_t> viaHandle;
        SGPackageCallbacks callbacks = {};
        callbacks.user = &viaHandle;
        // The lambda captures nothing, so it converts to the plain function pointer the callback
        // field needs, and the target vector travels through user. Appending makes the result
        // independent of how many callbacks one frame causes.
        callbacks.output = [](SGOutputInfo* o, void* u) {
            auto* v = static_cast<std::vector<uint8_t>*>(u);
            v->insert(v->end(), o->data, o->data + o->length);
        };
        StreamPackageHandle h = stream_package_create(name[0] == 't' ? PACKAGE_TS : PACKAGE_PS, &callbacks);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, stream_package_open(h, nullptr));
        std::vector<uint8_t> viaComponent;
        // Lengths run from 300 to 500 bytes and timestamps from 1000 to 1160. Only the first frame
        // is marked as a key frame, although the payload pattern is the same for all five.
        for (int i = 0; i < 5; ++i) {
            const std::vector<uint8_t> frame = idr(300 + 50 * i);
            PropertyMap m = videoMap(i == 0 ? 1 : 2, 1000 + 40 * i);
            ASSERT_TRUE(c->inputFrame(frame.data(), static_cast<uint32_t>(frame.size()), m)) << name << i;
            StreamPackageDataPtr out;
            // The output is fetched after every frame because the component keeps only the latest
            // one; fetching once after the loop would lose four frames.
            ASSERT_TRUE(c->getOutput(out));
            viaComponent.insert(viaComponent.end(), out->getData(), out->getData() + out->getLength());

            SGFrameInfo f = {};
            f.size = SG_FRAME_INFO_SIZE;
            f.data = frame.data();
            f.length = static_cast<uint32_t>(frame.size());
            f.frameType = SG_FRAME_VIDEO;
            f.frameSubType = i == 0 ? SG_SUBTYPE_I : SG_SUBTYPE_P;
            f.encodeType = SG_ENC_H264;
            f.timeStamp = 1000 + 40 * i;
            f.width = 640;
            f.height = 480;
            f.frameRate = 25;
            ASSERT_EQ(0, stream_package_input_frame(h, &f));
        }
        EXPECT_EQ(viaHandle, viaComponent) << name;
        stream_package_close(h);
        stream_package_destroy(h);
    }
}

// A second inputFrame replaces an output that was not fetched, and getOutput hands an output over
// once.
TEST(StreamPackageComponent, OnlyTheLastOutputWaits)
{
    auto c = make("ts");
    const std::vector<uint8_t> a = idr(100);
    const std::vector<uint8_t> b = idr(1000);
    PropertyMap first = videoMap(1, 1000);
    PropertyMap second = videoMap(1, 1040);
    ASSERT_TRUE(c->inputFrame(a.data(), 100, first));
    ASSERT_TRUE(c->inputFrame(b.data(), 1000, second));
    StreamPackageDataPtr out;
    ASSERT_TRUE(c->getOutput(out));
    // PAT, PMT and the six packets of the second frame's PES.
    EXPECT_EQ(188u * 8, out->getLength());
    // The first getOutput emptied the slot, so this call must fail and not repeat the same data.
    StreamPackageDataPtr again;
    EXPECT_FALSE(c->getOutput(again));
    EXPECT_EQ(errPackageNoOutput, Ravud::getLastError());
}

// inputFrame takes the map by reference and may change it: missing type keys are inserted with the
// value 0, even though the frame is then refused.
TEST(StreamPackageComponent, MissingFrameTypeIsAddedAndRefused)
{
    auto c = make("ps");
    const std::vector<uint8_t> frame = idr(100);
    PropertyMap m;
    m["encodetype"] = 2;
    EXPECT_FALSE(c->inputFrame(frame.data(), 100, m));
    EXPECT_EQ(errPackageRefused, Ravud::getLastError());
    EXPECT_TRUE(m.has("frametype"));
    EXPECT_TRUE(m.has("framesubtype"));
    // The default of -1 tells an inserted 0 from an absent key, which would return -1.
    EXPECT_EQ(0, m.get("frametype", -1));
}

// For a parameter the format does not use, true means only that the call was accepted. The 77 is a
// marker showing that getParam left the caller's variable alone, and getParamData likewise leaves
// the pointer empty.
TEST(StreamPackageComponent, ParamsOfOtherFormatsAreAcceptedAndIgnored)
{
    auto c = make("ts");
    EXPECT_TRUE(c->setParam("rtp_ssrc", 1234));
    int64_t value = 77;
    EXPECT_TRUE(c->getParam("rtp_ssrc", value));
    EXPECT_EQ(77, value);
    EXPECT_TRUE(c->setParamData("rtp_custom_data", nullptr, 0));
    StreamPackageDataPtr out;
    EXPECT_TRUE(c->getParamData("rtp_extension_data", out));
    EXPECT_FALSE(out);
}

TEST(StreamPackageComponent, FrameRecordFromTheMap)
{
    PropertyMap m;
    m["frametype"] = 'A';
    m["framesubtype"] = 27;
    m["encodetype"] = 33;
    // The value needs 33 bits; the record keeps the low 32, which are 5.
    m["timestamp"] = 0x100000005LL;
    m["samplespersec"] = 48000;
    m["bitspersample"] = 16;
    m["channels"] = 2;
    m["bitrate"] = 64000;
    m["width"] = 99;  // not read for audio
    m["n_slice"] = 2;
    m["m_slice"] = 3;
    // Seven entries are supplied but slice counts of 2 and 3 call for six, so the seventh must be
    // ignored. Keys count from 1 and the list from 0: blocks[5] comes from the keys ending in 6,
    // giving left 6 and offset 600.
    for (int i = 1; i <= 7; ++i) {
        m["blockpos_left_" + std::to_string(i)] = i;
        m["blockdata_offset_" + std::to_string(i)] = 100 * i;
    }
    m["macurchannel"] = 3;
    m["tpcompanytype"] = 9;
    m["month"] = 5;  // year missing: no date
    SGFrameInfo f;
    std::vector<SGBlockEntry> blocks;
    frameInfoFromMap(m, nullptr, 0, 256, FRAME_MAP_INPUT, f, blocks);
    EXPECT_EQ(256u, f.size);
    EXPECT_EQ(SG_FRAME_AUDIO, f.frameType);
    EXPECT_EQ(SG_SUBTYPE_KEY4, f.frameSubType);
    EXPECT_EQ(SG_ENC_AAC, f.encodeType);
    EXPECT_EQ(5u, f.timeStamp);
    EXPECT_EQ(0u, f.dateTime);
    EXPECT_EQ(48000, f.samplesPerSec);
    EXPECT_EQ(2, f.channels);
    EXPECT_EQ(64000, f.bitRate);
    EXPECT_EQ(0, f.width);
    EXPECT_EQ(3, f.maCurrentChannel);
    EXPECT_EQ(0, f.tpCompanyType);
    ASSERT_EQ(1u, f.blockListPresent);
    ASSERT_EQ(6u, blocks.size());
    // The record points into the vector and does not own the list, so blocks must outlive f and
    // must not be resized while f is in use.
    EXPECT_EQ(f.blocks, blocks.data());
    EXPECT_EQ(6, blocks[5].left);
    EXPECT_EQ(600u, blocks[5].dataOffset);

    // The mode decides which keys are read: FRAME_MAP_INPUT takes bitrate and macurchannel but not
    // tpcompanytype, and FRAME_MAP_INPUT_TO does the opposite. Reusing f also shows that values
    // from the previous call, such as the bit rate 64000, are reset.
    frameInfoFromMap(m, nullptr, 0, 0, FRAME_MAP_INPUT_TO, f, blocks);
    EXPECT_EQ(0, f.bitRate);
    EXPECT_EQ(0, f.maCurrentChannel);
    EXPECT_EQ(9, f.tpCompanyType);

    // Year 0 with every other date key: no date; a full date: local time.
    PropertyMap d;
    d["year"] = 0;
    d["month"] = 6;
    d["day"] = 1;
    d["hour"] = 12;
    frameInfoFromMap(d, nullptr, 0, 0, FRAME_MAP_INPUT, f, blocks);
    EXPECT_EQ(0u, f.dateTime);
    d["year"] = 2024;
    frameInfoFromMap(d, nullptr, 0, 0, FRAME_MAP_INPUT, f, blocks);
    std::tm tm = {};
    // std::tm counts years from 1900 and months from 0, so 2024 is 124 and June is 5. With
    // tm_isdst at 0 the hour is read as standard time, and the conversion must do the same to
    // match in zones with summer time.
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    tm.tm_isdst = 0;
    EXPECT_EQ(static_cast<uint32_t>(std::mktime(&tm)), f.dateTime);
    // Block counts from the map that no frame could have build no list.
    PropertyMap big;
    // The product is 10,000,000,000, beyond 32 bits, so the counts have to be rejected before a
    // list is sized from them.
    big["n_slice"] = 100000;
    big["m_slice"] = 100000;
    frameInfoFromMap(big, nullptr, 0, 0, FRAME_MAP_INPUT, f, blocks);
    EXPECT_EQ(0u, f.blockListPresent);
    EXPECT_TRUE(blocks.empty());
}

TEST(StreamPackageComponent, EncodeAndSubtypeTables)
{
    // Pairs of map number and internal number. Inputs 8, 12, 32 and 0 have no internal counterpart
    // and give 0.
    const std::pair<int64_t, int32_t> encodes[] = {{1, 1},   {2, 2},   {3, 3},   {4, 11},  {5, 12},  {6, 9},
                                                   {7, 35},  {13, 129}, {21, 7}, {28, 14}, {31, 22}, {33, 26},
                                                   {38, 31}, {41, 34},  {8, 0},  {12, 0},  {32, 0},  {0, 0}};
    for (const auto& e : encodes) {
        EXPECT_EQ(e.second, internalEncodeType(e.first)) << e.first;
    }
    // No single formula covers the subtypes: 1, 2, 3 and 9 drop by one, 25 to 27 drop by seven,
    // and 4 becomes 21.
    const std::pair<int64_t, int32_t> subtypes[] = {{1, 0}, {2, 1}, {3, 2}, {9, 8}, {25, 18}, {26, 19}, {27, 20}, {4, 21}};
    for (const auto& s : subtypes) {
        PropertyMap m;
        m["framesubtype"] = s.first;
        // A frame type of 'X' is not refused here; it is recorded as SG_FRAME_DATA.
        m["frametype"] = 'X';
        SGFrameInfo f;
        std::vector<SGBlockEntry> blocks;
        frameInfoFromMap(m, nullptr, 0, 0, FRAME_MAP_INPUT, f, blocks);
        EXPECT_EQ(s.second, f.frameSubType) << s.first;
        EXPECT_EQ(SG_FRAME_DATA, f.frameType);
    }
}
