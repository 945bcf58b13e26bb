/*
 * Moves media frames from a policy's queue to the caller's consume procedure, whole, in evenly
 * spread pieces or within a bandwidth budget. config() stores the procedure and builds the
 * limiter, so it must come before start(), which hooks the policy's push and registers the channel
 * with CAssistance. From then on cycle(), and in sync mode pushHook() too, call filter(), which
 * does the sending. The current frame, its remaining bytes and the channel state are shared by
 * these threads under the lock in Internal.
 */
#include "netautoadaptor/stream_channel.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "infra/clock.h"
#include "infra/mutex.h"
#include "naa_log.h"
#include "netautoadaptor/assistance.h"

namespace Korvex {
namespace NetAutoAdaptor {

namespace {
// The floor of 10 ms also keeps the divisions by m_slot away from zero.
int pacingSlot(int slot) { return slot < 10 ? 10 : slot; }
int atLeastOne(int v) { return v < 1 ? 1 : v; }
}  // namespace

CUniform* CUniform::CFactory::create(int slotMs) { return new (std::nothrow) CUniform(slotMs); }

CUniform::CFactory& CUniform::CFactory::instance()
{
    static CFactory factory;
    return factory;
}

CUniform::CUniform(int slotMs) : m_slot(pacingSlot(slotMs))
{
    for (int l = 0; l <= 10; ++l) {
        // Starting values until setRate() runs: level 1 is spread over 120 ms and the others over
        // 30 ms. A 10 ms slot gives 12 and 3 pieces; a 50 ms slot gives 2 and, after rounding up
        // from 0, 1.
        m_pieces[l] = atLeastOne((l == 1 ? 120 : 30) / m_slot);
    }
}

// Turns frame rate and key frame distance into a number of pieces per level, one piece per slot.
// The distance is the one beginFrame() last measured, so a change in it takes effect at the next
// call.
void CUniform::setRate(int fps, int keyLevel)
{
    m_keyLevel = keyLevel < 1 || keyLevel > 10 ? 1 : keyLevel;
    m_fps = fps == 0 ? 25 : fps;
    // A key frame is weighted like five others, so it gets 5 / (gop + 4) of the time the group
    // lasts. With 50 frames at 25 fps that is 50 * 5000 / 25 / 54 = 185 ms, capped at 160, and 37
    // ms for the others; in 10 ms slots, 16 and 3 pieces.
    const int d = m_fps > 0 ? m_gop * 5000 / m_fps / (m_gop + 4) : 160;
    int keyTime = d > 160 ? 160 : d;
    keyTime = keyTime < m_slot ? m_slot : keyTime;
    int otherTime = d / 5 > 160 ? 160 : d / 5;
    otherTime = otherTime < m_slot ? m_slot : otherTime;
    for (int l = 1; l <= 10; ++l) {
        m_pieces[l] = atLeastOne((l == m_keyLevel ? keyTime : otherTime) / m_slot);
    }
}

int CUniform::beginFrame(int level, int size)
{
    // Counting before the test makes m_gop the distance between two key frames: one key frame
    // every 50 frames gives 50.
    ++m_sinceKey;
    if (level == m_keyLevel) {
        m_gop = m_sinceKey;
        m_sinceKey = 0;
    }
    m_bytesLeft = size;
    // The level is checked before it indexes m_pieces; a level outside 1 to 10 is sent as one
    // piece.
    if (size > 1400 && level >= 1 && level <= 10 && m_pieces[level] > 1) {
        m_piecesLeft = m_pieces[level];
        m_pieceSize = size / m_piecesLeft;
        // Pieces don't go below 1400 bytes. 10000 bytes in 16 pieces would be 625 each, so it
        // becomes 7 pieces: six of 1400 and a last one of 1600.
        if (m_pieceSize < 1400) {
            m_piecesLeft = size / 1400;
            m_pieceSize = 1400;
        }
    } else {
        m_piecesLeft = 1;
        m_pieceSize = size;
    }
    return m_pieceSize;
}

// Returns true with the last piece. That piece takes all the bytes left, which covers both the
// division remainder and whatever account() has put back. Needs beginFrame() first for each frame.
bool CUniform::nextPiece(int& length)
{
    --m_piecesLeft;
    if (m_piecesLeft > 0) {
        length = m_pieceSize;
        m_bytesLeft -= m_pieceSize;
        return false;
    }
    if (m_piecesLeft == 0) {
        length = m_bytesLeft;
        m_bytesLeft = 0;
        return true;
    }
    length = 0;
    return true;
}

// Mode 0 puts unsent bytes back. If 600 of a last piece of 1600 went out, account(1000, 0) reopens
// one piece, and the next nextPiece() returns the 1000 bytes as the last piece.
void CUniform::account(int n, int mode)
{
    if (m_piecesLeft == 0) {
        m_piecesLeft = 1;
    }
    m_bytesLeft = mode == 0 ? m_bytesLeft + n : m_bytesLeft - n;
}

CConstrain* CConstrain::CFactory::create() { return new (std::nothrow) CConstrain; }

CConstrain::CFactory& CConstrain::CFactory::instance()
{
    static CFactory factory;
    return factory;
}

// The budget is in bytes per window: 4096 kbps over 500 ms gives 262144. The running window and
// its count are kept, so new values apply in the middle of it.
void CConstrain::init(int kbps, int windowMs)
{
    m_window = windowMs;
    // 64-bit: the 32-bit form overflows above about 4 Mbit/s.
    m_budget = static_cast<int64_t>(kbps) * windowMs * 1024 / 8 / 1000;
}

// The answer is in length, cut down to what the window still allows; the return value is false on
// every path.
bool CConstrain::allow(int& length, uint64_t nowMs)
{
    // A negative budget leaves length as it is, which means no limit.
    if (m_budget < 0) {
        return false;
    }
    // A window opens at the first call after the old one ran out, not on a fixed grid. Should the
    // clock step back, the unsigned difference becomes huge and a new window opens as well.
    if (!m_begun || nowMs - m_start > static_cast<uint64_t>(static_cast<uint32_t>(m_window))) {
        m_begun = true;
        m_used = 0;
        m_start = nowMs;
    }
    if (m_used >= m_budget) {
        length = 0;
    } else {
        // The granted length is charged at once, before anything is sent. With a budget of 262144
        // and 260000 used, a request for 5000 is granted 2144.
        const int64_t room = m_budget - m_used;
        if (length > room) {
            length = static_cast<int>(room);
        }
        m_used += length;
    }
    return false;
}

// The sign is the reverse of CUniform's use: this counts bytes used, so unsent bytes are given
// back with mode 1.
void CConstrain::account(int n, int mode) { m_used = mode == 0 ? m_used + n : m_used - n; }

struct CStreamChannel::Internal {
    explicit Internal(const NAAPolicyPtr& p) : policy(p)
    {
        std::memset(&info, 0, sizeof(info));
        policy->getUserInfo(userInfo);
    }
    ~Internal()
    {
        delete uniform;
        delete constrain;
    }

