// The frame cipher on any bytes: never a read past the frame, and a frame
// whose total length is its size decrypts back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../svr_quiet_log.h"
#include "streamsvr_crypto/encrypt.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietSvrLog();
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const int force = data[0] & 1;
    ++data;
    --size;
    // Exactly the input's bytes, so that ASan sees any read past them.
    CMediaFrame in(static_cast<int>(size), MEDIA_MEMORY_PACKET);
    if (size > 0) {
        in.putBuffer(data, static_cast<int>(size));
    }
    CMediaFrame sealed;
    const int enc = private_frame_encrypt(in, sealed, key, force);
    CMediaFrame opened;
    private_frame_decrypt(in, opened, key, force);
    if (enc != 0 || sealed.getBuffer() == in.getBuffer()) {
        return 0;
    }
    const uint32_t total = data[12] | (data[13] << 8) | (data[14] << 16) | (uint32_t(data[15]) << 24);
    if (total != size) {
        return 0;
    }
    CMediaFrame back;
    if (private_frame_decrypt(sealed, back, key, force) != 0 || back.size() != size ||
        memcmp(back.getBuffer(), data, size) != 0) {
        abort();
    }
    return 0;
}
