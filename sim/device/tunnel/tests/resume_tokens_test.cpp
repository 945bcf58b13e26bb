/*
 * Checks that a resume token hands back its channel once, and that a newer token, age or a failing
 * random generator leaves none usable. The tests issue tokens for channel numbers and take them
 * back, with outstanding() showing how many are still held. Time and randomness are steered by
 * scoped helper objects, so expiry and generator failure need no waiting or luck.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "devicesim_tunnel/resume_tokens.h"
#include "infra/clock.h"
#include "infra/random.h"

using Korvex::Nyx::NyxResumeToken;

namespace {
uint32_t asNumber(const NyxResumeToken& token)
{
    uint32_t n = 0;
    std::memcpy(&n, token.bytes, sizeof(n));
    return n;
}
}  // namespace

TEST(ResumeTokens, TakenOnceAndOnlyTheIssuedOne)
{
    qzsim::ResumeTokens tokens;
    NyxResumeToken token;
    ASSERT_TRUE(tokens.issue(7, token));
    NyxResumeToken wrong = token;
    // One flipped bit must be enough for a refusal, and that refused take must not spend the real
    // token, which is taken next.
    wrong.bytes[3] ^= 0x01;
    uint32_t channel = 0;
    EXPECT_FALSE(tokens.take(wrong, channel));
    EXPECT_TRUE(tokens.take(token, channel));
    EXPECT_EQ(7u, channel);
    channel = 0;
    EXPECT_FALSE(tokens.take(token, channel));  // spent
    EXPECT_EQ(0u, channel);
    EXPECT_EQ(0u, tokens.outstanding());
}

TEST(ResumeTokens, ANewerPauseMakesTheOlderTokenWorthless)
{
    qzsim::ResumeTokens tokens;
    NyxResumeToken old, other, fresh;
    ASSERT_TRUE(tokens.issue(1, old));
    ASSERT_TRUE(tokens.issue(2, other));
    ASSERT_TRUE(tokens.issue(1, fresh));
    uint32_t channel = 0;
    // Tokens are random, so two issues may give equal values; taking old would then spend fresh.
    if (asNumber(old) != asNumber(fresh)) {
        EXPECT_FALSE(tokens.take(old, channel));
    }
    EXPECT_TRUE(tokens.take(fresh, channel));
    EXPECT_EQ(1u, channel);
    EXPECT_TRUE(tokens.take(other, channel));  // another channel's token stays good
    EXPECT_EQ(2u, channel);
}

TEST(ResumeTokens, ExpireAfterTheirLifetime)
{
    Korvex::Ravud::CTestClock clock;
    qzsim::ResumeTokens tokens(2000);
    NyxResumeToken early, late;
    ASSERT_TRUE(tokens.issue(1, early));
    ASSERT_TRUE(tokens.issue(2, late));
    clock.advanceMillis(2000);
    uint32_t channel = 0;
    EXPECT_TRUE(tokens.take(early, channel));  // at the lifetime still good
    // At age 2001 against a lifetime of 2000 the token is refused, and channel keeps the 1 from
    // the take before.
    clock.advanceMillis(1);
    EXPECT_FALSE(tokens.take(late, channel));
    EXPECT_EQ(1u, channel);
}

TEST(ResumeTokens, DrawnFromTheCryptographicGenerator)
{
    qzsim::ResumeTokens tokens;
    std::set<uint32_t> seen;
    for (uint32_t i = 0; i < 1000; ++i) {
        NyxResumeToken token;
        ASSERT_TRUE(tokens.issue(i, token));
        seen.insert(asNumber(token));
    }
    EXPECT_EQ(1000u, seen.size());
    EXPECT_EQ(1000u, tokens.outstanding());
    // Without the generator no token at all, never a predictable one.
    Korvex::Ravud::CRandomBytesFailure failing;
    NyxResumeToken token;
    // The non-zero fill proves that a failed issue() clears the token itself.
    std::memset(token.bytes, 0xAB, sizeof(token.bytes));
    EXPECT_FALSE(tokens.issue(5000, token));
    EXPECT_EQ(0u, asNumber(token));
    EXPECT_EQ(1000u, tokens.outstanding());
}
