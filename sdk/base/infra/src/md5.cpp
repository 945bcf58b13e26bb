/*
 * Computes MD5 digests over data that arrives in pieces. update gathers bytes into a 64-byte
 * block, and each full block is mixed into the four state words. final and hex both pad and close
 * the message on first use, then read the stored digest, so they can be called repeatedly and in
 * either order. An object has no lock, so threads sharing one must take turns.
 */
#include "infra/md5.h"

#include <cstdint>
#include <cstring>

#include "infra/print_log.h"

namespace Korvex {
namespace Utils {

struct Md5State {
    uint32_t state[4];
    // Message length in bits. Its byte count modulo 64 also tells how full the block is, so no
    // separate index is kept.
    uint64_t bits;
    unsigned char block[64];
    unsigned char digest[16];
    bool finished;
};

namespace {

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20,
    5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must lie between 1 and 31, since shifting by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        // Assembled low byte first by shifts, so the result does not depend on the byte order of
        // the host.
        w[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The later rounds visit the 16 words in other orders: here step 16 takes word 1 and
            // step 17 takes word 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotl(a + f + kSine[i] + w[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void reset(Md5State& s)
{
    s.state[0] = 0x67452301;
    s.state[1] = 0xefcdab89;
    s.state[2] = 0x98badcfe;
    s.state[3] = 0x10325476;
    s.bits = 0;
    std::memset(s.block, 0, sizeof(s.block));
    std::memset(s.digest, 0, sizeof(s.digest));
    s.finished = false;
}

void append(Md5State& s, const unsigned char* p, size_t len)
{
    size_t fill = static_cast<size_t>((s.bits >> 3) & 63);
    s.bits += static_cast<uint64_t>(len) << 3;
    while (len > 0) {
        // Takes what completes the block or what is left, whichever is less: with 60 bytes held
        // and 10 arriving it takes 4, transforms, then stores 6.
        const size_t take = len < 64 - fill ? len : 64 - fill;
        std::memcpy(s.block + fill, p, take);
        fill += take;
        p += take;
        len -= take;
        if (fill == 64) {
            transform(s.state, s.block);
            fill = 0;
        }
    }
}

void finish(Md5State& s)
{
    if (s.finished) {
        return;
    }
    // The append calls below count the padding as well, so the true message length is saved first.
    const uint64_t bits = s.bits;
    static const unsigned char kPad[64] = {0x80};
    const size_t fill = static_cast<size_t>((bits >> 3) & 63);
    // Pads until 8 bytes remain in a block for the length. With 3 bytes held it adds 53; with 60
    // held it adds 60 and runs into a second block.
    append(s, kPad, fill < 56 ? 56 - fill : 120 - fill);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    append(s, length, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            s.digest[i * 4 + j] = static_cast<unsigned char>(s.state[i] >> (8 * j));
        }
    }
    s.finished = true;
}

}  // namespace

CMd5::CMd5() : m_state(new Md5State)
{
    reset(*m_state);
}

CMd5::~CMd5()
{
    delete m_state;
}

void CMd5::init()
{
    reset(*m_state);
}

// Data arriving after a finished digest starts a new message. An empty update returns before that,
// so the finished digest stays readable.
void CMd5::update(const void* data, size_t len)
{
    if (data == nullptr || len == 0) {
        return;
    }
    if (m_state->finished) {
        reset(*m_state);
    }
    append(*m_state, static_cast<const unsigned char*>(data), len);
}

void CMd5::final(unsigned char* digest)
{
    RAVUD_ASSERT(digest != NULL);
    finish(*m_state);
    std::memcpy(digest, m_state->digest, sizeof(m_state->digest));
}

// Writes exactly 32 lower-case digits and no NUL; a caller that wants a string must add the
// terminator.
void CMd5::hex(char* hash)
{
    RAVUD_ASSERT(hash != NULL);
    static const char kDigits[] = "0123456789abcdef";
    finish(*m_state);
    for (int i = 0; i < 16; ++i) {
        hash[i * 2] = kDigits[m_state->digest[i] >> 4];
        hash[i * 2 + 1] = kDigits[m_state->digest[i] & 15];
    }
}

}  // namespace Utils
}  // namespace Korvex
