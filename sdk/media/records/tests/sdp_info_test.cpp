/*
 * Checks that set keeps a text of over 6000 characters and clears what a reused record held.
 */
#include "streamapp_records/sdp_info.h"

#include <gtest/gtest.h>

#include <string>

namespace Korvex {
namespace StreamApp {
namespace {

TEST(SdpInfoRecord, SetKeepsTheWholeText) {
    SdpInfo sdp;
    const std::string longText = "v=0\r\n" + std::string(6000, 'a') + "\r\na=key-mgmt:mikey AAAA\r\n";
    // A new record already has 0 and -1 here, so only changed values can show that set resets
    // them.
    sdp.valid = 1;
    sdp.word3 = 7;
    sdp.set(longText.c_str(), 1);
    EXPECT_EQ(longText, sdp.text);
    EXPECT_EQ(1, sdp.kind);
    EXPECT_EQ(0, sdp.valid);
    EXPECT_EQ(-1, sdp.word3);
    sdp.set(nullptr, 0);
    EXPECT_EQ("", sdp.text);
    SdpInfo copy;
    copy = sdp;
    copy = copy;
    EXPECT_EQ(sdp.kind, copy.kind);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
