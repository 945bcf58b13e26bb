#ifndef INFRA_FILE_H
#define INFRA_FILE_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Ravud {

// Open flags: the low four bits choose the access, the others add to it.
enum FileOpenFlags : unsigned int {
    fileAccessRead = 0,
    fileAccessWrite = 1,
    fileAccessReadWrite = 2,
    fileAccessMask = 0xf,
    fileNoInherit = 0x80,  // not inherited by child processes
    fileCreate = 0x1000,
    fileKeep = 0x2000,  // keep the content: append instead of truncating
};

template <class Traits>
struct FileRecord;
struct File32Traits;
struct File64Traits;

// A buffered file with 32-bit positions over the process-wide file system.
// It tracks position and length itself, so queries make no system call.
// One thread at a time. Not copyable.
class CFile {
public:
    CFile();
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Closes what is open first. false when the file cannot be opened or
    // the access bits are not 0, 1 or 2.
    [[nodiscard]] virtual bool open(const char* name, unsigned int flags);
    virtual void close();
    // Reads the whole file into a buffer that this object owns until unload,
    // close, open or destruction; the file stays open. Null when the file
    // cannot be read or is empty. A buffer still loaded ends the process.
    virtual uint8_t* load(const char* name);
    virtual void unload();
    // Bytes read or written; -1 when closed.
    [[nodiscard]] virtual int read(void* buffer, size_t len);
    [[nodiscard]] virtual int write(const void* buffer, size_t len);
    virtual void flush();
    // whence 0 start, 1 current, 2 end. The new position; 0 when closed or
    // refused (the position then stays).
    virtual uint32_t seek(int32_t offset, int whence);
    virtual uint32_t getPosition();
    // Measured once when not known yet; 0 when closed.
    virtual uint32_t getLength();
    // Null when closed or at the end.
    virtual char* gets(char* buffer, int size);
    // 0 when closed; else the C runtime's result.
    virtual int puts(const char* text);
    virtual bool isOpen();
    // Hands the descriptor to the file system's transfer; -1 when closed.
    virtual int transfer(long argument, size_t count);

private:
    FileRecord<File32Traits>* m_internal;
};

// The same with 64-bit positions, lengths and counts; reads and writes of
// any size are cut into pieces the C runtime takes.
class CLfsFile {
public:
    CLfsFile();
    virtual ~CLfsFile();
    CLfsFile(const CLfsFile&) = delete;
    CLfsFile& operator=(const CLfsFile&) = delete;

    [[nodiscard]] virtual bool open(const char* name, unsigned int flags);
    virtual void close();
    virtual uint8_t* load(const char* name);
    virtual void unload();
    [[nodiscard]] virtual int64_t read(void* buffer, size_t len);
    [[nodiscard]] virtual int64_t write(const void* buffer, size_t len);
    virtual void flush();
    virtual uint64_t seek(int64_t offset, int whence);
    virtual uint64_t getPosition();
    virtual uint64_t getLength();
    // A size of 2^31 or more is refused (null, logged).
    virtual char* gets(char* buffer, size_t size);
    virtual int puts(const char* text);
    virtual bool isOpen();
    virtual int64_t transfer(long argument, size_t count);

private:
    FileRecord<File64Traits>* m_internal;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
