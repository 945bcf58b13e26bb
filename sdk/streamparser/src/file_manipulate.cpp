/*
 * Puts local files and files behind a storage adapter library under one interface.
 * CreateFileManipulate chooses by the path's prefix, opens the file, and returns a CNullFileManip
 * when the open fails, so the caller always gets an object. For the adapter, CLumoFile loads the
 * library, resolves its functions with dlsym and creates a context, and file handles are then
 * opened within that context. The library is looked for beside the running executable, through the
 * three loading helpers at the end.
 */
#include "streamparser/file_manipulate.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "streamparser/parser_helpers.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Open flags of the foundation's file for the modes 0-4.
bool flagsForMode(int32_t mode, unsigned int* flags)
{
    static const unsigned int kFlags[5] = {0x80, 0x81, 0x82, 0x1082, 0x1081};
    // The check comes before the table is indexed; a mode outside the table leaves the output
    // untouched and makes the open fail.
    if (mode < 0 || mode > 4) {
        return false;
    }
    *flags = kFlags[mode];
    return true;
}

// How long a storage read waits for data that does not come: an adapter
// that answers "no data yet" for ever must not hang the reader.
constexpr int kIdleRetries = 100;
// With 100 pauses of 10 ms each, a read that gets nothing gives up after about one second.
constexpr std::chrono::milliseconds kIdlePause(10);

const char kLumoScheme[] = "lumo://";

}  // namespace

// ---- local files ----

bool CSPFile::Open(const char* path, int32_t mode)
{
    m_path = path != nullptr ? path : "";
    CSPAutoMutexLock lock(&m_mutex);
    // An object can be opened again: the earlier file is closed first, even when the new path or
    // mode is then refused.
    if (m_file.isOpen()) {
        m_file.close();
    }
    unsigned int flags = 0;
    if (path == nullptr || !flagsForMode(mode, &flags)) {
        return false;
    }
    return m_file.open(path, flags);
}

bool CSPFile::Close()
{
    m_path.clear();
    CSPAutoMutexLock lock(&m_mutex);
    if (!m_file.isOpen()) {
        return false;
    }
    m_file.close();
    return true;
}

bool CSPFile::IsOpen() { return m_file.isOpen(); }

int64_t CSPFile::Write(const void* bytes, int64_t length)
{
    if (!m_file.isOpen() || bytes == nullptr || length <= 0) {
        return 0;
    }
    const int64_t n = m_file.write(bytes, static_cast<size_t>(length));
    return n > 0 ? n : 0;
}

int64_t CSPFile::Read(void* buffer, int64_t length)
{
    if (!m_file.isOpen() || buffer == nullptr || length <= 0) {
        return 0;
    }
    const int64_t n = m_file.read(buffer, static_cast<size_t>(length));
    // A negative result becomes 0, so the caller can add up byte counts without testing the sign,
    // but cannot tell an error from the end of the file.
    return n > 0 ? n : 0;
}

int64_t CSPFile::GetSize()
{
    return m_file.isOpen() ? static_cast<int64_t>(m_file.getLength()) : 0;
}

bool CSPFile::Seek(int64_t offset, int32_t origin)
{
    if (!m_file.isOpen()) {
        return false;
    }
    if (origin >= 0 && origin <= 2) {
        m_file.seek(offset, origin);
    }
    return true;
}

// ---- the storage adapter ----

const char* const CLumoFile::kLibraryName = "libLumoAdapter.so";

// Table of the adapter's entry points. An entry is null when the library lacks that symbol, so
// each method tests the ones it needs before calling them.
struct CLumoFile::Api {
    uint64_t (*create)(const SPLumoCreateRecord*);
    void (*close)(uint64_t);
    uint64_t (*openFile)(uint64_t, const char*, int32_t);
    int32_t (*read)(uint64_t, void*, int32_t);
    int (*seek)(uint64_t, int64_t, int32_t);
    int64_t (*tell)(uint64_t);
    void (*closeFile)(uint64_t);
    int (*handleValid)(uint64_t);
    int (*fileHandleValid)(uint64_t);
    int (*getLastError)();
    const char* (*getErrorMsg)(int);
};

