// A shown picture kept by a port: planar 4:2:0, 8 bits, tightly packed.
#ifndef KXPLAY_PICTURE_H
#define KXPLAY_PICTURE_H

#include <stdint.h>

#include <vector>

struct AVFrame;

namespace kxplay {

struct Picture {
    int width = 0;
    int height = 0;
    int64_t timeStamp = 0;
    std::vector<uint8_t> planes[3];
    int strides[3] = {0, 0, 0};
};

// Copies (converting when needed) a decoded frame; false when the frame's
// format cannot be converted.
bool copyPicture(const AVFrame* frame, Picture& out);

// The part of a 4:2:0 picture that a window shows under the view transform
// (scale s, shift t per axis, in half-window units: the picture spans
// [-s + t, s + t] of the window's [-1, 1]), scaled back to the full size.
// False when the transform shows the whole picture as it is or scaling fails.
bool zoomPicture(const uint8_t* const planes[3], const int strides[3], int width, int height, float scale,
                 float tx, float ty, Picture& out);

// Writes the picture as a baseline JPEG file; false when the file cannot be
// written or the encoder fails.
bool writeJpeg(const Picture& picture, const char* path, int quality);

}  // namespace kxplay

#endif
