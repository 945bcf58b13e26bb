/*
 * Plays an HLS stream with a state machine: step() takes up a requested state, runs the exit and
 * enter hooks, then calls the state's operation(). Operations start or await one worker thread,
 * which downloads the playlist or the slices and hands bytes to the data callback, decrypted or
 * cut to a range where needed. Other threads ask for a state through m_pending, while the states
 * themselves move on through m_target. The states touch the parser and the worker's results after
 * joining the worker. A seek leaves two lists that the next slice task uses up before it goes on
 * with the parser.
 */
#include "hls/hls_work.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <system_error>

#include "hls/hls_log.h"
#include "infra/clock.h"
#include "infra/redact.h"
#include "setting_text.h"
#include "webutil/json_text.h"
#include "webutil/wsse_token.h"

namespace QZHLS {

using Korvex::QZCommon::compactJson;
using Korvex::QZCommon::parseJson;
using Korvex::Ravud::Clock::monotonicMillis;
using Korvex::Ravud::redactText;
using Korvex::Ravud::redactUrl;

namespace {

std::atomic<int> g_liveWorks{0};
constexpr size_t CURL_BLOCK_ROOM = 16384 + 32;

// Requests the cloud store answers with; bodies are built as JSON, never
// pasted, so a quote in a slice path cannot add a member.
constexpr size_t kMaxEfiBody = 1023;
constexpr size_t kMaxWsseLine = 511;

// Percent-encodes what would change a query's structure; '/' stays.
std::string encodeQueryValue(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // '%' is encoded too, so a path that already holds "%2F" arrives as that literal text, and
        // '+' because query decoders commonly read it as a space. For example "a&b" becomes
        // "a%26b". Bytes from 0x80 up pass through unchanged.
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '&' || c == '#' || c == '?' || c == '+') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// host[:port] of an address, without user information.
std::string hostOf(const std::string& url)
{
    // Without a scheme the search starts at 0, so "u@h:80/x" gives the authority "u@h:80" and then
    // "h:80".
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

std::string memberText(const Json::Value& root, const char* name)
{
    const Json::Value& v = root[name];
    // Numbers and booleans are turned into text, so a member 5 reads as "5"; a missing member,
    // null, an array or an object reads as an empty string. The root must be an object or null, as
    // jsoncpp does not allow a lookup by name on other types.
    if (v.isString()) return v.asString();
    if (v.isNumeric() || v.isBool()) return v.asString();
    return std::string();
}

// The states.
class InitState : public IState {
public:
    InitState() : IState(kStateInit, false, false) {}
    // The result is true whatever changeState() returns, so the machine goes on to its next step.
    bool operation(CHLSWork& w) override { return w.changeState(kStateIndex) || true; }
};

// Reports a message and moves to the next state; true, so that the work
// goes on.
bool report(CHLSWork& w, int message, int state)
{
    w.notifyMessage(message);
    w.changeState(state);
    return true;
}

// Whether the worker's task ended well. While it runs the state waits; a
// failed task is joined, reported and leads to the error state.
bool taskSucceeded(CHLSWork& w)
{
    if (!w.m_taskDone) {
        // Returns when the task is done or a request is pending. Either way the caller's operation
        // returns and the next step() looks again, so a request is taken up before the task's
        // result.
        w.waitForEvent(true, 0);
        return false;
    }
    // The join comes before m_taskFailed and the downloaded data are read, so the worker can no
    // longer be writing them.
    w.joinWorker();
    if (w.m_taskFailed) {
        report(w, HLS_MSG_FAILED, kStateError);
        return false;
    }
    return true;
}

class IndexState : public IState {
public:
    IndexState() : IState(kStateIndex, false, false) {}
    bool operation(CHLSWork& w) override
    {
        // Taken before the fetch starts; SliceingState measures the reload interval from here, so
        // download time counts as part of the interval.
        w.m_indexTimeMs = monotonicMillis();
        w.m_indexText.clear();
        w.changeState(w.startTask(0) ? kStateIndexing : kStateError);
        return true;
    }
};

class IndexingState : public IState {
public:
    IndexingState() : IState(kStateIndexing, false, false) {}
    bool operation(CHLSWork& w) override
    {
        if (!taskSucceeded(w)) {
            return true;
        }
        int result = 0;
        if (w.parser().AddIndex(w.m_indexText.c_str(), w.m_startTime, &result)) {
            w.m_unrefreshed = 0;
            // A seek can be asked before there is a playlist to search. It stays wanted until one
            // has been parsed and is then carried out here, as is a count of slices to skip. A
            // wanted time of 0 leads straight to the slices.
            const bool seek = (w.m_seekWanted.load() && w.m_seekTime.load() > 0) || w.m_skipCount != 0;
            w.changeState(seek ? kStateSeek : kStateSlice);
            return true;
        }
        if (result == CM3uParser::kNotRefreshed) {
            // Counts unchanged playlists in a row, since a successful AddIndex() resets it. An
            // unchanged list is normal for a live stream that is polled early, so it becomes an
            // error just when the count passes the limit.
            if (++w.m_unrefreshed > CHLSWork::kMaxUnrefreshed) {
                HLS_INFO("m3u8 file have not refreshed, after 10s , error\n");
                report(w, HLS_MSG_FAILED, kStateError);
            } else {
                HLS_INFO("m3u8 file have not refreshed,ignore\n");
                w.changeState(kStateIndex);
            }
            // The target state is already set, so this only delays the next step. It spaces out
            // the polls, and a pending request cuts it short.
            w.waitForEvent(false, monotonicMillis() + CHLSWork::kUnrefreshedWaitMs);
            return true;
        }
        HLS_ERROR("Add Index error [%s]\n", redactText(w.m_indexText).c_str());
        return report(w, HLS_MSG_FAILED, kStateError);
    }
};

class SliceState : public IState {
public:
    SliceState() : IState(kStateSlice, false, false) {}
    void enter(CHLSWork& w) override
    {
        IState::enter(w);
        // Sent on entry, so there is one message for each round of slices, before the worker that
        // fetches them is started.
        w.notifyMessage(HLS_MSG_SLICE_BEGIN);
    }
    bool operation(CHLSWork& w) override
    {
        w.changeState(w.startTask(1) ? kStateSliceing : kStateError);
        return true;
    }
};

class SliceingState : public IState {
public:
    SliceingState() : IState(kStateSliceing, false, false) {}
    bool operation(CHLSWork& w) override
    {
        if (!taskSucceeded(w)) {
            return true;
        }
        // The slice task has drained the parser by now, so a playlist marked as ended means that
        // playback is complete.
        if (w.parser().ended()) {
            w.changeState(kStateDone);
            return true;
        }
        // A live list: fetch it again half a target duration after the last fetch.
        const uint64_t due = w.m_indexTimeMs + static_cast<uint64_t>(std::max(0, w.parser().targetDuration() / 2)) * 1000u;
        // The halving is done in whole seconds: a target duration of 5 gives 2, so the list is due
        // 2000 ms after the last fetch began. With a duration of 1 the result is 0 and the list is
        // fetched again at once.
        if (monotonicMillis() < due) {
            w.waitForEvent(false, due);
            if (monotonicMillis() < due) return true;  // a request came first
        }
        w.changeState(kStateIndex);
        return true;
    }
};

class DoneState : public IState {
public:
    DoneState() : IState(kStateDone, false, true) {}
    void enter(CHLSWork& w) override
    {
        IState::enter(w);
        w.notifyMessage(HLS_MSG_DONE);
    }
    bool operation(CHLSWork& w) override
    {
        // With no deadline and no task to wait for, only a request such as a seek or an abort gets
        // the machine out of here.
        w.waitForEvent(false, 0);
        return true;
    }
};

// Positions playback either by dropping a number of slices or by time. A time seek leaves index 0
// as the slice to play from and, if present, index 1 as the key frame to fetch before it; the
// slice task relies on that order.
class SeekState : public IState {
public:
    SeekState() : IState(kStateSeek, false, true) {}
    bool operation(CHLSWork& w) override
    {
        HLS_INFO("SeekState m_tid[%d]\n", 0);
        // The worker reads the seek lists and advances the parser, so it has to be gone before
        // either is changed.
        w.joinWorker();
        w.m_seekSlices.clear();
        w.m_seekKeys.clear();
        // Positioned now: a refreshed live playlist continues from here. A
        // seek asked before any playlist was read waits for the first one.
        if (w.parser().sliceCount() > 0) w.m_seekWanted.store(false);
        // Cleared first, so that a failed seek or a skip by count does not leave the origin of an
        // earlier seek behind.
        w.m_seekOrigin.store(-1);
        if (w.m_skipCount != 0) {
            HLS_INFO("seek to slice[%d]\n", static_cast<int>(w.m_skipCount));
            // Each NextSlice() call uses up one slice: a count of 3 drops three, and the slice
            // task then starts with the fourth. Running out of slices on the way is a failed seek.
            while (w.m_skipCount != 0) {
                --w.m_skipCount;
                HLSSlice slice;
                if (!w.parser().NextSlice(&slice)) {
                    HLS_ERROR("SeekSlice ERROR\n");
                    return report(w, HLS_MSG_SEEK_FAILED, kStateError);
                }
                HLS_INFO("Ignore this slice[%s]\n", redactUrl(slice.url).c_str());
            }
            w.m_skipCount = 0;
            return report(w, HLS_MSG_SEEK_OK, kStateSlice);
        }
        const float t = w.m_seekTime.load();
        if (!w.parser().SeekSlice(t, &w.m_seekSlices, &w.m_seekKeys)) {
            HLS_ERROR("seek failed[%f]\n", t);
            w.parser().dumpIndex();
            return report(w, HLS_MSG_SEEK_FAILED, kStateError);
        }
        HLS_INFO("size[%d]\n", static_cast<int>(w.m_seekSlices.size()));
        // The entry at index 1 is fetched ahead as the key frame, so it must have type 0; any
        // other type means that no usable starting frame was found.
        if (w.m_seekKeys.size() > 1 && w.m_seekKeys[1].type != 0) {
            HLS_ERROR("[%s %d]do_download can' find first Key_I\n", __FILE__, __LINE__);
            return report(w, HLS_MSG_SEEK_FAILED, kStateError);
        }
        // The first frame delivered: the key frame fetched ahead, else where
        // the slice's data starts.
        if (!w.m_seekKeys.empty()) {
            w.m_seekOrigin.store(w.m_seekKeys.size() > 1 ? w.m_seekKeys[1].time : w.m_seekKeys[0].time);
        }
        return report(w, HLS_MSG_SEEK_OK, kStateSlice);
    }
};

class PauseState : public IState {
public:
    PauseState() : IState(kStatePause, true, false) {}
    bool operation(CHLSWork& w) override
    {
        // The transfer itself is paused by progressCallback(), which reads the target state's
        // flags on the worker thread. This wait just holds the machine until another state is
        // requested.
        w.waitForEvent(false, 0);
        return true;
    }
};

class ResumeState : public IState {
public:
    ResumeState() : IState(kStateResume, false, false) {}
    bool operation(CHLSWork& w) override
    {
        // The paused transfer still belongs to the running worker, so the machine goes back to
        // waiting for that worker. Going through kStateSlice would start a second slice task and
        // send another begin message.
        w.changeState(kStateSliceing);
        return true;
    }
};

class EndState : public IState {
public:
    explicit EndState(int id) : IState(id, false, true) {}
    bool operation(CHLSWork& w) override
    {
        // Returning false is what makes step() report the end, and the join before it means that
        // the worker has finished by then.
        w.joinWorker();
        return false;
    }
};

}  // namespace

void IState::enter(CHLSWork&)
{
    HLS_INFO("enter state[%d]\n", m_id);
}

void IState::exit(CHLSWork&)
{
    HLS_INFO("leave state[%d]\n", m_id);
}

CHLSWork::CHLSWork()
{
    ++g_liveWorks;
    std::unique_ptr<IState> states[] = {
        std::make_unique<InitState>(),    std::make_unique<IndexState>(), std::make_unique<IndexingState>(),
        std::make_unique<SliceState>(),   std::make_unique<SliceingState>(), std::make_unique<DoneState>(),
        std::make_unique<SeekState>(),    std::make_unique<PauseState>(), std::make_unique<ResumeState>(),
        std::make_unique<EndState>(kStateAbort), std::make_unique<EndState>(kStateError),
    };
    // The map owns the states for the life of the work, so m_pending, m_target and m_current can
    // hold plain pointers to them.
    for (auto& s : states) {
        const int id = s->getId();
        m_states[id] = std::move(s);
    }
}

CHLSWork::~CHLSWork()
{
    // The worker uses the members through its this pointer, so it must end before they are
    // destroyed. Destroying a std::thread that is still joinable would also terminate the program.
    joinWorker();
    HLS_INFO("~CHLSWork\n");
    --g_liveWorks;
}

int CHLSWork::liveCount()
{
    return g_liveWorks.load();
}

bool CHLSWork::setParam(const HLSParam& p)
{
    if (p.url != nullptr) m_url = p.url;
    if (p.prefix != nullptr && *p.prefix != '\0') m_prefix = p.prefix;
    if (p.token != nullptr) m_token = p.token;
    // An explicit prefix wins. Otherwise it is the playlist address up to its last slash:
    // "a/b/list.m3u8" gives "a/b/", so relative slice and key names resolve beside the playlist.
    if (m_prefix.empty() && !m_url.empty()) {
        const size_t slash = m_url.find_last_of("/\\");
        if (slash != std::string::npos) m_prefix = m_url.substr(0, slash + 1);
    }
    float startTime = p.startTime;
    m_timeout = p.timeout;
    m_protocolType = p.protocolType;
    m_user = p.user;
    m_dataCallback = p.dataCallback;
    m_messageCallback = p.messageCallback;

    if (m_protocolType == 4) {
        Json::Value root;
        const std::string ext = p.extInfo != nullptr ? p.extInfo : "";
        // Protocol type 4 takes its account and store settings from this JSON object, so without a
        // readable object the call fails. The fields assigned above keep their new values in that
        // case.
        if (p.extInfo == nullptr || !parseJson(ext, &root) || !root.isObject()) {
            HLS_ERROR("VELTRIX_HLS ext info error[%s]\n", redactText(ext).c_str());
            return false;
        }
        m_efiUser = memberText(root, "username");
        m_efiPassword = memberText(root, "password");
        m_efiHost = memberText(root, "host");
        m_efiBucket = memberText(root, "bucket");
        m_efiPath = memberText(root, "path");
        m_efiUrl = memberText(root, "url");
        HLS_INFO("veltrixInfo username[%s] host[%s] bucket[%s] path[%s] url[%s]\n", m_efiUser.c_str(), m_efiHost.c_str(),
                 m_efiBucket.c_str(), redactUrl(m_efiPath).c_str(), redactUrl(m_efiUrl).c_str());
    }
    HLS_INFO("timeout :[%d],m_startTime[%f],m_seek_time[%f]\n", p.timeout, p.startTime, p.seekTime);
    if (p.timeout > 0) m_http->setTimeout(p.timeout);
    // Written as a negated comparison so that NaN, which fails every ordered comparison, is
    // replaced by 0 as well.
    if (!(startTime >= 0)) {
        HLS_WARN("m_startTime can't be more litte than 0, default is 0\n");
        startTime = 0;
    }
    m_startTime = startTime;
    if (p.seekTime > 0) setActiveSeekTime(p.seekTime);
    // The log callback is shared by the whole process, so this redirects the lines of other works
    // too. Lines logged earlier in this call still went to the previous destination.
    if (p.logCallback != nullptr) {
        HLS_INFO("set redirect log\n");
        hls_set_log_callback(p.logCallback);
    }
    return true;
}

bool CHLSWork::generateUrl(const std::string& path, std::string* url) const
{
    if (startsWith(path, "https://") || startsWith(path, "http://")) {
        *url = path;
        return true;
    }
    std::string base = m_protocolType == 4 ? m_efiUrl : m_prefix;
    // The empty test comes first because back() on an empty string is undefined. From here on the
    // base ends in exactly the slash that the cases below build on.
    if (base.empty() || base.back() != '/') base += '/';
    // A base without a scheme on the HTTPS port; one with its own scheme stays as it is.
    if (base.find(":443") != std::string::npos && !startsWith(base, "https://") && !startsWith(base, "http://")) {
        base = "https://" + base;
    }
    switch (m_protocolType) {
    case 0:
    case 2:
        // Such a base already carries a query, so the slash added above is taken off again and the
        // path joins as one more parameter: a base ending in "?x=1" becomes "?x=1&path=...".
        if (base.find("generateKavUrlByPath") != std::string::npos) {
            *url = base.substr(0, base.size() - 1) + "&path=" + encodeQueryValue(path);
        } else {
            *url = base + "cs?path=" + encodeQueryValue(path);
        }
        return true;
    case 1:
    case 3:
    case 4:
        *url = base + path;
        return true;
    case 5:
        *url = base + "pcs/download/record-slice?token=" + encodeQueryValue(m_token) + "&path=" + encodeQueryValue(path);
        return true;
    default:
        // The output string is left untouched when the protocol type is unknown.
        HLS_ERROR("unkown protoType [%d]\n", m_protocolType);
        return false;
    }
}

IState* CHLSWork::findState(int id) const
{
    const auto it = m_states.find(id);
    return it == m_states.end() ? nullptr : it->second.get();
}

bool CHLSWork::requestPending() const
{
    IState* pending = m_pending.load();
    // A request for the state that is already the target does not count, because step() would not
    // take it up either. Without this test, asking for a pause while paused would make
    // waitForEvent() return at once on each call and turn the machine into a busy loop.
    return pending != nullptr && pending != m_target.load();
}

void CHLSWork::notifyWake()
{
    // The conditions are atomics set outside this mutex, but the lock is still needed. Without it
    // the notification could fall between a waiter's check and its wait, and the waiter would
    // sleep through it.
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wakeCv.notify_all();
}

// Sleeps until a request is pending, the task is done (if wantTask) or the deadline passes; a
// deadline of 0 means no limit. The conditions are checked again after each wake-up, so spurious
// ones are harmless, and callers must find out for themselves why it returned.
void CHLSWork::waitForEvent(bool wantTask, uint64_t deadlineMs)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    for (;;) {
        if ((wantTask && m_taskDone.load()) || requestPending()) return;
        if (deadlineMs == 0) {
            m_wakeCv.wait(lock);
            continue;
        }
        const uint64_t now = monotonicMillis();
        if (now >= deadlineMs) return;
        // One round covers at most 60000 ms, which keeps the cast to int in range; a later
        // deadline takes several rounds.
        const int wait = Korvex::Ravud::Clock::realWaitMillis(static_cast<int>(std::min<uint64_t>(deadlineMs - now, 60000)));
        m_wakeCv.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

// Runs one round of the machine and returns false when it should stop, so the caller repeats it
// while it returns true. A state chosen through changeState() during operation() is entered on the
// next call, unless a request replaces it first.
bool CHLSWork::step()
{
    ++m_steps;
    IState* pending = m_pending.load();
    IState* target = m_target.load();
    if (pending != nullptr && pending != target) {
        if (pending->getId() == kStateResume && (target == nullptr || target->getId() != kStatePause)) {
            // A resume with no pause taken (both came before the machine
            // looked) changes nothing: going on from the slicing state would
            // skip the state the machine is in, and a playlist parsed a moment
            // ago would end the play with no slice fetched.
            m_pending.compare_exchange_strong(pending, nullptr);
        } else {
            // The target is stored before the request is cleared, so a reader that looks at
            // m_pending first and m_target second finds an abort in at least one of them.
            // notifyMessage() reads them in that order.
            m_target.store(pending);
            // A request that arrived meanwhile stays pending.
            m_pending.compare_exchange_strong(pending, nullptr);
        }
        target = m_target.load();
    }
    IState* current = m_current.load();
    // The hooks run only when the state really changes; an operation that keeps its state is
    // called again without another enter().
    if (current != target) {
        if (current != nullptr) current->exit(*this);
        m_current.store(target);
        if (target != nullptr) target->enter(*this);
    }
    return target != nullptr && target->operation(*this);
}

bool CHLSWork::setState(int id)
{
    HLS_INFO("new state [%d]\n", id);
    {
        // startTask() checks for an abort under the same lock. Either it sees the abort and starts
        // nothing, or its thread exists by the time the abort below joins. The lock is released
        // before that join, because the worker may need it in notifyMessage() to finish.
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_pending.store(findState(id));
    }
    notifyWake();
    // After an abort the worker has ended when this returns, unless the worker itself made the
    // call. The wait is kept short by progressCallback(), which ends the transfer once it sees the
    // pending abort.
    if (id == kStateAbort) joinWorker();
    return true;
}

bool CHLSWork::changeState(int id)
{
    IState* state = findState(id);
    if (state == nullptr) return false;
    // Only marks the next state; the hooks run in the next step(). It is meant for the machine's
    // own moves, whereas setState() is the way in for other threads.
    m_target.store(state);
    return true;
}

bool CHLSWork::startTask(int kind)
{
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    IState* pending = m_pending.load();
    if (pending != nullptr && pending->getId() == kStateAbort) {
        HLS_ERROR("next state is state_abort\xef\xbc\x8c" "don't start task!!!\n");
        return false;
    }
    // The previous worker must be gone before the flags are reset, or it could set m_taskDone for
    // the new task. Assigning to a std::thread that is still joinable would also terminate the
    // program.
    joinWorker();
    m_taskDone = false;
    m_taskFailed = false;
    m_error.clear();
    m_taskKind = kind;
    // Taken after joinWorker() has returned, since that locks the same non-recursive mutex itself.
    std::lock_guard<std::mutex> workerLock(m_workerMutex);
    try {
        m_worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread could be created. The calling states turn this into kStateError.
        return false;
    }
    return true;
}

void CHLSWork::joinWorker()
{
    // The machine and a thread that aborts may both want to join. The mutex puts them in order,
    // and the second finds the thread no longer joinable.
    std::lock_guard<std::mutex> lock(m_workerMutex);
    // Never from the worker itself (a data callback that stops the client).
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

void CHLSWork::notifyMessage(int code)
{
    if (m_messageCallback == nullptr) return;
    // Held during the callback, so once setState() has stored an abort no further message begins.
    // The mutex is recursive, which lets the callback call setState() on its own thread; other
    // threads wait there until the callback returns.
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    IState* pending = m_pending.load();
    IState* target = m_target.load();
    if ((pending != nullptr && pending->getId() == kStateAbort) || (target != nullptr && target->getId() == kStateAbort)) {
        return;
    }
    m_messageCallback(code, m_user);
}

// Called on the worker's thread during a transfer: 0 lets it go on and -1 ends it. This is how
// pause, seek and abort reach a download that is under way.
int CHLSWork::progressCallback(void* data, long long, long long, long long, long long)
{
    CHLSWork* w = static_cast<CHLSWork*>(data);
    IState* target = w->m_target.load();
    IState* pending = w->m_pending.load();
    // A stop request ends the transfer at once, even before the machine takes it up.
    if (pending != nullptr && pending->getId() == kStateAbort) return -1;
    const bool pause = target != nullptr && target->pauseFlag();
    // m_transferPaused remembers what the transfer was last told, so pause() and resume() are
    // called once per change and not on each progress call.
    if (pause != w->m_transferPaused) {
        if (pause) w->m_http->pause();
        else w->m_http->resume();
        w->m_transferPaused = pause;
    }
    return target != nullptr && target->stopFlag() ? -1 : 0;
}

// Takes a received block along one of three ways: decrypted and then cut to the range, just cut to
// the range, or passed on as it is. As libcurl expects, a result other than the block's length
// makes the transfer fail.
size_t CHLSWork::writeDataCallback(void* data, size_t size, size_t count, void* work)
{
    CHLSWork* w = static_cast<CHLSWork*>(work);
    const size_t length = size * count;
    if (w->m_cipher != nullptr) {
        // Plain bytes are at most one block longer than what goes in.
        unsigned char out[CURL_BLOCK_ROOM];
        const unsigned char* in = static_cast<const unsigned char*>(data);
        size_t done = 0;
        while (done < length && !w->m_decryptFailed) {
            // The output buffer has 16416 bytes and decryption may give back one 16-byte block
            // more than it is fed, so each pass takes at most 16400. A block of 40000 bytes goes
            // through as 16400, 16400 and 7200.
            const int chunk = static_cast<int>(std::min<size_t>(length - done, sizeof out - 16));
            int n = 0;
            if (EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(w->m_cipher), out, &n, in + done, chunk) != 1) {
                w->m_decryptFailed = true;
                return 0;
            }
            w->deliver(out, static_cast<size_t>(n));
            done += static_cast<size_t>(chunk);
        }
        return w->m_decryptFailed ? 0 : length;
    }
    if (w->m_windowed) {
        w->deliver(static_cast<const unsigned char*>(data), length);
        return length;
    }
    if (w->m_dataCallback != nullptr && length > 0) {
        w->m_dataCallback(static_cast<const char*>(data), static_cast<int>(length), w->m_user);
    }
    return length;
}

void CHLSWork::run()
{
    // A new task begins with a transfer that is not paused, whatever the last one left behind.
    m_transferPaused = false;
    if (m_taskKind == 1) {
        if (m_protocolType == 4) downloadEfiSliceTask();
        else downloadSliceTask();
    } else {
        if (m_protocolType == 4) downloadEfiIndexTask();
        else downloadIndexTask();
    }
    // The tasks set m_taskDone as their last act, so a machine woken here finds the flag set and
    // does not go back to sleep.
    notifyWake();
}

void CHLSWork::downloadIndexTask()
{
    m_taskDone = false;
    HLS_INFO("downloadIndexTask\n");
    std::string error;
    if (m_http->get(m_url, &m_indexText, &error, this, progressCallback, 0, 0)) {
        m_taskFailed = false;
    } else {
        HLS_ERROR("Download failed [%s],Error[%s]\n", redactUrl(m_url).c_str(), error.c_str());
        m_taskFailed = true;
        m_error = error;
    }
    // Set last, once the text, the failure flag and the error are in place.
    m_taskDone = true;
}

bool CHLSWork::sliceKey(const HLSSlice& slice, std::string* key, std::string* error)
{
    std::string address = slice.keyUri;
    if (!startsWith(address, "https://") && !startsWith(address, "http://")) {
        // m_keyBase is the directory of the playlist that the store named; where there is none,
        // relative keys resolve against the prefix.
        std::string base = m_keyBase.empty() ? m_prefix : m_keyBase;
        if (base.empty() || base.back() != '/') base += '/';
        address = base + address;
    }
    // Keys are kept by full address, so slices that share one cost a single download. Failed or
    // badly sized answers are not kept and are fetched again next time.
    const auto known = m_keys.find(address);
    if (known != m_keys.end()) {
        *key = known->second;
        return true;
    }
    std::string bytes;
    // Drops the headers of the last store request before this plain download; transferSlice() sets
    // new ones before its own POST.
    if (m_protocolType == 4) m_http->setHeaders({});
    if (!m_http->get(address, &bytes, error, this, progressCallback, 0, 0)) {
        HLS_ERROR("key download error [%s]\n", redactUrl(address).c_str());
        return false;
    }
    // AES-128 takes exactly 16 key bytes, and OpenSSL reads that many from the pointer without
    // knowing the string's size.
    if (bytes.size() != 16) {
        *error = "bad key size";
        HLS_ERROR("key of %d bytes [%s]\n", static_cast<int>(bytes.size()), redactUrl(address).c_str());
        return false;
    }
    m_keys[address] = bytes;
    *key = bytes;
    return true;
}

// Passes on the part of a block that lies inside the window from m_deliverFrom to m_deliverTo,
// both inclusive, with -1 for an open end. With a window of 100 to 199 and blocks of 150 bytes,
// the first block gives its last 50 bytes and the second its first 50. The position advances even
// when nothing is delivered.
void CHLSWork::deliver(const unsigned char* data, size_t length)
{
    const long long start = m_deliverPos;
    const long long stop = m_deliverPos + static_cast<long long>(length);  // exclusive
    m_deliverPos = stop;
    const long long from = std::max(start, m_deliverFrom);
    const long long to = m_deliverTo < 0 ? stop : std::min(stop, m_deliverTo + 1);
    if (to > from && m_dataCallback != nullptr) {
        m_dataCallback(reinterpret_cast<const char*>(data + (from - start)), static_cast<int>(to - from), m_user);
    }
}

bool CHLSWork::transferSlice(const HLSSlice& slice, const std::string& url, const std::string& body, int begin,
                             int end, std::string* error)
{
    if (slice.keyMethod == HLS_KEY_UNSUPPORTED) {
        *error = "unsupported key method";
        return false;
    }
    EVP_CIPHER_CTX* cipher = nullptr;
    if (slice.keyMethod == HLS_KEY_AES128) {
        std::string key;
        if (!sliceKey(slice, &key, error)) return false;
        cipher = EVP_CIPHER_CTX_new();
        if (cipher == nullptr ||
            EVP_DecryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               slice.iv) != 1) {
            // Covers both failures, as freeing a null context does nothing.
            EVP_CIPHER_CTX_free(cipher);
            *error = "decrypt setup error";
            return false;
        }
        // CBC with the slice's IV has to start at the first block, and the asked range counts
        // decrypted bytes. So the whole slice is fetched and deliver() cuts the range out of the
        // plain data. An end of 0 means up to the slice's end and becomes -1.
        m_deliverPos = 0;
        m_deliverFrom = begin;
        m_deliverTo = end > 0 ? end : -1;
        m_decryptFailed = false;
        m_cipher = cipher;
        begin = 0;
        end = 0;
    } else if (m_protocolType == 4 && (begin > 0 || end > 0)) {
        // libcurl sends no Range with a POST: the store answers the whole
        // slice, and only the asked part is delivered.
        m_deliverPos = 0;
        m_deliverFrom = begin;
        m_deliverTo = end > 0 ? end : -1;
        m_windowed = true;
        begin = 0;
        end = 0;
    }
    bool ok;
    if (m_protocolType != 4) {
        ok = m_http->getData(url, error, this, progressCallback, writeDataCallback, begin, end);
    } else {
        std::vector<std::string> lines;
        // The header is built anew for each slice, and no request goes out if it can't be made.
        if (!addWsseHeader(&lines)) {
            *error = "no WSSE value";
            ok = false;
        } else {
            m_http->setHeaders(lines);
            ok = m_http->postData(url, body, error, this, progressCallback, writeDataCallback, begin, end);
        }
    }
    if (cipher != nullptr) {
        unsigned char tail[32];
        int n = 0;
        // Covers a failed block for which the transfer itself still reported success.
        if (ok && m_decryptFailed) {
            *error = "decrypt error";
            ok = false;
        }
        // Releases the last block and checks its padding, so a damaged slice or a wrong key
        // usually shows up here. It is skipped after a failed transfer, which keeps the transfer's
        // own error text. The final bytes pass through the same window as the rest.
        if (ok && EVP_DecryptFinal_ex(cipher, tail, &n) != 1) {
            *error = "decrypt error";
            ok = false;
        }
        if (ok) deliver(tail, static_cast<size_t>(n));
        // Cleared before the context is freed, so that writeDataCallback() can't decrypt a later
        // plain slice with a dead context.
        m_cipher = nullptr;
        EVP_CIPHER_CTX_free(cipher);
    }
    m_windowed = false;
    return ok;
}

namespace {

// The last byte of a key frame's range; 0 (to the slice's end) without a
// length. A range the transfer cannot name (past 2^31 - 1) runs to there.
int keyRangeEnd(const HLSKeyPoint& key)
{
    if (key.length <= 0) return 0;
    // Widened before adding, as the sum can exceed an int. An offset of 1000 with a length of 500
    // gives 1499, because the end is inclusive.
    const long long end = static_cast<long long>(key.offset) + key.length - 1;
    return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

}  // namespace

void CHLSWork::downloadSliceTask()
{
    std::string url;
    std::string error;
    bool failed = false;
    // A key-frame length of -1 means the frame runs to the slice's end.
    if (m_seekKeys.size() >= 2) {
        const HLSKeyPoint& key = m_seekKeys[1];
        const int end = keyRangeEnd(key);
        generateUrl(m_seekSlices[1].url, &url);
        HLS_INFO("download url[%s] beginOffset[%d] endOffset[%d]\n", redactUrl(url).c_str(), key.offset, end);
        if (!transferSlice(m_seekSlices[1], url, std::string(), key.offset, end, &error)) {
            HLS_ERROR("download error [%s]\n", redactUrl(url).c_str());
            failed = true;
        }
    }
    if (!failed && !m_seekSlices.empty()) {
        generateUrl(m_seekSlices[0].url, &url);
        HLS_INFO("[url play slice]:<%f> %s\n", m_seekSlices[0].startTime, redactUrl(url).c_str());
        // Begins at the offset the seek found and, with an end of 0, runs to the slice's end.
        if (!transferSlice(m_seekSlices[0], url, std::string(), m_seekKeys[0].offset, 0, &error)) {
            HLS_ERROR("download error [%s]\n", redactUrl(url).c_str());
            failed = true;
        }
    }
    if (!failed) {
        // Both lists have been delivered. Left in place, they would be sent again by the next
        // slice task after a playlist reload.
        m_seekKeys.clear();
        m_seekSlices.clear();
        HLSSlice slice;
        // The parser hands out what has not been played yet, so after a reload this goes on behind
        // the last slice taken. The loop ends when the playlist is used up, and SliceingState then
        // decides between done and reload.
        while (m_parser.NextSlice(&slice)) {
            HLS_INFO("[play slice]:<%f> %s\n", slice.startTime, redactUrl(slice.url).c_str());
            generateUrl(slice.url, &url);
            if (!transferSlice(slice, url, std::string(), 0, 0, &error)) {
                HLS_ERROR("download error url[%s] errorInfo[%s]\n", redactUrl(url).c_str(), error.c_str());
                failed = true;
                break;
            }
            notifyMessage(HLS_MSG_SLICE_DONE);
        }
    }
    if (failed) {
        m_taskFailed = true;
        m_error = error;
    }
    m_taskDone = true;
}

std::string CHLSWork::efiIndexBody() const
{
    Json::Value body(Json::objectValue);
    body["Bucket"] = m_efiBucket;
    body["Host"] = m_efiHost;
    body["Path"] = m_efiPath;
    return compactJson(body);
}

// The token comes from the store's answer to the index request, so an index task must have
// succeeded before slices are asked for.
std::string CHLSWork::efiSliceBody(const std::string& slicePath) const
{
    Json::Value body(Json::objectValue);
    body["Bucket"] = m_efiBucket;
    body["Host"] = m_efiHost;
    body["Path"] = slicePath;
    body["Token"] = m_efiToken;
    return compactJson(body);
}

bool CHLSWork::addWsseHeader(std::vector<std::string>* lines) const
{
    Korvex::QZCommon::WsseInfo info;
    info.username = m_efiUser;
    info.password = m_efiPassword;
    info.digestType = 1;
    const std::string value = Korvex::QZCommon::CWsseManager::instance()->getWsseInfo(info);
    const std::string line = "X-WSSE:" + value;
    // The limit counts the whole line: with the 7 characters of "X-WSSE:", the value can have at
    // most 504. The list is left unchanged on failure.
    if (value.empty() || line.size() > kMaxWsseLine) {
        HLS_ERROR("no X-WSSE value for user[%s]\n", redactText(m_efiUser.substr(0, 64)).c_str());
        return false;
    }
    lines->push_back(line);
    return true;
}

namespace {

CSettingText& storeHost()
{
    // Created on first use, and C++ makes that initialization thread-safe. The one value is shared
    // by all works.
    static CSettingText host;
    return host;
}

}  // namespace

bool hls_set_cloud_store_host(const char* host)
{
    const std::string text = host != nullptr ? host : "";
    // It becomes a header line of its own.
    for (char c : text) {
        // Carriage return and line feed are below ' ' and would start another header line. The
        // cast keeps bytes from 0x80 up from counting as negative and being refused where char is
        // signed. A refused host leaves the earlier setting in place.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    }
    storeHost().set(text);
    return true;
}

std::vector<std::string> CHLSWork::efiIndexHeaders() const
{
    std::string host = storeHost().get();
    // An empty setting, which is also what a null host stores, falls back to the host in the
    // store's address.
    if (host.empty()) host = hostOf(m_efiUrl);
    std::vector<std::string> lines = {"Host:" + host, "User-Agent:VELTRIX", "Content-Type:application-json",
                                      "Authorization:WSSE profile=UsernameToken"};
    // An empty list is the failure signal that downloadEfiIndexTask() checks before it sends
    // anything.
    if (!addWsseHeader(&lines)) return {};
    return lines;
}

// Reads the store's reply and fills token and path only when all four members are right; on any
// failure they keep their old values and failure gets a text.
bool CHLSWork::parseStoreAnswer(const std::string& answer, std::string* token, std::string* path,
                                std::string* failure)
{
    Json::Value root;
    if (!parseJson(answer, &root) || !root.isObject()) {
        HLS_ERROR("translate error[%s]\n", redactText(answer.substr(0, 1024)).c_str());
        *failure = "translate m3u8 path error";
        return false;
    }
    // Looking up a missing name in a non-const value inserts a null member, so an absent field
    // simply fails the type tests below.
    const Json::Value& result = root["Result"];
    const Json::Value& msg = root["Msg"];
    const Json::Value& t = root["Token"];
    const Json::Value& p = root["Path"];
    // The code must be a JSON number: the string "20000" is refused.
    const bool resultOk = result.isInt64() && result.asInt64() == 20000;
    const bool ok = resultOk && msg.isString() && msg.asString() == "Success" && t.isString() && !t.asString().empty() &&
                    p.isString() && !p.asString().empty();
    if (!ok) {
        HLS_ERROR("result[%d] or msg[%s] or token[%s] or path[%s] is wrong\n",
                  result.isInt() ? result.asInt() : -1, msg.isString() ? redactText(msg.asString()).c_str() : "",
                  "***", p.isString() ? redactUrl(p.asString()).c_str() : "");
        *failure = "m3u8 path error";
        return false;
    }
    *token = t.asString();
    *path = p.asString();
    return true;
}

// Works in two stages: a signed POST asks the store for a token and the playlist's address, then a
// plain GET fetches the playlist. An empty failure text stands for success, so each stage runs
// only while it is still empty.
void CHLSWork::downloadEfiIndexTask()
{
    m_taskDone = false;
    HLS_INFO("downloadEfiIndexTask\n");
    std::string address;
    generateUrl("m3u8-file/url?client-id=1", &address);
    const std::string body = efiIndexBody();
    HLS_INFO("jsonBody[%s]\n", redactText(body).c_str());
    std::string failure;
    std::string error;
    const std::vector<std::string> headers = efiIndexHeaders();
    std::string answer;
    if (headers.empty() || body.size() > kMaxEfiBody) {
        failure = "m3u8 path error";
        HLS_ERROR("Download failed [%s],Error[%s]jsonBody[%s]\n", redactUrl(address).c_str(), failure.c_str(),
                  redactText(body).c_str());
    } else {
        m_http->setHeaders(headers);
        if (!m_http->post(address, body, &answer, &error, this, progressCallback, 0, 0)) {
            failure = error;
            HLS_ERROR("Download failed [%s],Error[%s]jsonBody[%s]\n", redactUrl(address).c_str(), error.c_str(),
                      redactText(body).c_str());
        }
    }
    if (failure.empty()) {
        std::string token;
        std::string playlist;
        if (parseStoreAnswer(answer, &token, &playlist, &failure)) {
            m_efiToken = token;
            // The signed headers were meant for the store and are dropped before the playlist is
            // fetched.
            m_http->setHeaders({});
            // Keeps everything up to the last slash, so "a/b/list" gives "a/b/". Without a slash,
            // npos + 1 wraps to 0 and the base is empty, which sends sliceKey() back to the
            // prefix.
            m_keyBase = playlist.substr(0, playlist.find_last_of('/') + 1);
            m_indexText.clear();
            if (m_http->get(playlist, &m_indexText, &error, this, progressCallback, 0, 0)) {
                HLS_INFO("download m3u8 file[%s]\n", redactUrl(playlist).c_str());
            } else {
                HLS_ERROR("get real m3u8 file error [%s]\n", redactUrl(playlist).c_str());
                failure = error;
            }
        }
    }
    m_taskFailed = !failure.empty();
    if (m_taskFailed) m_error = failure;
    m_taskDone = true;
}

void CHLSWork::downloadEfiSliceTask()
{
    std::string url;
    // One address serves all slices here; which slice is wanted is named in the POST body.
    generateUrl("dowload/file-stream/s3?client-id=1", &url);
    std::string error;
    bool failed = false;
    // The order is that of downloadSliceTask(): key frame, rest of the sought slice, then the
    // parser's slices. The offsets are applied in transferSlice(), which cuts them from the full
    // answer.
    if (m_seekKeys.size() >= 2) {
        const HLSKeyPoint& key = m_seekKeys[1];
        const int end = keyRangeEnd(key);
        HLS_INFO("download url[%s] beginOffset[%d] endOffset[%d]\n", redactUrl(url).c_str(), key.offset, end);
        if (!transferSlice(m_seekSlices[1], url, efiSliceBody(m_seekSlices[1].url), key.offset, end, &error)) {
            HLS_ERROR("download error [%s]\n", redactUrl(url).c_str());
            failed = true;
        }
    }
    if (!failed && !m_seekSlices.empty()) {
        const std::string body = efiSliceBody(m_seekSlices[0].url);
        HLS_INFO("[url play slice]:<%f> %s\n", m_seekSlices[0].startTime, redactUrl(m_seekSlices[0].url).c_str());
        if (!transferSlice(m_seekSlices[0], url, body, m_seekKeys[0].offset, 0, &error)) {
            HLS_ERROR("download error [%s][%s]\n", redactUrl(url).c_str(), redactText(body).c_str());
            failed = true;
        }
    }
    if (!failed) {
        m_seekKeys.clear();
        m_seekSlices.clear();
        HLSSlice slice;
        while (m_parser.NextSlice(&slice)) {
            HLS_INFO("[play slice]:<%f> %s\n", slice.startTime, redactUrl(slice.url).c_str());
            const std::string body = efiSliceBody(slice.url);
            // Checked before sending: a body of 1024 bytes or more ends the task as a failure
            // instead of skipping the slice.
            if (body.size() > kMaxEfiBody) {
                error = "slice request too long";
                failed = true;
            } else if (!transferSlice(slice, url, body, 0, 0, &error)) {
                failed = true;
            }
            if (failed) {
                HLS_ERROR("download error url[%s] errorInfo[%s]\n", redactUrl(url).c_str(), error.c_str());
                break;
            }
            // Sent for slices taken from the parser, once fully transferred; the two seek parts
            // above give no such message.
            notifyMessage(HLS_MSG_SLICE_DONE);
        }
    }
    if (failed) {
        m_taskFailed = true;
        m_error = error;
    }
    m_taskDone = true;
}

}  // namespace QZHLS
