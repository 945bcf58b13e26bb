/*
 * Answers login, report and upgrade calls from values a test has set, with no network behind them,
 * and keeps a text of the calls for the test to read back. Both sides meet in one process-wide
 * state guarded by a single mutex: the setters and the reset write it, and the manager methods
 * first append their call text and then read the scripted answer. Because that state outlives a
 * single test, calls and answers stay until the reset, so a test that needs the defaults has to
 * reset first.
 */
#include "login_report_fake.h"

#include <cstring>
#include <mutex>

#include "login/client_interface.h"
#include "login/login_manager.h"
#include "report/reporter_manager.h"

namespace qzfake {
namespace {

// The initial values here are repeated by hand in reset(), so a new field or a changed default has
// to go into both places.
struct State {
    std::mutex lock;
    std::vector<std::string> calls;
    int handle = 0;
    uint16_t port = 0;
    int16_t errNo = -1;
    bool modeDecided = false;
    int mode = -1;
    bool upgradeOk = false;
    std::string upgradeBody;
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so the first caller may come from any thread.
State& state()
{
    static State s;
    return s;
}

std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& p : parts) {
        // The separator depends on the text so far, not on the part. Since the first part is a
        // non-empty call name, an empty argument still keeps its place: server "s", port 1, empty
        // user and password "p" give "login.init|s|1||p".
        if (!out.empty()) out += '|';
        out += p;
    }
    return out;
}

// Takes the lock itself and releases it on return. The mutex is not recursive, so callers must
// record before they lock the state for their answer.
void record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().calls.push_back(call);
}

}  // namespace

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(state().lock);
    // The copy is made while the lock is held, so the caller can walk it while other threads go on
    // recording.
    return state().calls;
}

void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.calls.clear();
    s.handle = 0;
    s.port = 0;
    s.errNo = -1;
    s.modeDecided = false;
    s.mode = -1;
    s.upgradeOk = false;
    s.upgradeBody.clear();
}

void setNetSDKHandle(int handle)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().handle = handle;
}

void setP2PPort(uint16_t port)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().port = port;
}

void setErrNo(int16_t errNo)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().errNo = errNo;
}

void setStreamMode(bool decided, int mode)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().modeDecided = decided;
    state().mode = mode;
}

void setUpgradeAnswer(bool ok, const std::string& body)
{
    std::lock_guard<std::mutex> lock(state().lock);
    state().upgradeOk = ok;
    state().upgradeBody = body;
}

}  // namespace qzfake

namespace Korvex {
namespace QZCommon {

using qzfake::record;
using qzfake::state;

CLoginManager::CLoginManager() {}
CLoginManager::~CLoginManager() {}

CLoginManager* CLoginManager::instance()
{
    static CLoginManager manager;
    return &manager;
}

bool CLoginManager::init(const std::string& server, uint16_t port, const std::string& user,
                         const std::string& password)
{
    record(qzfake::join({"login.init", server, std::to_string(port), user, password}));
    return true;
}

bool CLoginManager::unInit()
{
    record("login.unInit");
    return true;
}

bool CLoginManager::addDevices(const std::string& devicesJson)
{
    record(qzfake::join({"login.addDevices", devicesJson}));
    return true;
}

uint16_t CLoginManager::getP2PPort(const std::string& deviceJson, int waitMs)
{
    // The wait time is only recorded. The fake answers at once, so a test can check the timeout
    // passed without spending it.
    record(qzfake::join({"login.getP2PPort", deviceJson, std::to_string(waitMs)}));
    std::lock_guard<std::mutex> lock(state().lock);
    return state().port;
}

uint16_t CLoginManager::getP2PPort(const std::string& sn, int port, int waitMs)
{
    record(qzfake::join({"login.getP2PPort", sn, std::to_string(port), std::to_string(waitMs)}));
    std::lock_guard<std::mutex> lock(state().lock);
    return state().port;
}

int CLoginManager::getNetSDKHandler(const std::string& deviceJson, int waitMs)
{
    record(qzfake::join({"login.getNetSDKHandler", deviceJson, std::to_string(waitMs)}));
    std::lock_guard<std::mutex> lock(state().lock);
    return state().handle;
}

int16_t CLoginManager::getErrNo(const std::string& sn, std::string& errMsg)
{
    record(qzfake::join({"login.getErrNo", sn}));
    errMsg.clear();
    std::lock_guard<std::mutex> lock(state().lock);
    return state().errNo;
}

CReporterManager::CReporterManager() {}
CReporterManager::~CReporterManager() {}

CReporterManager* CReporterManager::instance()
{
    static CReporterManager manager;
    return &manager;
}

void CReporterManager::init(const std::string& server, uint16_t port, bool https, int timeoutMs)
{
    record(qzfake::join({"report.init", server, std::to_string(port), https ? "1" : "0", std::to_string(timeoutMs)}));
}

bool CReporterManager::getStreamMode(const std::string& deviceId, int channelId, int streamId, int* mode)
{
    record(qzfake::join({"report.getStreamMode", deviceId, std::to_string(channelId), std::to_string(streamId)}));
    std::lock_guard<std::mutex> lock(state().lock);
    // While no mode is decided the caller gets -1, even if the script also set a mode:
    // setStreamMode(false, 2) yields -1 and a false return.
    if (mode) *mode = state().modeDecided ? state().mode : -1;
    return state().modeDecided;
}

ClientInterface::ClientInterface(const std::string& host, int port, int https)
    : m_host(host), m_port(port), m_https(https)
{
}

bool ClientInterface::upgradeDevice(const char* deviceId, const char* user, const char* password, char* respBuf,
                                    int* respLen)
{
    // A call with a null argument is refused before it is recorded, so it leaves no trace in the
    // call list.
    if (!deviceId || !user || !password || !respBuf || !respLen) return false;
    record(qzfake::join({"upgrade", m_host, std::to_string(m_port), std::to_string(m_https), deviceId, user,
                         password}));
    std::lock_guard<std::mutex> lock(state().lock);
    const std::string& body = state().upgradeBody;
    // On entry respLen is the buffer's capacity, and one byte is kept for the terminator: a body
    // of 2 bytes needs a capacity of at least 3. On refusal the buffer and the length stay as they
    // were.
    if (!state().upgradeOk || static_cast<int>(body.size()) >= *respLen) return false;
    // Clearing the whole buffer first is what terminates the text, as the copy below brings no
    // zero byte of its own.
    std::memset(respBuf, 0, static_cast<size_t>(*respLen));
    std::memcpy(respBuf, body.data(), body.size());
    *respLen = static_cast<int>(body.size());
    return true;
}

}  // namespace QZCommon
}  // namespace Korvex
