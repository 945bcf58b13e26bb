// How the file engine and the file parsers reach files: local files, files
// of a network storage through the storage adapter library (loaded at run
// time from the program's folder), and a do-nothing object handed out when a
// file does not open, so that callers never hold a null file. A file object
// is used by one thread at a time.
#ifndef STREAMPARSER_FILE_MANIPULATE_H
#define STREAMPARSER_FILE_MANIPULATE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "infra/file.h"
#include "streamparser/sp_runtime.h"

namespace Korvex {
namespace StreamParser {

class IFileManipulate {
public:
    virtual ~IFileManipulate() = default;
    // Modes: 0 read an existing file, 1 write, 2 read and write an existing
    // file, 3 read and write (created or truncated), 4 write (created).
    virtual bool Open(const char* path, int32_t mode) = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() = 0;
    virtual int64_t Write(const void* bytes, int64_t length) = 0;
    // Bytes read; 0 at the end.
    virtual int64_t Read(void* buffer, int64_t length) = 0;
    virtual int64_t GetSize() = 0;
    // origin: 0 start, 1 current position, 2 end.
    virtual bool Seek(int64_t offset, int32_t origin) = 0;
    virtual const char* GetPath() = 0;
};

// A local file with 64-bit positions.
class CSPFile : public IFileManipulate {
public:
    CSPFile() = default;
    ~CSPFile() override { Close(); }

    // Closes the file open before; other modes than 0-4 open nothing.
    bool Open(const char* path, int32_t mode) override;
    // True when a file was open. The path becomes "".
    bool Close() override;
    bool IsOpen() override;
    int64_t Write(const void* bytes, int64_t length) override;
    int64_t Read(void* buffer, int64_t length) override;
    // 0 when no file is open.
    int64_t GetSize() override;
    // False when no file is open; another origin than 0-2 does nothing
    // (true).
    bool Seek(int64_t offset, int32_t origin) override;
    const char* GetPath() override { return m_path.c_str(); }

private:
    std::string m_path;
    CSPMutex m_mutex;
    Ravud::CLfsFile m_file;
};

// Handed out for every file that does not open.
class CNullFileManip : public IFileManipulate {
public:
    bool Open(const char*, int32_t) override { return false; }
    bool Close() override { return false; }
    bool IsOpen() override { return false; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t GetSize() override { return 1; }
    bool Seek(int64_t, int32_t) override { return false; }
    const char* GetPath() override { return "Null"; }
};

// What the storage adapter's lumoCreate takes (136 bytes): host, port, user
// and password of a "lumo://" address. The strings must outlive the call.
struct SPLumoCreateRecord {
    const char* host;
    int32_t port;
    int32_t padding12;
    const char* user;
    const char* password;
    uint8_t reserved[104];
};
static_assert(sizeof(SPLumoCreateRecord) == 136, "storage adapter creation record");

// A file of the network storage, read only, through the adapter library.
// Without the library, one of its functions or a valid adapter context
// every operation fails softly (false, 0 or -1).
class CLumoFile : public IFileManipulate {
public:
    // The adapter library's file name in the program's folder.
    static const char* const kLibraryName;

    explicit CLumoFile(const SPLumoCreateRecord* record);
    ~CLumoFile() override;
    CLumoFile(const CLumoFile&) = delete;
    CLumoFile& operator=(const CLumoFile&) = delete;

    // Mode 0 only.
    bool Open(const char* path, int32_t mode) override;
    bool Close() override;
    bool IsOpen() override;
    int64_t Write(const void*, int64_t) override { return 0; }
    // Reads until length bytes came, the adapter reports an error or the
    // end (-1 also closes the file), or it had no data for about a second.
    int64_t Read(void* buffer, int64_t length) override;
    // Asked once, then cached; -1 when it cannot be known.
    int64_t GetSize() override;
    bool Seek(int64_t offset, int32_t origin) override;
    const char* GetPath() override { return m_path.c_str(); }

    bool IsReady() const { return m_ready; }

private:
    struct Api;
    bool FileValid() const;

    void* m_library = nullptr;
    Api* m_api = nullptr;
    bool m_ready = false;
    std::string m_path;
    int64_t m_size = -1;
    uint64_t m_context = 0;
    uint64_t m_file = 0;
};

// The file object for path: a storage file for "lumo://" paths (mode 0
// only), a local file otherwise; a CNullFileManip for a null path and for
// anything that did not open. Never null.
CSPSmartPtr<IFileManipulate> CreateFileManipulate(const char* path, int32_t mode);

// The folder of the running program with its trailing '/' ("./" when its
// name is unknown). False when it does not fit in size bytes.
bool GetModuleDir(char* buffer, size_t size);
// Loads a library by absolute path; null for a null or relative name and
// for a name that does not end in ".so".
void* LoadModuleLibrary(const char* name);
// Loads name from the program's folder (the whole path within 1024 bytes).
void* LoadLibraryFromModuleDir(const char* name);

}  // namespace StreamParser
}  // namespace Korvex

#endif
