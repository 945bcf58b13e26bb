// "LoginInfo.cfg" from any bytes: never more than four tokens, never a crash
// or an overread; host, port and app id written back read back the same
// (the writer's line ends are the reader's separators).
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include <QByteArray>

#include "demo_settings/login_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const LoginFileContent c = parseLoginFile(bytes);
    if (c.tokens < 0 || c.tokens > 4 || c.secretInFile != (c.tokens == 4)) {
        std::abort();
    }
    const LoginFileContent back = parseLoginFile(formatLoginFile(c.host, c.port, c.appId));
    if (back.secretInFile || back.port != c.port || back.host != c.host || back.appId != c.appId) {
        // Only a missing token shifts the next one forward; with all three
        // present the round trip is exact.
        if (c.tokens >= 3) {
            std::abort();
        }
    }
    return 0;
}
