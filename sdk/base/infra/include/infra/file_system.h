#ifndef INFRA_FILE_SYSTEM_H
#define INFRA_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Korvex {
namespace Ravud {

// One directory entry or file status.
struct FileInfo {
    char name[260];      // entry name; for stat() the given path cut to 259 characters
    uint16_t attrib;     // mode bits
    int64_t timeCreate;  // seconds since 1970; for stat() the status-change time
    int64_t timeAccess;
    int64_t timeWrite;
    int64_t size;
};

// The table of file operations the kit's files go through. Every operation
// reports failure the way the C runtime does.
class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    // mode: letters of the C runtime ("rb", "wb+", "ab", ...), plus 'e' to keep
    // the descriptor from child processes. Null on failure.
    [[nodiscard]] virtual FILE* fopen(const char* path, const char* mode) = 0;
    virtual int fclose(FILE* stream) = 0;
    virtual size_t fread(void* buffer, size_t size, size_t count, FILE* stream) = 0;
    virtual size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) = 0;
    virtual int fflush(FILE* stream) = 0;
    // 32-bit positions: a position that does not fit fails (-1).
    virtual int fseek(FILE* stream, int32_t offset, int whence) = 0;
    virtual int32_t ftell(FILE* stream) = 0;
    virtual char* fgets(char* buffer, int size, FILE* stream) = 0;
    virtual int fputs(const char* text, FILE* stream) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int remove(const char* path) = 0;
    // First entry whose name matches the last path element of pattern
    // (fnmatch rules, so "*" also matches "." and ".."); a negative handle
    // when none. A non-negative handle must be given to findclose.
    virtual long findfirst(const char* pattern, FileInfo& info) = 0;
    // Next match; negative at the end.
    virtual int findnext(long handle, FileInfo& info) = 0;
    virtual int findclose(long handle) = 0;
    virtual int mkdir(const char* path) = 0;
    virtual int rmdir(const char* path) = 0;
    // Bytes free for the caller, in total and free on the volume of path;
    // 0 on success, -1 on failure.
    virtual int statfs(const char* path, uint64_t* userFree, uint64_t* total, uint64_t* free) = 0;
    virtual int access(const char* path, int mode) = 0;
    // 0 and the entry's information, or -1.
    virtual int stat(const char* path, FileInfo& info) = 0;
    // Hands a descriptor's bytes elsewhere; a positive result is a byte count.
    virtual int transfer(int fd, long argument, size_t count) { return 0; }
    virtual int fseek64(FILE* stream, int64_t offset, int whence) { return -1; }
    virtual int64_t ftell64(FILE* stream) { return -1; }
};

// The C runtime behind IFileSystem. Files it creates get mode 0600 and its
// streams a fully buffered 16 KiB buffer. Holds no state. Any thread.
class FileDefaultOpt : public IFileSystem {
public:
    // The process-wide object; it lives until the process ends.
    static FileDefaultOpt* instance();

    [[nodiscard]] FILE* fopen(const char* path, const char* mode) override;
    int fclose(FILE* stream) override;
    size_t fread(void* buffer, size_t size, size_t count, FILE* stream) override;
    size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) override;
    int fflush(FILE* stream) override;
    int fseek(FILE* stream, int32_t offset, int whence) override;
    int32_t ftell(FILE* stream) override;
    char* fgets(char* buffer, int size, FILE* stream) override;
    int fputs(const char* text, FILE* stream) override;
    int rename(const char* from, const char* to) override;
    int remove(const char* path) override;
    long findfirst(const char* pattern, FileInfo& info) override;
    int findnext(long handle, FileInfo& info) override;
    int findclose(long handle) override;
    int mkdir(const char* path) override;
    int rmdir(const char* path) override;
    int statfs(const char* path, uint64_t* userFree, uint64_t* total, uint64_t* free) override;
    int access(const char* path, int mode) override;
    int stat(const char* path, FileInfo& info) override;
    // Not supported: -1.
    int transfer(int fd, long argument, size_t count) override;
    int fseek64(FILE* stream, int64_t offset, int whence) override;
    int64_t ftell64(FILE* stream) override;

private:
    FileDefaultOpt() = default;
    ~FileDefaultOpt() override = default;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
