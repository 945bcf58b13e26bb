// The policy implementation (see naa_policy.h); the NAA manager and the
// tests reach it by this name.
#ifndef NETAUTOADAPTOR_NAA_POLICY_IMP_H
#define NETAUTOADAPTOR_NAA_POLICY_IMP_H

#include <stdint.h>

#include "infra/mutex.h"
#include "infra/signal.h"
#include "netautoadaptor/array_item.h"
#include "netautoadaptor/frame_queue.h"
#include "netautoadaptor/naa_policy.h"
#include "netautoadaptor/shared_options.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CEncodeAdjust;

// Bytes and frames since the last sample.
struct CRateMeter {
    uint64_t bytes = 0;
    uint64_t start = 0;
    uint32_t frames = 0;
    uint32_t rate = 0;       // kbit/s at the last sample
    uint32_t frameRate = 0;  // frames/s at the last sample

    void add(uint32_t n, uint64_t now);
    void sample(uint64_t now);
    void reset() { *this = CRateMeter(); }
};

// Every operation takes the policy's lock (re-entrant) except getUserData.
// Lock order: NAA manager, stream channel, then policy; the push procedure,
// the net-information procedures and the encoder adjuster run under it.
class CNAAPolicyImp : public INAAPolicy, public CArrayItem<0> {
public:
    enum { strategyDefault = 0, strategyFluency = 1, strategyRealtime = 2 };

    explicit CNAAPolicyImp(const UserInfo& userInfo);
    ~CNAAPolicyImp() override;

    int config(const NAAConfig& config) override;
    int pushFrame(MediaFramePtr& frame) override;
    int popFrame(MediaFramePtr& frame) override;
    int getFrame(MediaFramePtr& frame) override;
    void setPopProc(PopProc proc) override;
    int frameSize(int level) override;
    int dataLength(int level) override;
    int64_t frameDelay() override;
    void reset() override;
    void setSpareProc(SpareProc proc) override;
    void setUserData(void* data) override;
    void* getUserData() override;
    void setShieldLevel(int level) override;
    void dump(int reserved) override;
    int setAlgorithm(unsigned alg, unsigned state, const void* param, int paramSize) override;
    int enableAlgorithm(unsigned alg) override;
    void getRates(uint32_t& in, uint32_t& out) override;
    void getUserInfo(UserInfo& info) override;
    void getConfig(NAAConfig& config) override;
    int getFrameRate() override;
    int setPushProc(const PushProc& proc) override;
    int setBufferStrategy(int strategy) override;
    int setNetInfoProc(const NetInfoProc& proc, bool attach) override;

    // The manager's share of the buffer, unless the configuration chose a
    // size of its own; 0.
    int adjustBufferSize(uint32_t bytes);

    // For the manager, the console and tests (each takes the lock).
    uint32_t bufferCapacity();
    int bufferStrategy();
    bool congested();
    int netLevel();
    uint32_t dropCount();
    uint32_t dropLimit();
    uint32_t retryCount();
    const CSharedOptions& options() const { return m_options; }

private:
    class CLockHelper : public ILockHelper {
    public:
        explicit CLockHelper(Ravud::CMutex& lock) : m_lock(lock) {}
        void unlock() override RAVUD_NO_THREAD_SAFETY_ANALYSIS { m_lock.leave(); }
        void lock() override RAVUD_NO_THREAD_SAFETY_ANALYSIS { m_lock.enter(); }

    private:
        Ravud::CMutex& m_lock;
    };

    void computeThresholds();
    void selectDropMethod(int strategy);
    int networkLevel(uint64_t delay) const;
    bool sampleDue(uint64_t t);
    int runDropMethod(int64_t delay, int level, int stage);
    void adjustEncoder(uint64_t t, int64_t delay);
    uint32_t estimate();

    mutable Ravud::CMutex m_lock;
    CSharedOptions m_options;
    CEncodeAdjust* m_encodeAdjust = nullptr;
    CRateMeter m_inMeter;
    CRateMeter m_outMeter;
    int64_t m_estimatorId = -1;
    PopProc m_popProc;
    PushProc m_pushProc;
    Ravud::TSignal<NetInfoProc> m_netInfoProcs{8};
    CLockHelper m_lockHelper{m_lock};
    void* m_userData = nullptr;
    NAAConfig m_config;
    CFrameQueue* m_frameQueue;
    int m_bufferStrategy = 0;
    uint32_t m_fps = 25;
    bool m_congested = false;
    int m_netLevel = 0;
    uint32_t m_inRate = 0;
    uint32_t m_outRate = 0;
    uint32_t m_estRate = 0;
    uint32_t m_low = 50;
    uint32_t m_bottom = 0;
    uint32_t m_medium = 0;
    uint32_t m_top = 0;
    uint32_t m_dropCount = 0;
    uint32_t m_dropLimit = 4;
    uint32_t m_retryCount = 1;
    uint32_t m_lastDecreaseRate = 0;
    uint32_t m_lastMethod = 0;
    uint64_t m_lastActionTime = 0;
    uint64_t m_lastSampleTime = 0;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
