// An encoder's bit rate and frame rate as the adaptive sending exchanges them.
#ifndef NETAUTOADAPTOR_VIDEO_FMT_H
#define NETAUTOADAPTOR_VIDEO_FMT_H

#include <stdint.h>

namespace Korvex {
namespace NetAutoAdaptor {

struct VideoFmtArgs {
    uint32_t BitRate;  // in the unit of the encoder configuration
    uint32_t FPS;
    uint32_t reserved[8];
};
static_assert(sizeof(VideoFmtArgs) == 40, "VideoFmtArgs is ten words");

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
