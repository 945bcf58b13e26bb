/*
 * Feeds arbitrary bytes to parseWsseHeader as a C string and aborts on an undocumented result or
 * an overlong field.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The copy adds a terminator; a zero byte inside the input ends the header early.
    const std::string value(reinterpret_cast<const char*>(data), size);
    P2PMessage message;
    // Fields the parser never fills then count as empty strings.
    std::memset(&message, 0, sizeof(message));
    int r = parseWsseHeader(value.c_str(), &message);
    if (r != 0 && r != -1) {
        std::abort();
    }
    // Every field stays terminated inside its width.
    if (std::strlen(message.username) >= sizeof(message.username) ||
        std::strlen(message.passwordDigest) >= sizeof(message.passwordDigest) ||
        std::strlen(message.nonce) >= sizeof(message.nonce) || std::strlen(message.created) >= sizeof(message.created)) {
        std::abort();
    }
    return 0;
}