    int cycle(int& state, bool& idle);
    int pushHook(MediaFramePtr& frame, INAAPolicy::ILockHelper* helper, const UserInfo* ui);
    int kickHook(MediaFramePtr& frame, INAAPolicy::ILockHelper* helper, const UserInfo* ui);
    void kick();
    int filter();
    int start(CStreamChannel* owner, const StreamChannelPtr& self);
    void dump();

    Ravud::CMutex lock;
    MediaFramePtr frame;
    // Bytes of frame not yet consumed; at 0 filter() pops the next frame.
    int left = 0;
    NAAPolicyPtr policy;
    ChannelInfo info;
    UserInfo userInfo{};
    ConsumeProc proc;
    CUniform* uniform = nullptr;
    CConstrain* constrain = nullptr;
    // The pacing thread's wake-up, set once at start; the pointer is read
    // without the lock by the pushing thread.
    PacingWakePtr wakeRef;
    std::atomic<CPacingWake*> wake{nullptr};
    // Our procedure is the policy's push procedure, so every push kicks the
    // pacing thread and the channel may let it sleep when empty.
    bool pushHooked = false;
    int state = stateCreated;
    int rateCount = 0;
};

#define CHN_FMT "obj:%p chn:%d,stream:%d, "
#define CHN_ARGS static_cast<const void*>(this), userInfo.ChannelId, userInfo.StreamType

// Sends one portion of the current frame and returns the bytes consumed; 0 tells the callers to
// stop for now. The caller must hold the lock.
int CStreamChannel::Internal::filter()
{
    const bool limited = (info.hdlPolicy & (HdlUniform | HdlConstrain)) != 0;
    const bool useUniform = (info.hdlPolicy & HdlUniform) != 0 && uniform != nullptr;
    // When both flags are set, uniform pacing wins, matching the limiter that config() builds.
    const bool useConstrain = !useUniform && (info.hdlPolicy & HdlConstrain) != 0 && constrain != nullptr;
    int len = left;
    bool last = false;
    if (left == 0) {
        MediaFramePtr next;
        if (policy->popFrame(next) < 0 || !next) {
            return 0;
        }
        frame = next;
        left = len = frame->length() - frame->advance(0);
        if (useUniform) {
            // The rate is refreshed on every 102nd frame, since the counter is tested before it is
            // raised.
            if (rateCount++ > 100) {
                rateCount = 0;
                uniform->setRate(policy->getFrameRate(), info.keyLevel);
            }
            uniform->beginFrame(frame->getLevel(), len);
        }
    }
    if (limited) {
        if (useConstrain) {
            constrain->allow(len, Ravud::Clock::monotonicMillis());
        } else if (useUniform) {
            last = uniform->nextPiece(len);
        }
    }
    // Reached when the budget of the window is spent, in which case frame and left stay for a
    // later call, and also for a frame without data.
    if (len <= 0) {
        return 0;
    }
    if (proc.empty()) {
        NAA_CHECK_FAILED("!m_proc.empty()");
        return 0;
    }
    // A limited portion gets one call. Without a limit, the count grows with the size: 40000 bytes
    // allow up to 40000 / 16384 + 1 = 3 calls.
    int calls = limited ? 1 : len / 16384 + 1;
    int sent = 0;
    int rest = len;
    while (calls-- > 0 && rest > 0) {
        int r = proc(frame, rest, last, userInfo);
        // 0 or a value below -1 ends the round and keeps the rest for later; a count larger than
        // what was offered is not believed.
        if (r == 0 || r < -1 || (r > 0 && sent + r > len)) {
            break;
        }
        // -1 counts the rest of this portion as sent, so it is skipped instead of offered again.
        if (r == -1) {
            NAA_TRACE(traceDrop, CHN_FMT "drop current frame, send error!\n", CHN_ARGS);
            r = rest;
        }
        sent += r;
        rest -= r;
        frame->advance(r);
    }
    left -= sent;
    if (left <= 0) {
        left = 0;
        frame = MediaFramePtr();
    }
    // The limiter has already booked the whole portion, so the unsent part is handed back. Without
    // this the budget would shrink, or the last piece would come out too short.
    if (limited && len > sent) {
        if (useConstrain) {
            constrain->account(len - sent, 1);
        } else if (useUniform) {
            uniform->account(len - sent, 0);
        }
    }
    return sent;
}

// Run by CAssistance. It passes back the state, by which a closed channel can be recognised, and
// whether the thread may sleep until the next kick.
int CStreamChannel::Internal::cycle(int& reported, bool& idle)
{
    Ravud::CGuard guard(lock);
    reported = state;
    if (state != stateRunning) {
        idle = true;
        return 0;
    }
    int total = 0;
    // One pass per cycle is what spaces the pieces over time; fast mode allows up to ten.
    const int passes = (info.sendMode & SendModeFast) != 0 ? 10 : 1;
    for (int i = 0; i < passes; ++i) {
        const int sent = filter();
        total += sent;
        if (sent <= 0) {
            break;
        }
    }
    // A frame part-way out, or one still queued, needs the next cycle.
    idle = pushHooked && left == 0 && policy->frameSize(0) == 0;
    return total;
}

int CStreamChannel::Internal::pushHook(MediaFramePtr&, INAAPolicy::ILockHelper* helper, const UserInfo*)
{
    // Channel before policy: let go of the policy lock the push holds.
    helper->unlock();
    // start() and close() call into the policy with the channel lock held. Taking that lock here
    // while still under the policy's would reverse the order and could deadlock.
    int sent = 0;
    {
        Ravud::CGuard guard(lock);
        if (state == stateRunning) {
            sent = filter();
        }
    }
    // The push that called this hook expects to hold its lock again afterwards.
    helper->lock();
    // What this push left queued goes out on the pacing thread.
    kick();
    return sent;
}

// Used without SendModeSync: the pushing thread sends nothing itself and only wakes the pacing
// thread.
int CStreamChannel::Internal::kickHook(MediaFramePtr&, INAAPolicy::ILockHelper*, const UserInfo*)
{
    kick();
    return 0;
}

void CStreamChannel::Internal::kick()
{
    // Null until start() has registered the channel; a push can come earlier because the hook is
    // installed first.
    if (CPacingWake* w = wake.load()) {
        w->kick();
    }
}

int CStreamChannel::Internal::start(CStreamChannel*, const StreamChannelPtr& self)
{
    if (proc.empty()) {
        NAA_ERROR(CHN_FMT "consume proc is empty!\n", CHN_ARGS);
        return -1;
    }
    Ravud::CGuard guard(lock);
    switch (state) {
    // pause() leaves hook and registration in place, so resuming only resets the policy. A partly
    // sent frame is continued.
    case statePaused:
        policy->reset();
        state = stateRunning;
        return 0;
    case stateCreated:
        // If the policy refuses the hook, pushHooked stays false and cycle() never reports idle,
        // so frames are still picked up by regular cycles.
        pushHooked = policy->setPushProc((info.sendMode & SendModeSync) != 0
                                             ? INAAPolicy::PushProc(&Internal::pushHook, this)
                                             : INAAPolicy::PushProc(&Internal::kickHook, this)) == 0;
        if (CAssistance::addChannel(self, CAssistance::CycleProc(&Internal::cycle, this),
                                    CAssistance::DumpProc(&Internal::dump, this), &wakeRef) != 0) {
            // The hook holds a bare pointer to this object and must not outlive a failed start.
            // The state stays stateCreated, so start() can be tried again.
            if (pushHooked) {
                policy->setPushProc(INAAPolicy::PushProc());
                pushHooked = false;
            }
            return -1;
        }
        wake.store(wakeRef.get());
        state = stateRunning;
        return 0;
    case stateRunning:
        NAA_WARN(CHN_FMT "This channel already started!\n", CHN_ARGS);
        return 0;
    default:
        NAA_FATAL("obj:%p chn:%d,stream%d, assert This channel already closed!\n", static_cast<const void*>(this),
                  userInfo.ChannelId, userInfo.StreamType);
        return -1;
    }
}

// The channel settings are copied under the lock and printed after it is released, so logging
// doesn't hold up sending.
void CStreamChannel::Internal::dump()
{
    ChannelInfo i;
    {
        Ravud::CGuard guard(lock);
        i = info;
    }
    const void* me = static_cast<const void*>(this);
    const char* dash = "obj:%p ------------------------------------------------\n";
    std::string hdl;
    if (i.hdlPolicy == 0) {
        hdl = "HdlNone ";
    }
    if (i.hdlPolicy & HdlUniform) {
        hdl += "HdlUniform ";
    }
    if (i.hdlPolicy & HdlConstrain) {
        hdl += "HdlConstrain";
    }
    std::string send;
    if (i.sendMode == 0) {
        send = "SendModeNormal ";
    }
    if (i.sendMode & SendModeFast) {
        send += "SendModeFast ";
    }
    if (i.sendMode & SendModeSync) {
        send += "SendModeSync";
    }
    const char* src = i.srcMode == SrcModeRT ? "SrcModeRT" : i.srcMode == SrcModeFL ? "SrcModeFL"
                                                        : i.srcMode == SrcModeNT ? "SrcModeNT" : "SrcInvalid";
    NAA_INFO(dash, me);
    NAA_INFO("obj:%p -      naastat channel config information      -\n", me);
    NAA_INFO(dash, me);
    NAA_INFO("obj:%p -ChannelId    :%d\n", me, userInfo.ChannelId);
    NAA_INFO("obj:%p -StreamType   :%d\n", me, userInfo.StreamType);
    NAA_INFO("obj:%p -Uid          :%d\n", me, userInfo.Uid);
    NAA_INFO("obj:%p -HandlePolicy :%s\n", me, hdl.c_str());
    NAA_INFO("obj:%p -SrcMode      :%s\n", me, src);
    NAA_INFO("obj:%p -Bandwidth    :%d kbps\n", me, i.bandwidth);
    NAA_INFO("obj:%p -KeyLevel     :%d\n", me, i.keyLevel);
    NAA_INFO("obj:%p -SendMode     :%s\n", me, send.c_str());
    NAA_INFO(dash, me);
    NAAConfig c;
    UserInfo ui;
    policy->getConfig(c);
    policy->getUserInfo(ui);
    NAA_INFO(dash, me);
    NAA_INFO("obj:%p -      naastat policy config information       -\n", me);
    NAA_INFO(dash, me);
    NAA_INFO("obj:%p -ChannelId            :%d\n", me, ui.ChannelId);
    NAA_INFO("obj:%p -StreamType           :%s\n", me, ui.StreamType == 0 ? "Main" : "Aux");
    NAA_INFO("obj:%p -Uid                  :%d\n", me, ui.Uid);
    NAA_INFO("obj:%p -Policy(DropFrame)    :%s\n", me, (c.policy & policyDropFrame) ? "YES" : "NO");
    NAA_INFO("obj:%p -Policy(AdjustBitrate):%s\n", me, (c.policy & policyAdjustBitRate) ? "YES" : "NO");
    NAA_INFO("obj:%p -MaxDelay             :%d(ms)\n", me, c.maxQueueDelay);
    NAA_INFO("obj:%p -MaxDataLength        :%d(Kbyte)\n", me, c.maxDataLength);
    NAA_INFO("obj:%p -Threshold            :%d(ms)\n", me, c.threshold);
    NAA_INFO("obj:%p -StatSlot             :%d(ms)\n", me, c.statSlot);
    NAA_INFO("obj:%p -ResumeSlot           :%d(ms)\n", me, c.resumeSlot);
    NAA_INFO(dash, me);
}

#undef CHN_ARGS
// From here on the methods belong to CStreamChannel and reach the user data through their local
// in.
#define CHN_ARGS static_cast<const void*>(in), in->userInfo.ChannelId, in->userInfo.StreamType

StreamChannelPtr CStreamChannel::create(const NAAPolicyPtr& policy)
{
    RAVUD_ASSERT(policy.get() != NULL);
    Internal* in = new (std::nothrow) Internal(policy);
    if (in == nullptr) {
        return StreamChannelPtr();
    }
    CStreamChannel* channel = new (std::nothrow) CStreamChannel(in);
    if (channel == nullptr) {
        // No channel exists yet to own the internals, so they are freed here.
        delete in;
        return StreamChannelPtr();
    }
    return StreamChannelPtr(channel);
}

CStreamChannel::CStreamChannel(Internal* internal) : m_internal(internal) {}

CStreamChannel::~CStreamChannel() { delete m_internal; }

// May be called again, even while running: an existing limiter is kept and only retuned.
int CStreamChannel::config(const ChannelInfo& info, const ConsumeProc& proc)
{
    Internal* in = m_internal;
    if (in == nullptr || proc.empty()) {
        return -1;
    }
    {
        Ravud::CGuard guard(in->lock);
        in->info = info;
        in->proc = proc;
        if (info.hdlPolicy & HdlUniform) {
            if (in->uniform == nullptr) {
                // Calling instance() makes the function-local static exist before it is looked up
                // by name.
                CUniform::CFactory::instance();
                CUniform::CFactory* f = getFactoryAs<CUniform::CFactory>("CUniform");
                in->uniform = f != nullptr ? f->create(CAssistance::slot()) : nullptr;
                RAVUD_ASSERT(in->uniform);
            }
            in->uniform->setRate(in->policy->getFrameRate(), info.keyLevel);
        } else if (info.hdlPolicy & HdlConstrain) {
            if (in->constrain == nullptr) {
                CConstrain::CFactory::instance();
                CConstrain::CFactory* f = getFactoryAs<CConstrain::CFactory>("CConstrain");
                in->constrain = f != nullptr ? f->create() : nullptr;
                RAVUD_ASSERT(in->constrain);
            }
            // The window is 500 ms, so 1000 kbps allows 64000 bytes in each.
            in->constrain->init(info.bandwidth, 500);
        }
    }
    if (info.sendMode & SendModeSync) {
        CAssistance::setSlot(50, false);
    }
    return 0;
}

int CStreamChannel::start(const StreamChannelPtr& self)
{
    Internal* in = m_internal;
    if (in == nullptr) {
        return -1;
    }
    // The registration uses this pointer, so it must refer to this very channel.
    if (self.get() != this) {
        NAA_ERROR(CHN_FMT "different object!\n", CHN_ARGS);
        return -1;
    }
    return in->start(this, self);
}

// Only the state changes. Calling it in another state logs a warning and still returns 0.
int CStreamChannel::pause()
{
    Internal* in = m_internal;
    if (in == nullptr) {
        return -1;
    }
    Ravud::CGuard guard(in->lock);
    if (in->state == stateRunning) {
        in->state = statePaused;
    } else {
        NAA_WARN(CHN_FMT "Can't pause a channel not in running state!\n", CHN_ARGS);
    }
    return 0;
}

// Final: start() refuses a closed channel. The hook goes first so that later pushes don't reach
// this object, and a second call finds nothing left to unhook.
int CStreamChannel::close()
{
    Internal* in = m_internal;
    if (in == nullptr) {
        return -1;
    }
    Ravud::CGuard guard(in->lock);
    if (in->pushHooked) {
        in->policy->setPushProc(INAAPolicy::PushProc());
        in->pushHooked = false;
    }
    in->state = stateClosed;
    // The pacing thread drops the channel on its next cycle.
    in->kick();
    return 0;
}

void CStreamChannel::dumpConfigInformation()
{
    if (m_internal != nullptr) {
        m_internal->dump();
    }
}

int CStreamChannel::state()
{
    Internal* in = m_internal;
    if (in == nullptr) {
        return -1;
    }
    Ravud::CGuard guard(in->lock);
    return in->state;
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
