// The library's calls: registries of logins, streams and searches, each
// entry holding the connection it runs on.
#include "kxnetsdk/kxnetsdk.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "kxnetsdk/kxnet_protocol.h"
#include "replies.h"
#include "search.h"

// Callers fill and read these records by memory layout, so a changed member or packing must fail
// the build here rather than shift fields at run time.
static_assert(sizeof(KX_DEVICE_INFO) == 100, "device record layout");
static_assert(sizeof(KX_RECORDFILE_INFO) == 196, "record-file entry layout");
static_assert(sizeof(KX_TALK_FORMAT) == 76, "talk format layout");
static_assert(sizeof(KX_TALK_FORMAT_LIST) == 4932, "talk format list layout");
static_assert(sizeof(KX_USER_INFO_NEW) == 4436, "user record layout");
static_assert(sizeof(KX_INIT_ACCOUNT_IN) == 400, "account record layout");
static_assert(offsetof(KX_MOBILE_SUBSCRIBE, szDevID) == 4380, "subscription record layout");
static_assert(offsetof(KX_MOBILE_SUBSCRIBE, nSubFlags) == 19484, "subscription record layout");

namespace KxNet {
namespace {

constexpr int kConnectWaitMs = 5000;
constexpr int kRequestWaitMs = 5000;
constexpr size_t kMaxCredential = 127;

// Kept per thread, so a call failing on one thread doesn't overwrite the code another is about to
// read. CLIENT_GetLastError must therefore run on the thread that made the call.
thread_local uint32_t t_lastError = 0;

// Records an error and returns false, so a caller can leave with the result of fail itself. The
// top bit marks an error and the low 28 bits carry the code: code 7 is stored as 0x80000007.
// Functions that return a handle call it and then return 0 themselves.
bool fail(int code)
{
    t_lastError = 0x80000000u | static_cast<uint32_t>(code & 0x0FFFFFFF);
    return false;
}

void succeed()
{
    t_lastError = 0;
}

// One logged-in device. It is held by shared pointer, so a call that has looked it up can finish
// with it while another thread logs out.
struct Login {
    KXLLONG handle = 0;
    std::string ip;
    int port = 0;
    // Sent by the device in its hello reply; kept because a later password change proves the old
    // password against it too.
    std::vector<uint8_t> nonce;
    std::shared_ptr<CConnection> conn;
};

enum class StreamKind { kLive, kPlayback, kTalk };

// Copied out of the registry for use without the lock; the copy keeps the connection object alive.
struct Stream {
    // Handle of the owning login, by which dropLogin finds the streams to discard.
    KXLLONG login = 0;
    StreamKind kind = StreamKind::kLive;
    std::shared_ptr<CConnection> conn;
};

// State of one CLIENT_StartLogin thread, guarded by the library lock. The thread holds one
// reference and a waiting CLIENT_StopLogin another, so done can still be read after the map entry
// is erased.
struct PendingLogin {
    bool cancelled = false;
    bool done = false;
    // Until the thread has started this is the empty id, which matches no running thread. It tells
    // a stop or clean-up called from inside the result callback apart from the others, which must
    // wait.
    std::thread::id thread;
};

struct Library {
    // Guards the registries and settings below. It is released before callbacks, requests and
    // joins, because a callback may call the library again and this mutex isn't recursive.
    std::mutex lock;
    // Signalled when a pending login has ended.
    std::condition_variable changed;
    fDisConnect onDisconnect = nullptr;
    void* disconnectUser = nullptr;
    KXLLONG nextHandle = 1;
    std::map<KXLLONG, std::shared_ptr<Login>> logins;
    std::map<KXLLONG, Stream> streams;
    std::map<KXLLONG, std::shared_ptr<PendingLogin>> pendingLogins;
    std::map<KXLLONG, std::unique_ptr<CSearch>> searches;
    std::string searchIp = "127.0.0.1";
    int searchPort = KX_DEFAULT_SEARCH_PORT;

    // Handles fit 32 bits and are never 0.
    KXLLONG newHandle()
    {
        const KXLLONG h = nextHandle;
        // 0x7FFFFFFF is followed by 1, so a handle also stays positive as the 32-bit stream id
        // sent to the device.
        nextHandle = nextHandle >= 0x7FFFFFFF ? 1 : nextHandle + 1;
        return h;
    }
};

Library& lib()
{
    // Never destroyed: library threads may still end after static destructors ran.
    static Library* l = new Library;
    return *l;
}

std::shared_ptr<Login> findLogin(KXLLONG handle)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.lock);
    auto it = l.logins.find(handle);
    return it == l.logins.end() ? nullptr : it->second;
}

bool validCredential(const char* text)
{
    return text != nullptr && std::strlen(text) <= kMaxCredential;
}

