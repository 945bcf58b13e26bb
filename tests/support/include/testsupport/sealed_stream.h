// A private-frame stream as a device seals it: ffmpeg's H.264 pictures, each
// picture's first 32 bytes AES-128-ECB encrypted with the stream key, the
// frame saying so and carrying the key's check value, so that a reader with
// another key refuses it (header only).
#ifndef TESTSUPPORT_SEALED_STREAM_H
#define TESTSUPPORT_SEALED_STREAM_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streampackage_base/key_check.h"
#include "streamsvr_crypto/stream_key.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/test_stream.h"

namespace testsupport {

inline void putLittle(std::vector<uint8_t>& b, size_t at, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::string md5Hex(const std::string& text)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

// The stream key a device derives from the user's key: the Base64 of the
// MD5 hex of the prefix and the MD5 hex of the key, cut to 16 characters.
inline std::string deviceStreamKey(const std::string& key)
{
    const std::string d = md5Hex(Korvex::StreamSvr::kStreamKeyPrefix + md5Hex(key));
    unsigned char b[64];
    EVP_EncodeBlock(b, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    return std::string(reinterpret_cast<char*>(b), Korvex::StreamSvr::kStreamKeyLength);
}

// bytes (a multiple of 16) encrypted with AES-128-ECB, no padding.
inline std::vector<uint8_t> aes128Ecb(const std::string& key, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out(bytes.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, bytes.data(), static_cast<int>(bytes.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// One access unit as a sealed private frame; key is 16 bytes.
inline std::vector<uint8_t> sealedFrame(const std::vector<uint8_t>& unit, const std::string& key, bool keyFrame,
                                        int index, int fps, int width, int height)
{
    using namespace Korvex::StreamSvr;
    std::vector<uint8_t> body = unit;
    const size_t sealed = body.size() >= 32 ? 32 : 0;
    if (sealed > 0) {
        const std::vector<uint8_t> cipher = aes128Ecb(key, std::vector<uint8_t>(body.begin(), body.begin() + 32));
        std::copy(cipher.begin(), cipher.end(), body.begin());
    }
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, keyFrame ? 'I' : 'P');
    kxframe_set_sequence(&b, static_cast<uint32_t>(index));
    const int64_t ms = static_cast<int64_t>(index) * 1000 / fps;
    kxframe_set_ms_stamp(&b, static_cast<uint16_t>(ms & 0xFFFF));
    kxframe_set_time(&b, 1700000000u + static_cast<uint64_t>(ms / 1000));
    kxframe_set_encode(&b, 2);
    kxframe_set_frame_rate(&b, fps);
    kxframe_set_size(&b, width, height);
    kxframe_set_no_checksum(&b, 1);
    int headerLength = 0;
    const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &headerLength);
    std::vector<uint8_t> frame(total);
    std::copy(body.begin(), body.end(), frame.begin() + headerLength);
    if (kxframe_write_header(&b, frame.data(), total) != headerLength) return {};
    // The encryption block (bytes sealed) and the key check block.
    std::vector<uint8_t> blocks = {0x95, 0, 0, 0, 0, 0, 0, 0, 0xB3, 8, 0, 0, 0x12, 0x34, 0, 0};
    putLittle(blocks, 4, static_cast<uint32_t>(sealed), 4);
    const uint8_t beside[2] = {0x12, 0x34};
    const uint32_t check = Korvex::StreamPackage::keyCheckValue(reinterpret_cast<const uint8_t*>(key.data()),
                                                                static_cast<uint32_t>(key.size()), beside);
    putLittle(blocks, 10, check & 0xFFFF, 2);
    putLittle(blocks, 14, check >> 16, 2);
    const size_t oldHeader = 24 + frame[22];
    std::vector<uint8_t> out(frame.begin(), frame.begin() + static_cast<long>(oldHeader));
    out.insert(out.end(), blocks.begin(), blocks.end());
    out.insert(out.end(), frame.begin() + static_cast<long>(oldHeader), frame.end());
    out[22] = static_cast<uint8_t>(frame[22] + blocks.size());
    putLittle(out, 12, static_cast<uint32_t>(out.size()), 4);
    putLittle(out, out.size() - 4, static_cast<uint32_t>(out.size()), 4);
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) sum = static_cast<uint8_t>(sum + out[static_cast<size_t>(i)]);
    out[23] = sum;
    return out;
}

// frames pictures of testsrc (H.264, a key frame every gop) sealed with key.
inline bool makeSealedStream(const std::string& dir, int width, int height, int frames, int fps, int gop,
                             const std::string& key, PrivateStream& out, std::string* error)
{
    PrivateStream plain;
    if (!makeStream(dir, "h264", width, height, frames, fps, gop, plain, error)) return false;
    std::vector<uint8_t> es;
    const std::string file = dir + "/src_h264_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                             std::to_string(frames) + ".h264";
    if (!readFile(file, es)) {
        if (error != nullptr) *error = "cannot read " + file;
        return false;
    }
    const std::vector<std::vector<uint8_t>> units = splitAccessUnits(es, false);
    out = PrivateStream();
    out.width = width;
    out.height = height;
    for (size_t i = 0; i < units.size(); ++i) {
        const bool keyFrame = i % static_cast<size_t>(gop) == 0;
        out.frames.push_back(sealedFrame(units[i], key, keyFrame, static_cast<int>(i), fps, width, height));
        if (out.frames.back().empty()) return false;
        out.keyFrames += keyFrame ? 1 : 0;
    }
    return static_cast<int>(out.frames.size()) == frames;
}

}  // namespace testsupport

#endif
