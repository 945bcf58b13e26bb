#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p_client/p2p_message.h"
#include "p2p_natsock/nyx_log.h"

using namespace Korvex::Nyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        setNyxLogLevel(0);
        return true;
    }();
    (void)quiet;
    // An exact-size copy, so any read past the input is caught.
    std::vector<char> text(data, data + size);
    P2PMessage message;
    int n = parseP2PMessage(&message, text.empty() ? nullptr : text.data(), static_cast<int>(size));
    if (n < 0) {
        return 0;
    }
    if (n > static_cast<int>(size) || message.headerLength + message.contentLength != n) {
        std::abort();
    }
    std::vector<char> out(kP2PMessageMax);
    int written = buildP2PMessage(&message, out.data(), static_cast<int>(out.size()));
    if (written < 0) {
        return 0;
    }
    P2PMessage again;
    int m = parseP2PMessage(&again, out.data(), written);
    // Fields with a CR LF or a cut text may legitimately read back otherwise;
    // a written message always parses whole.
    if (m != written) {
        std::abort();
    }
    if (again.cseq != message.cseq || again.contentLength != message.contentLength ||
        (message.contentLength > 0 && std::memcmp(again.body, message.body, static_cast<size_t>(message.contentLength)) != 0)) {
        std::abort();
    }
    return 0;
}
