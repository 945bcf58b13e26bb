// Picture decryption on any bytes: never a read past the frame or a write
// past the room given, and a success never reports more than the room. The
// first byte picks the room and whether the frame's magics and length are
// set right, so that most inputs reach the extension walk and the cipher.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/qzopensdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The decryptor prints its steps; keep the fuzzer's output readable.
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size < 1 || size > (1u << 16)) {
        return 0;
    }
    const uint8_t mode = data[0];
    std::vector<uint8_t> frame(data + 1, data + size);
    if ((mode & 1) != 0 && frame.size() >= 32) {
        memcpy(frame.data(), "KXAV", 4);
        memcpy(frame.data() + frame.size() - 8, "kxav", 4);
        const uint32_t n = static_cast<uint32_t>(frame.size());
        for (int i = 0; i < 4; ++i) {
            frame[12 + i] = static_cast<uint8_t>(n >> (8 * i));
        }
    }
    // Exactly the frame's bytes and exactly the room, so that ASan sees any
    // access past either.
    uint8_t* in = static_cast<uint8_t*>(malloc(frame.size() ? frame.size() : 1));
    if (!frame.empty()) {
        memcpy(in, frame.data(), frame.size());
    }
    const int room = (mode & 2) != 0 ? static_cast<int>(frame.size()) : static_cast<int>(frame.size() / 2);
    char* out = static_cast<char*>(malloc(room > 0 ? room : 1));
    int len = room;
    const char* key = (mode & 4) != 0 ? nullptr : "ABCDEF";
    const int r = QZOpenSDK_Utils_DecryptPic(reinterpret_cast<const char*>(in), static_cast<int>(frame.size()), key,
                                             out, &len);
    if (r == 0 && (len < 0 || len > room)) {
        abort();
    }
    if (r != 0 && len != room) {
        abort();  // a failure leaves the length alone
    }
    free(out);
    free(in);
    return 0;
}
