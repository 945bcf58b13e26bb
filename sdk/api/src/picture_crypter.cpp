/*
 * Checks and decrypts one framed picture. decrypt has checkOneFrame validate the markers, length,
 * extension records and optional checksum, then reads the cipher record, confirms the key, derives
 * the AES key and writes the clear head, the decrypted blocks and the tail to the output. The
 * record lookups read the frame without knowing its length, so checkOneFrame has to succeed before
 * they are used. Key derivation follows ruleVersion, the object's one piece of state.
 */
#include "picture_crypter.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "infra/aes_ecb.h"
#include "infra/base64.h"
#include "infra/md5.h"
#include "sdklog/sdk_log.h"
#include "streamsvr_crypto/stream_key.h"
#include "streamsvr_streamparser/checksum.h"

namespace {

const int kHeaderBytes = 24;
const int kTrailerBytes = 8;
const int kMinFrame = kHeaderBytes + kTrailerBytes;

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Records carry no length of their own: the tag alone decides between 8 and 4 bytes. A tag missing
// from the list counts as 4, and a wrong size here would shift the reading of the records after
// it.
int recordLength(unsigned char tag)
{
    switch (tag) {
    case 0x82: case 0x84: case 0x88: case 0x8A: case 0x90: case 0x91: case 0x92: case 0x93:
    case 0x95: case 0x97: case 0x99: case 0x9A: case 0x9B: case 0x9C: case 0xB0: case 0xB3:
        return 8;
    default:
        return 4;
    }
}

int extensionLength(const unsigned char* frame) { return frame[22]; }

// The record with tag, or null. A record reaching past the extension area
// counts as absent; checkOneFrame refuses such frames before anyone asks.
const unsigned char* findExtension(const unsigned char* frame, unsigned char tag)
{
    const int end = kHeaderBytes + extensionLength(frame);
    int at = kHeaderBytes;
    while (at < end) {
        const int n = recordLength(frame[at]);
        if (at + n > end) {
            return nullptr;
        }
        if (frame[at] == tag) {
            return frame + at;
        }
        at += n;
    }
    return nullptr;
}

// Walks the area by tag sizes and demands that the last record end exactly at its end. In a
// 12-byte area an 8-byte and a 4-byte record pass (24, 32, 36), while two 8-byte records reach 40
// and fail. An empty area passes.
bool extensionsInside(const unsigned char* frame, int length)
{
    const int end = kHeaderBytes + extensionLength(frame);
    // Tested before the walk, so that the walk reads tags only inside the frame.
    if (end > length - kTrailerBytes) {
        return false;
    }
    int at = kHeaderBytes;
    while (at < end) {
        at += recordLength(frame[at]);
    }
    return at == end;
}

// Hashes the whole input, unlike md5Hex, which caps its length.
std::string md5HexOf(const void* data, size_t length, bool upper)
{
    Korvex::Utils::CMd5 md5;
    md5.init();
    md5.update(data, length);
    char hex[32];
    md5.hex(hex);
    std::string out(hex, sizeof(hex));
    if (upper) {
        for (char& c : out) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

void upperCase(std::string& text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

}  // namespace

namespace QZPicture {

int xor_checksum(const unsigned char* data, int length)
{
    if (data == nullptr || length < 2) {
        return 0;
    }
    unsigned char x = 0;
    for (int i = 0; i < length; ++i) {
        x ^= data[i];
    }
    return x;
}

int sum_checksum(const unsigned char* data, int length)
{
    if (data == nullptr || length <= 0) {
        return 0;
    }
    return static_cast<int>(Korvex::StreamSvr::checksum_word_sum(data, static_cast<uint32_t>(length)));
}

uint32_t crc32(const unsigned char* data, int length)
{
    if (data == nullptr || length <= 0) {
        return 0;
    }
    return Korvex::StreamSvr::checksum_crc32(data, static_cast<uint32_t>(length));
}

}  // namespace QZPicture

bool CBaseCrypter::checkOneFrame(const unsigned char* frame, int length) const
{
    // The minimum length is what makes the fixed header and trailer reads below valid, so it is
    // tested first.
    if (frame == nullptr || length < kMinFrame) {
        SDK_LOG_DEBUGF("failed,sBuf[%s],iLen[%d]\n", frame == nullptr ? "null" : "set", length);
        return false;
    }
    SDK_LOG_DEBUGF("CBaseCrypter::checkOneFrame sBuf[0][%#x],sBuf[1][%#x],iLen[%d]\n", frame[0], frame[1], length);
    if (memcmp(frame, "KXAV", 4) != 0) {
        SDK_LOG_DEBUGF("failed,not KXAV!\n");
        return false;
    }
    if (memcmp(frame + length - kTrailerBytes, "kxav", 4) != 0) {
        SDK_LOG_DEBUGF("failed,not kxav!\n");
        return false;
    }
    const uint32_t frameLen = le32(frame + 12);
    if (frameLen != static_cast<uint32_t>(length)) {
        SDK_LOG_DEBUGF("length error,iLen[%d],frameLen[%d]\n", length, static_cast<int>(frameLen));
        return false;
    }
    // The extension area and each of its records must lie inside the frame.
    if (!extensionsInside(frame, length)) {
        SDK_LOG_DEBUGF("failed,extension length[%d]\n", extensionLength(frame));
        return false;
    }
    const unsigned char* verify = findExtension(frame, 0x88);
    if (verify == nullptr) {
        return true;
    }
    // A 100-byte frame with 16 extension bytes has its body at 40, holding 100 - 40 - 8 = 52
    // bytes.
    const int bodyAt = kHeaderBytes + extensionLength(frame);
    const unsigned char* body = frame + bodyAt;
    const int bodyLen = length - bodyAt - kTrailerBytes;
    uint32_t computed = 0;
    // Byte 7 of the record picks the checksum and bytes 1 to 4 hold the expected value. Another
    // mode leaves computed at 0.
    switch (verify[7]) {
    case 0: computed = static_cast<uint32_t>(QZPicture::sum_checksum(body, bodyLen)); break;
    case 1: computed = static_cast<uint32_t>(QZPicture::xor_checksum(body, bodyLen)); break;
    case 2: computed = QZPicture::crc32(body, bodyLen); break;
    default: break;
    }
    const uint32_t expected = le32(verify + 1);
    if (computed != expected) {
        SDK_LOG_DEBUGF("verify failed,verifyRet[%u],verifyDst[%u]\n", computed, expected);
        return false;
    }
    return true;
}

// Byte 1 of the 0x95 record names the cipher, 0 being AES; bytes 2 and 3 count the clear bytes
// ahead of the encrypted run, and bytes 4 to 7 give its length. step and encryptLen are written
// only when the result is 1.
int CBaseCrypter::getEncryptType(const unsigned char* frame, int* step, uint32_t* encryptLen) const
{
    const unsigned char* ext = findExtension(frame, 0x95);
    if (ext == nullptr) {
        if (memcmp(frame, "KXAV", 4) == 0) {
            return 0;
        }
        SDK_LOG_DEBUGF("Not have 0x95 extendedframe, and not begin with KXAV.\r\n");
        return 100;
    }
    if (ext[1] != 0) {
        SDK_LOG_DEBUGF("Not AES encrypted, encryptType=%d.\r\n", ext[1]);
        return 99;
    }
    *step = static_cast<int>(le16(ext + 2));
    *encryptLen = le32(ext + 4);
    return 1;
}

// Hashes prefix and key, base64-encodes the hex digest and keeps the first 16 characters, which
// encode its first 12 digits. Rule 2 upper-cases both the hashed text and the digest, so keys
// differing only in letter case give the same result. An unknown rule fails. out needs room for 16
// bytes.
bool CBaseCrypter::computeSecretKey(const char* key, unsigned char* out, int* length) const
{
    if (key == nullptr || out == nullptr || length == nullptr || *length <= 0) {
        return false;
    }
    std::string text = std::string(Korvex::StreamSvr::kStreamKeyPrefix) + key;
    if (ruleVersion == 2) {
        upperCase(text);
    }
    std::string digest = md5HexOf(text.data(), text.size(), false);
    switch (ruleVersion) {
    case 0: digest += Korvex::StreamSvr::kPictureKeyOldRuleWord; break;
    case 1: break;
    case 2: upperCase(digest); break;
    default:
        SDK_LOG_DEBUGF("unsupport ruleVersion[%d]!!!\r\n", ruleVersion);
        return false;
    }
    char b64[128];
    // The cast keeps the comparison signed, so a negative result fails too; against an unsigned
    // length it would look large.
    if (Korvex::Utils::base64Encode(b64, digest.data(), static_cast<int>(digest.size())) <
        static_cast<int>(Korvex::StreamSvr::kStreamKeyLength)) {
        return false;
    }
    memcpy(out, b64, Korvex::StreamSvr::kStreamKeyLength);
    *length = static_cast<int>(Korvex::StreamSvr::kStreamKeyLength);
    return true;
}

// Recomputes the CRC-32 kept in the 0xB3 record over the upper-case MD5 text of the picture key,
// the letters KXAV and bytes 4 and 5 of the record, 38 bytes in all. With a null key the MD5 text
// is left out and six bytes remain.
bool CBaseCrypter::checkEncryptKey(const unsigned char* frame, const char* key) const
{
    const unsigned char* ext = findExtension(frame, 0xB3);
    if (ext == nullptr) {
        SDK_LOG_DEBUGF("doesn't find 0xB3");
        return true;
    }
    std::string text;
    if (key != nullptr) {
        unsigned char secret[16];
        int n = sizeof(secret);
        if (!computeSecretKey(key, secret, &n)) {
            SDK_LOG_DEBUGF("computeSecretKey failed\n");
            return false;
        }
        text = md5HexOf(secret, sizeof(secret), true);
        memset(secret, 0, sizeof(secret));
    }
    text.append("KXAV", 4);
    text.append(reinterpret_cast<const char*>(ext + 4), 2);
    const uint32_t c = QZPicture::crc32(reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    // The stored value is split: bytes 2 and 3 are the low half, bytes 6 and 7 the high half.
    // Bytes 34 12 and 78 56 (hex) read as 0x56781234.
    if (c == (le16(ext + 6) << 16 | le16(ext + 2))) {
        SDK_LOG_DEBUGF("check crc32 success\n");
        return true;
    }
    SDK_LOG_DEBUGF("check crc32 failed\n");
    return false;
}

// The order of the checks decides the result: frame and cipher come before the key, so an
// unencrypted picture yields kNotEncrypted even with a null key, and it is not copied to dst.
int CBaseCrypter::decrypt(const unsigned char* frame, int length, const char* key, unsigned char* dst,
                          int* dstLen) const
{
    if (frame == nullptr || dst == nullptr || dstLen == nullptr) {
        SDK_LOG_DEBUGF(" check buf failed\n");
        return kBadArgument;
    }
    if (!checkOneFrame(frame, length)) {
        SDK_LOG_DEBUGF("checkOneFrame failed\n");
        return kBadFrame;
    }
    int step = 0;
    uint32_t encryptLen = 0;
    const int type = getEncryptType(frame, &step, &encryptLen);
    if (type == 0) {
        SDK_LOG_DEBUGF("getEncryptType no encryption\n");
        return kNotEncrypted;
    }
    if (type != 1) {
        SDK_LOG_DEBUGF("getEncryptType unsupported encryption\n");
        return kUnsupported;
    }
    SDK_LOG_DEBUGF("iStep[%d],iEncryptLen[%d]\n", step, static_cast<int>(encryptLen));
    const int ext = extensionLength(frame);
    const int bodyAt = kHeaderBytes + ext;
    const int64_t bodyLen = length - bodyAt - kTrailerBytes;
    // Computed in 64 bits because encryptLen can be any 32-bit value and the rounding must not
    // overflow. A length of 20 becomes 2 blocks, 32 bytes that the body must hold after step.
    const int64_t blocks = (static_cast<int64_t>(encryptLen) + 15) / 16;
    // The encrypted blocks must lie inside the body.
    if (step + 16 * blocks > bodyLen) {
        SDK_LOG_DEBUGF("encrypted area out of body,iStep[%d],iEncryptLen[%u],body[%d]\n", step, encryptLen,
               static_cast<int>(bodyLen));
        return kBadFrame;
    }
    if (key == nullptr) {
        SDK_LOG_DEBUGF("sEncryptKey is null\n");
        return kBadKey;
    }
    if (!checkEncryptKey(frame, key)) {
        SDK_LOG_DEBUGF("checkEncryptKey");
        return kBadKey;
    }
    unsigned char secret[16];
    int secretLen = sizeof(secret);
    if (!computeSecretKey(key, secret, &secretLen)) {
        SDK_LOG_DEBUGF("computeSecretKey failed\n");
        return kBadKey;
    }
    Korvex::Ravud::CAesEcb aes;
    const bool keyed = aes.setKey(secret, sizeof(secret), false);
    // Wiped before the result is judged, so the failure return leaves no key in secret either.
    memset(secret, 0, sizeof(secret));
    if (!keyed) {
        SDK_LOG_DEBUGF("AES_set_decrypt_key failed\n");
        return kBadArgument;
    }
    // Equals the body length plus 16, since rounding up to whole blocks can make the output up to
    // 15 bytes longer than the body. With step 0, encryptLen 20 and a 40-byte body, 32 decrypted
    // bytes and a 20-byte tail make 52, within the 56 asked for.
    const uint32_t needed = static_cast<uint32_t>(length - ext - 16);
    if (*dstLen < 0 || static_cast<uint32_t>(*dstLen) < needed) {
        SDK_LOG_DEBUGF("buffer is not enough. %d %u\r\n", *dstLen, needed);
        return kSmallBuffer;
    }
    const unsigned char* body = frame + bodyAt;
    unsigned char* out = dst;
    memcpy(out, body, static_cast<size_t>(step));
    out += step;
    // One run over all blocks is the same as each block on its own (ECB).
    if (!aes.run(body + step, static_cast<size_t>(16 * blocks), out)) {
        SDK_LOG_DEBUGF("AES_decrypt failed\n");
        return kBadArgument;
    }
    out += 16 * blocks;
    const int64_t tailAt = step + static_cast<int64_t>(encryptLen);
    if (tailAt < bodyLen) {
        memcpy(out, body + tailAt, static_cast<size_t>(bodyLen - tailAt));
        out += bodyLen - tailAt;
    }
    *dstLen = static_cast<int>(out - dst);
    return kOk;
}
