// Pictures for the demo's page suites and the Open API simulator's answers
// that carry them (header only; the sealing links OpenSSL's crypto library
// and zlib).
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

#include "openapisim/openapi_simulator.h"
#include "testsupport/picture_frame.h"

namespace testsupport {

// A 64 x 36 JPEG of one colour.
inline QByteArray solidJpeg(const QColor& colour)
{
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    image.save(&b, "JPG", 90);
    return out;
}

// The picture sealed with key as a device seals it.
inline QByteArray sealedPicture(const QByteArray& picture, const std::string& key)
{
    const std::vector<uint8_t> in(picture.begin(), picture.end());
    const std::vector<uint8_t> f = sealPictureFrame(in, key);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()));
}

// A plain answer of the picture server with these bytes.
inline qzsim::SimAnswer pictureAnswer(const QByteArray& bytes, int status = 200, const char* type = "image/jpeg")
{
    qzsim::SimAnswer a;
    a.plain = true;
    a.hasRawBody = true;
    a.rawBody = bytes.toStdString();
    a.status = status;
    a.contentType = type;
    return a;
}

}  // namespace testsupport
