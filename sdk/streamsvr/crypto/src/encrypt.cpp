/*
 * Encrypts and decrypts the body of a private frame while its header stays in plain form. Both
 * directions check the header first, hand a frame that is not selected through to the output, and
 * otherwise build a new frame that replaces the output only after the cipher has succeeded. The
 * two fit together through the total length field: encryption leaves the plain length there
 * although padding may make the body longer, and decryption uses it to cut the padding off again.
 */
#include "streamsvr_crypto/encrypt.h"

#include <string.h>

#include "infra/aes_ecb.h"
#include "infra/byte_reader.h"
#include "streamsvr/svrlog.h"

using Korvex::StreamSvr::CMediaFrame;
using Korvex::StreamSvr::MEDIA_MEMORY_PACKET;

namespace {

const int kBlock = 16;
// Fixed part of the private frame header; the extension area follows.
const int kFixedHeader = 24;
const int kTypeOffset = 4;
const int kTotalLengthOffset = 12;
const int kExtensionLengthOffset = 22;

const uint8_t kTypeIFrame = 0xFD;
const uint8_t kTypeJpeg = 0xFB;
const uint8_t kTypeAssist = 0xF1;

// The header length of a whole private frame, or -1 (logged) when the bytes
// are not one: no magic, or shorter than its own header.
int headerLength(const uint8_t* p, uint32_t size)
{
    // The size test stands before any read of the bytes, so the magic and the extension length at
    // offset 22 lie inside the buffer.
    if (p == nullptr || size < static_cast<uint32_t>(kFixedHeader) || memcmp(p, "KXAV", 4) != 0) {
        SVR_ERR("invalid KX frame.\n");
        return -1;
    }
    // The extension length is a single byte, so a header has 24 to 279 bytes; an extension of 8
    // gives 32.
    const int header = kFixedHeader + p[kExtensionLengthOffset];
    if (size < static_cast<uint32_t>(header)) {
        SVR_ERR("invalid KX frame.\n");
        return -1;
    }
    return header;
}

bool selected(uint8_t type, int force)
{
    return force != 0 || type == kTypeIFrame || type == kTypeJpeg;
}

using Korvex::Ravud::getLe32;

const size_t kKeyLength = 16;  // AES-128

}  // namespace

extern "C" int private_frame_encrypt(CMediaFrame& in, CMediaFrame& out, const unsigned char* key,
                                     int force)
{
    const uint8_t* p = in.getBuffer();
    const uint32_t size = in.size();
    const int header = headerLength(p, size);
    if (header < 0) {
        return -1;
    }
    const uint8_t type = p[kTypeOffset];
    if (type == kTypeAssist || !selected(type, force)) {
        out = in;
        return 0;
    }
    Korvex::Ravud::CAesEcb cipher;
    if (!cipher.setKey(key, kKeyLength, true)) {
        SVR_ERR("set encrypt key failed!\n");
        return -1;
    }
    const int body = static_cast<int>(size) - header;
    // whole rounds the body down to full blocks and padded rounds it up. A body of 40 gives 32 and
    // 48; a body of 32 gives 32 for both, and the separate last block is then skipped.
    const int whole = body / kBlock * kBlock;
    const int padded = (body + kBlock - 1) / kBlock * kBlock;
    CMediaFrame frame(header + padded, MEDIA_MEMORY_PACKET);
    if (!frame.valid()) {
        SVR_ERR("get packet failed, size:%d\n", header + padded);
        return -1;
    }
    uint8_t* dst = frame.getBuffer();
    memcpy(dst, p, header);
    // The remainder is copied over zeros, which become the padding: with a body of 40, 8 body
    // bytes and 8 zeros.
    uint8_t last[kBlock] = {0};
    memcpy(last, p + header + whole, body - whole);
    if (!cipher.run(p + header, static_cast<size_t>(whole), dst + header) ||
        (padded > whole && !cipher.run(last, kBlock, dst + header + whole))) {
        SVR_ERR("set encrypt key failed!\n");
        return -1;
    }
    frame.resize(header + padded);
    // The new frame was made from a size and a memory kind alone, so what describes the input has
    // to be carried over by hand.
    frame.setType(in.getType());
    frame.setMediaIndex(in.getMediaIndex());
    frame.setSequence(in.getSequence());
    frame.setUserWord(in.getUserWord());
    for (int stage = 0; stage < 6; ++stage) {
        frame.setTimeStamp(in.getTimeStamp(stage), stage);
    }
    out = frame;
    return 0;
}

extern "C" int private_frame_decrypt(CMediaFrame& in, CMediaFrame& out, const unsigned char* key,
                                     int force)
{
    const uint8_t* p = in.getBuffer();
    const uint32_t size = in.size();
    const int header = headerLength(p, size);
    if (header < 0) {
        return -1;
    }
    if (!selected(p[kTypeOffset], force)) {
        out = in;
        return 0;
    }
    const int body = static_cast<int>(size) - header;
    // Encryption pads to whole blocks, so a body with a remainder cannot have come from it.
    if (body % kBlock != 0) {
        SVR_ERR("failed to decode with AES raw_size is %d \n", body);
        return -1;
    }
    const uint32_t total = getLe32(p + kTotalLengthOffset);
    // Keeps the plain length from going negative. The size test below would not catch each such
    // case: a frame of 24 bytes with a total of 20 differs by only 4.
    if (total < static_cast<uint32_t>(header)) {
        SVR_ERR("invalid KX frame length parameter: head->frame_len=%u, head_len=%u.\n", total,
                static_cast<unsigned>(header));
        return -1;
    }
    // Padding adds 0 to 15 bytes, so the frame may exceed its total by no more than that. Testing
    // size >= total first keeps the unsigned subtraction from wrapping.
    if (!(size >= total && size - total < static_cast<uint32_t>(kBlock))) {
        SVR_ERR("the KX frame length parameter is not equal ro the real frame size, "
                "head->frame_len = %d, inFrame.size = %d.\n",
                static_cast<int>(total), static_cast<int>(size));
        return -1;
    }
    Korvex::Ravud::CAesEcb cipher;
    if (!cipher.setKey(key, kKeyLength, false)) {
        SVR_ERR("set decrypt key failed!\n");
        return -1;
    }
    // All blocks but the last straight into the output; of the last only
    // what the total length still covers.
    const int plain = static_cast<int>(total) - header;
    const int blocks = body / kBlock;
    // The output has room for the plain length only, so the last block is decrypted aside. With a
    // body of 48 and a plain length of 40, 32 bytes go straight into the output and 8 of the last
    // 16 are copied after them.
    const int direct = blocks > 0 ? (blocks - 1) * kBlock : 0;
    CMediaFrame frame(static_cast<int>(total), MEDIA_MEMORY_PACKET);
    if (!frame.valid()) {
        SVR_ERR("get packet failed, size:%u\n", total);
        return -1;
    }
    uint8_t* dst = frame.getBuffer();
    memcpy(dst, p, header);
    uint8_t last[kBlock];
    if (!cipher.run(p + header, static_cast<size_t>(direct), dst + header) ||
        (blocks > 0 && !cipher.run(p + header + direct, kBlock, last))) {
        SVR_ERR("set decrypt key failed!\n");
        return -1;
    }
    if (blocks > 0) {
        memcpy(dst + header + direct, last, plain - direct);
    }
    frame.resize(static_cast<int>(total));
    out = frame;
    return 0;
}
