// A storage adapter that serves one local folder read-only, for tests and
// demonstrations. Settings, read at lumoCreate from the environment:
//   LUMO_ADAPTER_ROOT      the folder served (required)
//   LUMO_ADAPTER_USER      the user a context must give (optional)
//   LUMO_ADAPTER_PASSWORD  its password (optional)
//   LUMO_ADAPTER_TRICKLE   "1": every other read has no data yet (0) and
//                          reads return at most 1000 bytes
// Paths are taken below the root; absolute paths and ".." are refused.
// Handles are checked against the live ones, so any value may be passed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

// C linkage keeps the names unmangled, and default visibility keeps them exported when the library
// is built with hidden symbols, so they can be looked up by name.
#define LUMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Callers fill this in across a C boundary, so order and sizes must not change. With 8-byte
// pointers, user sits at offset 16, reserved at 32, and the whole takes 136 bytes. Of the fields,
// port and reserved are not read here.
struct CreateRecord {
    const char* host;
    int32_t port;
    int32_t padding12;
    const char* user;
    const char* password;
    uint8_t reserved[104];
};

// Settings copied at creation; later changes to the environment do not reach an existing context.
struct Context {
    std::string root;
    bool trickle;
};

struct File {
    FILE* stream;
    Context* context;
    // Counts the read calls in trickle mode, where its parity decides whether data is given.
    uint64_t reads;
};

// Guards the two handle sets and the call counts. It is not recursive.
std::mutex g_mutex;
std::set<Context*> g_contexts;
std::set<File*> g_files;
std::map<std::string, int64_t> g_calls;
int g_lastError = 0;

// Takes g_mutex itself, so the exported functions call it before locking; calling it with the lock
// held would deadlock.
void count(const char* function)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_calls[function];
}

// An unset variable and an empty one look the same to the callers.
std::string setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Checks the path segment by segment, so "a/../b" is refused while "a..b" passes as an ordinary
// name.
bool safeRelative(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path.find('\\') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    // The <= admits one empty last segment when the path ends in '/'; compare() accepts a start
    // equal to the size but throws beyond it.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (path.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The caller must hold g_mutex. The handle is only compared with the set's entries and not
// dereferenced, so an arbitrary number yields null.
Context* liveContext(uint64_t handle)
{
    Context* c = reinterpret_cast<Context*>(static_cast<uintptr_t>(handle));
    return g_contexts.count(c) != 0 ? c : nullptr;
}

File* liveFile(uint64_t handle)
{
    File* f = reinterpret_cast<File*>(static_cast<uintptr_t>(handle));
    return g_files.count(f) != 0 ? f : nullptr;
}

}  // namespace

LUMO_EXPORT uint64_t lumoCreate(const CreateRecord* record)
{
    count("lumoCreate");
    const std::string root = setting("LUMO_ADAPTER_ROOT");
    // The host must be given but is not otherwise used.
    if (record == nullptr || record->host == nullptr || root.empty()) {
        g_lastError = 1;
        return 0;
    }
    const std::string user = setting("LUMO_ADAPTER_USER");
    const std::string password = setting("LUMO_ADAPTER_PASSWORD");
    // A setting left empty is not checked, so any user or password, even null, then passes.
    if ((!user.empty() && (record->user == nullptr || user != record->user)) ||
        (!password.empty() && (record->password == nullptr || password != record->password))) {
        g_lastError = 2;
        return 0;
    }
    Context* c = new Context{root, setting("LUMO_ADAPTER_TRICKLE") == "1"};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_contexts.insert(c);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c));
}

LUMO_EXPORT int isLumoHandleValid(uint64_t context)
{
    count("isLumoHandleValid");
    std::lock_guard<std::mutex> lock(g_mutex);
    return liveContext(context) != nullptr ? 1 : 0;
}

LUMO_EXPORT void lumoClose(uint64_t context)
{
    count("lumoClose");
    std::lock_guard<std::mutex> lock(g_mutex);
    Context* c = liveContext(context);
    if (c != nullptr) {
        g_contexts.erase(c);
        delete c;
    }
}

