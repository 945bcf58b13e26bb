/*
 * Checks the key derivation, AES counter mode and HMAC code against independent results. OpenSSL's
 * own PRF and CTR cipher act as references for generated inputs, while published RFC vectors pin
 * down fixed cases. The helpers build deterministic byte patterns and the expected outputs, so a
 * failure can be repeated exactly. The derivation tests build up from single PRF blocks, through
 * the cutting of long keys, to the labels and the transport keys and IV.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "testsupport/mikey_test_util.h"
#include "streamsvr_mikey/aescm.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeymessage.h"
#include "streamsvr_mikey/mikeypayload.h"
#include "mikeyutil.h"

using namespace Korvex::StreamSvr;
using namespace mikeytest;

namespace {

// OpenSSL's TLS1-PRF with SHA-1 alone is P_SHA1(secret, seed).
Bytes tls1PrfSha1(const Bytes& secret, const Bytes& seed, size_t length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA1";
    // data() of an empty vector may be null, so an empty secret points at this byte with size 0.
    // The tests on cut keys do pass empty secrets.
    static uint8_t none = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          secret.empty() ? &none : const_cast<uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()),
                                          seed.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Gives repeatable bytes that step by 7 modulo 256; seed 3 yields 3, 10, 17 and so on.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    }
    return b;
}

Bytes xorOf(Bytes a, const Bytes& b)
{
    // The result has the length of a, so b must be at least as long.
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] ^= b[i];
    }
    return a;
}

TEST(MikeyPrf, ExpandEqualsTls1PrfSha1)
{
    const Bytes label = pattern(25, 3);  // 4 constant bytes, csId, CSB ID, 16-byte RAND
    for (int blocks : {1, 2, 5}) {
        for (size_t keyLength : {size_t(1), size_t(16), size_t(32)}) {
            const Bytes key = pattern(keyLength, 0x40);
            // Each block is one SHA-1 output of 20 bytes, so five blocks make 100.
            Bytes out(blocks * 20);
            ASSERT_EQ(CKeyAgreement::prfExpand(key.data(), static_cast<int>(key.size()),
                                               label.data(), static_cast<int>(label.size()),
                                               blocks, out.data()),
                      0);
            EXPECT_EQ(out, tls1PrfSha1(key, label, out.size())) << blocks << " " << keyLength;
        }
    }
}

// The in-key is cut into 32-byte pieces; a key whose length is a multiple of
// 32 above 32 ends with an empty piece.
TEST(MikeyPrf, PiecesOfTheInKey)
{
    const Bytes label = pattern(25, 9);
    const struct {
        size_t keyLength;
        std::vector<std::pair<size_t, size_t>> pieces;  // offset, length
    } cases[] = {
        {16, {{0, 16}}},
        {32, {{0, 32}}},
        {40, {{0, 32}, {32, 8}}},
        {64, {{0, 32}, {32, 0}}},
        {192, {{0, 32}, {32, 32}, {64, 32}, {96, 32}, {128, 32}, {160, 0}}},
    };
    for (const auto& c : cases) {
        const Bytes key = pattern(c.keyLength, 0x21);
        // Lengths 14, 16 and 20 fit in one SHA-1 block, the first two by truncation; 21 forces a
        // second block of which a single byte is used.
        for (size_t outLength : {size_t(14), size_t(16), size_t(20), size_t(21)}) {
            // Starting from zeros makes the first XOR yield the first piece's output unchanged.
            Bytes expected(outLength, 0);
            for (const auto& piece : c.pieces) {
                const Bytes s(key.begin() + piece.first, key.begin() + piece.first + piece.second);
                // An empty piece is not skipped: the PRF with an empty secret still produces
                // bytes, and they change the result.
                expected = xorOf(expected, tls1PrfSha1(s, label, outLength));
            }
            // The 0xFF fill makes bytes that the call leaves unwritten show up in the comparison.
            Bytes out(outLength, 0xFF);
            ASSERT_EQ(CKeyAgreement::mikeyPrf(key.data(), static_cast<int>(key.size()), label.data(),
                                              static_cast<int>(label.size()), out.data(),
                                              static_cast<int>(out.size())),
                      0);
            EXPECT_EQ(out, expected) << c.keyLength << "/" << outLength;
        }
    }
}

TEST(MikeyPrf, EmptyInKeyIsRefused)
{
    const Bytes label = pattern(9, 1);
    Bytes out(16, 0xFF);
    // The key pointer is valid and only its length is 0, so the refusal comes from the length. The
    // output must also be zeroed, which the 0xFF fill makes visible.
    EXPECT_EQ(CKeyAgreement::mikeyPrf(label.data(), 0, label.data(), 9, out.data(), 16), -1);
    EXPECT_EQ(out, Bytes(16, 0));
}

// Sets the RAND and CSB ID before handing the object over, since both are part of the label that
// the derivations use.
std::unique_ptr<CKeyAgreementPSK> keyAgreement(const Bytes& psk, const Bytes& rand, uint32_t csbId)
{
    auto ka = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
    ka->setRand(rand.data(), static_cast<int>(rand.size()));
    ka->setCsbId(csbId);
    return ka;
}

TEST(MikeyPrf, KeyKindsUseTheirConstantsAndLabel)
{
    // Three bytes fit in a single piece of the in-key, so one reference PRF call gives the whole
    // expected key.
    const Bytes psk = {'k', 'e', 'y'};
    const Bytes rand = pattern(16, 0x80);
    auto ka = keyAgreement(psk, rand, 0x01020304);
    const struct {
        int kind;
        const char* constant;
        int length;
    } cases[] = {
        {MIKEY_KEY_KIND_ENCR, "150533e1", 16},
        {MIKEY_KEY_KIND_SALT, "29b88916", 14},
        {MIKEY_KEY_KIND_AUTH, "2d22ac75", 20},
    };
    for (const auto& c : cases) {
        const Bytes label = [&] {
            // The label is 4 constant bytes, ff in the csId position, 4 bytes of CSB ID and 16 of
            // RAND, 25 in total.
            Bytes l = fromHex(std::string(c.constant) + "ff" + "01020304");
            l.insert(l.end(), rand.begin(), rand.end());
            return l;
        }();
        ASSERT_EQ(label.size(), 25u);
        Bytes out(c.length);
        if (c.kind == MIKEY_KEY_KIND_ENCR) {
            ASSERT_EQ(ka->deriveEncrKey(out.data(), c.length), 0);
        } else if (c.kind == MIKEY_KEY_KIND_SALT) {
            ASSERT_EQ(ka->deriveSaltKey(out.data(), c.length), 0);
        } else {
            ASSERT_EQ(ka->deriveAuthKey(out.data(), c.length), 0);
        }
        EXPECT_EQ(out, tls1PrfSha1(psk, label, c.length)) << c.constant;
    }

    // The TEK comes from the TGK rather than the pre-shared key. Its 20 bytes again stay within
    // one piece.
    const Bytes tgk = pattern(20, 0x33);
    ka->setTgk(tgk.data(), 20);
    Bytes tek(16);
    ASSERT_EQ(ka->deriveTek(2, tek.data(), 16), 0);
    // The byte 02 is the csId passed to deriveTek, standing where the keys above have ff.
    Bytes label = fromHex("2ad01c64" "02" "01020304");
    label.insert(label.end(), rand.begin(), rand.end());
    EXPECT_EQ(tek, tls1PrfSha1(tgk, label, 16));
}

TEST(MikeyPrf, TransportKeysAndIv)
{
    auto ka = keyAgreement({'p', 's', 'k'}, pattern(16, 0x10), 0xA1B2C3D4);
    const uint64_t ts = 0x0102030405060708ULL;

    MikeyTransportKeys keys;
    ASSERT_TRUE(deriveTransportKeys(ka.get(), MIKEY_ENCR_AES_CM_128, MIKEY_MAC_HMAC_SHA1_160, ts,
                                    keys));
    Bytes encr(16), salt(14), auth(20);
    ka->deriveEncrKey(encr.data(), 16);
    ka->deriveSaltKey(salt.data(), 14);
    ka->deriveAuthKey(auth.data(), 20);
    EXPECT_EQ(keys.encrKey, encr);
    Bytes iv = salt;
    // The mask is 2 zero bytes, 4 of CSB ID and 8 of timestamp, matching the 14-byte salt. Two
    // zero bytes then complete the 16-byte IV, leaving room for the block counter.
    const Bytes mask = fromHex("0000" "a1b2c3d4" "0102030405060708");
    iv = xorOf(iv, mask);
    iv.push_back(0);
    iv.push_back(0);
    EXPECT_EQ(keys.iv, iv);
    // deriveTransportKeys also stores the MAC algorithm and authentication key in the key
    // agreement object, not just in keys.
    EXPECT_EQ(ka->macAlg(), MIKEY_MAC_HMAC_SHA1_160);
    ASSERT_EQ(ka->authKeyLength(), 20);
    EXPECT_EQ(Bytes(ka->authKey(), ka->authKey() + 20), auth);

    // Null algorithms are valid and succeed. Reusing keys and ka shows that the earlier encryption
    // and authentication keys are dropped.
    EXPECT_TRUE(deriveTransportKeys(ka.get(), MIKEY_ENCR_NULL, MIKEY_MAC_NULL, ts, keys));
    EXPECT_TRUE(keys.encrKey.empty());
    EXPECT_EQ(ka->authKeyLength(), 0);
    // Each unsupported algorithm is paired with a supported one, so the flag shows which of the
    // two was refused.
    EXPECT_FALSE(deriveTransportKeys(ka.get(), 2, MIKEY_MAC_HMAC_SHA1_160, ts, keys));
    EXPECT_FALSE(keys.encrSupported);
    EXPECT_FALSE(deriveTransportKeys(ka.get(), MIKEY_ENCR_AES_CM_128, 3, ts, keys));
    EXPECT_FALSE(keys.macSupported);
}

// Encrypting zeros returns the bare keystream, because counter mode XORs it with the input.
Bytes evpCtr(const Bytes& key, const Bytes& iv, size_t length)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()), 1);
    Bytes zeros(length, 0), out(length + 16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(length)), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(length);
    return out;
}

TEST(MikeyAesCm, KeystreamEqualsEvpCtr)
{
    const Bytes key = pattern(16, 0x61);
    Bytes iv = pattern(16, 0x05);
    // OpenSSL counts up from the IV as given, so the last two bytes must start at 0 to match a
    // block counter that begins there.
    iv[14] = iv[15] = 0;
    CAesCm aes(key.data(), 16);
    ASSERT_TRUE(aes.valid());
    // Covers empty output, whole blocks and partial last blocks; 40 bytes is two blocks and a
    // half.
    for (size_t length : {size_t(0), size_t(1), size_t(16), size_t(40), size_t(196), size_t(1000)}) {
        Bytes out(length);
        ASSERT_EQ(aes.keystream(out.data(), static_cast<int>(length), iv.data()), 0);
        EXPECT_EQ(out, evpCtr(key, iv, length)) << length;
    }
    // IV bytes 14-15 play no part.
    Bytes other = iv;
    other[14] = 0x77;
    other[15] = 0x88;
    Bytes a(40), b(40);
    aes.keystream(a.data(), 40, iv.data());
    aes.keystream(b.data(), 40, other.data());
    EXPECT_EQ(a, b);
}

// RFC 3711 appendix B.2 (AES-CM key stream).
TEST(MikeyAesCm, Rfc3711Example)
{
    const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
    CAesCm aes(key.data(), 16);
    // Sized so that the last block has index 0xFF01, the final one compared below.
    Bytes stream(16 * 0xFF02);
    ASSERT_EQ(aes.keystream(stream.data(), static_cast<int>(stream.size()), iv.data()), 0);
    EXPECT_EQ(toHex(stream.data(), 48),
              "e03ead0935c95e80e166b16dd92b4eb4"
              "d23513162b02d0f72a43a2fe4a5f97ab"
              "41e95b3bb0a2e8dd477901e4fca894c0");
    // Blocks 0xFEFF to 0xFF01 cross a carry from the low counter byte into the high one, which the
    // short streams above never reach.
    EXPECT_EQ(toHex(stream.data() + 16 * 0xFEFF, 48),
              "ec8cdf7398607cb0f2d21675ea9ea1e4"
              "362b7c3c6773516318a077d7fc5073ae"
              "6a2cc3787889374fbeb4c81b17ba6c44");
}

TEST(MikeyAesCm, ProcessIsItsOwnInverseAndBadKeysFail)
{
    // 37 bytes is two full blocks and 5 more, so the partial block is covered in both directions.
    const Bytes key = pattern(16, 1), iv = pattern(16, 2), clear = pattern(37, 3);
    CAesCm aes(key.data(), 16);
    Bytes sealed(37), opened(37);
    ASSERT_EQ(aes.process(clear.data(), 37, sealed.data(), iv.data()), 0);
    EXPECT_NE(sealed, clear);
    ASSERT_EQ(aes.process(sealed.data(), 37, opened.data(), iv.data()), 0);
    EXPECT_EQ(opened, clear);

    // AES-128 needs 16 key bytes. One short must leave the object invalid, and later calls must
    // report failure.
    CAesCm bad(key.data(), 15);
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.keystream(sealed.data(), 16, iv.data()), -1);
}

// RFC 2202, HMAC-SHA-1 test cases 1-7: the MAC of KEMAC and V payloads.
TEST(MikeyMac, HmacSha1Rfc2202)
{
    Bytes key4(25);
    for (size_t i = 0; i < 25; ++i) {
        key4[i] = static_cast<uint8_t>(i + 1);
    }
    const struct {
        Bytes key;
        std::string data;
        const char* digest;
    } cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // The full 20 bytes are compared, including for the truncation case. The 80-byte keys exceed
    // SHA-1's 64-byte block, so HMAC hashes them first.
    for (const auto& c : cases) {
        uint8_t out[20];
        ASSERT_TRUE(MikeyUtil::hmacSha1(c.key.data(), static_cast<int>(c.key.size()),
                                        reinterpret_cast<const uint8_t*>(c.data.data()),
                                        c.data.size(), out));
        EXPECT_EQ(toHex(out, 20), c.digest) << c.data;
    }
}

}  // namespace
