/*
 * Checks MD5, SHA-1 and Base64 against published vectors, OpenSSL and the coreutils command, then
 * secretsEqual against a small table. The helpers turn digests into lowercase hex so that results
 * from different sources compare as strings. Random input comes from generators with fixed seeds,
 * so a failing round comes back on the next run. Other tests pin down the edges: digest objects
 * used again after final, null arguments, lengths with or without the terminator, and where
 * decoding stops.
 */
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/base64.h"
#include "infra/md5.h"
#include "infra/secret_compare.h"
#include "infra/sha1.h"

using Korvex::Utils::base64Decode;
using Korvex::Utils::base64DecodeLen;
using Korvex::Utils::base64Encode;
using Korvex::Utils::base64EncodeLen;
using Korvex::Utils::CMd5;
using Korvex::Utils::CSha1;

namespace {

std::string toHex(const unsigned char* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0xa9 becomes "a9".
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::string md5Hex(const std::string& text)
{
    CMd5 md5;
    md5.update(text.data(), text.size());
    char hex[33];
    // hex() writes 32 digits and no terminator, so the 33rd byte is set here before the buffer
    // becomes a string.
    hex[32] = '\0';
    md5.hex(hex);
    return hex;
}

std::string sha1Hex(const std::string& text)
{
    CSha1 sha1;
    sha1.update(text.data(), text.size());
    unsigned char digest[20];
    sha1.final(digest, sizeof(digest));
    return toHex(digest, sizeof(digest));
}

std::string evpHex(const EVP_MD* md, const std::vector<unsigned char>& data)
{
    // Sized for the largest digest OpenSSL has; len then tells how much was written, 16 bytes for
    // MD5 and 20 for SHA-1.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &len, md, nullptr));
    return toHex(out, len);
}

// The generator is taken by reference, so each call continues its sequence; a copy would produce
// the same bytes again. The cast keeps the low 8 bits of each number.
std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n)
{
    std::vector<unsigned char> v(n);
    for (auto& b : v) {
        b = static_cast<unsigned char>(rng());
    }
    return v;
}

// Runs coreutils base64 on a file holding the bytes.
std::string coreutilsBase64(const std::vector<unsigned char>& data)
{
    // An array and not a pointer to the literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/qz_b64_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
    // -w0 turns off line wrapping, as base64Encode gives a single line.
    const std::string cmd = std::string("base64 -w0 ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    unlink(path);
    return out;
}

}  // namespace

TEST(Md5, Rfc1321Vectors)
{
    // The lengths matter. The 62 characters of the alphabet and digits leave no room for the
    // padding in a 64-byte block, which forces a second one, and the 80 digits fill one block and
    // start another.
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.digest, md5Hex(c.text)) << c.text;
    }
}

TEST(Sha1, Fips180Vectors)
{
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1Hex("abc"));
    // 56 characters plus one padding byte and the 8-byte length make 65, one more than a block
    // holds, so the padding spills over.
    EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
              sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
    // A million bytes are exactly 15625 blocks of 64, so the padding gets a block to itself.
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1Hex(std::string(1000000, 'a')));
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", sha1Hex(""));
}

// Random messages fed in random pieces give the same digests as OpenSSL.
TEST(Hashes, EqualOpenSslOnRandomInput)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        // The first 150 rounds take the lengths 0 to 149 in turn and so cross the block edges at
        // 64 and 128; later rounds pick up to 4999 bytes.
        const size_t n = round < 150 ? static_cast<size_t>(round) : rng() % 5000;
        const std::vector<unsigned char> data = randomBytes(rng, n);
        CMd5 md5;
        CSha1 sha1;
        size_t pos = 0;
        while (pos < n) {
            // Pieces of 1 to 130 bytes cover updates that stay inside a block as well as those
            // spanning more than two. The minimum keeps the last piece within the data.
            const size_t piece = std::min<size_t>(n - pos, 1 + rng() % 130);
            md5.update(data.data() + pos, piece);
            sha1.update(data.data() + pos, piece);
            pos += piece;
        }
        unsigned char d5[16];
        unsigned char d1[20];
        md5.final(d5);
        sha1.final(d1, sizeof(d1));
        ASSERT_EQ(evpHex(EVP_md5(), data), toHex(d5, 16)) << "length " << n;
        ASSERT_EQ(evpHex(EVP_sha1(), data), toHex(d1, 20)) << "length " << n;
    }
}

