/*
 * Computes a SHA-1 digest over data that may arrive in pieces. Bytes collect in a 64-byte block,
 * and each full block is folded into the five state words. final() adds the padding and the
 * message length, then copies out the digest, which later final() calls return unchanged until an
 * update() with data starts a new message.
 */
#include "infra/sha1.h"

#include <cstdint>
#include <cstring>

#include "infra/print_log.h"

namespace Korvex {
namespace Utils {

struct Sha1State {
    uint64_t bits;
    uint32_t state[5];
    unsigned char block[64];
    int fill;
    bool finished;
    unsigned char digest[Sha1HashSize];
};

namespace {

inline uint32_t sha1Rotl(uint32_t x, int n)
{
    // n has to stay within 1 to 31, because a shift by 32 is undefined; the callers use 1, 5 and
    // 30.
    return (x << n) | (x >> (32 - n));
}

void sha1Transform(uint32_t state[5], const unsigned char block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<uint32_t>(block[i * 4]) << 24 | static_cast<uint32_t>(block[i * 4 + 1]) << 16 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 8 | static_cast<uint32_t>(block[i * 4 + 3]);
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = sha1Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const uint32_t t = sha1Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = sha1Rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void reset(Sha1State& s)
{
    s.bits = 0;
    s.state[0] = 0x67452301;
    s.state[1] = 0xefcdab89;
    s.state[2] = 0x98badcfe;
    s.state[3] = 0x10325476;
    s.state[4] = 0xc3d2e1f0;
    std::memset(s.block, 0, sizeof(s.block));
    s.fill = 0;
    s.finished = false;
    std::memset(s.digest, 0, sizeof(s.digest));
}

void append(Sha1State& s, const unsigned char* p, size_t len)
{
    s.bits += static_cast<uint64_t>(len) << 3;
    while (len > 0) {
        // Between 1 and 64, because fill goes back to 0 as soon as a block is full; so every pass
        // makes progress.
        const size_t room = static_cast<size_t>(64 - s.fill);
        const size_t take = len < room ? len : room;
        std::memcpy(s.block + s.fill, p, take);
        s.fill += static_cast<int>(take);
        p += take;
        len -= take;
        if (s.fill == 64) {
            sha1Transform(s.state, s.block);
            s.fill = 0;
        }
    }
}

void finish(Sha1State& s)
{
    if (s.finished) {
        return;
    }
    // Saved before padding, since append() also adds the padding to s.bits and the digest must
    // cover the message length alone.
    const uint64_t bits = s.bits;
    static const unsigned char kPad[64] = {0x80};
    // Pads until 8 bytes are left in a block for the length: with fill 3 it adds 53 bytes and
    // reaches 56, and with fill 60 it adds 60, which completes this block and fills 56 bytes of
    // the next.
    append(s, kPad, s.fill < 56 ? static_cast<size_t>(56 - s.fill) : static_cast<size_t>(120 - s.fill));
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) {
        // The length goes in with its most significant byte first.
        length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    append(s, length, 8);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            s.digest[i * 4 + j] = static_cast<unsigned char>(s.state[i] >> (24 - 8 * j));
        }
    }
    s.finished = true;
}

}  // namespace

CSha1::CSha1() : m_state(new Sha1State)
{
    reset(*m_state);
}

CSha1::~CSha1()
{
    delete m_state;
}

void CSha1::update(const void* data, size_t len)
{
    if (data == nullptr || len == 0) {
        return;
    }
    // The state words already include the padding of the last message, so more data can only begin
    // a new one.
    if (m_state->finished) {
        reset(*m_state);
    }
    append(*m_state, static_cast<const unsigned char*>(data), len);
}

void CSha1::final(unsigned char* hash, size_t len)
{
    RAVUD_ASSERT(hash != NULL && len >= Sha1HashSize);
    finish(*m_state);
    std::memcpy(hash, m_state->digest, Sha1HashSize);
}

}  // namespace Utils
}  // namespace Korvex
