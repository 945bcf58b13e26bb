// What a play port does with the bytes an application pushes: the splitter
// cuts them into units (fed in pieces whose sizes the input picks): private
// frames, or a transport stream's video when it begins with a sync byte; the
// video units go to the decoder, sealed ones decrypted with a key the input
// gives. Seeds are private frames and short
// transport streams.
#include <stddef.h>
#include <stdint.h>

#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "svr_quiet_log.h"
#include "decoder.h"
#include "frame_source.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 20)) {
        return 0;
    }
    // The first byte sets the piece size: 1 to 256 bytes at a time.
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    ++data;
    --size;
    // The last 16 bytes, when there are so many, are also the key of sealed
    // frames (so that seeds without sealed frames read as before).
    std::vector<uint8_t> key;
    if (size >= 16) {
        key.assign(data + size - 16, data + size);
    }
    std::vector<uint8_t> clear;
    std::unique_ptr<kxplay::FrameSource> source = kxplay::makeStreamFrameSource();
    kxplay::VideoDecoder decoder;
    int decoded = 0;
    const auto sink = [](const AVFrame*) {};
    for (size_t at = 0; at < size; at += piece) {
        source->push(data + at, size - at < piece ? size - at : piece);
        kxplay::StreamUnit unit;
        size_t skipped = 0;
        while (source->next(unit, skipped)) {
            // A few frames are enough to reach the decoder's input checks.
            if (unit.kind == kxplay::FRAME_VIDEO && decoded < 4) {
                const uint8_t* body = unit.body;
                if (unit.encryptKind >= 0) {
                    body = kxplay::decryptBody(unit, key, clear) ? clear.data() : nullptr;
                }
                if (body != nullptr) {
                    decoder.decode(unit.encodeCode, body, unit.bodyLength, 40 * decoded, sink);
                }
                ++decoded;
            }
            source->consume();
        }
    }
    // The input stops: a partly received unit is cut.
    kxplay::StreamUnit unit;
    if (source->holdsPartial() && source->flush(unit) && unit.kind == kxplay::FRAME_VIDEO && decoded < 4) {
        decoder.decode(unit.encodeCode, unit.body, unit.bodyLength, 40 * decoded, sink);
    }
    decoder.drain(sink);
    return 0;
}
