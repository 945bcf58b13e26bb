// The cover chain on any bytes. The first byte chooses a sealed or a plain
// cover and the length of the key that follows it; the rest is the download.
// The same bytes also go through the chain that takes a picture sealed or
// plain as it comes (alarm and record pictures).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <QByteArray>
#include <QImage>

#include "demo_ctrl/cover_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const bool encrypted = (data[0] & 1) != 0;
    const size_t keyLength = static_cast<size_t>((data[0] >> 1) & 31);
    if (size < 1 + keyLength) {
        return 0;
    }
    const QByteArray key(reinterpret_cast<const char*>(data + 1), static_cast<int>(keyLength));
    // An owned copy: a read past the download is caught at its end.
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1 + keyLength), static_cast<int>(size - 1 - keyLength));
    static std::vector<char> png;
    const QImage image = coverImage(bytes, encrypted, key, QByteArray("token"), QByteArray("SN1"), &png);
    if (!image.isNull() && (image.width() <= 0 || image.height() <= 0)) {
        abort();
    }
    static std::vector<char> plain(5 * 1024 * 1024);
    const QImage either = sealedOrPlainImage(bytes, key, QByteArray("token"), QByteArray("SN1"), &plain, &png);
    if (!either.isNull() && (either.width() <= 0 || either.height() <= 0)) {
        abort();
    }
    return 0;
}
