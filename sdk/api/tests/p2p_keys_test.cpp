// The re-fetch rule of the P2P server configuration on the test clock, and
// the stream-key helpers.
#include <gtest/gtest.h>

#include <string>

#include "infra/clock.h"
#include "p2p_authorize.h"

namespace {

class Condition : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_clock.setMonotonicMillis(1000);
        P2PAuthorizeCondition::reset();
    }
    void TearDown() override { P2PAuthorizeCondition::reset(); }

    Korvex::Ravud::CTestClock m_clock;
};

}  // namespace

TEST_F(Condition, FetchesFirstThenOnTokenChangeOrAfterAnHour)
{
    EXPECT_TRUE(P2PAuthorizeCondition::judge("t1"));  // nothing fetched yet
    EXPECT_TRUE(P2PAuthorizeCondition::judge("t1"));  // still nothing remembered
    P2PAuthorizeCondition::remember();               // success at T = 1000
    const struct {
        uint64_t at;
        const char* token;
        bool fetch;
    } steps[] = {
        {1000, "t1", false},
        {1000 + 3600000, "t1", false},  // exactly one hour: not yet
        {1000 + 3600001, "t1", true},   // one millisecond later
        {1000 + 10, "t2", true},        // another token
        {1000 + 20, "t2", false},       // the new token was recorded
        {1000 + 30, "t1", true},        // and the old one is a change again
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at) + " " + s.token);
        m_clock.setMonotonicMillis(s.at);
        EXPECT_EQ(s.fetch, P2PAuthorizeCondition::judge(s.token));
    }
}

TEST_F(Condition, ClearingForcesTheNextFetch)
{
    P2PAuthorizeCondition::judge("t");
    P2PAuthorizeCondition::remember();
    EXPECT_FALSE(P2PAuthorizeCondition::judge("t"));
    P2PAuthorizeCondition::clear();
    EXPECT_TRUE(P2PAuthorizeCondition::judge("t"));
}

TEST_F(Condition, ASuccessAtClockZeroStillCounts)
{
    m_clock.setMonotonicMillis(0);
    P2PAuthorizeCondition::judge("t");
    P2PAuthorizeCondition::remember();
    EXPECT_FALSE(P2PAuthorizeCondition::judge("t"));
}

TEST(StreamKeys, DigestsAndDerivation)
{
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5Hex("abc"));
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", md5HexUpper("abc"));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5Hex(""));
    // Only the first 127 characters count.
    const std::string k127(127, 'x');
    EXPECT_EQ("a0b28c1da68705c2ff883fe279b72753", md5Hex(k127));
    EXPECT_EQ(md5Hex(k127), md5Hex(k127 + std::string(73, 'y')));
    EXPECT_EQ(deriveStreamKey(k127), deriveStreamKey(k127 + std::string(73, 'y')));
    EXPECT_NE(md5Hex(std::string(126, 'x')), md5Hex(k127));
    // Pinned: devices and the cloud derive the same key from the same prefix.
    EXPECT_EQ("NDdlODU5MGMyN2Vm", deriveStreamKey("abc"));
    EXPECT_EQ(16u, deriveStreamKey("").size());
}
