// The adaptive-sending policy of one outgoing stream: frames pushed by the
// source wait in a level-aware queue until a stream channel pops them; the
// policy measures the input and output rates and the queue delay, drops
// less important frames when the queue grows old and reports its
// decisions to net-information procedures and an encoder adjuster.
#ifndef NETAUTOADAPTOR_NAA_POLICY_H
#define NETAUTOADAPTOR_NAA_POLICY_H

#include <stdint.h>

#include "infra/function.h"
#include "memory/shared_ptr.h"
#include "netautoadaptor/media_frame.h"
#include "netautoadaptor/naa_types.h"

namespace Korvex {
namespace NetAutoAdaptor {

// The hook through which an encoder could be reconfigured; every body
// answers -1 (no encoder to adjust here).
class IEncodeConfig {
public:
    struct Record {
        uint32_t words[16];
    };
    virtual ~IEncodeConfig() {}
    virtual int getConfig(int, int, void*) { return -1; }
    virtual int setConfig(Record, int) { return -1; }
    virtual int getCaps(int, int, void*) { return -1; }
    virtual int notify(int, int, int, void*) { return -1; }
};

// true when threshold > 0, maxQueueDelay > threshold, statSlot >= 1000 and,
// with an adjustment flag, resumeSlot >= maxQueueDelay; otherwise a warning
// line and false.
bool checkNAAConfig(const NAAConfig& config);

// The queue level of a stream frame from its media kind ('V', 'A'), video
// frame type and SVC layer.
int mediaInfoToLevel(uint8_t kind, uint8_t videoType, uint8_t svcLayer);

// The base bodies store the "unsupported" last error (0x10030010) and fail.
class INAAPolicy {
public:
    // Lets a push procedure release the policy's lock while it works.
    class ILockHelper {
    public:
        virtual void unlock() = 0;
        virtual void lock() = 0;
        virtual ~ILockHelper() {}
    };

    // Fills the frame pointer; negative for none.
    typedef Ravud::TFunction1<int, MediaFramePtr&> PopProc;
    // (pushed frame, the policy's lock helper, the policy's identity); called
    // with the policy's lock held after every push. The result is ignored.
    typedef Ravud::TFunction3<int, MediaFramePtr&, ILockHelper*, const UserInfo*> PushProc;
    typedef Ravud::TFunction0<void> SpareProc;
    // (identity, decision); called with the policy's lock held.
    typedef Ravud::TFunction2<void, const UserInfo*, const AdjustRequest*> NetInfoProc;

    // A policy configured with the manager's default configuration and
    // joined to the manager; empty when it cannot be built.
    static Memory::TSharedPtr<INAAPolicy> create(const UserInfo& userInfo,
                                                 const Memory::TSharedPtr<IEncodeConfig>& encodeConfig);

    virtual ~INAAPolicy() {}
    virtual int config(const NAAConfig& config);
    // 0 queued, -1 refused (the frame stays with the caller).
    virtual int pushFrame(MediaFramePtr& frame);
    virtual int popFrame(MediaFramePtr& frame);
    virtual int getFrame(MediaFramePtr& frame);
    virtual void setPopProc(PopProc proc);
    // Level 0: every frame; 1..10; -11 priority. 0 for other levels.
    virtual int frameSize(int level);
    virtual int dataLength(int level);
    // Age in ms of the oldest normal frame; 0 without one.
    virtual int64_t frameDelay();
    virtual void reset();
    virtual void setSpareProc(SpareProc proc);
    virtual void setUserData(void* data);
    virtual void* getUserData();
    virtual void setShieldLevel(int level);
    virtual void dump(int reserved);
    virtual int setAlgorithm(unsigned alg, unsigned state, const void* param, int paramSize);
    virtual int enableAlgorithm(unsigned alg);
    virtual void getRates(uint32_t& in, uint32_t& out);
    virtual void getUserInfo(UserInfo& info);
    virtual void getConfig(NAAConfig& config);
    virtual int getFrameRate();
    virtual int setPushProc(const PushProc& proc);
    virtual int setBufferStrategy(int strategy);
    // The new count of attached procedures, or a negative code.
    virtual int setNetInfoProc(const NetInfoProc& proc, bool attach);

    virtual bool reserved1();
    virtual bool reserved2();
    virtual bool reserved3();
    virtual bool reserved4();
    virtual bool reserved5();
    virtual bool reserved6();
    virtual bool reserved7();
    virtual bool reserved8();
    virtual bool reserved9();
    virtual bool reserved10();
    virtual bool reserved11();
    virtual bool reserved12();
    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
};

typedef Memory::TSharedPtr<INAAPolicy> NAAPolicyPtr;

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