// Runs on the reader thread after an unplanned drop. The login stays in the registry, so its
// handle remains valid until logout; a login already taken out reports nothing. Callback and
// address are copied under the lock and used after its release, so the callback may call
// CLIENT_Logout.
void onConnectionLost(KXLLONG handle)
{
    Library& l = lib();
    fDisConnect callback = nullptr;
    void* user = nullptr;
    std::string ip;
    int port = 0;
    {
        std::lock_guard<std::mutex> g(l.lock);
        auto it = l.logins.find(handle);
        if (it == l.logins.end()) {
            return;
        }
        callback = l.onDisconnect;
        user = l.disconnectUser;
        ip = it->second->ip;
        port = it->second->port;
    }
    if (callback != nullptr) {
        // The callback takes a writable string, so it gets its own copy with a terminator.
        std::vector<char> text(ip.begin(), ip.end());
        text.push_back('\0');
        callback(handle, text.data(), port, user);
    }
}

// Connects and proves the password; the login (not yet registered) or null
// with error set. info may be null.
std::shared_ptr<Login> doLogin(KXLLONG handle, const std::string& ip, int port, const std::string& user,
                               const std::string& password, KX_DEVICE_INFO* info, int& error)
{
    auto login = std::make_shared<Login>();
    login->handle = handle;
    login->ip = ip;
    login->port = port;
    // The lambda captures only the handle. Capturing the login would make login and connection
    // keep each other alive.
    login->conn = CConnection::open(ip, port, kConnectWaitMs, [handle] { onConnectionLost(handle); }, error);
    if (!login->conn) {
        return nullptr;
    }
    Message hello;
    // The hello needs no credentials and returns the nonce; the login then sends a digest over
    // nonce, user and password. A nonce under 16 bytes ends the attempt as a bad reply before any
    // digest is sent.
    error = login->conn->request(kHello, CFieldWriter(), kRequestWaitMs, &hello);
    if (error == kOk && (!hello.fields.getBytes(kNonce, login->nonce) || login->nonce.size() < 16)) {
        error = kErrBadRequest;
    }
    Message reply;
    if (error == kOk) {
        CFieldWriter w;
        w.putText(kUser, user);
        const std::vector<uint8_t> digest = loginDigest(login->nonce, user, password);
        w.putBytes(kDigest, digest.data(), digest.size());
        error = login->conn->request(kLogin, w, kRequestWaitMs, &reply);
    }
    // Decoded on failure too, with the flag false; the login reply may then be empty, as the hello
    // can be all that arrived.
    if (info != nullptr) {
        decodeLoginReply(hello, reply, error == kOk, *info);
    }
    if (error != kOk) {
        login->conn->close();
        return nullptr;
    }
    return login;
}

KXLLONG loginSync(const char* ip, int port, const char* user, const char* password, KX_DEVICE_INFO* info,
                  int* errorOut)
{
    // Stands when an argument is rejected below; otherwise doLogin replaces it.
    int error = kErrParam;
    if (ip != nullptr && validCredential(user) && validCredential(password)) {
        KXLLONG handle = 0;
        {
            std::lock_guard<std::mutex> g(lib().lock);
            // Reserved before connecting, because the disconnect callback carries it. The lock
            // isn't held across the connect and the two requests, each of which may wait up to
            // 5000 ms.
            handle = lib().newHandle();
        }
        std::shared_ptr<Login> login = doLogin(handle, ip, port, user, password, info, error);
        if (login) {
            std::lock_guard<std::mutex> g(lib().lock);
            lib().logins[handle] = login;
            if (errorOut != nullptr) {
                *errorOut = 0;
            }
            succeed();
            return handle;
        }
    }
    if (errorOut != nullptr) {
        *errorOut = error;
    }
    fail(error);
    return 0;
}

// Drops a login and every stream on it; no callback of theirs runs after.
void dropLogin(const std::shared_ptr<Login>& login)
{
    {
        // The caller has already taken the login out of the registry and holds no lock: this
        // function locks, and close waits for the reader thread, which may itself need the lock in
        // onConnectionLost. Once the streams are erased, a stop call on their handles gets
        // kErrNotFound.
        std::lock_guard<std::mutex> g(lib().lock);
        for (auto it = lib().streams.begin(); it != lib().streams.end();) {
            it = it->second.login == login->handle ? lib().streams.erase(it) : std::next(it);
        }
    }
    // The device may hang up as soon as it reads the logout.
    login->conn->quiet();
    // post doesn't look at the closed flag set by quiet, so the logout still goes out.
    login->conn->post(kLogout, 0, CFieldWriter());
    login->conn->close();
}

