// The bodies of the policy interface: an object that supports nothing.
#include "netautoadaptor/naa_policy.h"

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

// unsupported() stores the last error and returns false, so the conditional yields -1. The integer
// methods below share this form, and an implementation overrides what it supports.
int INAAPolicy::config(const NAAConfig&) { return unsupported() ? 0 : -1; }
int INAAPolicy::pushFrame(MediaFramePtr&) { return unsupported() ? 0 : -1; }
int INAAPolicy::popFrame(MediaFramePtr&) { return unsupported() ? 0 : -1; }
int INAAPolicy::getFrame(MediaFramePtr&) { return unsupported() ? 0 : -1; }
// Without a return value, the stored last error is the only sign of failure.
void INAAPolicy::setPopProc(PopProc) { unsupported(); }
int INAAPolicy::frameSize(int) { return unsupported() ? 0 : -1; }
int INAAPolicy::dataLength(int) { return unsupported() ? 0 : -1; }
int64_t INAAPolicy::frameDelay() { return unsupported() ? 0 : -1; }
void INAAPolicy::reset() { unsupported(); }
void INAAPolicy::setSpareProc(SpareProc) { unsupported(); }
void INAAPolicy::setUserData(void*) { unsupported(); }
void* INAAPolicy::getUserData()
{
    unsupported();
    return nullptr;
}
void INAAPolicy::setShieldLevel(int) { unsupported(); }
void INAAPolicy::dump(int) { unsupported(); }
int INAAPolicy::setAlgorithm(unsigned, unsigned, const void*, int) { return unsupported() ? 0 : -1; }
int INAAPolicy::enableAlgorithm(unsigned) { return unsupported() ? 0 : -1; }
// The output arguments stay untouched, so callers should initialise them beforehand.
void INAAPolicy::getRates(uint32_t&, uint32_t&) { unsupported(); }
void INAAPolicy::getUserInfo(UserInfo&) { unsupported(); }
void INAAPolicy::getConfig(NAAConfig&) { unsupported(); }
int INAAPolicy::getFrameRate() { return unsupported() ? 0 : -1; }
int INAAPolicy::setPushProc(const PushProc&) { return unsupported() ? 0 : -1; }
int INAAPolicy::setBufferStrategy(int) { return unsupported() ? 0 : -1; }
int INAAPolicy::setNetInfoProc(const NetInfoProc&, bool) { return unsupported() ? 0 : -1; }
// The reserved entries do nothing but store the error and answer false.
bool INAAPolicy::reserved1() { return unsupported(); }
bool INAAPolicy::reserved2() { return unsupported(); }
bool INAAPolicy::reserved3() { return unsupported(); }
bool INAAPolicy::reserved4() { return unsupported(); }
bool INAAPolicy::reserved5() { return unsupported(); }
bool INAAPolicy::reserved6() { return unsupported(); }
bool INAAPolicy::reserved7() { return unsupported(); }
bool INAAPolicy::reserved8() { return unsupported(); }
bool INAAPolicy::reserved9() { return unsupported(); }
bool INAAPolicy::reserved10() { return unsupported(); }
bool INAAPolicy::reserved11() { return unsupported(); }
bool INAAPolicy::reserved12() { return unsupported(); }
bool INAAPolicy::reserved13() { return unsupported(); }
bool INAAPolicy::reserved14() { return unsupported(); }
bool INAAPolicy::reserved15() { return unsupported(); }

// Guards the bands built by computeThresholds: a positive threshold strictly below maxQueueDelay,
// and a sampling slot of at least 1000. Threshold 1000 with maxQueueDelay 3000 passes; equal
// values fail.
bool checkNAAConfig(const NAAConfig& c)
{
    if (!(c.threshold > 0 && c.maxQueueDelay > c.threshold && c.statSlot >= 1000)) {
        NAA_WARN("Unbefitting param,maxQueueDelay:%d threshold:%d, statSlot%d\n", c.maxQueueDelay, c.threshold,
                 c.statSlot);
        return false;
    }
    // Matters only when the encoder is adjusted: the quiet period before an increase must not be
    // shorter than the longest tolerated queue delay.
    if ((c.policy & (policyAdjustBitRate | policyAdjustFrameRate)) != 0 && c.resumeSlot < c.maxQueueDelay) {
        NAA_WARN("Unbefitting param,resumeSlot:%d maxQueueDelay:%d\n", c.resumeSlot, c.maxQueueDelay);
        return false;
    }
    return true;
}

// Derives the level that pushFrame uses for sampling and dropping. The kind is tested first, so
// for 'A' the other two arguments have no influence.
int mediaInfoToLevel(uint8_t kind, uint8_t videoType, uint8_t svcLayer)
{
    if (kind == 'A') {
        return levelPriority;
    }
    // Unknown kinds get the same level as unknown video types in the switch below.
    if (kind != 'V') {
        return 7;
    }
    switch (videoType) {
    // The small numbers and the letters are distinct byte values, so both ways of writing a type
    // are accepted.
    case 1:
    case 'I':
    case 'J':
        return 1;
    case 2:
        return 2;
    case 'P':
        // Layers 0 to 7 map to levels 3 to 10, so layer 2 gives 5. Layer 8 and above are held at
        // 10 with a warning, which keeps the result within the same range.
        if (svcLayer >= 8) {
            NAA_WARN("Over-flowing level, type:%c, vtype:%c, svc:%d\n", 'V', videoType, svcLayer);
            return 10;
        }
        return svcLayer + 3;
    default:
        return 7;
    }
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
