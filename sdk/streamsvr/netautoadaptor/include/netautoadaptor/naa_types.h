// Records that every part of the adaptive sending shares: the identity of a
// stream, its configuration, an adjustment report, and the trace mask.
#ifndef NETAUTOADAPTOR_NAA_TYPES_H
#define NETAUTOADAPTOR_NAA_TYPES_H

#include <stdint.h>

#include <atomic>

namespace Korvex {
namespace NetAutoAdaptor {

// The identity of one adaptively sent stream. Stream type 0 is the main
// stream, any other value an auxiliary one.
struct UserInfo {
    int32_t ChannelId;
    int32_t StreamType;
    int32_t Uid;
    int32_t Reserved[5];
};
static_assert(sizeof(UserInfo) == 32, "UserInfo is eight words");

// Policy flags of NAAConfig.
enum NAAPolicyFlags : uint32_t {
    policyAdjustBitRate = 0x1,
    policyAdjustFrameRate = 0x8,
    policyDropFrame = 0x100,
};

// Configuration of one policy. Times in milliseconds, maxDataLength in KiB
// (0 lets the manager share out the buffer). role 0: decisions go to the
// encoder adjuster too; otherwise only to the net-information procedures.
struct NAAConfig {
    uint32_t policy;
    int32_t maxQueueDelay;
    int32_t maxDataLength;
    int32_t threshold;
    int32_t statSlot;
    int32_t resumeSlot;
    uint8_t role;
    uint8_t reserved[39];
};
static_assert(sizeof(NAAConfig) == 64, "NAAConfig is 64 bytes");

// {0x100, 8000, 0, 2000, 2000, 20000, role 0}.
NAAConfig defaultNAAConfig();

// What a policy reports after an adjustment decision.
struct AdjustRequest {
    enum { methodDecrease = 1, methodIncrease = 2, methodRestore = 3 };
    uint32_t bandwidth;  // kbit/s
    uint32_t delay;      // ms
    uint32_t method;
    uint32_t reserved[13];
};
static_assert(sizeof(AdjustRequest) == 64, "AdjustRequest is sixteen words");

// Bits of the trace mask.
enum TraceBits : uint32_t {
    traceAdjust = 0x1,
    traceDrop = 0x4,
    traceStatistics = 0x8,
    traceConfig = 0x10,
    traceFrames = 0x10000,
};

// The process-wide trace mask (initially 0x11): information lines of a kind
// are written only while its bit is set. Errors and warnings always are.
// Any thread.
extern std::atomic<uint32_t> LogLevel;

// Levels of queued frames: 1 (key) .. 10 (least important), and the
// priority level of audio.
enum { levelKey = 1, levelMax = 10, levelPriority = -11 };

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