// Common path of live view, playback and talk. The caller reserves the handle first because its
// sink's callbacks pass it on, and they may run before this function returns. The same number
// serves as the stream id on the connection.
KXLLONG startStream(KXLLONG loginHandle, StreamKind kind, uint16_t type, CFieldWriter fields, int waitMs,
                    std::shared_ptr<StreamSink> sink, KXLLONG handle)
{
    std::shared_ptr<Login> login = findLogin(loginHandle);
    if (!login) {
        fail(kErrNoLogin);
        return 0;
    }
    const uint32_t id = static_cast<uint32_t>(handle);
    fields.putInt(kStream, static_cast<int32_t>(id));
    // The sink is in place before the device can send the stream's first bytes.
    login->conn->addStream(id, sink);
    {
        std::lock_guard<std::mutex> g(lib().lock);
        // Registered before the request, so a callback for early data can already stop the stream
        // or send talk data by this handle.
        lib().streams[handle] = Stream{loginHandle, kind, login->conn};
    }
    const int result = login->conn->request(type, fields, waitMs, nullptr);
    if (result != kOk) {
        {
            // A timeout doesn't tell whether the device started the stream. So the local entries
            // go first, which ends the callbacks, and then the device is told to stop.
            std::lock_guard<std::mutex> g(lib().lock);
            lib().streams.erase(handle);
        }
        login->conn->removeStream(id);
        login->conn->post(kStopStream, 0, CFieldWriter().putInt(kStream, static_cast<int32_t>(id)));
        fail(result);
        return 0;
    }
    succeed();
    return handle;
}

KXLLONG reserveHandle()
{
    std::lock_guard<std::mutex> g(lib().lock);
    return lib().newHandle();
}

// The registry entry is erased under the lock, so of two concurrent stops one proceeds and the
// other gets kErrNotFound. The kind must match: a playback handle can't be stopped through
// CLIENT_StopRealPlay. Called off the reader thread, it returns only after a running callback of
// the stream has finished, so that callback must not wait for the caller.
KXBOOL stopStream(KXLLONG handle, StreamKind kind)
{
    Stream stream;
    {
        std::lock_guard<std::mutex> g(lib().lock);
        auto it = lib().streams.find(handle);
        if (it == lib().streams.end() || it->second.kind != kind) {
            return fail(kErrNotFound);
        }
        stream = it->second;
        lib().streams.erase(it);
    }
    const uint32_t id = static_cast<uint32_t>(handle);
    stream.conn->removeStream(id);
    stream.conn->post(kStopStream, 0, CFieldWriter().putInt(kStream, static_cast<int32_t>(id)));
    succeed();
    return 1;
}

bool findStream(KXLLONG handle, StreamKind kind, Stream& out)
{
    std::lock_guard<std::mutex> g(lib().lock);
    auto it = lib().streams.find(handle);
    if (it == lib().streams.end() || it->second.kind != kind) {
        return false;
    }
    out = it->second;
    return true;
}

// A request on a login that answers with a result only.
KXBOOL simpleRequest(KXLLONG loginHandle, uint16_t type, const CFieldWriter& fields, int waitMs,
                     Message* reply = nullptr)
{
    std::shared_ptr<Login> login = findLogin(loginHandle);
    if (!login) {
        return fail(kErrNoLogin);
    }
    // A wait of zero or less means the default of 5000 ms here.
    const int result = login->conn->request(type, fields, waitMs > 0 ? waitMs : kRequestWaitMs, reply);
    if (result != kOk) {
        return fail(result);
    }
    succeed();
    return 1;
}

}  // namespace
}  // namespace KxNet

using namespace KxNet;

// Calling it again replaces the callback. The pointer is read at the time of a drop, so logins
// made earlier use the new one too.
KXBOOL CLIENT_Init(fDisConnect onDisconnect, void* user)
{
    std::lock_guard<std::mutex> g(lib().lock);
    lib().onDisconnect = onDisconnect;
    lib().disconnectUser = user;
    succeed();
    return 1;
}

// Cancels pending logins and waits for them, then ends the logins and searches. The registries are
// swapped out under the lock and worked through outside it, since dropLogin takes the lock itself.
// Clearing onDisconnect first silences drops that happen meanwhile. The search address is kept.
void CLIENT_Cleanup()
{
    Library& l = lib();
    std::map<KXLLONG, std::shared_ptr<Login>> logins;
    std::map<KXLLONG, std::unique_ptr<CSearch>> searches;
    {
        std::unique_lock<std::mutex> g(l.lock);
        l.onDisconnect = nullptr;
        l.disconnectUser = nullptr;
        for (auto& p : l.pendingLogins) {
            p.second->cancelled = true;
        }
        // Logins in progress end before clean-up returns, with no callback.
        l.changed.wait(g, [&] {
            return std::all_of(l.pendingLogins.begin(), l.pendingLogins.end(), [](const auto& p) {
                // Called from a result callback, clean-up would otherwise wait for its own thread
                // to finish.
                return p.second->done || p.second->thread == std::this_thread::get_id();
            });
        });
        logins.swap(l.logins);
        searches.swap(l.searches);
    }
    for (auto& entry : logins) {
        dropLogin(entry.second);
    }
    for (auto& entry : searches) {
        entry.second->stop();
    }
    succeed();
}

