/*
 * Checks the codec name and AAC configuration functions against tables of literal results,
 * including inputs that match nothing. No encoder is needed, so a change in how the bits are
 * packed shows up here directly.
 */
#include "streamapp_urltemplate/codec_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Korvex {
namespace StreamApp {
namespace {

TEST(CodecName, G726NameByBitRateCode) {
    const struct {
        const char* in;
        int code;
        const char* out;
    } cases[] = {
        {"G.726", 1, "G.726-16"}, {"G726", 2, "G.726-24"}, {"G.726", 3, "G.726-32"}, {"G726", 0, "G.726-40"},
        {"G.726", 4, "G.726-40"}, {"G.726", -1, "G.726-40"}, {"g726", 1, "g726"},    {"G.726-32", 1, "G.726-32"},
        {"PCMA", 1, "PCMA"},      {"", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + std::to_string(c.code));
        std::string name = c.in;
        EXPECT_EQ(0, getG726Name(c.code, name));
        EXPECT_EQ(c.out, name);
    }
}

// 44100 Hz has index 4 and two channels give 0x10, hence "1210". 48000 Hz has index 3, whose low
// bit moves to the top of the second byte: 0x80 + 8 makes "1188".
TEST(CodecName, AacConfigOfLowComplexity) {
    const struct {
        int rate;
        int channels;
        const char* config;
    } cases[] = {
        {44100, 2, "1210"}, {48000, 1, "1188"}, {22000, 2, "1590"},  // 22000 is no standard rate: as 8000
        {96000, 2, "1010"}, {7350, 1, "1608"},  {8000, 1, "1588"},  {16000, 1, "1408"},
        {32000, 6, "12B0"}, {0, 1, "1588"},     {-44100, 1, "1588"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.channels));
        char config[16];
        // Filled with 'x' so that a missing terminator would make the comparison fail.
        std::memset(config, 'x', sizeof(config));
        EXPECT_EQ(0, getAacConfig(c.rate, c.channels, config, sizeof(config)));
        EXPECT_STREQ(c.config, config);
    }
}

TEST(CodecName, AacConfigNeedsRoomForFourDigits) {
    char config[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(-1, getAacConfig(44100, 2, config, 4));
    // A refused call must leave the caller's buffer untouched.
    EXPECT_EQ('x', config[0]);
    EXPECT_EQ(-1, getAacConfig(44100, 2, nullptr, 16));
    EXPECT_EQ(0, getAacConfig(44100, 2, config, sizeof(config)));
    EXPECT_STREQ("1210", config);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
