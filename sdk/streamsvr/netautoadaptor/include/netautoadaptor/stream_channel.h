// Drains one policy into one consumer: pops frames and offers their bytes,
// in pieces, until the consumer has taken them all. Driven by a pacing
// thread once per cycle, or in synchronous mode by the thread that pushes.
// Optional handlers limit each offer: CUniform spreads a large frame over
// several cycles, CConstrain keeps a byte budget per 500-ms window.
#ifndef NETAUTOADAPTOR_STREAM_CHANNEL_H
#define NETAUTOADAPTOR_STREAM_CHANNEL_H

#include <stdint.h>

#include "infra/function.h"
#include "memory/shared_ptr.h"
#include "netautoadaptor/naa_policy.h"
#include "netautoadaptor/simple_factory.h"

namespace Korvex {
namespace NetAutoAdaptor {

enum HandlePolicy { HdlNone = 0, HdlUniform = 0x1, HdlConstrain = 0x2 };
enum SrcMode { SrcModeRT = 0, SrcModeFL = 1, SrcModeNT = 2 };
enum SendMode { SendModeNormal = 0, SendModeFast = 0x1, SendModeSync = 0x2 };

struct ChannelInfo {
    int32_t hdlPolicy;
    int32_t srcMode;
    int32_t bandwidth;  // kbit/s, for CConstrain
    int32_t keyLevel;   // for CUniform; outside 1..10 means 1
    int32_t sendMode;
    uint8_t reserved[44];
};
static_assert(sizeof(ChannelInfo) == 64, "ChannelInfo is 64 bytes");

// Even spreading of large frames over cycles.
class CUniform {
public:
    class CFactory : public ISimpleFactory {
    public:
        CFactory() { registerFactory("CUniform"); }
        ~CFactory() override { unregisterFactory("CUniform"); }
        virtual CUniform* create(int slotMs);
        static CFactory& instance();
    };

    // slotMs: the pacing slot (at least 10 is used).
    explicit CUniform(int slotMs);
    virtual ~CUniform() {}
    virtual void setRate(int fps, int keyLevel);
    // Starts a frame; the piece size.
    virtual int beginFrame(int level, int size);
    virtual int piecesLeft() const { return m_piecesLeft; }
    // The next piece's length; true for the last piece.
    virtual bool nextPiece(int& length);
    // Mode 0: n bytes not taken go back; mode 1: n more bytes were taken.
    virtual void account(int n, int mode);

    int pieces(int level) const { return m_pieces[level]; }
    int gopLength() const { return m_gop; }

private:
    int m_slot;
    int m_pieces[11];
    int m_piecesLeft = 0;
    int m_bytesLeft = 0;
    int m_pieceSize = 0;
    int m_keyLevel = 1;
    int m_fps = 30;
    int m_gop = 1;
    int m_sinceKey = 0;
};

// A byte budget per window.
class CConstrain {
public:
    class CFactory : public ISimpleFactory {
    public:
        CFactory() { registerFactory("CConstrain"); }
        ~CFactory() override { unregisterFactory("CConstrain"); }
        virtual CConstrain* create();
        static CFactory& instance();
    };

    CConstrain() {}
    virtual ~CConstrain() {}
    // The budget of kbps over windowMs (64-bit arithmetic).
    virtual void init(int kbps, int windowMs);
    // Cuts length to what the window still allows; always false.
    virtual bool allow(int& length, uint64_t nowMs);
    // Mode 0: n more bytes used; mode 1: n bytes given back.
    virtual void account(int n, int mode);

    int64_t budget() const { return m_budget; }
    int64_t used() const { return m_used; }

private:
    int m_window = 500;
    int64_t m_budget = -1;
    int64_t m_used = 0;
    // The first window begins at the first pass: the clock counts from the
    // process's start, so a young process reads below one window.
    bool m_begun = false;
    uint64_t m_start = 0;
};

class CStreamChannel {
public:
    // (frame, bytes offered from its read position, last piece, identity) →
    // bytes taken; 0: none now; -1: failed (the rest of the frame is
    // dropped); below -1: stop without dropping.
    typedef Ravud::TFunction4<int, MediaFramePtr&, int, bool, const UserInfo&> ConsumeProc;
    enum { stateClosed = 0, stateCreated = 1, stateRunning = 2, statePaused = 3 };

    static Memory::TSharedPtr<CStreamChannel> create(const NAAPolicyPtr& policy);
    ~CStreamChannel();

    // -1 for an empty consumer. Any state; applies from the next pass.
    int config(const ChannelInfo& info, const ConsumeProc& proc);
    // self must hold this channel. Created: registers with the pacing
    // threads; paused: discards the policy's queue and runs again.
    int start(const Memory::TSharedPtr<CStreamChannel>& self);
    int pause();
    // Waits for a pass in progress; the pacing thread then drops the channel.
    int close();
    void dumpConfigInformation();
    int state();

    struct Internal;

private:
    explicit CStreamChannel(Internal* internal);
    CStreamChannel(const CStreamChannel&) = delete;
    CStreamChannel& operator=(const CStreamChannel&) = delete;

    Internal* m_internal;
};

typedef Memory::TSharedPtr<CStreamChannel> StreamChannelPtr;

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