uint32_t CLIENT_GetLastError()
{
    return t_lastError;
}

KXLLONG CLIENT_Login(const char* ip, int port, const char* user, const char* password, KX_DEVICE_INFO* info,
                     int* error)
{
    return loginSync(ip, port, user, password, info, error);
}

KXLLONG CLIENT_LoginEx(const char* ip, int port, const char* user, const char* password, int spec,
                       void* capability, KX_DEVICE_INFO* info, int* error)
{
    return loginSync(ip, port, user, password, info, error);
}

// Runs the login on a detached thread and returns its handle at once. A nonzero return means only
// that the attempt began; the outcome comes through onResult, which may run before this function
// returns. The strings are copied into the thread, so the caller may free its buffers.
KXLLONG CLIENT_StartLogin(const char* ip, int port, const char* user, const char* password, int spec,
                          void* capability, fLoginResultCallBack onResult, void* userData)
{
    if (ip == nullptr || !validCredential(user) || !validCredential(password) || onResult == nullptr) {
        fail(kErrParam);
        return 0;
    }
    Library& l = lib();
    auto pending = std::make_shared<PendingLogin>();
    KXLLONG handle = 0;
    {
        std::lock_guard<std::mutex> g(l.lock);
        handle = l.newHandle();
        l.pendingLogins[handle] = pending;
    }
    std::thread([pending, handle, port, onResult, userData, ip = std::string(ip), user = std::string(user),
                 password = std::string(password)] {
        Library& l = lib();
        {
            std::lock_guard<std::mutex> g(l.lock);
            pending->thread = std::this_thread::get_id();
        }
        KX_DEVICE_INFO info;
        int error = kErrParam;
        std::shared_ptr<Login> login = doLogin(handle, ip, port, user, password, &info, error);
        bool report = false;
        {
            std::lock_guard<std::mutex> g(l.lock);
            // Checking for cancellation and registering the login are one step under the lock. So
            // a stop either comes first, and the login is closed below without a callback, or
            // comes later and finds it in logins.
            report = !pending->cancelled;
            if (report && login) {
                l.logins[handle] = login;
            }
        }
        if (!report && login) {
            login->conn->close();
        }
        // A successful login is already registered here, so the callback may use the handle at
        // once.
        if (report) {
            std::vector<char> text(ip.begin(), ip.end());
            text.push_back('\0');
            onResult(handle, text.data(), port, login ? 1 : 0, info, login ? 0 : error, userData, nullptr);
        }
        // Comes only after the callback: waiters take done as the promise that onResult won't run
        // any more.
        std::lock_guard<std::mutex> g(l.lock);
        pending->done = true;
        l.pendingLogins.erase(handle);
        l.changed.notify_all();
    }).detach();
    succeed();
    return handle;
}

// Ends a login whether it is still pending or already established; an unknown handle also returns
// 1. Cancelling doesn't interrupt the attempt, so the wait can last through connect, hello and
// login at up to 5000 ms each, some 15 seconds, or through a running onResult.
KXBOOL CLIENT_StopLogin(KXLLONG handle)
{
    Library& l = lib();
    std::shared_ptr<Login> login;
    {
        std::unique_lock<std::mutex> g(l.lock);
        auto it = l.pendingLogins.find(handle);
        if (it != l.pendingLogins.end()) {
            std::shared_ptr<PendingLogin> pending = it->second;
            pending->cancelled = true;
            if (pending->thread != std::this_thread::get_id()) {
                l.changed.wait(g, [&] { return pending->done; });
            }
        }
        // Must come after the wait, because the thread may have registered the login just before
        // it was cancelled.
        auto found = l.logins.find(handle);
        if (found != l.logins.end()) {
            login = found->second;
            l.logins.erase(found);
        }
    }
    if (login) {
        dropLogin(login);
    }
    succeed();
    return 1;
}

KXBOOL CLIENT_Logout(KXLLONG handle)
{
    std::shared_ptr<Login> login;
    {
        std::lock_guard<std::mutex> g(lib().lock);
        auto it = lib().logins.find(handle);
        if (it == lib().logins.end()) {
            return fail(kErrNoLogin);
        }
        login = it->second;
        // Erased before dropLogin, so a second logout of the handle gets kErrNoLogin and
        // onConnectionLost no longer finds the login.
        lib().logins.erase(it);
    }
    dropLogin(login);
    succeed();
    return 1;
}

KXBOOL CLIENT_SetSearchAddress(const char* ip, int port)
{
    sockaddr_storage address;
    unsigned length = 0;
    if (ip == nullptr || port == 0 || !resolveNumeric(ip, port, address, length)) {
        return fail(kErrParam);
    }
    std::lock_guard<std::mutex> g(lib().lock);
    lib().searchIp = ip;
    lib().searchPort = port;
    succeed();
    return 1;
}

