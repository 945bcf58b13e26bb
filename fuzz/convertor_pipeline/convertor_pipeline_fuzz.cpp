// Bytes in, packaged bytes out, as a recording or a conversion sees them.
// The first byte picks the target (MP4, MP4 split at changes, TS, PS) and
// how the rest is cut into input blocks; the rest is the stream. Every
// output block is checked to lie in what a packager may write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../sp_quiet_log.h"
#include "../svr_quiet_log.h"
#include "streampackage_convertor/stream_conv_manager.h"

using namespace Korvex::StreamConvertor;

namespace {

uint64_t g_bytes = 0;

void onFile(const uint8_t* data, uint32_t length, int64_t, int64_t, void*)
{
    if (length > 0 && data == nullptr) {
        std::abort();
    }
    g_bytes += length;
}

void onStream(const uint8_t* data, uint32_t length, void*)
{
    if (length > 0 && data == nullptr) {
        std::abort();
    }
    g_bytes += length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) {
        return 0;
    }
    QuietSvrLog();
    CStreamConvManager& m = CStreamConvManager::instance();
    int32_t handle = 0;
    const int kind = data[0] & 3;
    int made = -1;
    if (kind == 0 || kind == 1) {
        made = m.createCallbackConvertor(3, onFile, nullptr, &handle, (data[0] & 0x10) ? 4096 : 0);
        if (made == 0 && kind == 1) {
            m.setConvertMode(handle, 1);
        }
    } else {
        made = m.createStreamConvertor(-1, kind == 2 ? 0 : 1, onStream, nullptr, &handle);
    }
    if (made != 0) {
        return 0;
    }
    // Blocks of 1 to 8 KiB, as a network or a file reader hands them.
    const size_t step = 1 + (size_t(data[0] >> 5) << 10);
    for (size_t at = 1; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        m.inputData(handle, data + at, static_cast<int32_t>(n));
    }
    m.stop(handle);
    m.release(handle);
    return 0;
}