namespace {

// The slot's own type sets the cast, so the signature is written once, in Api, and must match what
// the library exports.
template <class F>
void lookUp(void* library, const char* name, F* function)
{
    *function = reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

CLumoFile::CLumoFile(const SPLumoCreateRecord* record)
{
    m_library = LoadLibraryFromModuleDir(kLibraryName);
    if (m_library == nullptr) {
        return;
    }
    m_api = new Api;
    lookUp(m_library, "lumoCreate", &m_api->create);
    lookUp(m_library, "lumoClose", &m_api->close);
    lookUp(m_library, "lumoOpenFile", &m_api->openFile);
    lookUp(m_library, "lumoRead", &m_api->read);
    lookUp(m_library, "lumoSeek", &m_api->seek);
    lookUp(m_library, "lumoTell", &m_api->tell);
    lookUp(m_library, "lumoCloseFile", &m_api->closeFile);
    lookUp(m_library, "isLumoHandleValid", &m_api->handleValid);
    lookUp(m_library, "isLumoFileHandleValid", &m_api->fileHandleValid);
    lookUp(m_library, "lumoGetLastError", &m_api->getLastError);
    lookUp(m_library, "lumoGetErrorMsg", &m_api->getErrorMsg);
    if (m_api->create == nullptr || record == nullptr) {
        return;
    }
    m_context = m_api->create(record);
    // Set last, so m_ready implies that m_api exists and that create was called. Whether the
    // context is usable is a separate question, which Open puts to handleValid.
    m_ready = true;
}

// Releases in reverse order of creation: file handle, context, function table, library. The table
// points into the library's code, so dlclose must come after the last call through it.
CLumoFile::~CLumoFile()
{
    Close();
    if (m_api != nullptr && m_api->close != nullptr && m_api->handleValid != nullptr &&
        m_api->handleValid(m_context) != 0) {
        m_api->close(m_context);
        m_context = 0;
    }
    delete m_api;
    if (m_library != nullptr) {
        dlclose(m_library);
    }
}

bool CLumoFile::FileValid() const
{
    return m_api != nullptr && m_api->fileHandleValid != nullptr && m_api->fileHandleValid(m_file) == 1;
}

bool CLumoFile::Open(const char* path, int32_t mode)
{
    // m_ready has to be tested first because it guards the uses of m_api that follow. Storage
    // files are read only, so any mode but 0 is refused.
    if (!m_ready || m_api->openFile == nullptr || m_api->fileHandleValid == nullptr ||
        m_api->handleValid == nullptr || m_api->handleValid(m_context) == 0 || mode != 0 || path == nullptr) {
        return false;
    }
    if (FileValid()) {
        Close();
    }
    m_path = path;
    // Forgets the size cached for an earlier file, so that GetSize measures the new one.
    m_size = -1;
    SPLumoUrl url;
    ParseLumoUrl(path, &url);
    // Only the path part of the URL is needed here; host, port and login went in with the record
    // that created the context.
    m_file = m_api->openFile(m_context, url.path.c_str(), 1);
    return FileValid();
}

bool CLumoFile::Close()
{
    if (!m_ready) {
        return false;
    }
    // Closes the file handle but keeps the context, so Open can be called again on the same
    // object.
    if (m_api->closeFile != nullptr && FileValid()) {
        m_api->closeFile(m_file);
        m_file = 0;
    }
    return true;
}

bool CLumoFile::IsOpen() { return m_ready && FileValid(); }

// Loops until the whole length is filled, where the local Read makes a single call. It returns
// less only when the adapter stays idle too long or reports an error, and bytes already received
// still count.
int64_t CLumoFile::Read(void* buffer, int64_t length)
{
    if (!m_ready || m_api->read == nullptr || !FileValid() || buffer == nullptr || length <= 0) {
        return 0;
    }
    int64_t done = 0;
    int idle = 0;
    while (done != length) {
        // The adapter takes a 32-bit length, so 3 GiB is asked for as 2147483647 bytes and, if
        // those all arrive, the remaining 1073741825.
        const int32_t ask = static_cast<int32_t>(std::min<int64_t>(length - done, INT32_MAX));
        const int32_t r = m_api->read(m_file, static_cast<uint8_t*>(buffer) + done, ask);
        if (r > 0) {
            // Capped at what was asked, so done cannot step over length and miss the loop's end
            // test.
            done += std::min<int64_t>(r, ask);
            // Only empty answers in a row count towards the limit; a slow but steady source is not
            // cut off.
            idle = 0;
            continue;
        }
        if (r == 0) {
            if (++idle > kIdleRetries) {
                break;
            }
            std::this_thread::sleep_for(kIdlePause);
            continue;
        }
        // After -1 the handle is closed, so later reads return 0 at once. Other negative results
        // end this read but leave the file open.
        if (r == -1) {
            Close();
        }
        break;
    }
    return done;
}

int64_t CLumoFile::GetSize()
{
    if (!m_ready) {
        return -1;
    }
    if (m_size >= 0) {
        return m_size;
    }
    if (m_api->seek == nullptr || m_api->tell == nullptr || !FileValid()) {
        return -1;
    }
    // The size is found by seeking to the end (origin 2) and asking for the position. The old
    // position is restored from the start (origin 0), so a call in the middle of reading does not
    // lose its place.
    const int64_t position = m_api->tell(m_file);
    m_api->seek(m_file, 0, 2);
    const int64_t size = m_api->tell(m_file);
    m_api->seek(m_file, position, 0);
    // A negative result is not treated as cached, so the next call measures again.
    m_size = size;
    return m_size;
}

bool CLumoFile::Seek(int64_t offset, int32_t origin)
{
    if (!m_ready || m_api->seek == nullptr || !FileValid()) {
        return false;
    }
    return m_api->seek(m_file, offset, origin) == 1;
}

// ---- choice and loading ----

CSPSmartPtr<IFileManipulate> CreateFileManipulate(const char* path, int32_t mode)
{
    if (path == nullptr) {
        return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
    }
    // The length leaves out the terminating zero, so exactly the seven characters of the scheme
    // are compared.
    if (std::strncmp(path, kLumoScheme, sizeof(kLumoScheme) - 1) == 0) {
        if (mode != 0) {
            return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
        }
        SPLumoUrl url;
        ParseLumoUrl(path, &url);
        SPLumoCreateRecord record;
        std::memset(&record, 0, sizeof(record));
        // The record only borrows the strings of url, which therefore has to live until the
        // constructor has passed the record to the adapter.
        record.host = url.host.c_str();
        record.port = url.port;
        record.user = url.user.c_str();
        record.password = url.password.c_str();
        CLumoFile* file = new CLumoFile(&record);
        // The smart pointer takes the object before Open is tried, so the failure path needs no
        // delete.
        CSPSmartPtr<IFileManipulate> held(file);
        if (file->Open(path, mode)) {
            return held;
        }
        return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
    }
    CSPFile* file = new CSPFile;
    CSPSmartPtr<IFileManipulate> held(file);
    if (file->Open(path, mode)) {
        return held;
    }
    return CSPSmartPtr<IFileManipulate>(new CNullFileManip);
}

bool GetModuleDir(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return false;
    }
    char name[PATH_MAX];
    // readlink does not terminate its result, so one byte is held back for the zero added below.
    const ssize_t n = readlink("/proc/self/exe", name, sizeof(name) - 1);
    std::string dir;
    if (n > 0) {
        name[n] = '\0';
        dir.assign(name, static_cast<size_t>(n));
        const size_t slash = dir.find_last_of("/\\");
        // The slash is kept, so /opt/app/bin/player gives /opt/app/bin/ and a file name can be
        // appended directly.
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    }
    if (dir.empty()) {
        dir = "./";
    }
    // Counts the terminator as well: the 13 characters of /opt/app/bin/ need a buffer of 14 bytes.
    if (dir.size() + 1 > size) {
        return false;
    }
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return true;
}

void* LoadModuleLibrary(const char* name)
{
    // A bare name would make dlopen search the system's library paths, so only absolute paths
    // pass. This also refuses the "./" that GetModuleDir falls back to.
    if (name == nullptr || name[0] != '/') {
        return nullptr;
    }
    const size_t length = std::strlen(name);
    if (length < 3 || std::strcmp(name + length - 3, ".so") != 0) {
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded afterwards.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* LoadLibraryFromModuleDir(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    char dir[1024];
    if (!GetModuleDir(dir, sizeof(dir))) {
        return nullptr;
    }
    const size_t used = std::strlen(dir);
    if (used + std::strlen(name) + 1 > sizeof(dir)) {
        return nullptr;
    }
    std::memcpy(dir + used, name, std::strlen(name) + 1);
    return LoadModuleLibrary(dir);
}

}  // namespace StreamParser
}  // namespace Korvex