KXLLONG CLIENT_StartSearchDevices(fSearchDevicesCB onFound, void* user, char* localIp)
{
    if (onFound == nullptr) {
        fail(kErrParam);
        return 0;
    }
    std::string ip;
    int port = 0;
    KXLLONG handle = 0;
    {
        // Address and port are read in one locked step, so a concurrent CLIENT_SetSearchAddress
        // can't pair an old address with a new port.
        std::lock_guard<std::mutex> g(lib().lock);
        ip = lib().searchIp;
        port = lib().searchPort;
        handle = lib().newHandle();
    }
    std::unique_ptr<CSearch> search = CSearch::start(ip, port, onFound, user);
    if (!search) {
        fail(kErrNetwork);
        return 0;
    }
    std::lock_guard<std::mutex> g(lib().lock);
    lib().searches[handle] = std::move(search);
    succeed();
    return handle;
}

KXBOOL CLIENT_StopSearchDevices(KXLLONG handle)
{
    std::unique_ptr<CSearch> search;
    {
        std::lock_guard<std::mutex> g(lib().lock);
        auto it = lib().searches.find(handle);
        if (it == lib().searches.end()) {
            return fail(kErrNotFound);
        }
        // Taken out under the lock and stopped after its release, so a second stop of the handle
        // gets kErrNotFound.
        search = std::move(it->second);
        lib().searches.erase(it);
    }
    search->stop();
    succeed();
    return 1;
}

namespace {

// Shared by the two account calls; asks the device over UDP, without a login. A null deviceIp
// means the search address. The caller must have set dwSize to the exact record size.
KXBOOL initAccount(const KX_INIT_ACCOUNT_IN* in, KX_INIT_ACCOUNT_OUT* out, uint32_t waitMs, const char* deviceIp)
{
    if (in == nullptr || out == nullptr || in->dwSize != sizeof(KX_INIT_ACCOUNT_IN)) {
        return fail(kErrParam);
    }
    // strnlen bounds each text by its field, since a field filled to its last byte has no
    // terminator.
    const std::string mac(in->szMac, strnlen(in->szMac, sizeof in->szMac));
    const std::string user(in->szUserName, strnlen(in->szUserName, sizeof in->szUserName));
    const std::string password(in->szPwd, strnlen(in->szPwd, sizeof in->szPwd));
    if (mac.empty() || user.empty() || user.size() > kMaxCredential || password.empty() ||
        password.size() > kMaxCredential) {
        return fail(kErrParam);
    }
    std::string ip;
    int port = 0;
    {
        std::lock_guard<std::mutex> g(lib().lock);
        // deviceIp replaces only the address; the port is the search port in both cases.
        ip = deviceIp != nullptr ? std::string(deviceIp) : lib().searchIp;
        port = lib().searchPort;
    }
    CFieldWriter w;
    w.putText(kMac, mac).putText(kUser, user).putText(kPassword, password);
    // Capped before the cast: 0xFFFFFFFF would otherwise turn into -1, and becomes 600000 ms, ten
    // minutes, instead.
    const int result = udpRequest(ip, port, kInitAccount, w, static_cast<int>(std::min<uint32_t>(waitMs, 600000)));
    if (result != kOk) {
        return fail(result);
    }
    out->dwSize = sizeof(KX_INIT_ACCOUNT_OUT);
    succeed();
    return 1;
}

}  // namespace

KXBOOL CLIENT_InitDevAccount(const KX_INIT_ACCOUNT_IN* in, KX_INIT_ACCOUNT_OUT* out, uint32_t waitMs, char* localIp)
{
    return initAccount(in, out, waitMs, nullptr);
}

KXBOOL CLIENT_InitDevAccountByIP(const KX_INIT_ACCOUNT_IN* in, KX_INIT_ACCOUNT_OUT* out, uint32_t waitMs,
                                 char* localIp, const char* deviceIp)
{
    if (deviceIp == nullptr) {
        return fail(kErrParam);
    }
    return initAccount(in, out, waitMs, deviceIp);
}

