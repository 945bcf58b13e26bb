// Owned copies of frame bytes that do not lie in the caller's input (frames
// put together from pieces, decrypted, read back from a file or rewritten).
// A copy stays valid until FreeAll; owners free at the start of each parse
// call or read-back. The storage is reused, so a steady stream allocates
// nothing once it has seen its largest pass. Used by its owner's thread only.
#ifndef STREAMPARSER_SP_BUFFER_LIST_H
#define STREAMPARSER_SP_BUFFER_LIST_H

#include <cstdint>
#include <memory>
#include <vector>

namespace Korvex {
namespace StreamParser {

class CSPBufferList {
public:
    CSPBufferList() = default;
    ~CSPBufferList() { FreeAll(); }
    CSPBufferList(const CSPBufferList&) = delete;
    CSPBufferList& operator=(const CSPBufferList&) = delete;

    // A kept copy of length bytes of source; null for a null source, a
    // length of 0 or less, or a failed allocation (the list then unchanged).
    uint8_t* CopyAndKeep(const uint8_t* source, int32_t length);
    // As CopyAndKeep, but an empty frame (length 0, any source) gives a valid
    // pointer to no bytes, so that it is still delivered.
    const uint8_t* CopyFrame(const uint8_t* frame, int32_t length);
    // Frees every copy: all pointers handed out become invalid.
    void FreeAll();

    size_t Count() const { return m_count; }

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        size_t used = 0;
    };
    std::vector<Block> m_blocks;
    size_t m_current = 0;
    size_t m_count = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
