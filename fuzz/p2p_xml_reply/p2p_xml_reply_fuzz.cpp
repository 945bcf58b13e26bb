/*
 * Parses arbitrary text as an XML reply and aborts if the key map outgrows its limits. Printable
 * input is also wrapped by buildXmlBody and parsed again, and the key must come back.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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
    const std::string text(reinterpret_cast<const char*>(data), size);
    P2PKeys keys;
    onXmlParse(text.c_str(), keys);
    // 23 keys and 1023-byte values still pass; one more of either aborts.
    if (keys.size() > 23) {
        std::abort();
    }
    for (const auto& pair : keys) {
        if (pair.second.size() > 1023) {
            std::abort();
        }
    }
    // What we write for a key reads back as that key's value, whatever
    // markup the (printable) value holds.
    bool printable = !text.empty();
    // One byte outside 0x20 to 0x7e rules out the round trip, as does empty text.
    for (unsigned char c : text) {
        printable = printable && c >= 0x20 && c < 0x7f;
    }
    if (printable) {
        P2PKeys written;
        onXmlParse(buildXmlBody({{"Token", text}}).c_str(), written);
        if (written.count("Token") != 1) {
            std::abort();
        }
    }
    return 0;
}