KXBOOL CLIENT_QueryRecordFile(KXLLONG loginHandle, int channel, int recordType, const KX_NET_TIME* start,
                              const KX_NET_TIME* end, char* cardId, KX_RECORDFILE_INFO* records, int bufferBytes,
                              int* count, int waitMs, KXBOOL byTime)
{
    if (start == nullptr || end == nullptr || records == nullptr || count == nullptr || bufferBytes <= 0) {
        return fail(kErrParam);
    }
    *count = 0;
    // Counts whole entries: a buffer of 1000 bytes holds 1000 / 196 = 5. The device is asked for
    // no more than fits or than kMaxRecordsPerReply, so a full result may mean that more records
    // exist.
    const size_t capacity = static_cast<size_t>(bufferBytes) / sizeof(KX_RECORDFILE_INFO);
    if (capacity == 0) {
        return fail(kErrParam);
    }
    const size_t asked = std::min(capacity, kMaxRecordsPerReply);
    CFieldWriter w;
    w.putInt(kChannel, channel).putInt(kType, recordType).putTime(kStart, toFields(*start));
    w.putTime(kEnd, toFields(*end)).putInt(kMax, static_cast<int32_t>(asked));
    Message reply;
    if (!simpleRequest(loginHandle, kQueryRecords, w, waitMs, &reply)) {
        return 0;
    }
    const int n = decodeRecords(reply, channel, records, asked);
    // A negative count marks a reply that couldn't be decoded; the caller's count stays 0 then, as
    // it does after a failed request.
    if (n < 0) {
        return fail(kErrBadRequest);
    }
    *count = n;
    return 1;
}

KXBOOL CLIENT_KXPTZControl(KXLLONG loginHandle, int channel, uint32_t command, long param1, long param2, long param3,
                           KXBOOL stop, void* reserved)
{
    CFieldWriter w;
    w.putInt(kChannel, channel).putInt(kCommand, static_cast<int32_t>(command));
    // The parameters are cut to 32 bits for the wire; where long has 64 bits, larger values lose
    // their upper half.
    w.putInt(kP1, static_cast<int32_t>(param1)).putInt(kP2, static_cast<int32_t>(param2));
    w.putInt(kP3, static_cast<int32_t>(param3)).putInt(kStop, stop ? 1 : 0);
    return simpleRequest(loginHandle, kPtz, w, kRequestWaitMs);
}

KXBOOL CLIENT_OperateUserInfoNew(KXLLONG loginHandle, int operation, void* newUser, void* oldUser, void* reserved,
                                 int waitMs)
{
    if (operation != KX_USER_MODIFY_PASSWORD) {
        return fail(kErrNotSupported);
    }
    const KX_USER_INFO_NEW* fresh = static_cast<const KX_USER_INFO_NEW*>(newUser);
    const KX_USER_INFO_NEW* old = static_cast<const KX_USER_INFO_NEW*>(oldUser);
    if (fresh == nullptr || old == nullptr || fresh->dwSize != sizeof(KX_USER_INFO_NEW) ||
        old->dwSize != sizeof(KX_USER_INFO_NEW)) {
        return fail(kErrParam);
    }
    const std::string name(fresh->name, strnlen(fresh->name, sizeof fresh->name));
    const std::string password(fresh->passWord, strnlen(fresh->passWord, sizeof fresh->passWord));
    const std::string oldName(old->name, strnlen(old->name, sizeof old->name));
    const std::string oldPassword(old->passWord, strnlen(old->passWord, sizeof old->passWord));
    // The old password may be empty, which leaves the device to judge it, while the new one may
    // not.
    if (name.empty() || password.empty() || name.size() > kMaxCredential || password.size() > kMaxCredential ||
        oldPassword.size() > kMaxCredential) {
        return fail(kErrParam);
    }
    std::shared_ptr<Login> login = findLogin(loginHandle);
    if (!login) {
        return fail(kErrNoLogin);
    }
    // The old password proves itself as at login; the new one travels sealed with it.
    const std::vector<uint8_t> proof = loginDigest(login->nonce, oldName, oldPassword);
    CFieldWriter w;
    w.putInt(kOp, operation).putText(kName, name).putText(kOldName, oldName);
    w.putBytes(kOldPassword, proof.data(), proof.size());
    w.putText(kPassword, sealSecret(oldPassword, login->nonce, "password", password));
    return simpleRequest(loginHandle, kUserOp, w, waitMs);
}

KXBOOL CLIENT_SetMobileSubscribe(KXLLONG loginHandle, const KX_MOBILE_SUBSCRIBE* in, int* error, int* restart,
                                 int waitMs)
{
    if (in == nullptr || in->dwSize != sizeof(KX_MOBILE_SUBSCRIBE)) {
        return fail(kErrParam);
    }
    auto text = [](const char* p, size_t n) { return std::string(p, strnlen(p, n)); };
    CFieldWriter w;
    w.putText(kSubscriber, text(in->szRegisterID, sizeof in->szRegisterID));
    w.putInt(kType, in->nServerType).putInt(kPeriod, in->nPeriodOfValidity);
    // The enable flag follows from the validity period: 3600 sends 1, while 0 or a negative period
    // sends 0.
    w.putInt(kEnable, in->nPeriodOfValidity > 0 ? 1 : 0);
    w.putText(kHost, text(in->szPushServerAddr, sizeof in->szPushServerAddr)).putInt(kPort, in->nPushServerPort);
    w.putText(kSerial, text(in->szDevID, sizeof in->szDevID)).putText(kUser, text(in->szUser, sizeof in->szUser));
    Message reply;
    const KXBOOL ok = simpleRequest(loginHandle, kSubscribe, w, waitMs, &reply);
    int32_t v = 0;
    // Strips the error marker again, so 0x80000007 is handed out as 7.
    if (error != nullptr) {
        *error = ok ? 0 : static_cast<int>(CLIENT_GetLastError() & 0x0FFFFFFF);
    }
    // Becomes 0 when no reply came or the reply lacks the field. A reply with a failing result is
    // still read.
    if (restart != nullptr) {
        *restart = reply.fields.getInt(kRestart, v) ? v : 0;
    }
    return ok;
}

