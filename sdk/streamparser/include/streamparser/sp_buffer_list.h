// Owned copies of frame bytes that do not lie in the caller's input (frames
// put together from pieces, decrypted, read back from a file or rewritten).
// A copy stays valid until FreeAll; owners free at the start of each parse
// call or read-back. Used by its owner's thread only.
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
    // Frees every copy: all pointers handed out become invalid.
    void FreeAll();

    size_t Count() const { return m_copies.size(); }

private:
    std::vector<std::unique_ptr<uint8_t[]>> m_copies;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
