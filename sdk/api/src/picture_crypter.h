// Encrypted device pictures: one private frame ("KXAV" header, extensions,
// AES-128 body in independent 16-byte blocks, "kxav" trailer). No state
// besides the key rule; any thread. Diagnostics go to the standard output and
// never carry a key.
#ifndef API_SRC_PICTURE_CRYPTER_H
#define API_SRC_PICTURE_CRYPTER_H

#include <cstdint>

namespace QZPicture {

// XOR of all bytes; 0 for a null buffer or fewer than 2 bytes.
int xor_checksum(const unsigned char* data, int length);
// Sum of the little-endian 32-bit words (wrapping); 1 to 3 trailing bytes
// count as their little-endian value.
int sum_checksum(const unsigned char* data, int length);
// The standard CRC-32 (reflected 0xEDB88320).
uint32_t crc32(const unsigned char* data, int length);

}  // namespace QZPicture

class CBaseCrypter {
public:
    // Results of decrypt.
    enum {
        kOk = 0,
        kBadFrame = 1,
        kBadKey = 2,
        kNotEncrypted = 3,
        kUnsupported = 4,
        kSmallBuffer = 5,
        kBadArgument = 99
    };

    explicit CBaseCrypter(int ruleVersion) : ruleVersion(ruleVersion) {}

    // Decrypts the picture of frame into dst; *dstLen is its room on entry and
    // the picture's length after success. Nothing is written unless 0.
    int decrypt(const unsigned char* frame, int length, const char* key, unsigned char* dst, int* dstLen) const;
    // Magics, length and the optional verification; extensions must lie
    // inside their area and the area inside the frame.
    bool checkOneFrame(const unsigned char* frame, int length) const;
    // 1 AES (step and encrypted length filled), 0 not encrypted, 99 another
    // cipher, 100 neither an encryption extension nor a private frame. frame
    // must have passed checkOneFrame.
    int getEncryptType(const unsigned char* frame, int* step, uint32_t* encryptLen) const;
    // Whether key is the one the frame was sealed with (true when the frame
    // carries no key check). frame must have passed checkOneFrame.
    bool checkEncryptKey(const unsigned char* frame, const char* key) const;
    // The 16-byte picture key of key; *length must be positive and becomes 16.
    bool computeSecretKey(const char* key, unsigned char* out, int* length) const;

    int ruleVersion;
};

#endif
