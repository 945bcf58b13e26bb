/*
 * Provides file access by forwarding to the C and POSIX calls, adapting arguments and results
 * where they differ. fopen opens a descriptor itself and wraps it in a stream, which the caller
 * later gives to fclose. A directory search keeps its state in a heap record whose address travels
 * as a long through findfirst, findnext and findclose. Searches and stat fill FileInfo through the
 * same helper.
 */
#include "infra/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

namespace {

const size_t kStreamBufferSize = 16 * 1024;

// Copies at most 259 bytes plus the NUL, so a longer name is cut; src must not be null.
void copyName(char (&dst)[260], const char* src)
{
    const size_t n = strnlen(src, sizeof(dst) - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void fillInfo(FileInfo& info, const char* name, const struct stat& st)
{
    copyName(info.name, name);
    info.attrib = static_cast<uint16_t>(st.st_mode);
    info.timeCreate = st.st_ctime;
    info.timeAccess = st.st_atime;
    info.timeWrite = st.st_mtime;
    info.size = st.st_size;
}

// An open directory search; its address is the handle.
struct FindRecord {
    DIR* dir;
    std::string directory;
    std::string pattern;
};

// Next entry of the search that matches; false at the end.
bool findMatch(FindRecord& find, FileInfo& info)
{
    while (struct dirent* entry = ::readdir(find.dir)) {
        // Without flags a leading dot is not special, so "*" also matches ".", ".." and hidden
        // names.
        if (::fnmatch(find.pattern.c_str(), entry->d_name, 0) != 0) {
            continue;
        }
        const std::string path = find.directory + "/" + entry->d_name;
        struct stat st;
        // stat follows a symbolic link and fails when the target is gone; lstat then describes the
        // link itself. If both fail, the name is still reported, with zeroed details.
        if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
            std::memset(&st, 0, sizeof(st));
        }
        fillInfo(info, entry->d_name, st);
        return true;
    }
    return false;
}

}  // namespace

FileDefaultOpt* FileDefaultOpt::instance()
{
    // Never destroyed: files closed by objects ending at exit still use it.
    static FileDefaultOpt* opt = new FileDefaultOpt;
    return opt;
}

// Turns the mode string into open flags so that a new file gets mode 0600 and 'e' takes effect in
// the open itself. "w+e" gives O_CREAT | O_TRUNC | O_CLOEXEC | O_RDWR with the stream mode "w+". A
// null path or a failed open gives null.
FILE* FileDefaultOpt::fopen(const char* path, const char* mode)
{
    RAVUD_ASSERT(mode != NULL);
    const size_t len = std::strlen(mode);
    RAVUD_ASSERT(len > 0);
    bool read = false;
    bool write = false;
    bool plus = false;
    int flags = 0;
    std::string streamMode;
    for (size_t i = 0; i < len; ++i) {
        switch (mode[i]) {
        case 'r':
            read = true;
            break;
        case 'w':
            write = true;
            flags |= O_CREAT | O_TRUNC;
            break;
        case 'a':
            write = true;
            flags |= O_CREAT | O_APPEND;
            break;
        case '+':
            plus = true;
            break;
        case 'e':
            flags |= O_CLOEXEC;
            continue;  // the stream's own mode does not carry it
        default:
            break;
        }
        streamMode += mode[i];
    }
    if (plus) {
        flags |= O_RDWR;
    } else if (write && !read) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (path == nullptr) {
        return nullptr;
    }
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // The stream owns the descriptor only once fdopen succeeds; on failure it still has to be
    // closed by hand.
    FILE* stream = ::fdopen(fd, streamMode.c_str());
    if (stream == nullptr) {
        ::close(fd);
        return nullptr;
    }
    ::setvbuf(stream, nullptr, _IOFBF, kStreamBufferSize);
    return stream;
}

int FileDefaultOpt::fclose(FILE* stream) { return ::fclose(stream); }

size_t FileDefaultOpt::fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    return ::fread(buffer, size, count, stream);
}

size_t FileDefaultOpt::fwrite(const void* buffer, size_t size, size_t count, FILE* stream)
{
    return ::fwrite(buffer, size, count, stream);
}

