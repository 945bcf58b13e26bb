// What every stream-parser fuzz target checks of a delivered frame: its
// pointers are set when it has bytes, and every byte of the frame and the
// body can be read (the sanitizer catches a record that points outside).
#ifndef FUZZ_SP_FRAME_CHECK_H
#define FUZZ_SP_FRAME_CHECK_H

#include <cstdint>
#include <cstdlib>

#include "streamparser/frame_info.h"
#include "streamparser/stream_parse_base.h"

class CFrameCheck : public Korvex::StreamParser::IFrameCallBack {
public:
    int OnFrame(Korvex::StreamParser::SPFrameInfo* info) override
    {
        Touch(info->frame, info->frameLength);
        Touch(info->body, info->bodyLength);
        ++frames;
        return 0;
    }
    static void Touch(const uint8_t* bytes, int64_t length)
    {
        if (length < 0 || (length > 0 && bytes == nullptr)) {
            abort();
        }
        volatile uint8_t sum = 0;
        for (int64_t i = 0; i < length; ++i) {
            sum = static_cast<uint8_t>(sum + bytes[i]);
        }
    }
    int frames = 0;
};

#endif
