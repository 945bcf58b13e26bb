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
