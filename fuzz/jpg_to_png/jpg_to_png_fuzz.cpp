// JPEG to PNG on any bytes: false or a PNG that fits the room, never a crash,
// an exit or an access past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/qzopensdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    uint8_t* in = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size != 0) {
        memcpy(in, data, size);
    }
    const int room = 1 << 22;
    char* out = static_cast<char*>(malloc(room));
    int len = room;
    const int ok = QZOpenSDK_Utils_Jpg2Png(reinterpret_cast<const char*>(in), static_cast<int>(size), out, &len);
    if (ok != 0 && (len <= 8 || len > room || memcmp(out, "\x89PNG\r\n\x1a\n", 8) != 0)) {
        abort();
    }
    free(out);
    free(in);
    return 0;
}
