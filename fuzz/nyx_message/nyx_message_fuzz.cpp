// Input: byte 0 and 1 choose the stream buffer size, byte 2 seeds the piece
// sizes; the rest is both one packet and the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/nyx_message.h"

using namespace Korvex::Nyx;

namespace {

void checkPacket(const uint8_t* data, size_t size)
{
    // An exact-size copy, so any read past the packet is caught.
    std::vector<uint8_t> packet(data, data + size);
    const uint8_t* p = packet.empty() ? nullptr : packet.data();
    const bool accepted = checkNyxPacket(p, size);
    const int length = nyxMessageLength(p, size);
    if (accepted && length != static_cast<int>(size)) {
        std::abort();
    }
    isNyxSessionData(p, size);
    NyxMessageHeader header;
    if (readNyxHeader(p, size, header) != (size >= kNyxHeaderSize)) {
        std::abort();
    }
    const int code = readNyxAckCode(p, size);
    if (code < 0 || code > 2) {
        std::abort();
    }
    NyxResumeToken token;
    if (readNyxToken(p, size, token)) {
        Korvex::Memory::CPacket resume = makeNyxResume(token);
        if (!resume.valid() || std::memcmp(resume.getBuffer() + 12, p + 12, 4) != 0) {
            std::abort();
        }
    }
    NyxSynTarget target;
    if (readNyxSyn(p, size, target)) {
        Korvex::Memory::CPacket syn = makeNyxSyn(header.sessionId, target.address, target.port);
        if (!syn.valid() || std::memcmp(syn.getBuffer() + 14, p + 14, 6) != 0) {
            std::abort();
        }
    }
}

void splitStream(uint32_t bufferSize, uint32_t seed, const uint8_t* data, size_t size)
{
    CNyxStreamSplitter splitter(bufferSize);
    size_t fed = 0;
    size_t handed = 0;
    unsigned calls = 0;
    bool failed = false;
    const CNyxStreamSplitter::Handler handler = [&](const uint8_t* m, uint32_t n) {
        // Every third message is kept once and must come again.
        if (++calls % 3 == 0) {
            return false;
        }
        const int length = nyxMessageLength(m, n);
        if ((m[0] >> 4) != 1 || (m[0] & 0x0F) > 4 || length != static_cast<int>(n) || n > splitter.bufferSize() ||
            handed + n > fed || std::memcmp(m, data + handed, n) != 0) {
            std::abort();
        }
        handed += n;
        return true;
    };
    // Pieces of 1..64 bytes while there is data and room; a round without
    // new bytes gives a kept message its turn.
    int idle = 0;
    while (!failed && idle < 4) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 64;
        if (piece > size - fed) {
            piece = size - fed;
        }
        if (piece > splitter.writeRoom()) {
            piece = splitter.writeRoom();
        }
        if (piece > 0) {
            std::memcpy(splitter.writePosition(), data + fed, piece);
            if (!splitter.commit(static_cast<uint32_t>(piece))) {
                std::abort();
            }
            fed += piece;
        }
        const size_t before = handed;
        failed = !splitter.parse(handler);
        if (splitter.buffered() != fed - handed || splitter.writeOffset() > splitter.bufferSize()) {
            std::abort();
        }
        idle = piece == 0 && handed == before ? idle + 1 : 0;
    }
    // A valid stream never stalls: it ends with everything fed, and nothing
    // left that a message of its own could complete.
    if (!failed && fed < size) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        setNyxLogLevel(0);
        return true;
    }();
    (void)quiet;
    if (size < 3) {
        checkPacket(data, size);
        return 0;
    }
    const uint32_t bufferSize = 12u + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 4096u);
    const uint32_t seed = data[2];
    checkPacket(data + 3, size - 3);
    splitStream(bufferSize, seed, data + 3, size - 3);
    return 0;
}
