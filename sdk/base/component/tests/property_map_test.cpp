/*
 * Pins down the behaviour of PropertyMap, a map from text keys to signed 64-bit numbers, and of
 * the stringEqual() helper. The map tests cover insertion on read, value conversion, key order and
 * removal, each on a fresh map. The helper is checked against a table of text pairs.
 */
#include "component/property_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Korvex::PropertyMap;
using Korvex::StreamConvertor::stringEqual;

TEST(PropertyMap, ReadingAMissingKeyInsertsZero)
{
    PropertyMap map;
    EXPECT_FALSE(map.has("filecount"));
    EXPECT_EQ(0, map["filecount"]);
    EXPECT_TRUE(map.has("filecount"));
    EXPECT_EQ(1u, map.size());
    // get() never inserts.
    EXPECT_EQ(-5, map.get("seekpos", -5));
    EXPECT_FALSE(map.has("seekpos"));
}

TEST(PropertyMap, ValuesKeepTheirWidthAndSign)
{
    PropertyMap map;
    uint32_t unsignedPos = 0xFFFFFFFFu;
    int32_t signedType = -1;
    map["seekpos"] = unsignedPos;
    map["seektype"] = signedType;
    // The unsigned value must widen to 4294967295; a detour through a signed 32-bit type would
    // turn it into -1. The signed -1 below must keep its sign instead.
    EXPECT_EQ(4294967295LL, map["seekpos"]);
    EXPECT_EQ(-1, map["seektype"]);
    map["fileoffset"] = INT64_MIN;
    EXPECT_EQ(INT64_MIN, map.get("fileoffset"));
}

TEST(PropertyMap, KeysDifferByCaseAndSortBytewiseWithPrefixesFirst)
{
    PropertyMap map;
    map["frametype"] = 86;
    map["FrameType"] = 65;
    map["frame"] = 1;
    map["\xC3\xA9"] = 2;  // a byte above 0x7F sorts after every ASCII key
    map["a"] = 3;
    EXPECT_EQ(86, map["frametype"]);
    EXPECT_EQ(65, map["FrameType"]);
    std::vector<std::string> keys;
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    // By first byte, F is 0x46, a is 0x61, f is 0x66 and the last key starts with 0xC3. Comparing
    // bytes as signed char would put that last key first.
    EXPECT_EQ((std::vector<std::string>{"FrameType", "a", "frame", "frametype", "\xC3\xA9"}), keys);
}

TEST(PropertyMap, ClearAndEraseRemoveEntries)
{
    PropertyMap map;
    map["a"] = 1;
    map["b"] = 2;
    EXPECT_TRUE(map.erase("a"));
    EXPECT_FALSE(map.erase("a"));
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(StringEqual, ComparesLengthAndBytesExactly)
{
    // The nine-byte text holds a NUL after UNKNOWN, so a comparison that stops at the first NUL
    // would wrongly call it equal. A null pointer equals nothing, not even the empty text.
    struct Case {
        std::string text;
        const char* other;
        bool equal;
    } cases[] = {
        {"UNKNOWN", "UNKNOWN", true},
        {"encryptkey_aes", "encryptkey_aes", true},
        {"streamtype", "streamType", false},
        {"streamtype", "streamtyp", false},
        {"streamtyp", "streamtype", false},
        {std::string("UNKNOWN\0x", 9), "UNKNOWN", false},
        {"", "", true},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, stringEqual(c.text, c.other)) << c.text;
    }
}
