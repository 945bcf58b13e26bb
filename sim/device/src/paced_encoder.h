// The simulated encoders' common part: a thread that makes one frame per
// period on the kit's clock (so a test clock drives it), and the started
// procedures that receive the frames' pieces.
#ifndef DEVICESIM_SRC_PACED_ENCODER_H
#define DEVICESIM_SRC_PACED_ENCODER_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "devicecomponents/device_components.h"
#include "devicesim/sim_media.h"
#include "memory/packet.h"

namespace qzsim {
namespace simenc {

// One encoded frame as the pieces handed out, in order.
struct EncodedFrame {
    std::vector<Korvex::Memory::CPacket> pieces;
    bool key = false;
};

// Cuts a whole private frame into pieces of at most pieceSize bytes (0: one
// piece), each with the 128-byte header: kind and letter, begin and end
// flags, the whole length, the new-format flag, the stream number, the time
// stamp (ms), the wall time and the sequence.
struct PieceFacts {
    int letter = 'P';        // 'I', 'P', 'A'
    int encodeCode = 0;
    int newFormat = 0;
    int stream = 0;
    uint64_t stampMs = 0;
    double wallSeconds = 0;
    uint32_t sequence = 0;
};
bool cutPieces(const std::vector<uint8_t>& frame, int pieceSize, const PieceFacts& facts, EncodedFrame& out);

class CPacedEncoder {
public:
    typedef Korvex::Media::EncodeProc EncodeProc;

    // channel: what the procedures receive with each piece.
    CPacedEncoder(int channel, uint64_t periodNumerator, uint64_t periodDenominator);
    virtual ~CPacedEncoder();
    CPacedEncoder(const CPacedEncoder&) = delete;
    CPacedEncoder& operator=(const CPacedEncoder&) = delete;

    // owner: the instance that started it, so that releasing the instance
    // stops what it started. false for an empty or already started proc.
    bool start(const EncodeProc& proc, const void* owner);
    // false when proc was not started. Waits for a call of proc running on
    // another thread; called from inside a call, the calls end there.
    bool stop(const EncodeProc& proc);
    void stopOwner(const void* owner);
    SimEncoderStats stats();
    // Ends the thread and forgets every procedure; nothing is made or called
    // after it returns (unless called from inside a call). Derived classes
    // call it first in their destructor.
    void shutdown();

protected:
    // The period in microseconds as a fraction. Called from produce(), the
    // frame being made starts the new pace.
    void setPeriod(uint64_t numerator, uint64_t denominator);
    // Frame n of a run (numbering restarts when procedures come back after
    // none were left), due at stampMs on the monotonic clock: zero, one or
    // more whole frames. Runs on the encoder's thread only.
    virtual void produce(uint64_t n, uint64_t stampMs, std::vector<EncodedFrame>& out) = 0;
    void countFailure();

private:
    struct Consumer {
        EncodeProc proc;
        const void* owner;
    };
    void run();
    bool attached(const EncodeProc& proc);
    void deliver(const std::vector<EncodedFrame>& frames);
    uint64_t offsetMicros(uint64_t n) const;

    const int m_channel;
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Held while a frame's pieces are handed out: stop waits on it.
    std::mutex m_callLock;
    std::vector<Consumer> m_consumers;
    std::thread m_thread;
    std::thread::id m_threadId;
    bool m_quit = false;
    uint64_t m_periodNum;
    uint64_t m_periodDen;
    uint64_t m_base = 0;
    uint64_t m_next = 0;
    bool m_idle = true;
    SimEncoderStats m_stats;
};

}  // namespace simenc
}  // namespace qzsim

#endif