// Sends value as a row of 32-bit integers. The mode alone sets how many are read: four for
// KX_MODE_TALK_ENCODE, two for KX_MODE_TALK_SPEAK and one for any other, so value must point to at
// least that many ints.
KXBOOL CLIENT_SetDeviceMode(KXLLONG loginHandle, int mode, void* value)
{
    if (value == nullptr) {
        return fail(kErrParam);
    }
    size_t ints = 1;
    if (mode == KX_MODE_TALK_ENCODE) {
        ints = 4;
    } else if (mode == KX_MODE_TALK_SPEAK) {
        ints = 2;
    }
    std::vector<uint8_t> bytes(ints * 4);
    const int* v = static_cast<const int*>(value);
    for (size_t i = 0; i < ints; ++i) {
        const uint32_t u = static_cast<uint32_t>(v[i]);
        // Written high byte first whatever the host's byte order: 8000, or 0x00001F40, becomes 00
        // 00 1F 40.
        bytes[4 * i] = static_cast<uint8_t>(u >> 24);
        bytes[4 * i + 1] = static_cast<uint8_t>(u >> 16);
        bytes[4 * i + 2] = static_cast<uint8_t>(u >> 8);
        bytes[4 * i + 3] = static_cast<uint8_t>(u);
    }
    CFieldWriter w;
    w.putInt(kMode, mode).putBytes(kValue, bytes.data(), bytes.size());
    return simpleRequest(loginHandle, kSetMode, w, kRequestWaitMs);
}

KXBOOL CLIENT_QueryDevState(KXLLONG loginHandle, int type, char* buffer, int bufferBytes, int* length, int waitMs)
{
    if (type != KX_DEVSTATE_TALK_ECTYPE) {
        return fail(kErrNotSupported);
    }
    // The buffer must hold the whole fixed-size list of 4932 bytes, however few formats the device
    // reports.
    if (buffer == nullptr || length == nullptr || bufferBytes < static_cast<int>(sizeof(KX_TALK_FORMAT_LIST))) {
        return fail(kErrParam);
    }
    Message reply;
    if (!simpleRequest(loginHandle, kQueryState, CFieldWriter().putInt(kType, type), waitMs, &reply)) {
        return 0;
    }
    // Decoded into a local record, so a bad reply leaves the caller's buffer untouched. Copying by
    // memcpy also means that buffer needs no particular alignment.
    KX_TALK_FORMAT_LIST list;
    if (!decodeTalkFormats(reply, list)) {
        return fail(kErrBadRequest);
    }
    std::memcpy(buffer, &list, sizeof list);
    *length = sizeof list;
    return 1;
}

KXLLONG CLIENT_RealPlayEx(KXLLONG loginHandle, int channel, void* window, int playType, fRealDataCallBackEx onData,
                          fRealPlayDisConnect onDisconnect, void* user, uint32_t waitMs)
{
    const KXLLONG handle = reserveHandle();
    auto sink = std::make_shared<StreamSink>();
    // Runs on the reader thread, so a slow callback holds up the other replies and streams of the
    // connection, and a request made from it on the same login fails with kErrParam. The reader
    // loop reuses the message for the next one, so the callback must copy the data it wants to
    // keep.
    sink->onMessage = [=](const Message& m) {
        size_t n = 0;
        const uint8_t* data = m.fields.view(kData, n);
        if (m.type == kStreamData && data != nullptr && onData != nullptr) {
            onData(handle, KX_DATA_STREAM, const_cast<uint8_t*>(data), static_cast<uint32_t>(n), 0, user);
        }
    };
    // Covers both a dropped connection and a stream ended by the device; the callback gets the
    // same event for either.
    sink->onLost = [=] {
        if (onDisconnect != nullptr) {
            onDisconnect(handle, KX_EVENT_STREAM_LOST, nullptr, user);
        }
    };
    CFieldWriter w;
    w.putInt(kChannel, channel).putInt(kPlayType, playType);
    return startStream(loginHandle, StreamKind::kLive, kRealPlay, w, static_cast<int>(std::min<uint32_t>(waitMs, 600000)),
                       sink, handle);
}

