// Joins one policy to the video encoder that feeds its stream: lowers and
// restores the encoder's bit rate (and frame rate) when the policy decides.
// Made by name ("CEncodeAdjust") through the simple factory registry.
#ifndef NETAUTOADAPTOR_ENCODE_ADJUST_H
#define NETAUTOADAPTOR_ENCODE_ADJUST_H

#include "netautoadaptor/array_item.h"
#include "netautoadaptor/naa_types.h"
#include "netautoadaptor/shared_options.h"
#include "netautoadaptor/simple_factory.h"
#include "netautoadaptor/video_fmt.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CAdjustAlg;
struct EncodeAdjustInternal;

// Index 0 is its place in its uid group, index 1 in its source group.
class CEncodeAdjust : public CArrayItem<0>, public CArrayItem<1> {
public:
    // Registered under "CEncodeAdjust" while it lives; one per process.
    class CFactory : public ISimpleFactory {
    public:
        CFactory();
        ~CFactory() override;
        // A new adjuster for the options (not owned; they outlive it).
        virtual CEncodeAdjust* create(CSharedOptions* options);
        // The process-wide instance, constructed (and registered) on first use.
        static CFactory& instance();
    };

    explicit CEncodeAdjust(CSharedOptions* options);
    ~CEncodeAdjust() override;
    CEncodeAdjust(const CEncodeAdjust&) = delete;
    CEncodeAdjust& operator=(const CEncodeAdjust&) = delete;

    // Finds the encoder and creates the algorithm for the policy flags
    // (0x1 bit rate, 0x8 frame rate); false when either is impossible.
    virtual bool setPolicy(unsigned policy);
    // Posts the request to the group manager's worker; false without an
    // algorithm. Policy's thread.
    virtual bool notifyAdjust(const AdjustRequest& request);
    // Applies a request to the encoder. Group manager's worker.
    virtual bool executeAdjust(const AdjustRequest& request);
    // 0..100: where the current bit rate stands in the encoder's range.
    virtual int fidelity();
    virtual bool testForceSync();
    // Withdraws a pending request and, when this is the encoder's only
    // consumer, puts the encoder back to its preset format.
    virtual bool restore();
    virtual void dump();

    CSharedOptions* options() const { return m_options; }
    CAdjustAlg* algorithm() const { return m_adjustAlg; }

protected:
    bool init();
    bool update();

private:
    // The encoder's range with the minimum-ratio floor applied.
    bool rangeOf(VideoFmtArgs& min, VideoFmtArgs& max);

    CSharedOptions* m_options;
    CAdjustAlg* m_adjustAlg = nullptr;
    EncodeAdjustInternal* m_internal;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
