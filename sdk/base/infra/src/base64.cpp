/*
 * Turns bytes into Base64 text and back, using the '+' and '/' alphabet with '=' padding. The two
 * length functions give the buffer size for the matching conversion, terminator included, and the
 * caller provides that buffer.
 */
#include "infra/base64.h"

namespace Korvex {
namespace Utils {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for anything else (padding included).
int decodeChar(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

// Rounds up to whole groups of three bytes: n = 4 gives 2 groups, so 8 characters plus the
// terminator, 9.
int base64EncodeLen(int n)
{
    return (n + 2) / 3 * 4 + 1;
}

// The result counts the terminator, unlike that of base64Decode: one input byte returns 5.
int base64Encode(char* out, const char* in, int n)
{
    if (out == nullptr || n < 0 || (in == nullptr && n > 0)) {
        return -1;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    int o = 0;
    int i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = static_cast<unsigned>(p[i]) << 16 | static_cast<unsigned>(p[i + 1]) << 8 | p[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // A single left-over byte fills two characters: 'M' (0x4D) has the bits 010011 01, giving 19
    // and 16, so "TQ==".
    if (n - i == 1) {
        const unsigned v = static_cast<unsigned>(p[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        const unsigned v = static_cast<unsigned>(p[i]) << 16 | static_cast<unsigned>(p[i + 1]) << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o++] = '\0';
    return o;
}

// An upper bound, not the exact size: "TQ==" has 2 alphabet characters, giving 1 * 3 + 1 = 4,
// though it decodes to one byte.
int base64DecodeLen(const char* in)
{
    int count = 0;
    if (in != nullptr) {
        while (decodeChar(static_cast<unsigned char>(in[count])) >= 0) {
            ++count;
        }
    }
    return (count + 3) / 4 * 3 + 1;
}

int base64Decode(char* out, const char* in)
{
    if (out == nullptr || in == nullptr) {
        return -1;
    }
    int o = 0;
    unsigned acc = 0;
    int group = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in);; ++p) {
        const int v = decodeChar(*p);
        if (v < 0) {
            // Padding, a line break and the terminator all end the input here without an error;
            // what follows is ignored.
            break;
        }
        acc = acc << 6 | static_cast<unsigned>(v);
        if (++group == 4) {
            out[o++] = static_cast<char>(acc >> 16);
            out[o++] = static_cast<char>(acc >> 8);
            out[o++] = static_cast<char>(acc);
            acc = 0;
            group = 0;
        }
    }
    // A last group of 2 or 3 characters carries 1 or 2 bytes; 1 carries none.
    if (group == 2) {
        // Two characters hold 12 bits, the low 4 being filler: "TQ" is 19 * 64 + 16 = 1232, and
        // 1232 >> 4 is 77, 'M'.
        out[o++] = static_cast<char>(acc >> 4);
    } else if (group == 3) {
        out[o++] = static_cast<char>(acc >> 10);
        out[o++] = static_cast<char>(acc >> 2);
    }
    out[o] = '\0';
    return o;
}

}  // namespace Utils
}  // namespace Korvex