TEST(Md5, HexWritesNoTerminator)
{
    CMd5 md5;
    md5.update("abc", 3);
    char buf[34];
    // The filler makes a terminator visible: index 32 must still hold 'X' after hex().
    std::memset(buf, 'X', sizeof(buf));
    md5.hex(buf);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", std::string(buf, 32));
    EXPECT_EQ('X', buf[32]);
}

TEST(Hashes, UpdateAfterFinalStartsNewMessageAndFinalRepeats)
{
    CMd5 md5;
    md5.update("ab", 2);
    unsigned char first[16];
    md5.final(first);
    // The first final() closed the message "ab", so the digest must be that of "c" and not of
    // "abc".
    md5.update("c", 1);
    unsigned char d[16];
    unsigned char again[16];
    md5.final(d);
    // Without an update in between, final() gives the same digest again and does not start a new
    // message.
    md5.final(again);
    EXPECT_EQ(md5Hex("c"), toHex(d, 16));
    EXPECT_EQ(toHex(d, 16), toHex(again, 16));

    CSha1 sha1;
    sha1.update("ab", 2);
    unsigned char s[20];
    sha1.final(s, sizeof(s));
    sha1.update("c", 1);
    sha1.final(s, sizeof(s));
    EXPECT_EQ(sha1Hex("c"), toHex(s, 20));
    unsigned char s2[20];
    sha1.final(s2, sizeof(s2));
    EXPECT_EQ(toHex(s, 20), toHex(s2, 20));

    // Null data and empty updates leave the message alone.
    CMd5 empty;
    // The length of 10 must not lead to a read through the null pointer.
    empty.update(nullptr, 10);
    empty.update("x", 0);
    unsigned char e[16];
    empty.final(e);
    EXPECT_EQ(md5Hex(""), toHex(e, 16));
}

TEST(HashesDeathTest, BrokenPreconditionsEndTheProcess)
{
    // The array itself is large enough; the stated length of 19, one less than the digest needs,
    // trips the assertion. These conditions end the process instead of returning an error, so a
    // caller has to meet them beforehand.
    EXPECT_DEATH(
        {
            CSha1 sha1;
            unsigned char out[20];
            sha1.final(out, 19);
        },
        "hash != NULL && len >= Sha1HashSize");
    EXPECT_DEATH(
        {
            CMd5 md5;
            md5.final(nullptr);
        },
        "digest != NULL");
    EXPECT_DEATH(
        {
            CMd5 md5;
            md5.hex(nullptr);
        },
        "hash != NULL");
}

TEST(Base64, EqualsOpenSslAndCoreutils)
{
    std::mt19937 rng(777);
    for (int round = 0; round < 60; ++round) {
        // The lengths 0 to 19 cover the three remainders of a division by 3, and with them zero,
        // one and two padding characters.
        const size_t n = round < 20 ? static_cast<size_t>(round) : rng() % 3000;
        const std::vector<unsigned char> data = randomBytes(rng, n);
        std::vector<char> ours(static_cast<size_t>(base64EncodeLen(static_cast<int>(n))));
        const int written = base64Encode(ours.data(), reinterpret_cast<const char*>(data.data()),
                                         static_cast<int>(n));
        // Both the predicted size and the return value count the terminator.
        ASSERT_EQ(static_cast<int>(ours.size()), written);
        std::vector<unsigned char> evp(ours.size() + 4);
        // EVP_EncodeBlock also writes a terminator but leaves it out of its result, so evpLen is
        // one less than written.
        const int evpLen = EVP_EncodeBlock(evp.data(), data.data(), static_cast<int>(n));
        ASSERT_EQ(std::string(reinterpret_cast<char*>(evp.data()), static_cast<size_t>(evpLen)),
                  std::string(ours.data()));
        // Rounds 0, 6, 12 and so on up to 54 also run the command, ten in total, each starting a
        // process.
        if (round % 6 == 0) {
            ASSERT_EQ(coreutilsBase64(data), std::string(ours.data()));
        }
        // And back.
        std::vector<char> back(static_cast<size_t>(base64DecodeLen(ours.data())));
        const int decoded = base64Decode(back.data(), ours.data());
        ASSERT_EQ(static_cast<int>(n), decoded);
        // The length is tested first because the data pointer of an empty vector may be null,
        // which memcmp does not allow.
        ASSERT_TRUE(n == 0 || std::memcmp(back.data(), data.data(), n) == 0);
        ASSERT_EQ('\0', back[n]);
    }
}

