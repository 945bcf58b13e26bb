// makePlayerStreamDemuxer on the input's first bytes, then the whole input
// in pieces whose size the first byte picks; every frame handed out is read
// in full. Seeds are short streams of the older and other makers' formats.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "kxplay/kxplay_demux.h"
#include "player/stream_demuxer.h"

namespace {

volatile uint32_t g_sum;

void readAll(IKxStreamDemuxer& d)
{
    KxDemuxedFrame f;
    while (d.next(f)) {
        uint32_t sum = static_cast<uint32_t>(f.kind + f.codec + f.width + f.height);
        for (int i = 0; i < f.length; ++i) {
            sum += f.data[i];
        }
        g_sum = sum;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1 << 20)) {
        return 0;
    }
    const size_t piece = static_cast<size_t>(data[0]) * 16 + 1;
    ++data;
    --size;
    std::unique_ptr<IKxStreamDemuxer> d(makePlayerStreamDemuxer(data, static_cast<int>(size)));
    if (d == nullptr) {
        return 0;
    }
    for (size_t at = 0; at < size; at += piece) {
        d->input(data + at, static_cast<int>(size - at < piece ? size - at : piece));
        readAll(*d);
    }
    d->end();
    readAll(*d);
    return 0;
}