KXBOOL CLIENT_StopRealPlay(KXLLONG playHandle)
{
    return stopStream(playHandle, StreamKind::kLive);
}

KXLLONG CLIENT_PlayBackByTimeEx(KXLLONG loginHandle, int channel, const KX_NET_TIME* start, const KX_NET_TIME* end,
                                void* window, fDownLoadPosCallBack onPosition, void* positionUser,
                                fDataCallBack onData, void* dataUser, fPlayBackDisConnect onDisconnect,
                                void* disconnectUser, uint32_t waitMs)
{
    if (start == nullptr || end == nullptr) {
        fail(kErrParam);
        return 0;
    }
    const KXLLONG handle = reserveHandle();
    auto sink = std::make_shared<StreamSink>();
    // Data and position messages share the stream, and each kind goes to its own callback with its
    // own user pointer. A position is passed on only if both total and done are present.
    sink->onMessage = [=](const Message& m) {
        if (m.type == kStreamData && onData != nullptr) {
            size_t n = 0;
            const uint8_t* data = m.fields.view(kData, n);
            if (data != nullptr) {
                onData(handle, KX_DATA_STREAM, const_cast<uint8_t*>(data), static_cast<uint32_t>(n), dataUser);
            }
        } else if (m.type == kStreamPos && onPosition != nullptr) {
            int32_t total = 0;
            int32_t done = 0;
            if (m.fields.getInt(kTotal, total) && m.fields.getInt(kDone, done)) {
                onPosition(handle, static_cast<uint32_t>(total), done, positionUser);
            }
        }
    };
    sink->onLost = [=] {
        if (onDisconnect != nullptr) {
            onDisconnect(handle, kErrNetwork, nullptr, disconnectUser);
        }
    };
    CFieldWriter w;
    w.putInt(kChannel, channel).putTime(kStart, toFields(*start)).putTime(kEnd, toFields(*end));
    return startStream(loginHandle, StreamKind::kPlayback, kPlayBack, w,
                       static_cast<int>(std::min<uint32_t>(waitMs, 600000)), sink, handle);
}

KXBOOL CLIENT_PausePlayBack(KXLLONG playHandle, KXBOOL pause)
{
    Stream stream;
    // The copied entry keeps the connection object alive even if another thread logs out
    // meanwhile; the request then ends with kErrNetwork instead of touching a destroyed
    // connection.
    if (!findStream(playHandle, StreamKind::kPlayback, stream)) {
        return fail(kErrNotFound);
    }
    CFieldWriter w;
    w.putInt(kStream, static_cast<int32_t>(static_cast<uint32_t>(playHandle))).putInt(kPause, pause ? 1 : 0);
    const int result = stream.conn->request(kPausePlay, w, kRequestWaitMs, nullptr);
    if (result != kOk) {
        return fail(result);
    }
    succeed();
    return 1;
}

KXBOOL CLIENT_StopPlayBack(KXLLONG playHandle)
{
    return stopStream(playHandle, StreamKind::kPlayback);
}

KXLLONG CLIENT_StartTalkEx(KXLLONG loginHandle, pfAudioDataCallBack onAudio, void* user)
{
    const KXLLONG handle = reserveHandle();
    auto sink = std::make_shared<StreamSink>();
    // Talk has no loss callback: the sink's onLost stays empty, which the connection checks before
    // calling it.
    sink->onMessage = [=](const Message& m) {
        size_t n = 0;
        const uint8_t* data = m.fields.view(kData, n);
        if (m.type == kStreamData && data != nullptr && onAudio != nullptr) {
            onAudio(handle, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<uint32_t>(n), 1, user);
        }
    };
    return startStream(loginHandle, StreamKind::kTalk, kStartTalk, CFieldWriter(), kRequestWaitMs, sink, handle);
}

// Sends one block of audio without waiting for an answer, so the returned size means that the
// block was sent, not that the device accepted it. Blocks over half of kMaxPayload are refused,
// and longer audio must be split by the caller. It may be called from the audio callback, since
// post, unlike request, works on the reader thread.
long CLIENT_TalkSendData(KXLLONG talkHandle, char* data, uint32_t size)
{
    Stream stream;
    if (data == nullptr || size == 0 || size > kMaxPayload / 2) {
        fail(kErrParam);
        return -1;
    }
    if (!findStream(talkHandle, StreamKind::kTalk, stream)) {
        fail(kErrNotFound);
        return -1;
    }
    CFieldWriter w;
    w.putInt(kStream, static_cast<int32_t>(static_cast<uint32_t>(talkHandle))).putBytes(kData, data, size);
    if (!stream.conn->post(kTalkData, 0, w)) {
        fail(kErrNetwork);
        return -1;
    }
    succeed();
    return static_cast<long>(size);
}

KXBOOL CLIENT_StopTalkEx(KXLLONG talkHandle)
{
    return stopStream(talkHandle, StreamKind::kTalk);
}
