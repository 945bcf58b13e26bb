/*
 * Serves one client connection to a simulated network device. Bytes given to onBytes become
 * messages, handle picks the handler for each, and answers leave through the send callback. A
 * client first gets a nonce with a hello and then proves the password; other requests are refused
 * until then. Each live, playback or talk stream runs on its own CPacedStream thread, kept under
 * the client's id in a map. Device-wide records live in the shared state under its own lock, taken
 * second wherever the connection's lock is held too. Stream threads use the Impl directly, so
 * close() joins them before it goes away.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include "device_state.h"
#include "infra/byte_reader.h"
#include "infra/clock.h"

namespace qzsim {

namespace {

// A private key frame: "KXAV", then type 0xFD.
bool isPrivateKeyFrame(const std::vector<uint8_t>& bytes)
{
    // The size test comes first, so the byte reads below stay inside the buffer. A frame shorter
    // than 24 bytes counts as no key frame even if its first bytes match.
    return bytes.size() >= 24 && bytes[0] == 'K' && bytes[1] == 'X' && bytes[2] == 'A' && bytes[3] == 'V' &&
           bytes[4] == 0xFD;
}

}  // namespace

using namespace KxNet;
using Korvex::Ravud::Clock::monotonicMicros;
using Korvex::Ravud::Clock::monotonicMillis;
using Korvex::Ravud::Clock::realWaitMicros;

namespace {

// 16 MiB, or 16777216 bytes, for the whole device. onTalkData drops a block whole when it would
// pass this limit, so kept audio has no partial block at its end.
constexpr size_t kMaxTalkKept = 16u << 20;
// Playback reports its position after frames 25, 50, 75 and so on.
constexpr int kPositionEvery = 25;

}  // namespace

// One stream's thread: sends frames at the pace of their stamps, pausable.
class CPacedStream {
public:
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // first.
    ~CPacedStream() { finish(); }

    // Call this once per object: assigning over a joinable thread ends the process. The thread
    // uses this object by plain pointer, so the object must live until finish() has joined it.
    void run(std::function<void(CPacedStream&)> body)
    {
        m_thread = std::thread([this, body] { body(*this); });
    }
    // The flag is set under the lock, so waitFor cannot miss it between its test and its sleep.
    // The join happens after the lock is released, because the thread needs that lock to see the
    // flag. A later call, such as the destructor's, finds nothing to join.
    void finish()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void setPaused(bool paused)
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The pause is counted here, when it ends, not when the stream's
            // thread next wakes (a clock moved meanwhile is not pause).
            const uint64_t now = monotonicMicros();
            // Only a change counts: a second pause keeps the first start time. Resuming moves the
            // base on by the length of the pause. With the base at 1000000, a pause at 1200000 and
            // a resume at 3200000, the base becomes 3000000, so a frame 400 ms into the stream is
            // due at 3400000. Before the first waitFor there is no base to move.
            if (paused && !m_paused) {
                m_pausedSince = now;
            } else if (!paused && m_paused && m_started) {
                m_base += now - m_pausedSince;
            }
            m_paused = paused;
        }
        m_changed.notify_all();
    }
    // Waits until the frame stamped timeMs is due; false once stopped.
    bool waitFor(int64_t timeMs, double speed)
    {
        std::unique_lock<std::mutex> g(m_lock);
        // The first frame sets the origin, so it is due at once whatever its stamp, and later
        // frames are timed by their distance from it.
        if (!m_started) {
            m_started = true;
            m_base = monotonicMicros();
            m_first = timeMs;
            // The stream was paused before its first frame. Counting the pause from the new base
            // makes that frame due at the moment of resuming.
            if (m_paused) {
                m_pausedSince = m_base;
            }
        }
        // Everything is worked out again after each wake-up, because a pause may have moved m_base
        // and a wake-up may be early.
        for (;;) {
            if (m_stop) {
                return false;
            }
            if (m_paused) {
                // setPaused and finish both notify, so this limit only bounds a single sleep; the
                // loop then looks at the flags again.
                m_changed.wait_for(g, std::chrono::microseconds(realWaitMicros(100000)));
                continue;
            }
            // Milliseconds of stamp become microseconds of waiting, divided by the speed. With a
            // first stamp of 1000, a stamp of 1040 and speed 2, the offset is 20000. Speed must be
            // above zero, which the callers ensure. A stamp before the first gives a negative
            // offset, raised to 0 because it could not be converted to an unsigned value.
            const double offset = static_cast<double>(timeMs - m_first) * 1000.0 / speed;
            const uint64_t due = m_base + static_cast<uint64_t>(std::max(0.0, offset));
            const uint64_t now = monotonicMicros();
            if (now >= due) {
                return true;
            }
            m_changed.wait_for(g, std::chrono::microseconds(realWaitMicros(static_cast<int64_t>(due - now))));
        }
    }
    bool stopped()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_stop;
    }

private:
    // Guards the flags and times below. m_thread is left to the code that starts and finishes the
    // stream.
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_paused = false;
    bool m_started = false;
    // Microseconds on the monotonic clock at which the first frame was due, moved later by each
    // pause.
    uint64_t m_base = 0;
    // Has meaning only while m_paused is set.
    uint64_t m_pausedSince = 0;
    // Stamp of the first frame in milliseconds, not a clock time.
    int64_t m_first = 0;
    std::thread m_thread;
};

namespace {

// Checks each field by itself and not the day against its month, so 31 April passes and mktime
// turns it into 1 May. Second 60 is let through for leap seconds.
bool validTime(const TimeFields& t)
{
    return t.year >= 1970 && t.year <= 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

}  // namespace

// Reads the fields in the time zone of this process. out is written only on success, so callers
// must test the result before using it.
bool localToUtc(const TimeFields& t, int64_t& out)
{
    if (!validTime(t)) {
        return false;
    }
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2023-11 is stored as 123 and 10.
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // A negative value makes mktime decide itself whether daylight saving time applies on that
    // date.
    tm.tm_isdst = -1;
    const time_t v = std::mktime(&tm);
    // mktime reports failure as -1, which is also the last second before 1970, so that second is
    // refused as well.
    if (v == static_cast<time_t>(-1)) {
        return false;
    }
    out = static_cast<int64_t>(v);
    return true;
}

// The reverse of localToUtc, in the same zone. If the time cannot be converted, the fields keep
// the values of a newly made TimeFields.
TimeFields utcToLocal(int64_t utc)
{
    TimeFields t;
    const time_t v = static_cast<time_t>(utc);
    std::tm tm{};
    // localtime_r fills the caller's own tm instead of a buffer shared by the process, which
    // matters with sessions and streams on several threads.
    if (localtime_r(&v, &tm) == nullptr) {
        return t;
    }
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

struct CNetSession::Impl {
    CSimNetDevice& device;
    CSimNetDevice::State& state;
    const NetDeviceSpec& spec;
    // Called by the handlers and by every stream thread, so it has to cope with calls from several
    // threads at once. A false result ends the stream that was sending.
    std::function<bool(const std::vector<uint8_t>&)> send;
    CMessageReader reader;
    // Empty until a hello and again after a failed login. After a successful login it is kept,
    // because onUserOp checks its proof against it.
    std::vector<uint8_t> nonce;
    // Read and written by the message handlers without a lock, so messages of one connection must
    // be handled one at a time.
    bool loggedIn = false;
    // Where state.lock is needed as well, this one is taken first. The reverse order could
    // deadlock.
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<CPacedStream>> streams;  // guarded by lock
    bool closed = false;                                         // guarded by lock

    Impl(CSimNetDevice& d, std::function<bool(const std::vector<uint8_t>&)> s)
        : device(d), state(*d.m_state), spec(d.m_spec), send(std::move(s))
    {
    }

    // The answer carries the request's type with kReplyBit set and the request's id, which ties it
    // to its request.
    void reply(const Message& m, const CFieldWriter& w) { send(encodeMessage(m.type | kReplyBit, m.id, w)); }
    void replyCode(const Message& m, int code) { reply(m, CFieldWriter().putInt(kResult, code)); }

    bool handle(const Message& m);
    void onHello(const Message& m);
    void onLogin(const Message& m);
    void onQueryRecords(const Message& m);
    void onUserOp(const Message& m);
    void onSubscribe(const Message& m);
    void onSetMode(const Message& m);
    void onQueryState(const Message& m);
    void onRealPlay(const Message& m);
    void onPlayBack(const Message& m);
    void onStartTalk(const Message& m);
    void onPause(const Message& m);
    void onTalkData(const Message& m);
    void stopStream(uint32_t id);
    bool addStream(uint32_t id, std::shared_ptr<CPacedStream> s);
    // Here the message id is the stream's id as chosen by the client, not the id of a request.
    bool sendStream(uint16_t type, uint32_t id, const CFieldWriter& w) { return send(encodeMessage(type, id, w)); }
    // Channel and times of a record query or playback; false (answered)
    // when they are missing, malformed or name no channel.
    bool readRange(const Message& m, int32_t& channel, int64_t& from, int64_t& to)
    {
        TimeFields start;
        TimeFields end;
        // Both ends must be present and convertible before the channel is looked at, so a
        // malformed request gets kErrBadRequest even when its channel is wrong too.
        if (!m.fields.getInt(kChannel, channel) || !m.fields.getTime(kStart, start) || !m.fields.getTime(kEnd, end) ||
            !localToUtc(start, from) || !localToUtc(end, to)) {
            replyCode(m, kErrBadRequest);
            return false;
        }
        if (channel < 0 || channel >= spec.channels) {
            replyCode(m, kErrChannel);
            return false;
        }
        return true;
    }
    // The channel's recordings that touch [from, to], earliest first. Both
    // ends count: a list asked from a file's end starts with that file.
    std::vector<const NetRecording*> recordingsIn(int channel, int64_t from, int64_t to) const
    {
        // The pointers lead into spec.recordings, so they hold only as long as that list is
        // neither changed nor destroyed.
        std::vector<const NetRecording*> found;
        for (const NetRecording& r : spec.recordings) {
            // A recording from 100 to 200 is found by a query from 200 to 300, and also by one
            // from 50 to 100.
            if (r.channel == channel && r.endUtc >= from && r.beginUtc <= to) {
                found.push_back(&r);
            }
        }
        // A stable sort keeps recordings with the same begin in the order the spec gives them.
        std::stable_sort(found.begin(), found.end(),
                         [](const NetRecording* a, const NetRecording* b) { return a->beginUtc < b->beginUtc; });
        return found;
    }
    // Waits until the frame is due, then sends it; false once the stream
    // stopped or the connection is gone.
    bool sendFrame(CPacedStream& s, uint32_t id, int64_t timeMs, const std::vector<uint8_t>& bytes, double speed)
    {
        return s.waitFor(timeMs, speed) &&
               sendStream(kStreamData, id, CFieldWriter().putBytes(kData, bytes.data(), bytes.size()));
    }
    // A new stream under the client's id, answered: null (and refused) when
    // the id is taken.
    std::shared_ptr<CPacedStream> openStream(const Message& m, int32_t id)
    {
        // The stream is registered before the reply, so a pause or stop sent on seeing kOk finds
        // it. Callers start the thread after this returns, so kOk leaves before the first frame.
        auto stream = std::make_shared<CPacedStream>();
        if (!addStream(static_cast<uint32_t>(id), stream)) {
            replyCode(m, kErrBadRequest);
            return nullptr;
        }
        replyCode(m, kOk);
        return stream;
    }
};

bool CNetSession::Impl::handle(const Message& m)
{
    // Hello, login and logout are served whether or not the client is logged in. False tells
    // onBytes to end the connection, and logout is the one message that asks for it.
    switch (m.type) {
    case kHello:
        onHello(m);
        return true;
    case kLogin:
        onLogin(m);
        return true;
    case kLogout:
        return false;
    default:
        break;
    }
    if (!loggedIn) {
        // These two message types get no answer when logged in either, so none is sent here.
        if (m.type != kTalkData && m.type != kStopStream) {
            replyCode(m, kErrNoLogin);
        }
        return true;
    }
    switch (m.type) {
    case kQueryRecords:
        onQueryRecords(m);
        break;
    case kPtz: {
        NetPtzCall c{};
        if (!m.fields.getInt(kChannel, c.channel) || !m.fields.getInt(kCommand, c.command)) {
            replyCode(m, kErrBadRequest);
            break;
        }
        // These are optional: their results are ignored, and a call without them is still accepted
        // and recorded.
        m.fields.getInt(kP1, c.p1);
        m.fields.getInt(kP2, c.p2);
        m.fields.getInt(kP3, c.p3);
        m.fields.getInt(kStop, c.stop);
        if (c.channel < 0 || c.channel >= spec.channels) {
            replyCode(m, kErrChannel);
            break;
        }
        {
            std::lock_guard<std::mutex> g(state.lock);
            // The record stops growing at 100000 calls. Later calls are still answered with kOk.
            if (state.ptz.size() < 100000) {
                state.ptz.push_back(c);
            }
        }
        replyCode(m, kOk);
        break;
    }
    case kUserOp:
        onUserOp(m);
        break;
    case kSubscribe:
        onSubscribe(m);
        break;
    case kSetMode:
        onSetMode(m);
        break;
    case kQueryState:
        onQueryState(m);
        break;
    case kRealPlay:
        onRealPlay(m);
        break;
    case kPlayBack:
        onPlayBack(m);
        break;
    case kStartTalk:
        onStartTalk(m);
        break;
    case kPausePlay:
        onPause(m);
        break;
    case kTalkData:
        onTalkData(m);
        break;
    case kStopStream: {
        int32_t id = 0;
        // No answer in any case, and stopStream ignores an id it does not know.
        if (m.fields.getInt(kStream, id)) {
            stopStream(static_cast<uint32_t>(id));
        }
        break;
    }
    default:
        replyCode(m, kErrBadRequest);
        break;
    }
    return true;
}

// Each hello that succeeds brings 16 new random bytes and logs the session out, so a login must
// follow it.
void CNetSession::Impl::onHello(const Message& m)
{
    nonce.assign(16, 0);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        replyCode(m, kErrBusy);
        return;
    }
    loggedIn = false;
    CFieldWriter w;
    w.putInt(kResult, kOk).putBytes(kNonce, nonce.data(), nonce.size()).putText(kSerial, spec.serial);
    reply(m, w);
}

void CNetSession::Impl::onLogin(const Message& m)
{
    std::string user;
    std::vector<uint8_t> digest;
    // Refuses a login without a hello before it, and a second login on a session that is already
    // logged in. Neither counts as a failed try.
    if (nonce.empty() || loggedIn || !m.fields.getText(kUser, user) || !m.fields.getBytes(kDigest, digest)) {
        replyCode(m, kErrBadRequest);
        return;
    }
    CFieldWriter w;
    // Exactly maxLogins open connections is still allowed; only more than that is full.
    const bool full = device.openConnections() > spec.maxLogins;
    std::unique_lock<std::mutex> g(state.lock);
    const uint64_t now = monotonicMillis();
    if (now < state.lockedUntilMs) {
        // Rounded up to whole seconds, so a locked account does not report 0 left: 1 ms gives 1,
        // and 19001 ms gives 20. A login refused here returns before the nonce is cleared.
        const int32_t left = static_cast<int32_t>((state.lockedUntilMs - now + 999) / 1000);
        g.unlock();
        reply(m, w.putInt(kResult, kErrLocked).putInt(kLeftTimes, 0).putInt(kLockLeft, left));
        return;
    }
    // An empty device password matches nobody, so a device that was not set up refuses every
    // login. The sizes are compared first because CRYPTO_memcmp reads the same length from both;
    // its time does not depend on where they differ.
    const std::vector<uint8_t> expected = loginDigest(nonce, spec.user, state.password);
    const bool right = !state.password.empty() && user == spec.user && digest.size() == expected.size() &&
                       CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
    // One nonce, one try: a guess needs a new hello.
    const std::vector<uint8_t> used = nonce;
    nonce.clear();
    if (!right) {
        ++state.failures;
        // With lockAfter 3, the first two failures answer 2 and 1 tries left and the third locks.
        // The count returns to 0, so a full set of tries is open after the lock ends. An unknown
        // user name counts like a wrong password.
        if (state.failures >= spec.lockAfter) {
            state.failures = 0;
            state.lockedUntilMs = now + static_cast<uint64_t>(spec.lockSeconds) * 1000u;
            g.unlock();
            reply(m, w.putInt(kResult, kErrLocked).putInt(kLeftTimes, 0).putInt(kLockLeft, spec.lockSeconds));
            return;
        }
        const int left = spec.lockAfter - state.failures;
        g.unlock();
        reply(m, w.putInt(kResult, user == spec.user ? kErrPassword : kErrUser).putInt(kLeftTimes, left));
        return;
    }
    // Tested after the password, so a wrong password is counted on a full device too. The right
    // password gets kErrBusy here and leaves the failure count as it was.
    if (full) {
        g.unlock();
        replyCode(m, kErrBusy);
        return;
    }
    state.failures = 0;
    ++state.successfulLogins;
    g.unlock();
    // The nonce stays for this login's later proofs (password change).
    nonce = used;
    loggedIn = true;
    w.putInt(kResult, kOk).putInt(kChannels, spec.channels).putInt(kInPorts, 1).putInt(kOutPorts, 1);
    w.putInt(kDisks, 1).putInt(kDvrType, spec.dvrType);
    reply(m, w);
}

void CNetSession::Impl::onQueryRecords(const Message& m)
{
    int32_t channel = 0;
    int32_t max = 0;
    int64_t from = 0;
    int64_t to = 0;
    // A missing, zero or negative maximum is refused, so the cast to size_t below gets a positive
    // number.
    if (!m.fields.getInt(kMax, max) || max <= 0) {
        replyCode(m, kErrBadRequest);
        return;
    }
    if (!readRange(m, channel, from, to)) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(state.lock);
        if (state.recordQueries.size() < 100000) {
            state.recordQueries.push_back(max);
        }
        // Lets a set number of queries fail as busy, one for each count. Such queries are still
        // recorded above.
        if (state.failRecordQueries > 0) {
            --state.failRecordQueries;
            replyCode(m, kErrBusy);
            return;
        }
    }
    const std::vector<const NetRecording*> found = recordingsIn(channel, from, to);
    // The smallest of the matches, the client's maximum and the protocol's limit. With 5 matches
    // and a maximum of 3, the 3 earliest are sent.
    const size_t n = std::min(found.size(), std::min(static_cast<size_t>(max), kMaxRecordsPerReply));
    CFieldWriter w;
    w.putInt(kResult, kOk);
    for (size_t i = 0; i < n; ++i) {
        CFieldWriter r;
        r.putText(kName, found[i]->name).putInt(kSize, static_cast<int32_t>(found[i]->size));
        r.putInt(kType, found[i]->type).putTime(kStart, utcToLocal(found[i]->beginUtc));
        r.putTime(kEnd, utcToLocal(found[i]->endUtc));
        // One nested kRecord for each recording, in order of begin. No match still gives kOk, with
        // no records in it.
        w.putNested(kRecord, r);
    }
    reply(m, w);
}

void CNetSession::Impl::onUserOp(const Message& m)
{
    int32_t op = 0;
    std::string name;
    std::string oldName;
    std::string sealed;
    std::vector<uint8_t> proof;
    if (!m.fields.getInt(kOp, op) || !m.fields.getText(kName, name) || !m.fields.getText(kOldName, oldName) ||
        !m.fields.getBytes(kOldPassword, proof) || !m.fields.getText(kPassword, sealed) || nonce.empty()) {
        replyCode(m, kErrBadRequest);
        return;
    }
    // Operation 6, the password change, is the only one served.
    if (op != 6) {
        replyCode(m, kErrNotSupported);
        return;
    }
    std::unique_lock<std::mutex> g(state.lock);
    // The proof has the same form as the login digest: the kept nonce, the user and the current
    // password. A client that does not know the old password cannot build it.
    const std::vector<uint8_t> expected = loginDigest(nonce, spec.user, state.password);
    if (oldName != spec.user || name != spec.user || proof.size() != expected.size() ||
        CRYPTO_memcmp(proof.data(), expected.data(), proof.size()) != 0) {
        g.unlock();
        replyCode(m, kErrPassword);
        return;
    }
    const std::string fresh = sealSecret(state.password, nonce, "password", sealed);
    // An empty password would shut everybody out, since onLogin refuses all logins then. Longer
    // than 127 bytes or holding a zero byte is refused too.
    if (fresh.empty() || fresh.size() > 127 || fresh.find('\0') != std::string::npos) {
        g.unlock();
        replyCode(m, kErrBadRequest);
        return;
    }
    // Still under the lock that covered the proof, so no other session can change the password
    // between check and store. This session stays logged in.
    state.password = fresh;
    g.unlock();
    replyCode(m, kOk);
}

void CNetSession::Impl::onSubscribe(const Message& m)
{
    NetSubscription s;
    // Only the subscriber and the enable flag are required; the other fields may be missing.
    if (!m.fields.getText(kSubscriber, s.subscriber) || !m.fields.getInt(kEnable, s.enable)) {
        replyCode(m, kErrBadRequest);
        return;
    }
    m.fields.getText(kHost, s.host);
    m.fields.getText(kSerial, s.serial);
    m.fields.getText(kUser, s.user);
    m.fields.getInt(kType, s.type);
    m.fields.getInt(kPeriod, s.period);
    m.fields.getInt(kPort, s.port);
    {
        std::lock_guard<std::mutex> g(state.lock);
        if (state.subscriptions.size() < 10000) {
            state.subscriptions.push_back(s);
        }
    }
    reply(m, CFieldWriter().putInt(kResult, kOk).putInt(kRestart, 0));
}

void CNetSession::Impl::onSetMode(const Message& m)
{
    int32_t mode = 0;
    size_t n = 0;
    const uint8_t* p = m.fields.view(kValue, n);
    // The value is 1 to 16 whole 32-bit numbers, most significant byte first. Bytes 0, 0, 0, 1
    // give 1; a length of 6 or 68 is refused.
    if (!m.fields.getInt(kMode, mode) || p == nullptr || n == 0 || n % 4 != 0 || n > 64) {
        replyCode(m, kErrBadRequest);
        return;
    }
    if (std::find(spec.refusedModes.begin(), spec.refusedModes.end(), mode) != spec.refusedModes.end()) {
        replyCode(m, kErrNotSupported);
        return;
    }
    std::vector<int> values;
    for (size_t i = 0; i < n; i += 4) {
        values.push_back(static_cast<int32_t>(Korvex::Ravud::getBe32(p + i)));
    }
    {
        std::lock_guard<std::mutex> g(state.lock);
        // Replaces what was stored for this mode, so only the latest setting remains.
        state.modes[mode] = values;
    }
    replyCode(m, kOk);
}

void CNetSession::Impl::onQueryState(const Message& m)
{
    int32_t type = 0;
    // Type 9, the list of talk formats, is the only state served. A missing type gets the same
    // refusal as an unknown one.
    if (!m.fields.getInt(kType, type) || type != 9) {
        replyCode(m, kErrNotSupported);
        return;
    }
    CFieldWriter w;
    w.putInt(kResult, kOk);
    for (size_t i = 0; i < spec.talkFormats.size() && i < 64; ++i) {
        const NetTalkFormat& f = spec.talkFormats[i];
        CFieldWriter e;
        e.putInt(kType, f.encodeType).putInt(kDepth, f.depth).putInt(kRate, f.rate).putInt(kPeriod, f.period);
        w.putNested(kEntry, e);
    }
    reply(m, w);
}

bool CNetSession::Impl::addStream(uint32_t id, std::shared_ptr<CPacedStream> s)
{
    std::lock_guard<std::mutex> g(lock);
    // Testing closed under the lock keeps a stream from being added after close() has emptied the
    // map, where nobody would join it. One connection holds at most 256 streams.
    if (closed || streams.count(id) != 0 || streams.size() >= 256) {
        return false;
    }
    streams[id] = std::move(s);
    std::lock_guard<std::mutex> g2(state.lock);
    ++state.activeStreams;
    return true;
}

// The entry leaves the map under the lock, and the join follows without it, since a thread in the
// middle of a send may take a while. The id is free again as soon as the entry is gone.
void CNetSession::Impl::stopStream(uint32_t id)
{
    std::shared_ptr<CPacedStream> s;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = streams.find(id);
        if (it == streams.end()) {
            return;
        }
        s = it->second;
        streams.erase(it);
        std::lock_guard<std::mutex> g2(state.lock);
        --state.activeStreams;
    }
    s->finish();
}

void CNetSession::Impl::onRealPlay(const Message& m)
{
    int32_t channel = 0;
    int32_t playType = 0;
    int32_t id = 0;
    if (!m.fields.getInt(kChannel, channel) || !m.fields.getInt(kPlayType, playType) ||
        !m.fields.getInt(kStream, id)) {
        replyCode(m, kErrBadRequest);
        return;
    }
    if (channel < 0 || channel >= spec.channels) {
        replyCode(m, kErrChannel);
        return;
    }
    {
        // Counted before the stream is opened, so a request refused for its id counts as well, but
        // one for a wrong channel does not.
        std::lock_guard<std::mutex> g(state.lock);
        ++state.liveRequests;
        state.lastPlayType = playType;
    }
    std::shared_ptr<CPacedStream> stream = openStream(m, id);
    // Without a live source the stream is still accepted and stays open, sending nothing until it
    // is stopped.
    if (!stream || !spec.live) {
        return;
    }
    const NetLiveSource source = spec.live;
    stream->run([this, source, channel, id](CPacedStream& s) {
        NetMediaFrame frame;
        for (uint64_t index = 0; !s.stopped(); ++index) {
            // The source is asked for a frame before that frame is due. When it has no more, the
            // client is told with kStreamEnd, and the entry stays in the map until a stop or
            // close.
            if (!source(channel, index, frame)) {
                sendStream(kStreamEnd, static_cast<uint32_t>(id), CFieldWriter().putInt(kResult, kErrNotFound));
                return;
            }
            if (!sendFrame(s, static_cast<uint32_t>(id), frame.timeMs, frame.bytes, 1.0)) {
                return;
            }
        }
    });
}

void CNetSession::Impl::onPlayBack(const Message& m)
{
    int32_t channel = 0;
    int32_t id = 0;
    int64_t from = 0;
    int64_t to = 0;
    if (!m.fields.getInt(kStream, id)) {
        replyCode(m, kErrBadRequest);
        return;
    }
    if (!readRange(m, channel, from, to)) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(state.lock);
        if (state.playbacks.size() < 10000) {
            state.playbacks.push_back(NetPlaybackRequest{channel, from, to});
        }
    }
    // Every frame of the channel's recordings between the two times, from the
    // key frame at or before the begin (as a device plays whole key frame
    // intervals).
    std::vector<const NetMediaFrame*> frames;
    // Milliseconds since 1970 for each entry of frames, so frames of several recordings share one
    // time line and a gap between recordings is waited out.
    std::vector<int64_t> stamps;
    uint64_t total = 0;
    const std::vector<const NetRecording*> recordings = recordingsIn(channel, from, to);
    for (const NetRecording* r : recordings) {
        // Stays at the size when every frame lies before the start, and then this recording gives
        // no frames.
        size_t first = r->frames.size();
        for (size_t i = 0; i < r->frames.size(); ++i) {
            const int64_t at = r->beginUtc * 1000 + r->frames[i].timeMs;
            if (at >= from * 1000) {
                first = i;
                break;
            }
        }
        // Frames that tell no key (not private frames) start where asked.
        size_t key = first;
        while (key < r->frames.size() && key > 0 && !isPrivateKeyFrame(r->frames[key].bytes)) --key;
        // The walk back also ends at frame 0, which may be no key frame; then the start stays
        // where it was asked. With key frames at 0 and 25 and a start at frame 30, playback begins
        // at 25.
        if (key < r->frames.size() && isPrivateKeyFrame(r->frames[key].bytes)) first = key;
        for (size_t i = first; i < r->frames.size(); ++i) {
            const NetMediaFrame& f = r->frames[i];
            const int64_t at = r->beginUtc * 1000 + f.timeMs;
            // A frame stamped exactly at the end is left out, though a recording that only touches
            // the end is still looked at.
            if (at < to * 1000) {
                frames.push_back(&f);
                stamps.push_back(at);
                total += f.bytes.size();
            }
        }
    }
    // Tested before the stream is opened, so the client's id is not taken when there is nothing to
    // play.
    if (frames.empty()) {
        replyCode(m, kErrNotFound);
        return;
    }
    std::shared_ptr<CPacedStream> stream = openStream(m, id);
    if (!stream) {
        return;
    }
    const double speed = spec.playbackSpeed > 0 ? spec.playbackSpeed : 1.0;
    // The two lists are copied into the thread, but the frames themselves stay in spec.recordings,
    // which must not change during playback.
    stream->run([this, frames, stamps, total, speed, id](CPacedStream& s) {
        const uint32_t sid = static_cast<uint32_t>(id);
        // Rounded up, so even 1 byte counts as 1 KB, and held within what the field can carry.
        const int32_t totalKb = static_cast<int32_t>(std::min<uint64_t>((total + 1023) / 1024, INT32_MAX));
        uint64_t sent = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!sendFrame(s, sid, stamps[i], frames[i]->bytes, speed)) {
                return;
            }
            sent += frames[i]->bytes.size();
            if ((i + 1) % kPositionEvery == 0) {
                sendStream(kStreamPos, sid,
                           CFieldWriter().putInt(kTotal, totalKb).putInt(kDone, static_cast<int32_t>(sent / 1024)));
            }
        }
        // A done value of -1 marks the end. It is sent only when every frame went out, not when
        // the stream was stopped.
        sendStream(kStreamPos, sid, CFieldWriter().putInt(kTotal, totalKb).putInt(kDone, -1));
    });
}

void CNetSession::Impl::onStartTalk(const Message& m)
{
    int32_t id = 0;
    if (!m.fields.getInt(kStream, id)) {
        replyCode(m, kErrBadRequest);
        return;
    }
    std::shared_ptr<CPacedStream> stream = openStream(m, id);
    // With no audio to send, the stream stays open, so the client can still send its own.
    if (!stream || spec.talkAudio.empty()) {
        return;
    }
    const std::vector<NetMediaFrame>* audio = &spec.talkAudio;
    stream->run([this, audio, id](CPacedStream& s) {
        // The distance from one round to the next, with 20 ms for the last frame. Frames at 0 and
        // 20 give 40, so the second round is stamped 40 and 60 and the stamps keep rising.
        const int64_t span = audio->back().timeMs - audio->front().timeMs + 20;
        for (int64_t round = 0;; ++round) {
            for (const NetMediaFrame& f : *audio) {
                if (!sendFrame(s, static_cast<uint32_t>(id), f.timeMs + round * span, f.bytes, 1.0)) {
                    return;
                }
            }
        }
    });
}

void CNetSession::Impl::onPause(const Message& m)
{
    int32_t id = 0;
    int32_t pause = 0;
    if (!m.fields.getInt(kStream, id) || !m.fields.getInt(kPause, pause)) {
        replyCode(m, kErrBadRequest);
        return;
    }
    // Holding a share of the stream lets setPaused run after the connection's lock is released.
    std::shared_ptr<CPacedStream> s;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = streams.find(static_cast<uint32_t>(id));
        if (it != streams.end()) {
            s = it->second;
        }
    }
    if (!s) {
        replyCode(m, kErrNotFound);
        return;
    }
    s->setPaused(pause != 0);
    replyCode(m, kOk);
}

void CNetSession::Impl::onTalkData(const Message& m)
{
    int32_t id = 0;
    size_t n = 0;
    const uint8_t* p = m.fields.view(kData, n);
    if (!m.fields.getInt(kStream, id) || p == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        // Audio counts only while a stream with its id is open. Otherwise it is dropped without an
        // answer, as is a malformed message.
        if (streams.count(static_cast<uint32_t>(id)) == 0) {
            return;
        }
    }
    std::lock_guard<std::mutex> g(state.lock);
    if (state.talk.size() + n <= kMaxTalkKept) {
        state.talk.insert(state.talk.end(), p, p + n);
    }
}

CNetSession::CNetSession(CSimNetDevice& device, std::function<bool(const std::vector<uint8_t>&)> send)
    : m_impl(new Impl(device, std::move(send)))
{
}

// The threads must be joined while the Impl they use still exists.
CNetSession::~CNetSession()
{
    close();
}

// One call may bring part of a message or several, so the reader is emptied each time. False means
// the connection should end, after a logout or input the reader refuses.
bool CNetSession::onBytes(const uint8_t* data, size_t size)
{
    if (!m_impl->reader.feed(data, size)) {
        return false;
    }
    Message m;
    while (m_impl->reader.next(m)) {
        if (!m_impl->handle(m)) {
            return false;
        }
    }
    // next() returns false both when it needs more bytes and when the input is bad; only this
    // tells them apart.
    return !m_impl->reader.failed();
}

// Streams are taken out under the lock and joined without it. A second call finds an empty map and
// changes nothing. It must not run on a stream's own thread, which would then wait for itself.
void CNetSession::close()
{
    std::map<uint32_t, std::shared_ptr<CPacedStream>> streams;
    {
        std::lock_guard<std::mutex> g(m_impl->lock);
        m_impl->closed = true;
        streams.swap(m_impl->streams);
        std::lock_guard<std::mutex> g2(m_impl->state.lock);
        m_impl->state.activeStreams -= static_cast<int>(streams.size());
    }
    for (auto& s : streams) {
        s.second->finish();
    }
}

}  // namespace qzsim