LUMO_EXPORT uint64_t lumoOpenFile(uint64_t context, const char* path, int32_t mode)
{
    count("lumoOpenFile");
    std::lock_guard<std::mutex> lock(g_mutex);
    Context* c = liveContext(context);
    // The null test must stay ahead of safeRelative, which builds a string from path. Error 3 also
    // stands for an unknown context and for a mode other than 1.
    if (c == nullptr || path == nullptr || mode != 1 || !safeRelative(path)) {
        g_lastError = 3;
        return 0;
    }
    FILE* stream = std::fopen((c->root + "/" + path).c_str(), "rb");
    if (stream == nullptr) {
        g_lastError = 4;
        return 0;
    }
    File* f = new File{stream, c, 0};
    g_files.insert(f);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f));
}

LUMO_EXPORT int isLumoFileHandleValid(uint64_t handle)
{
    count("isLumoFileHandleValid");
    std::lock_guard<std::mutex> lock(g_mutex);
    return liveFile(handle) != nullptr ? 1 : 0;
}

// Returns the bytes read, or -1 for bad arguments, a read error or the end of the file. With
// trickle on, a 2500-byte file read 4096 at a time gives 0, 1000, 0, 1000, 0, 500, 0, -1.
LUMO_EXPORT int32_t lumoRead(uint64_t handle, void* buffer, int32_t length)
{
    count("lumoRead");
    std::lock_guard<std::mutex> lock(g_mutex);
    File* f = liveFile(handle);
    if (f == nullptr || buffer == nullptr || length < 0) {
        return -1;
    }
    if (f->context->trickle) {
        if (f->reads++ % 2 == 0) {
            return 0;
        }
        if (length > 1000) {
            length = 1000;
        }
    }
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(length), f->stream);
    // The end must not come back as 0, which tells the caller to try again; a requested length of
    // 0 still returns 0.
    if (n == 0 && length > 0) {
        return -1;
    }
    return static_cast<int32_t>(n);
}

LUMO_EXPORT int lumoSeek(uint64_t handle, int64_t offset, int32_t origin)
{
    count("lumoSeek");
    std::lock_guard<std::mutex> lock(g_mutex);
    File* f = liveFile(handle);
    // Maps origin 0, 1 and 2 to the C library's constants; the range check below must precede the
    // lookup.
    static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (f == nullptr || origin < 0 || origin > 2) {
        return 0;
    }
    return fseeko(f->stream, static_cast<off_t>(offset), kWhence[origin]) == 0 ? 1 : 0;
}

LUMO_EXPORT int64_t lumoTell(uint64_t handle)
{
    count("lumoTell");
    std::lock_guard<std::mutex> lock(g_mutex);
    File* f = liveFile(handle);
    return f != nullptr ? static_cast<int64_t>(ftello(f->stream)) : -1;
}

LUMO_EXPORT void lumoCloseFile(uint64_t handle)
{
    count("lumoCloseFile");
    std::lock_guard<std::mutex> lock(g_mutex);
    File* f = liveFile(handle);
    if (f != nullptr) {
        std::fclose(f->stream);
        g_files.erase(f);
        delete f;
    }
}

// One value for the whole process. Successful calls do not reset it, so it means something only
// right after a call that returned 0.
LUMO_EXPORT int lumoGetLastError() { return g_lastError; }

LUMO_EXPORT const char* lumoGetErrorMsg(int code)
{
    switch (code) {
    case 0:
        return "ok";
    case 1:
        return "no root folder";
    case 2:
        return "refused credentials";
    case 3:
        return "refused path";
    case 4:
        return "no such file";
    default:
        return "unknown";
    }
}

// Test hook: how often a function of this library was called.
LUMO_EXPORT int64_t lumoTestCallCount(const char* function)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // find() rather than [], so asking about a function does not add an entry. Functions that do
    // not call count(), such as lumoGetLastError, report 0.
    auto it = g_calls.find(function != nullptr ? function : "");
    return it != g_calls.end() ? it->second : 0;
}
