/*
 * Checks the string helpers, the growing byte buffer and the MD5 function against fixed expected
 * results. The string cases run through a table whose results pass through take(), which copies
 * and frees them, so the table holds plain std::string values. The buffer test is one sequence in
 * which each step relies on the length and capacity left by the one before, so its steps can't be
 * reordered freely.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "openapi/qz_util.h"

using namespace QZOpenApi;

namespace {

// Takes ownership of s, so it must be given a heap string from the helpers and never a literal. A
// null result becomes "<null>", which keeps it distinct from an empty string in the comparisons.
std::string take(char* s) {
    std::string out = s ? s : "<null>";
    qz_free(s);
    return out;
}

}  // namespace

// The end index of qz_substr is exclusive: 1 to 3 of "abcdef" gives "bc". The append rows free
// only the returned string, since the one passed in is handed over to the call. The huge double
// has 301 digits, a point and 6 decimals, 308 characters in all.
TEST(QzString, SubstrAndBetweenClampAndMiss) {
    struct Case {
        const char* what;
        std::string got, want;
    } cases[] = {
        {"substr inside", take(qz_substr("abcdef", 1, 3)), "bc"},
        {"substr clamps both ends", take(qz_substr("abc", -5, 99)), "abc"},
        {"substr end before start", take(qz_substr("abc", 2, 1)), ""},
        {"substr of null", take(qz_substr(nullptr, 0, 3)), ""},
        {"between", take(qz_str_between("HTTP/1.1 200 OK\r\nX: y\r\n", " 200 ", "\r\n")), "OK"},
        {"between case-insensitive", take(qz_str_between("a<TAG>b</tag>", "<tag>", "</TAG>")), "b"},
        {"between missing end", take(qz_str_between("HTTP/1.1 200 OK", " 200 ", "\r\n")), ""},
        {"between missing start", take(qz_str_between("HTTP/1.1 200 OK\r\n", " 404 ", "\r\n")), ""},
        {"concat empties", take(qz_str_concat("", "")), ""},
        {"concat null", take(qz_str_concat(nullptr, "b")), "b"},
        {"replace case-insensitive", take(qz_str_replace_all("aXbxc", "x", "--")), "a--b--c"},
        {"replace nothing", take(qz_str_replace_all("abc", "z", "y")), "abc"},
        {"replace with longer overlapping text", take(qz_str_replace_all("aaa", "a", "aa")), "aaaaaa"},
        {"append int", take(qz_str_append_int(qz_strdup("n="), -42)), "n=-42"},
        {"append double", take(qz_str_append_double(qz_strdup("d="), 1.5)), "d=1.500000"},
        {"append to null", take(qz_str_append(nullptr, "x")), "x"},
        {"append huge double fits", std::to_string(take(qz_str_append_double(nullptr, 1e300)).size()), "308"},
        {"strndup stops at n", take(qz_strndup("abcdef", 2)), "ab"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
}

TEST(QzString, FindPrefixSuffix) {
    // The search ignores case and returns an index from the start of the text: two letters and two
    // spaces put the match at 4.
    EXPECT_EQ(4, qz_str_find_from("xx  HeLLo", "hello", 0));
    // Starting at 1 leaves only "ello" to search.
    EXPECT_EQ(-1, qz_str_find_from("hello", "hello", 1));
    EXPECT_EQ(-1, qz_str_find_from(nullptr, "a", 0));
    // A match is 0 and a miss is -1, so the result can't be used as a boolean.
    EXPECT_EQ(0, qz_str_has_prefix("openapi", "open"));
    EXPECT_EQ(-1, qz_str_has_prefix("openapi", ""));  // an empty prefix never matches
    EXPECT_EQ(-1, qz_str_has_prefix("op", "open"));
    EXPECT_EQ(0, qz_str_has_suffix("cert.pem", ".pem"));
    EXPECT_EQ(-1, qz_str_has_suffix("pem", "cert.pem"));
    EXPECT_EQ(-1, qz_str_has_suffix("x", ""));
    EXPECT_EQ(0u, qz_strlen(nullptr));
    EXPECT_EQ(nullptr, qz_strdup(nullptr));
}

TEST(FreeBuffer, GrowsToNextMultipleOf1024AboveNeed) {
    free_buffer b;
    free_buffer_init(&b);
    std::string chunk(1023, 'x');
    ASSERT_EQ(0, free_buffer_append(&b, chunk.data(), 1023));
    EXPECT_EQ(1024, b.capacity);  // 1023 + NUL fits
    ASSERT_EQ(0, free_buffer_append(&b, "y", 1));
    EXPECT_EQ(2048, b.capacity);  // 1024 bytes need 1025 with the NUL
    // Null data with a positive size appends that many zero bytes.
    ASSERT_EQ(0, free_buffer_append(&b, nullptr, 3));  // zero bytes
    // 1023 + 1 + 3 bytes; the terminating NUL is not counted.
    EXPECT_EQ(1027, b.length);
    // Counts the successful appends, not the bytes.
    EXPECT_EQ(3, b.count);
    EXPECT_EQ('y', b.data[1023]);
    EXPECT_EQ(0, std::memcmp(b.data + 1024, "\0\0\0\0", 4));  // three zeros and the NUL
    free_buffer_reset(&b);
    EXPECT_EQ(0, b.length);
    EXPECT_EQ(0, b.count);
    EXPECT_EQ(2048, b.capacity);  // storage kept
    EXPECT_EQ(-1, free_buffer_append(&b, "z", -1));
    // The byte stored here makes the length 1, so adding the full maximum next must exceed the
    // cap, and adding 0x7fffffff would overflow a signed 32-bit sum.
    ASSERT_EQ(0, free_buffer_append(&b, "z", 1));
    EXPECT_EQ(-1, free_buffer_append(&b, nullptr, kFreeBufferMaxBytes));  // beyond the cap, no wrap
    EXPECT_EQ(-1, free_buffer_append(&b, nullptr, 0x7fffffff));
    EXPECT_EQ(-1, free_buffer_append(nullptr, "z", 1));
    free_buffer_release(&b);
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0, b.capacity);
}

// The lengths matter: 62 characters leave no room for the padding in one 64-byte block, and 80
// characters fill more than one block.
TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* in;
        const char* hex;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        // 32 hex digits and the NUL.
        char hex[33];
        ASSERT_EQ(0, qz_md5_hex_lower(v.in, hex));
        EXPECT_STREQ(v.hex, hex) << v.in;
    }
    char hex[33];
    EXPECT_EQ(-1, qz_md5_hex_lower(nullptr, hex));
}
