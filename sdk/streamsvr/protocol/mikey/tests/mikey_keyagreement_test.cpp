/*
 * Exercises the key agreement object by itself, with no message built or parsed: creation from a
 * pre-shared key, the SRTP policy table, the map from SSRC to crypto session, and the TGK that
 * traffic keys come from. Each test makes its own object, so no state passes between tests.
 * Refusals show up as return values or as text in the captured log.
 */
#include <gtest/gtest.h>

#include "testsupport/mikey_test_util.h"
#include "streamsvr_mikey/keyagreement.h"

using namespace Korvex::StreamSvr;
using namespace mikeytest;

namespace {

std::unique_ptr<CKeyAgreementPSK> makeKa()
{
    return CKeyAgreementPSK::create(testPsk().data(), static_cast<int>(testPsk().size()));
}

TEST(MikeyKeyAgreement, EmptyPreSharedKeyIsRefused)
{
    const uint8_t k = 1;
    EXPECT_FALSE(CKeyAgreementPSK::create(&k, 0));
    EXPECT_FALSE(CKeyAgreementPSK::create(nullptr, 16));
    auto ka = CKeyAgreementPSK::create(&k, 1);
    ASSERT_TRUE(ka);
    EXPECT_EQ(ka->type(), KEY_AGREEMENT_TYPE_PSK);
    EXPECT_STREQ(ka->typeName(), "KeyAgreement");
    EXPECT_EQ(ka->pskLength(), 1);
}

TEST(MikeyKeyAgreement, DefaultSrtpPolicies)
{
    // Entries are kept per policy number, protocol and parameter type, so a second default policy
    // adds 13 more under number 1 instead of overwriting those of number 0.
    auto ka = makeKa();
    EXPECT_EQ(ka->addDefaultSrtpPolicy(0), 0);
    EXPECT_EQ(ka->policies().size(), 13u);
    EXPECT_EQ(ka->addDefaultSrtpPolicy(0), 1);
    EXPECT_EQ(ka->policies().size(), 26u);

    const uint8_t expected[13] = {1, 16, 1, 20, 14, 0, 0, 1, 1, 0, 1, 10, 0};
    for (uint8_t type = 0; type < 13; ++type) {
        const MikeyPolicyEntry* e = ka->findPolicyEntry(1, 0, type);
        ASSERT_NE(e, nullptr) << int(type);
        EXPECT_EQ(e->length, 1);
        EXPECT_EQ(e->value, Bytes{expected[type]}) << int(type);
    }

    // An unsupported protocol still returns the next free number, 2; the unchanged entry count and
    // the log line are what show that nothing was added.
    LogCapture log;
    EXPECT_EQ(ka->addDefaultSrtpPolicy(1), 2);
    EXPECT_EQ(ka->policies().size(), 26u);
    EXPECT_TRUE(log.contains("not support proto type : 1"));
}

TEST(MikeyKeyAgreement, PolicyNumberIsTheSmallestFree)
{
    auto ka = makeKa();
    const uint8_t v = 5;
    ka->setPolicyParam(1, 0, 0, 1, &v);
    ka->setPolicyParam(0, 0, 0, 1, &v);
    ka->setPolicyParam(3, 0, 0, 1, &v);
    EXPECT_EQ(ka->addDefaultSrtpPolicy(0), 2);

    const uint8_t w[2] = {7, 8};
    ka->setPolicyParam(3, 0, 0, 2, w);  // replaces
    const MikeyPolicyEntry* e = ka->findPolicyEntry(3, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, (Bytes{7, 8}));
    EXPECT_EQ(ka->policies().size(), 3u + 13u);
}

TEST(MikeyKeyAgreement, CryptoSessions)
{
    auto ka = makeKa();
    LogCapture log;
    // 255 means there is no session map yet, while 0 means the map exists but lacks the SSRC; real
    // session IDs start at 1.
    EXPECT_EQ(ka->csIdOfSsrc(1), 255);
    ka->setStreamSsrc(1, 1);
    EXPECT_TRUE(log.contains("m_csId_map is NULL"));

    ka->addCryptoSession(0x1111, 0, 0, 0);
    ka->addCryptoSession(0x2222, 0, 0, 0);
    EXPECT_EQ(ka->numCs(), 2);
    EXPECT_EQ(ka->csIdOfSsrc(0x2222), 2);
    EXPECT_EQ(ka->csIdOfSsrc(0x3333), 0);
    // A last argument of 2 overwrites session 2 in place, where 0 appends a new session.
    ka->addCryptoSession(0x3333, 4, 0, 2);
    EXPECT_EQ(ka->numCs(), 2);
    EXPECT_EQ(ka->csIdOfSsrc(0x3333), 2);
    ka->setStreamSsrc(0x4444, 1);
    ka->setStreamRoc(9, 1);
    EXPECT_EQ(ka->csIdMap()->entries()[0].ssrc, 0x4444u);
    EXPECT_EQ(ka->csIdMap()->entries()[0].roc, 9u);

    CMikeyCsIdMapSRTP other;
    other.addStream(77, 0, 0, 0);
    ka->SetCsIdMap(other);
    EXPECT_EQ(ka->csIdOfSsrc(77), 1);
    EXPECT_EQ(ka->csIdMap()->count(), 1);
}

TEST(MikeyKeyAgreement, FreshTgks)
{
    auto ka = makeKa();
    ASSERT_EQ(ka->setTgk(nullptr, 192), 0);
    // The first key is copied out because the second call replaces it.
    const Bytes first(ka->tgk(), ka->tgk() + ka->tgkLength());
    ASSERT_EQ(ka->setTgk(nullptr, 192), 0);
    const Bytes second(ka->tgk(), ka->tgk() + ka->tgkLength());
    EXPECT_EQ(first.size(), 192u);
    EXPECT_NE(first, second);
    const Bytes given = {1, 2, 3};
    ka->setTgk(given.data(), 3);
    EXPECT_EQ(Bytes(ka->tgk(), ka->tgk() + 3), given);
    EXPECT_EQ(ka->setTgk(nullptr, -1), -1);
}

TEST(MikeyKeyAgreement, TekNeedsATgk)
{
    auto ka = makeKa();
    uint8_t tek[16];
    EXPECT_EQ(ka->deriveTek(1, tek, 16), -1);
}

}  // namespace
