/*
 * Checks how frame, index and file records become a property map of named 64-bit numbers, and how
 * internal type numbers become public ones. The conversion tests fill a zeroed or sample record,
 * pass it to FrameInfoToProperties and compare either the whole map or single keys. The caller
 * owns the map, and a call leaves keys from earlier calls in place, so a test that needs an exact
 * key set starts with an empty map. The numbering tests run tables of input and expected output
 * through the Public functions, with numbers that have no public counterpart among them.
 */
#include "streamparser/frame_properties.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Korvex::StreamParser;
using Korvex::PropertyMap;

namespace {

typedef std::map<std::string, int64_t> Keys;

// Copies all entries, so that one comparison catches a surplus key as well as a missing or wrong
// one.
Keys keysOf(const PropertyMap& map)
{
    return Keys(map.begin(), map.end());
}

// Builds a frame with a 40-byte header in front of its body, so length must be at least 40 or
// bodyLength turns negative. The record only points into bytes, which must therefore outlive it.
// Several values differ from their public form: encode type 12 is expected as 5, stream type 8 as
// 6 and deinterlace 7 as 2.
SPFrameInfo videoFrame(const uint8_t* bytes, int32_t length)
{
    SPFrameInfo f{};
    f.frameType = SP_FRAME_VIDEO;
    f.frameSubType = 0;
    f.encodeType = 12;
    f.streamType = 8;
    f.frame = bytes;
    f.frameLength = length;
    f.body = bytes + 40;
    f.bodyLength = length - 40;
    f.frameSeq = -3;
    f.frameRate = 25;
    f.width = 1920;
    f.height = 1080;
    f.deinterlace = 7;
    f.mediaFlag = -1;
    // The top bit is set on purpose: read as a signed 32-bit number this is -16, the value
    // expected under the timestamp key.
    f.timeStamp = 0xFFFFFFF0u;
    return f;
}

// Writes the low width bytes of value, lowest first, in two's complement: -10 in two bytes becomes
// F6 FF. The caller must make sure that at + width stays within the vector, as the indexing is
// unchecked.
void putLe(std::vector<uint8_t>& bytes, size_t at, int64_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

TEST(FrameInfoToProperties, VideoFrameBaseKeys)
{
    std::vector<uint8_t> bytes(100);
    SPFrameInfo f = videoFrame(bytes.data(), 100);
    PropertyMap map;
    auto data = FrameInfoToProperties(&f, nullptr, nullptr, map);
    ASSERT_TRUE(data);
    // The same address comes back, so the returned object refers to the caller's bytes instead of
    // a copy, and those bytes must stay alive while it is used.
    EXPECT_EQ(bytes.data(), data->getData());
    EXPECT_EQ(100, data->getLength());
    // The header length is the part in front of the body, 100 - 60 = 40. Comparing the full set
    // also proves that no date, audio or extension key appears for a plain video frame.
    EXPECT_EQ((Keys{{"frametype", 'V'},
                    {"framesubtype", 1},
                    {"encodetype", 5},
                    {"streamtype", 6},
                    {"frameseq", -3},
                    {"valid", 0},
                    {"framedatalen", 100},
                    {"framebodylen", 60},
                    {"headerlen", 40},
                    {"rate", 25},
                    {"width", 1920},
                    {"height", 1080},
                    {"deinterlace", 2},
                    {"mediaflag", -1},
                    {"timestamp", -16}}),
              keysOf(map));
}

TEST(FrameInfoToProperties, AudioAfterVideoLeavesTheVideoKeysAndAddsDate)
{
    std::vector<uint8_t> bytes(100);
    SPFrameInfo v = videoFrame(bytes.data(), 100);
    PropertyMap map;
    // Fills the map first, so that the second call shows what happens to keys which an audio frame
    // does not set.
    FrameInfoToProperties(&v, nullptr, nullptr, map);
    SPFrameInfo a{};
    a.frameType = SP_FRAME_AUDIO;
    a.encodeType = 14;
    a.samplesPerSec = 8000;
    a.bitsPerSample = 16;
    a.channels = 1;
    // With sign extension this would come out as -2147483648, so the value tells the two
    // conversions apart.
    a.bitsPerSecond = 0x80000000u;
    a.year = 2016;
    a.month = 12;
    a.day = 1;
    // The date is given but this part of it is zero; the key must still be present, because the
    // date fields go in as a group.
    a.millisecond = 0;
    a.valid = 11;
    FrameInfoToProperties(&a, nullptr, nullptr, map);
    EXPECT_EQ('A', map["frametype"]);
    EXPECT_EQ(28, map["encodetype"]);
    EXPECT_EQ(1920, map["width"]);  // left from the video frame
    EXPECT_EQ(8000, map["samplespersec"]);
    EXPECT_EQ(2147483648LL, map["bitspersec"]);  // zero-extended
    EXPECT_EQ(6, map["valid"]);
    EXPECT_EQ(2016, map["year"]);
    EXPECT_EQ(0, map["hour"]);
    // Asks for presence, since a value of 0 alone would not show that the key had been written.
    EXPECT_TRUE(map.has("millisecond"));
}

TEST(FrameInfoToProperties, NoDateWithoutDateFields)
{
    // Every date field stays zero here, which counts as having no date, so the whole group is left
    // out.
    SPFrameInfo f{};
    f.frameType = SP_FRAME_DATA;
    f.timeStamp = 5;
    PropertyMap map;
    FrameInfoToProperties(&f, nullptr, nullptr, map);
    EXPECT_FALSE(map.has("year"));
    EXPECT_FALSE(map.has("millisecond"));
    EXPECT_EQ(5, map["timestamp"]);
    EXPECT_EQ('X', map["frametype"]);
    EXPECT_FALSE(map.has("rate"));
    EXPECT_FALSE(map.has("channels"));
}

// Each extension group appears only when its condition holds, with the key
// names callers look up (their spelling included).
TEST(FrameInfoToProperties, ExtensionGroups)
{
    SPFrameInfo f{};
    f.frameType = SP_FRAME_DATA;
    PropertyMap plain;
    FrameInfoToProperties(&f, nullptr, nullptr, plain);
    // The keys a bare data frame gives anyway. Each group below is expected to add exactly its own
    // keys to these.
    const Keys base = keysOf(plain);

    // The setter is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Group {
        const char* name;
        void (*set)(SPFrameInfo&);
        Keys keys;
    };
    const Group groups[] = {
        {"fog",
         [](SPFrameInfo& g) {
             // The flag decides whether the group appears, not the values; the four values then
             // map to the keys in array order, and -1 keeps its sign.
             g.fogPresent = 1;
             g.fogValues[0] = -1;
             g.fogValues[1] = 2;
             g.fogValues[2] = 3;
             g.fogValues[3] = 4;
         },
         {{"fogthmode", -1}, {"fogthintension", 2}, {"fogairlightmode", 3}, {"fogairlightintension", 4}}},
        {"svc",
         [](SPFrameInfo& g) {
             g.svcLevels = 200;
             g.svcLevelOrder = 2;
         },
         {{"svcalllevels", 200}, {"svclevelorder", 2}}},
        {"tp",
         [](SPFrameInfo& g) {
             // All 16 bits are set to show that the number is widened without a sign: 65535, not
             // -1.
             g.tpCompanyType = 0xFFFF;
             g.tpStreamHeaderLength = 40;
         },
         {{"tpcompanytype", 65535}, {"tpstreamheaderlen", 40}}},
        {"ma",
         [](SPFrameInfo& g) {
             g.maTotalChannels = 4;
             g.maCurrentChannel = 3;
         },
         {{"matotalchannels", 4}, {"macurchannel", 3}}},
        {"encrypt",
         [](SPFrameInfo& g) {
             g.encryptType = 1;
             // Length and offset are widened differently: the length keeps its sign and stays -2,
             // while offset 0x8000 becomes 32768 and not -32768.
             g.encryptLength = -2;
             g.encryptOffset = 0x8000;
         },
         {{"encrypttype", 1}, {"encryptlen", -2}, {"encryptoffset", 32768}}},
        {"custom change",
         [](SPFrameInfo& g) {
             // The last two keys are spelled "custon" where the first has "custom". Lookups go by
             // the exact string, so the spelling is part of what is checked.
             g.customChangeType = 1;
             g.customChangeLength = 2;
             g.customChangeValue = 250;
         },
         {{"customchangetype", 1}, {"custonchangelen", 2}, {"custonchangevalue", 250}}},
        {"rate pair",
         [](SPFrameInfo& g) {
             g.rateValue = 30000;
             g.rateDenominator = 1001;
         },
         {{"ratevalue", 30000}, {"ratedenominator", 1001}}},
        {"fisheye",
         [](SPFrameInfo& g) {
             g.fisheyeInstallStyle = 2;
             g.fisheyeGain = 1;
             g.fisheyeDenoiseLevel = 3;
             g.fisheyeCorrectMode = 4;
             g.fisheyeCircleX = 500;
             g.fisheyeCircleY = 600;
             g.fisheyeRadius = 450;
         },
         {{"fisheyegain", 1},
          {"fisheyedenoiselevel", 3},
          {"fishinstallstyle", 2},
          {"fisheyecircle_x", 500},
          {"fisheyecircle_y", 600},
          {"fisheyeradius", 450},
          {"fisheyecorrectmode", 4}}},
        {"signature",
         [](SPFrameInfo& g) {
             // The largest 32-bit length must come out as 4294967295. The digest algorithm is
             // translated, 2 giving 0, and the pointer key is present with 0 although no signature
             // data is set.
             g.signatureSampleLength = 0xFFFFFFFFu;
             g.signatureDataLength = 128;
             g.digestAlgorithm = 2;
             g.encryptAlgorithm = 1;
         },
         {{"digtalsignaturesamplelen", 4294967295LL},
          {"digtalsignatureencdeclen", 128},
          {"digtalsignaturedigestalgorithm", 0},
          {"digtalsignatureencryptalogrithm", 1},
          {"digtalsignatureencdecptr", 0}}},
        {"ratio",
         [](SPFrameInfo& g) {
             // The array order is width, height, encoded width, encoded height, so 16, 9, 4, 3
             // land on the keys in that order.
             g.ratio[0] = 16;
             g.ratio[1] = 9;
             g.ratio[2] = 4;
             g.ratio[3] = 3;
         },
         {{"ratiowidth", 16}, {"ratioheigth", 9}, {"ratioencodewidth", 4}, {"ratioencodeheight", 3}}},
        {"rotation", [](SPFrameInfo& g) { g.rotationAngle = 90; }, {{"rotationangle", 90}}},
        {"programs",
         [](SPFrameInfo& g) {
             g.programCount = 2;
             g.programNumber = 1;
         },
         {{"programcount", 2}, {"programnumber", 1}}},
    };
    for (const Group& group : groups) {
        // A new record and a new map for each group keep one group's fields and keys from showing
        // up in the next.
        SPFrameInfo g{};
        g.frameType = SP_FRAME_DATA;
        group.set(g);
        PropertyMap map;
        FrameInfoToProperties(&g, nullptr, nullptr, map);
        Keys expected = base;
        // insert does not replace an existing key, so a group key that was already in base would
        // keep its base value and the comparison would fail.
        expected.insert(group.keys.begin(), group.keys.end());
        EXPECT_EQ(expected, keysOf(map)) << group.name;
    }
}

TEST(FrameInfoToProperties, HalfGivenGroupsStayOut)
{
    SPFrameInfo f{};
    f.frameType = SP_FRAME_DATA;
    // Each of these groups needs more than one field: a width ratio without a height ratio, slices
    // in one direction only, or fog values without the flag must add nothing.
    f.ratio[0] = 16;  // height ratio 0
    f.slicesAcross = 2;  // slices down 0
    f.fogValues[0] = 5;  // fog not flagged present
    PropertyMap map;
    FrameInfoToProperties(&f, nullptr, nullptr, map);
    EXPECT_FALSE(map.has("ratiowidth"));
    EXPECT_FALSE(map.has("n_slice"));
    EXPECT_FALSE(map.has("fogthmode"));
}

TEST(FrameInfoToProperties, SignaturePointerIsPassedAsANumber)
{
    const uint8_t signature[4] = {1, 2, 3, 4};
    SPFrameInfo f{};
    f.signatureSampleLength = 1;
    f.signatureData = signature;
    PropertyMap map;
    FrameInfoToProperties(&f, nullptr, nullptr, map);
    // The map holds the address and not the signature bytes, so a reader can use the number only
    // while the frame's signature data is alive.
    EXPECT_EQ(reinterpret_cast<intptr_t>(signature), map["digtalsignatureencdecptr"]);
}

TEST(FrameInfoToProperties, SliceTableGivesBlockKeysAndWholePictureSize)
{
    std::vector<uint8_t> bytes(200);
    const size_t table = 100;
    // Each block takes 16 bytes: left, top, right and bottom in two bytes each, then a four-byte
    // data offset; the last four bytes stay zero. For i = 1 the entry starts at byte 116 and holds
    // -20, 40, 60, 80 and -2000.
    for (int i = 0; i < 4; ++i) {
        putLe(bytes, table + 16 * i, -10 * (i + 1), 2);
        putLe(bytes, table + 16 * i + 2, 20 * (i + 1), 2);
        putLe(bytes, table + 16 * i + 4, 30 * (i + 1), 2);
        putLe(bytes, table + 16 * i + 6, 40 * (i + 1), 2);
        putLe(bytes, table + 16 * i + 8, -1000 * (i + 1), 4);
    }
    SPFrameInfo f = videoFrame(bytes.data(), 200);
    f.slicesAcross = 2;
    f.slicesDown = 2;
    // The whole picture's size must replace the 1920 x 1080 that videoFrame set for the frame
    // itself.
    f.wholeWidth = 3840;
    f.wholeHeight = 2160;
    // Counted from the start of the frame, not of the body. The length must equal the block count
    // times 16, here 2 * 2 * 16 = 64.
    f.blockTableOffset = table;
    f.blockTableLength = 64;
    PropertyMap map;
    FrameInfoToProperties(&f, nullptr, nullptr, map);
    EXPECT_EQ(2, map["n_slice"]);
    EXPECT_EQ(2, map["m_slice"]);
    EXPECT_EQ(3840, map["width"]);
    EXPECT_EQ(2160, map["height"]);
    for (int i = 1; i <= 4; ++i) {
        const std::string n = std::to_string(i);
        // The fallback 1 equals none of the expected values, so a missing key fails the check. The
        // keys are numbered from 1, and the negative entries show that both widths are read as
        // signed.
        EXPECT_EQ(-10 * i, map.get("blockpos_left_" + n, 1)) << i;
        EXPECT_EQ(20 * i, map.get("blockpos_top_" + n, 1)) << i;
        EXPECT_EQ(30 * i, map.get("blockpos_right_" + n, 1)) << i;
        EXPECT_EQ(40 * i, map.get("blockpos_bottom_" + n, 1)) << i;
        EXPECT_EQ(-1000 * i, map.get("blockdata_offset_" + n, 1)) << i;
    }
    EXPECT_FALSE(map.has("blockpos_left_5"));

    // A table length that does not match the block count gives no block keys.
    PropertyMap short48;
    // Room for three entries where the 2 x 2 layout needs four. The slice counts and the whole
    // picture size do not depend on the table and must still be there.
    f.blockTableLength = 48;
    FrameInfoToProperties(&f, nullptr, nullptr, short48);
    EXPECT_EQ(3840, short48["width"]);
    EXPECT_TRUE(short48.has("n_slice"));
    EXPECT_FALSE(short48.has("blockpos_left_1"));
}

TEST(FrameInfoToProperties, ABlockTableOutsideTheFrameIsNotRead)
{
    std::vector<uint8_t> bytes(120);
    SPFrameInfo f = videoFrame(bytes.data(), 120);
    f.slicesAcross = 2;
    f.slicesDown = 2;
    f.blockTableOffset = 100;  // 100 + 64 runs past the frame's 120 bytes
    f.blockTableLength = 64;
    PropertyMap map;
    FrameInfoToProperties(&f, nullptr, nullptr, map);
    EXPECT_TRUE(map.has("n_slice"));
    // The 20 bytes left after offset 100 would hold the first entry, yet not even that one is
    // reported: the table is taken whole or not at all.
    EXPECT_FALSE(map.has("blockpos_left_1"));
}

TEST(FrameInfoToProperties, IndexAndFileRecords)
{
    SPIndexInfo index{};
    // Needs more than 32 bits, so a narrowed offset would be noticed. The body offset set next has
    // no key of its own, which the exact comparison of the index keys confirms.
    index.frameOffset = 0x123456789LL;
    index.bodyOffset = 1;
    index.indexNumber = -1;
    SPFileInfo file{};
    file.fileLength = 0xFFFFFFFFu;
    file.createTime = 2;
    file.duration = 3;
    file.frameCount = 4;
    file.videoCount = 5;
    file.audioCount = 6;
    file.keyFrameCount = 7;
    file.maxFrameLength = 8;
    PropertyMap map;
    // The end-of-indexing call: only the file summary.
    EXPECT_FALSE(FrameInfoToProperties(nullptr, nullptr, &file, map));
    // The file length is widened without a sign, giving 4294967295. With no frame passed in, the
    // call returned an empty pointer and added no frame keys.
    EXPECT_EQ((Keys{{"filelength", 4294967295LL},
                    {"createtime", 2},
                    {"fileduration", 3},
                    {"framecount", 4},
                    {"videocount", 5},
                    {"audiocount", 6},
                    {"keyframecount", 7},
                    {"maxframesize", 8}}),
              keysOf(map));
    PropertyMap indexMap;
    FrameInfoToProperties(nullptr, &index, nullptr, indexMap);
    EXPECT_EQ((Keys{{"fileoffset", 0x123456789LL}, {"fileindex", -1}}), keysOf(indexMap));
}

TEST(PublicNumbering, FrameTypes)
{
    EXPECT_EQ('V', PublicFrameType(1));
    EXPECT_EQ('A', PublicFrameType(2));
    EXPECT_EQ('X', PublicFrameType(3));
    // 0 and 4 lie just outside the known types 1 to 3, and both fall back to 'U'.
    EXPECT_EQ('U', PublicFrameType(0));
    EXPECT_EQ('U', PublicFrameType(4));
}

TEST(PublicNumbering, SubTypes)
{
    // Many numbers simply move up by one, but not all: 5 and 6 both give 6, and 128 gives 17.
    // Since 0 is a valid input with the result 1, a result of 0 stands for no public number. A key
    // repeated in this initializer would be dropped silently, so each input may appear only once.
    const std::map<uint32_t, int64_t> table = {
        {0, 1},    {1, 2},    {2, 3},    {3, 4},    {4, 5},    {5, 6},    {6, 6},    {7, 8},   {8, 9},
        {11, 12},  {12, 0},   {13, 14},  {15, 16},  {16, 24},  {17, 23},  {18, 25},  {20, 27}, {21, 0},
        {127, 0},  {128, 17}, {132, 21}, {133, 0},  {254, 0},  {255, 22}, {256, 0},  {0xFFFFFFFFu, 0}};
    for (const auto& row : table) {
        EXPECT_EQ(row.second, PublicFrameSubType(row.first)) << row.first;
    }
}

TEST(PublicNumbering, EncodeTypes)
{
    // The result depends on both numbers. Internal 2 gives 2 for a video frame but 0 for frame
    // types 3 and 0, and video types 2, 4 and 8 share the public number 2.
    struct Row {
        uint32_t frameType;
        uint32_t internal;
        int64_t expected;
    } rows[] = {
        {1, 1, 1},   {1, 2, 2},   {1, 4, 2},   {1, 8, 2},   {1, 3, 3},   {1, 11, 4},   {1, 12, 5},
        {1, 9, 6},   {1, 35, 7},  {1, 37, 8},  {1, 41, 12}, {1, 42, 0},  {1, 36, 0},   {1, 129, 13},
        {1, 6, 0},   {1, 46, 0},  {1, 0, 0},   {2, 6, 0},   {2, 7, 21},  {2, 14, 28},  {2, 16, 30},
        {2, 17, 0},  {2, 22, 31}, {2, 24, 0},  {2, 25, 32}, {2, 26, 33}, {2, 33, 40},  {2, 34, 0},
        {3, 2, 0},   {0, 2, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.expected, PublicEncodeType(r.frameType, r.internal)) << r.frameType << "/" << r.internal;
    }
}

TEST(PublicNumbering, StreamTypes)
{
    // The mapping cannot be reversed, as 1 and 11 both give 4. The ends of the upper range are
    // covered from both sides: 129 and 149 keep their number, 128 and 150 give 0.
    const std::map<uint32_t, int64_t> table = {
        {0, 0},   {1, 4},   {2, 0},   {3, 1},   {4, 2},   {5, 3},   {6, 0},   {7, 7},   {8, 6},
        {9, 12},  {10, 13}, {11, 4},  {12, 8},  {13, 0},  {14, 11}, {15, 15}, {16, 5},  {17, 10},
        {18, 16}, {19, 18}, {20, 0},  {21, 21}, {22, 22}, {23, 23}, {24, 19}, {25, 24}, {26, 25},
        {27, 14}, {28, 26}, {29, 0},  {30, 0},  {31, 0},  {128, 0}, {129, 129}, {149, 149}, {150, 0}};
    for (const auto& row : table) {
        EXPECT_EQ(row.second, PublicStreamType(row.first)) << row.first;
    }
}

TEST(PublicNumbering, ValidAndDeinterlace)
{
    // 10 is also the result for numbers without a public form, such as 12 and 200. Internal 6
    // gives 10 as well, while public 6 comes from internal 11, so the two must not be mixed up.
    const std::map<uint32_t, int64_t> valid = {{0, 0}, {2, 2}, {5, 5}, {6, 10}, {7, 7}, {9, 9},
                                               {10, 10}, {11, 6}, {12, 10}, {200, 10}};
    for (const auto& row : valid) {
        EXPECT_EQ(row.second, PublicValid(row.first)) << row.first;
    }
    EXPECT_EQ(0, PublicDeinterlace(0));
    EXPECT_EQ(1, PublicDeinterlace(1));
    EXPECT_EQ(2, PublicDeinterlace(2));
    // Larger values are held at 2 instead of falling back to 0.
    EXPECT_EQ(2, PublicDeinterlace(9));
}
