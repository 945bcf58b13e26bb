/*
 * Runs an encoder thread that produces frames at a steady period and hands their pieces to the
 * attached consumers. run() works out when the next frame is due, lets produce() fill the frames
 * and passes them to deliver(). m_lock guards the state and is free during produce() and the
 * callbacks; m_callLock marks a hand-out in progress. Where both are held, m_callLock is taken
 * first, so stop() and stopOwner() let go of m_lock before they wait on it.
 */
#include "paced_encoder.h"

#include <string.h>

#include <chrono>

#include "infra/clock.h"
#include "streamframe/mediaframe.h"

namespace qzsim {
namespace simenc {

using namespace Korvex;

// Cuts a frame into pieces of at most pieceSize bytes, or one piece if that is not positive: 2500
// bytes at 1000 give 1000, 1000 and 500. Each piece carries the length of the whole frame and the
// same stamp and sequence; the flags mark the first and last. On failure out.pieces is empty,
// never half filled.
bool cutPieces(const std::vector<uint8_t>& frame, int pieceSize, const PieceFacts& facts, EncodedFrame& out)
{
    out.pieces.clear();
    if (frame.empty()) {
        return false;
    }
    const size_t step = pieceSize > 0 ? static_cast<size_t>(pieceSize) : frame.size();
    for (size_t at = 0; at < frame.size(); at += step) {
        const size_t n = std::min(step, frame.size() - at);
        Stream::CMediaFrame piece(n);
        if (!piece.valid() || piece.putBuffer(frame.data() + at, n) != n) {
            out.pieces.clear();
            return false;
        }
        piece.setType(facts.letter);
        piece.setEncodeType(facts.encodeCode);
        piece.setFrameFlags(at == 0, at + n == frame.size());
        piece.setFrameLength(static_cast<uint32_t>(frame.size()));
        piece.setNewFormat(static_cast<int8_t>(facts.newFormat));
        piece.setStreamNumber(facts.stream);
        piece.setTimeStamp(facts.stampMs, 0);
        piece.setTime(facts.wallSeconds);
        piece.setSequence(static_cast<int>(facts.sequence));
        out.pieces.push_back(piece);
    }
    return true;
}

CPacedEncoder::CPacedEncoder(int channel, uint64_t periodNumerator, uint64_t periodDenominator)
    : m_channel(channel), m_periodNum(periodNumerator), m_periodDen(periodDenominator > 0 ? periodDenominator : 1)
{
    m_stats.exists = true;
}

CPacedEncoder::~CPacedEncoder() { shutdown(); }

// m_quit is never cleared, so start() fails from here on. Emptying the list makes a hand-out in
// progress skip its remaining pieces, since deliver() asks attached() before each call.
void CPacedEncoder::shutdown()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_quit = true;
        m_consumers.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id()) {
        m_thread.join();
    }
}

bool CPacedEncoder::start(const EncodeProc& proc, const void* owner)
{
    if (proc.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_quit) {
            return false;
        }
        for (const Consumer& c : m_consumers) {
            if (c.proc == proc) {
                return false;
            }
        }
        m_consumers.push_back(Consumer{proc, owner});
        m_stats.consumers = static_cast<int>(m_consumers.size());
        if (!m_thread.joinable()) {
            m_thread = std::thread(&CPacedEncoder::run, this);
            // run() must get m_lock before it does anything, so the id is set before a callback
            // can reach stop() and compare it.
            m_threadId = m_thread.get_id();
        }
    }
    m_wake.notify_all();
    return true;
}

bool CPacedEncoder::stop(const EncodeProc& proc)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_consumers.begin(); it != m_consumers.end(); ++it) {
            if (it->proc == proc) {
                m_consumers.erase(it);
                found = true;
                break;
            }
        }
        m_stats.consumers = static_cast<int>(m_consumers.size());
        // With nobody left, a later start begins a new run.
        m_idle = m_idle || m_consumers.empty();
        // On the encoder thread a callback is running inside deliver(), which holds m_callLock;
        // waiting for that lock here would block the thread on itself.
        if (!found || std::this_thread::get_id() == m_threadId) {
            return found;
        }
    }
    // A hand-out that began before the removal ends before this returns.
    std::lock_guard<std::mutex> calls(m_callLock);
    return true;
}

