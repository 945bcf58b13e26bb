/*
 * Turns downloaded picture bytes into a QImage. Encrypted bytes are first decrypted by the SDK,
 * then the plain JPEG is converted to PNG in a caller's buffer and Qt loads that. Both public
 * functions end in pngOf, and a null QImage stands for a failure at any step. The buffers belong
 * to the caller and can be reused, so two threads must not work in the same one at once.
 */
#include "demo_ctrl/cover_picture.h"

#include "qzopensdk/qzopensdk_class.h"

namespace {

QImage pngOf(const char* jpg, int length, std::vector<char>* png)
{
    int pngLength = static_cast<int>(png->size());
    // pngLength goes in as the room in the buffer and is then read as the size of the PNG, so it
    // must lie within the buffer before Qt reads that many bytes.
    if (!QZOpenSdk_Utils::Jpg2Png(jpg, length, png->data(), &pngLength) || pngLength <= 0 ||
        pngLength > static_cast<int>(png->size())) {
        return QImage();
    }
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(png->data()), pngLength);
    return image;
}

}  // namespace

QImage coverImage(const QByteArray& bytes, bool encrypted, const QByteArray& key, const QByteArray& token,
                  const QByteArray& deviceId, std::vector<char>* pngBuffer)
{
    if (bytes.isEmpty() || !pngBuffer) {
        return QImage();
    }
    // A buffer that is already large enough is kept as it is, so a reused one is allocated only
    // once.
    if (pngBuffer->size() < static_cast<size_t>(kCoverPngCapacity)) {
        pngBuffer->resize(kCoverPngCapacity);
    }
    if (!encrypted) {
        return pngOf(bytes.constData(), static_cast<int>(bytes.size()), pngBuffer);
    }
    // The output gets as much room as the input has bytes; a reported length beyond that is
    // refused below.
    std::vector<char> plain(static_cast<size_t>(bytes.size()));
    int plainLength = static_cast<int>(plain.size());
    const int result = QZOpenSdk_Utils::DecryptPicEx(bytes.constData(), static_cast<int>(bytes.size()),
                                                     key.constData(), token.constData(), deviceId.constData(),
                                                     plain.data(), plainLength);
    if (result != 0 || plainLength <= 0 || plainLength > static_cast<int>(plain.size())) {
        return QImage();
    }
    return pngOf(plain.data(), plainLength, pngBuffer);
}

// Here no flag says whether the bytes are encrypted: decryption is tried and its result decides.
// decryptBuffer is not grown, so its size limits the picture.
QImage sealedOrPlainImage(const QByteArray& bytes, const QByteArray& key, const QByteArray& token,
                          const QByteArray& deviceId, std::vector<char>* decryptBuffer,
                          std::vector<char>* pngBuffer)
{
    // The kit's answers: 0 opened, 1 the bytes are no private frame.
    constexpr int kOpened = 0;
    constexpr int kNotAFrame = 1;
    if (bytes.isEmpty() || !decryptBuffer || decryptBuffer->empty()) {
        return QImage();
    }
    int plainLength = static_cast<int>(decryptBuffer->size());
    const int result = QZOpenSdk_Utils::DecryptPicEx(bytes.constData(), static_cast<int>(bytes.size()),
                                                     key.constData(), token.constData(), deviceId.constData(),
                                                     decryptBuffer->data(), plainLength);
    if (result == kOpened && plainLength > 0 && plainLength <= static_cast<int>(decryptBuffer->size())) {
        // fromRawData does not copy, so decryptBuffer must stay untouched until coverImage
        // returns, and pngBuffer must be a different vector.
        return coverImage(QByteArray::fromRawData(decryptBuffer->data(), plainLength), false, QByteArray(),
                          QByteArray(), QByteArray(), pngBuffer);
    }
    if (result == kNotAFrame) {
        return coverImage(bytes, false, QByteArray(), QByteArray(), QByteArray(), pngBuffer);
    }
    return QImage();
}
