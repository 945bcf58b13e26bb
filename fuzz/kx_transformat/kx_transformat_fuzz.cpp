// Frames from the network through the private-frame transformats: the header
// fields are read only from whole private frames, and a raw body never
// reaches past its frame.
#include <cstddef>
#include <cstdint>

#include "../svr_quiet_log.h"
#include "streamapp_transformat/kxtransformat.h"

using namespace Korvex::StreamSvr;
using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietSvrLog();
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    ITransformat* fromNetwork = TransformatFactory::createTransformat(1, 0);
    ITransformat* raw = TransformatFactory::createTransformat(0, 8);
    // Each frame: a length byte (times 4), its media index, then its bytes.
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = static_cast<size_t>(data[at]) * 4;
        const int media = data[at + 1] % 10;
        at += 2;
        const size_t n = length < size - at ? length : size - at;
        // Exactly the frame's bytes, so that ASan sees any read past them.
        CMediaFrame in(static_cast<int>(n), MEDIA_MEMORY_PACKET);
        if (n > 0) {
            in.putBuffer(data + at, static_cast<int>(n));
        }
        at += n;
        CMediaFrame out;
        if (fromNetwork->input(media, in) == 1) {
            fromNetwork->output(media, out);
        }
        if (raw->input(media, in) == 1) {
            raw->output(media, out);
        }
    }
    fromNetwork->release();
    raw->release();
    return 0;
}