// Works as stop() does, for all consumers of one owner at once. The caller must not hold a lock
// that a callback needs, since this waits for the hand-out to end.
void CPacedEncoder::stopOwner(const void* owner)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_consumers.begin(); it != m_consumers.end();) {
            if (it->owner == owner) {
                it = m_consumers.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        m_stats.consumers = static_cast<int>(m_consumers.size());
        m_idle = m_idle || m_consumers.empty();
        if (!found || std::this_thread::get_id() == m_threadId) {
            return;
        }
    }
    std::lock_guard<std::mutex> calls(m_callLock);
}

SimEncoderStats CPacedEncoder::stats()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stats;
}

void CPacedEncoder::setPeriod(uint64_t numerator, uint64_t denominator)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (denominator == 0) {
        denominator = 1;
    }
    if (numerator == m_periodNum && denominator == m_periodDen) {
        return;
    }
    // Called from produce() for frame m_next - 1, which starts the new pace.
    if (!m_idle && m_next > 0) {
        // The base moves to the due time of the current frame, and the next frame follows one new
        // period later. At 40000 microseconds with frame 5 in hand, the base moves by 200000; a
        // new period of 20000 makes the next frame due 20000 after that. Frame numbers passed to
        // produce() go on from 1.
        m_base += offsetMicros(m_next - 1);
        m_next = 1;
    }
    m_periodNum = numerator;
    m_periodDen = denominator;
}

void CPacedEncoder::countFailure()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_stats.failures;
}

// Multiplies before dividing, so rounding does not add up: with a period of 1000000/30, frame 3 is
// due at 100000, not at three times 33333.
uint64_t CPacedEncoder::offsetMicros(uint64_t n) const { return n * m_periodNum / m_periodDen; }

bool CPacedEncoder::attached(const EncodeProc& proc)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Consumer& c : m_consumers) {
        if (c.proc == proc) {
            return true;
        }
    }
    return false;
}

void CPacedEncoder::run()
{
    std::vector<EncodedFrame> frames;
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_quit) {
        if (m_consumers.empty()) {
            m_idle = true;
            m_wake.wait(lock);
            continue;
        }
        const uint64_t now = Ravud::Clock::monotonicMicros();
        // A new run counts from now, so its first frame is due at once.
        if (m_idle) {
            m_idle = false;
            m_base = now;
            m_next = 0;
        }
        const uint64_t due = m_base + offsetMicros(m_next);
        if (now < due) {
            const int64_t wait = Ravud::Clock::realWaitMicros(static_cast<int64_t>(due - now));
            m_wake.wait_for(lock, std::chrono::microseconds(wait));
            continue;
        }
        const uint64_t n = m_next++;
        lock.unlock();
        frames.clear();
        // produce() gets the due time in milliseconds, not the actual time, so a late wake does
        // not shift it. When the thread is behind, the following frames come without a wait until
        // it has caught up.
        produce(n, due / 1000u, frames);
        deliver(frames);
        lock.lock();
        ++m_stats.periods;
    }
}

void CPacedEncoder::deliver(const std::vector<EncodedFrame>& frames)
{
    if (frames.empty()) {
        return;
    }
    std::lock_guard<std::mutex> calls(m_callLock);
    std::vector<Consumer> list;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The copy lets callbacks start or stop consumers freely. One that joins now gets its
        // first piece at the next hand-out.
        list = m_consumers;
    }
    uint64_t pieces = 0;
    uint64_t keys = 0;
    for (const EncodedFrame& frame : frames) {
        pieces += frame.pieces.size();
        keys += frame.key ? 1 : 0;
        for (const Memory::CPacket& piece : frame.pieces) {
            for (size_t i = 0; i < list.size(); ++i) {
                // Asked again before each piece, so a consumer removed halfway through gets no
                // more.
                if (!attached(list[i].proc)) {
                    continue;
                }
                // Each procedure gets a piece of its own: it may keep it or
                // write its header.
                Memory::CPacket own = piece;
                if (!own.makeWritable()) {
                    continue;
                }
                list[i].proc(m_channel, own);
            }
        }
    }
    // Frames and pieces are counted once, however many consumers took them.
    std::lock_guard<std::mutex> guard(m_lock);
    m_stats.frames += frames.size();
    m_stats.keyFrames += keys;
    m_stats.pieces += pieces;
}

}  // namespace simenc
}  // namespace qzsim
