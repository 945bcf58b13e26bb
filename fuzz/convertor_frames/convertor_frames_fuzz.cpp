// The first byte picks the converter (MP4 family in callback mode with
// convert mode 1, TS, or a PS flavour). Then frames follow, each as two
// control bytes, a 16-bit length and that many body bytes (copied to a
// buffer of their exact size); the control bytes pick the frame's kind,
// subtype, encoding, size, rate, sample rate, bits and channels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "streampackage_convertor/stream_conv.h"

using namespace Korvex::StreamConvertor;

namespace {

void dropStream(const uint8_t*, uint32_t, void*) {}
void dropFile(const uint8_t*, uint32_t, int64_t, int64_t, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 18)) {
        return 0;
    }
    static const int kTargets[8] = {3, 10, 17, 0, 1, 4, 5, 22};
    static const uint32_t kVideo[4] = {2, 12, 1, 5};
    static const uint32_t kAudio[8] = {14, 22, 16, 7, 26, 31, 8, 25};
    static const uint32_t kSubtypes[8] = {0, 1, 2, 18, 19, 20, 8, 5};
    static const int32_t kRates[8] = {8000, 16000, 44100, 48000, 0, -8000, 96000, 12345};
    static const int32_t kSizes[4] = {1280, 1920, 0, 320};
    const int target = kTargets[data[0] & 7];
    std::unique_ptr<IStreamConv> conv(createConverter(target));
    if (!conv) {
        return 0;
    }
    if (conv->getType() == 3) {
        CMP4StreamConv* mp4 = static_cast<CMP4StreamConv*>(conv.get());
        mp4->setFileCallback(dropFile, nullptr);
        mp4->open(nullptr, (data[0] >> 3) * 64u);
        mp4->setConvertMode(1);
    } else if (target == 0) {
        conv->setStreamCallback(dropStream, nullptr);
    } else {
        conv->setStreamCallback(dropStream, nullptr);
        static_cast<CPSStreamConv*>(conv.get())->open(nullptr, 0);
    }
    size_t at = 1;
    int32_t seq = 0;
    while (at + 4 <= size) {
        const uint8_t a = data[at];
        const uint8_t b = data[at + 1];
        const size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        const size_t n = length < size - at ? length : size - at;
        std::vector<uint8_t> body(data + at, data + at + n);
        at += n;
        SPFrameInfo f = {};
        f.frameType = (a & 0x80) ? 2 : (a & 0x40) ? 3 : 1;
        f.frameSubType = kSubtypes[a & 7];
        f.encodeType = f.frameType == 2 ? kAudio[(a >> 3) & 7] : kVideo[(a >> 3) & 3];
        f.body = body.empty() ? nullptr : body.data();
        f.bodyLength = static_cast<int32_t>(body.size());
        f.width = kSizes[b & 3];
        f.height = kSizes[(b >> 2) & 3];
        f.frameRate = (b & 0x10) ? 25 : 30;
        f.samplesPerSec = kRates[(b >> 5) & 7];
        f.bitsPerSample = (a & 0x20) ? 8 : 16;
        f.channels = 1 + (b & 3);
        f.frameSeq = seq += (b & 3);
        f.timeStamp = static_cast<uint32_t>(seq) * 40;
        conv->inputFrame(&f);
    }
    conv->stop();
    return 0;
}
