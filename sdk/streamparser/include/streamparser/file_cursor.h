// A positioned reader over a file object, shared by the container readers
// that walk a file's structure (MP4 boxes, ASF packets, Matroska elements).
// The cursor counts the bytes it consumed itself; it assumes that nothing
// else moves the file while it is in use. Multi-byte reads are
// little-endian; a value that could not be read whole is 0. One thread.
#ifndef STREAMPARSER_FILE_CURSOR_H
#define STREAMPARSER_FILE_CURSOR_H

#include <cstdint>

#include "streamparser/file_manipulate.h"
#include "streamparser/sp_runtime.h"

namespace Korvex {
namespace StreamParser {

class CSPFileCursor {
public:
    // Holds one reference to file; the position starts at 0.
    explicit CSPFileCursor(CSPSmartPtr<IFileManipulate> file) : m_file(file) {}

    uint8_t ReadU8();
    uint16_t ReadU16();
    uint32_t ReadU32();
    uint64_t ReadU64();
    // Up to length bytes into buffer; the bytes read (0 at the end, with no
    // file or for a negative length). The position advances by them.
    int64_t Read(void* buffer, int64_t length);
    // Relative seek; on success the position moves by offset.
    bool Skip(int64_t offset);
    // Moves to an absolute position (relative to the cursor's own count).
    bool SeekTo(int64_t position) { return Skip(position - m_position); }
    // To the end of the file: the position becomes the file's length.
    bool SeekToEnd();

    int64_t Position() const { return m_position; }
    IFileManipulate* File() const { return m_file.Get(); }

private:
    uint64_t ReadLittleEndian(int bytes);

    CSPSmartPtr<IFileManipulate> m_file;
    int64_t m_position = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