TEST(Base64, EncodeLengthsAndPadding)
{
    char out[16];
    // Four characters and the terminator make 5. base64Decode counts differently: its result
    // leaves the terminator out.
    EXPECT_EQ(5, base64Encode(out, "abc", 3));
    EXPECT_STREQ("YWJj", out);
    // Two bytes are 16 bits and need three characters of 6 bits, so one '=' fills the group of
    // four.
    EXPECT_EQ(5, base64Encode(out, "ab", 2));
    EXPECT_STREQ("YWI=", out);
    EXPECT_EQ(5, base64Encode(out, "a", 1));
    EXPECT_STREQ("YQ==", out);
    EXPECT_EQ(1, base64Encode(out, "", 0));
    EXPECT_STREQ("", out);
    EXPECT_EQ(5, base64EncodeLen(3));
    EXPECT_EQ(1, base64EncodeLen(0));
    EXPECT_EQ(-1, base64Encode(nullptr, "a", 1));
    EXPECT_EQ(-1, base64Encode(out, "a", -1));
}

TEST(Base64, DecodeTable)
{
    const struct {
        const char* in;
        int bytes;
        const char* out;
        // An upper bound for the buffer, not the decoded size. The leading Base64 characters are
        // rounded up to groups of four, at three bytes each, plus one for the terminator: "YWJjZ"
        // has 5, so 2 groups and 2 * 3 + 1 = 7, although only 3 bytes come out.
        int decodeLen;
    } cases[] = {
        {"YWI=", 2, "ab", 4},          // stops at the padding
        {"YWJj", 3, "abc", 4},
        {"YQ==", 1, "a", 4},
        {"YWJj ZGVm", 3, "abc", 4},    // stops at white space
        {"YWJj\r\nZGVm", 3, "abc", 4},  // and at a line break
        {"YWJjZ", 3, "abc", 7},        // a lone last character carries no byte
        {"YWJjZA", 4, "abcd", 7},
        {"", 0, "", 1},
        {"!YWJj", 0, "", 1},
    };
    for (const auto& c : cases) {
        char out[16];
        // With the filler in place, the zero found after the decoded bytes must have been written
        // by base64Decode.
        std::memset(out, 'X', sizeof(out));
        EXPECT_EQ(c.bytes, base64Decode(out, c.in)) << c.in;
        EXPECT_EQ(std::string(c.out), std::string(out, static_cast<size_t>(c.bytes))) << c.in;
        EXPECT_EQ('\0', out[c.bytes]) << c.in;
        EXPECT_EQ(c.decodeLen, base64DecodeLen(c.in)) << c.in;
    }
    char out[4];
    EXPECT_EQ(-1, base64Decode(out, nullptr));
    EXPECT_EQ(-1, base64Decode(nullptr, "YQ=="));
    // Null is measured like an empty string, with room for the terminator only, while base64Decode
    // answers -1 for it.
    EXPECT_EQ(1, base64DecodeLen(nullptr));
}

TEST(SecretCompare, EqualOnlyForSameBytesAndLength)
{
    using Korvex::Utils::secretsEqual;
    // The strings with a zero byte are built with an explicit length, since a plain literal would
    // end at the zero. A comparison that stopped there would see "a" twice and call them equal.
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},  // a prefix is not equal
        {"ab", "abc", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes past a zero count
        {"Abc", "abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(secretsEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}
