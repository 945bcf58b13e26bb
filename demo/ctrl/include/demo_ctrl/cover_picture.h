// A channel's cover as the service's picture address delivers it: an
// encrypted cover (a private frame) is decrypted by the kit with the
// channel's key, then the JPEG goes to PNG through the kit.
#pragma once

#include <QByteArray>
#include <QImage>

#include <vector>

// The PNG room of one cover.
constexpr int kCoverPngCapacity = 5 * 1024 * 1024;

// A null image when the bytes are empty, the decryption fails (a wrong key,
// not a frame), the JPEG cannot be decoded or its PNG does not fit into
// pngBuffer (resized to kCoverPngCapacity when smaller). Any thread.
QImage coverImage(const QByteArray& bytes, bool encrypted, const QByteArray& key, const QByteArray& token,
                  const QByteArray& deviceId, std::vector<char>* pngBuffer);

// A picture the service may keep sealed or plain: a private frame is opened
// by the kit with key into decryptBuffer, bytes that are no frame at all are
// taken as a plain JPEG. Null on any other answer of the kit (a wrong key
// never shows what the buffers held before). Any thread.
QImage sealedOrPlainImage(const QByteArray& bytes, const QByteArray& key, const QByteArray& token,
                          const QByteArray& deviceId, std::vector<char>* decryptBuffer,
                          std::vector<char>* pngBuffer);