int FileDefaultOpt::fflush(FILE* stream) { return ::fflush(stream); }

int FileDefaultOpt::fseek(FILE* stream, int32_t offset, int whence)
{
    return ::fseeko(stream, offset, whence);
}

// A position above 2147483647 does not fit the return type, so it becomes an EOVERFLOW error
// instead of wrapping; an error of -1 from ftello passes through.
int32_t FileDefaultOpt::ftell(FILE* stream)
{
    const off_t position = ::ftello(stream);
    if (position > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(position);
}

char* FileDefaultOpt::fgets(char* buffer, int size, FILE* stream)
{
    return ::fgets(buffer, size, stream);
}

int FileDefaultOpt::fputs(const char* text, FILE* stream) { return ::fputs(text, stream); }

int FileDefaultOpt::rename(const char* from, const char* to) { return ::rename(from, to); }

int FileDefaultOpt::remove(const char* path) { return ::remove(path); }

long FileDefaultOpt::findfirst(const char* pattern, FileInfo& info)
{
    if (pattern == nullptr) {
        return -1;
    }
    const char* slash = std::strrchr(pattern, '/');
    std::string directory = ".";
    if (slash == pattern) {
        directory = "/";
    } else if (slash != nullptr) {
        directory.assign(pattern, slash);
    }
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return -1;
    }
    FindRecord* find = new (std::nothrow) FindRecord{dir, directory, slash ? slash + 1 : pattern};
    if (find == nullptr) {
        ::closedir(dir);
        return -1;
    }
    if (!findMatch(*find, info)) {
        findclose(reinterpret_cast<long>(find));
        return -1;
    }
    return reinterpret_cast<long>(find);
}

// Returns 0 with the next match in info, or -1 at the end. Reaching the end does not free the
// record: findclose is still needed, and the handle is invalid after it.
int FileDefaultOpt::findnext(long handle, FileInfo& info)
{
    if (handle <= 0) {
        return -1;
    }
    return findMatch(*reinterpret_cast<FindRecord*>(handle), info) ? 0 : -1;
}

int FileDefaultOpt::findclose(long handle)
{
    if (handle <= 0) {
        return -1;
    }
    FindRecord* find = reinterpret_cast<FindRecord*>(handle);
    ::closedir(find->dir);
    delete find;
    return 0;
}

int FileDefaultOpt::mkdir(const char* path) { return ::mkdir(path, 0700); }

int FileDefaultOpt::rmdir(const char* path) { return ::rmdir(path); }

// Each output pointer may be null. userFree leaves out the blocks reserved for privileged
// processes, which free includes.
int FileDefaultOpt::statfs(const char* path, uint64_t* userFree, uint64_t* total, uint64_t* free)
{
    struct statvfs st;
    if (path == nullptr || ::statvfs(path, &st) != 0) {
        return -1;
    }
    // statvfs counts blocks in units of f_frsize; f_bsize stands in only when that is zero. 1000
    // blocks of 4096 bytes make 4096000.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (userFree != nullptr) {
        *userFree = uint64_t(st.f_bavail) * unit;
    }
    if (total != nullptr) {
        *total = uint64_t(st.f_blocks) * unit;
    }
    if (free != nullptr) {
        *free = uint64_t(st.f_bfree) * unit;
    }
    return 0;
}

int FileDefaultOpt::access(const char* path, int mode) { return ::access(path, mode); }

// info.name receives the path as passed in, whereas a search stores only the entry's own name.
int FileDefaultOpt::stat(const char* path, FileInfo& info)
{
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) {
        return -1;
    }
    fillInfo(info, path, st);
    return 0;
}

int FileDefaultOpt::transfer(int fd, long argument, size_t count) { return -1; }

int FileDefaultOpt::fseek64(FILE* stream, int64_t offset, int whence)
{
    return ::fseeko(stream, offset, whence);
}

int64_t FileDefaultOpt::ftell64(FILE* stream) { return ::ftello(stream); }

}  // namespace Ravud
}  // namespace Korvex
