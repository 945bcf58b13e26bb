// The conversion engine behind the convertor components: a process-wide
// table of conversions (handles 1..4095), each joining a stream parser
// handle, a per-target converter and the converter's packager. Any thread
// may call; every call on a handle holds that handle's lock for its whole
// run (re-entrant), so one conversion's calls are serialised while different
// conversions run in parallel. Converter output callbacks run inside
// inputData or stop, under that lock: they must not call back into the same
// handle from another thread.
#ifndef STREAMPACKAGE_CONVERTOR_STREAM_CONV_MANAGER_H
#define STREAMPACKAGE_CONVERTOR_STREAM_CONV_MANAGER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "memory/packet.h"
#include "streampackage_convertor/stream_conv.h"

namespace Korvex {
namespace StreamConvertor {

// Results of the manager.
enum {
    CONV_MGR_OK = 0,
    CONV_MGR_BAD_HANDLE = 1,     // 0, out of range, free slot, or no free slot
    CONV_MGR_NO_CONVERTER = 2,   // no converter for the target
    CONV_MGR_BAD_ARGUMENT = 4,   // bad argument, parser failure, failed parameter call
    CONV_MGR_NO_MEMORY = 9,
    CONV_MGR_KEY_COPY = 10,
    CONV_MGR_NOT_READY = 13,
    CONV_MGR_KEY_MISMATCH = 14,
};

// A package conversion ("ts_new", "ps_new"): a "StreamParser" component, the
// target's converter and a "StreamPackage" component; its owner serialises
// the calls.
struct CPackageConversion;

class CStreamConvManager {
public:
    enum { kSlots = 4096, kParserBuffer = 0x100000, kMaxTarget = 23 };

    static CStreamConvManager& instance();

    // Stream conversion (source 20 parses RTP; anything else detects).
    int createStreamConvertor(int source, int target, StreamOutputCallback callback, void* user, int32_t* handle);
    // File-type conversion whose output goes to the callback.
    int createCallbackConvertor(int target, FileOutputCallback callback, void* user, int32_t* handle,
                                uint32_t preHeaderLength);
    // File-type conversion into the file at path (created, truncated).
    int createFileConvertor(int target, const char* path, int32_t* handle, uint32_t preHeaderLength);

    int inputData(int32_t handle, const uint8_t* data, int32_t length);
    // One frame found by a file parser, as if the stream parser had found
    // it; the same codes as inputData.
    int inputFrame(int32_t handle, const SPFrameInfo* frame);
    // Writes the output's tail.
    int stop(int32_t handle);
    int release(int32_t handle);
    // The packager's index data: its length (> 0) when there is some.
    int getOutputData(int32_t handle, StreamPackage::SGIndexData* out);
    int setEncryptKey(int32_t handle, int32_t kind, const uint8_t* key, int32_t length);
    int setErrorCallback(ErrorCallback callback, void* user, int32_t handle);
    int setConvertMode(int32_t handle, int64_t mode);
    int setPackageParam(int32_t handle, const char* name, int64_t value);
    int getPackageParam(int32_t handle, const char* name, int64_t* value);
    int setPackageParamData(int32_t handle, const char* name, const uint8_t* data, uint32_t length);
    int getPackageParamData(int32_t handle, const char* name, uint8_t* destination, uint32_t* length);
    // Output files opened so far (MP4 family, name "filecount"); 0 otherwise.
    int getFileCount(int32_t handle, const char* name);
    // 0, or 14 (and the error callback hears 14) when the frame carries a
    // key-check value that the stored key does not give.
    int checkKey(int32_t handle, const SPFrameInfo& frame);

    // Package conversion for targets 15 and 16 (not in the table); 4 for
    // another target or a part that cannot be made, 9 without memory.
    int createPackageConvertor(int target, CPackageConversion** out);
    // Appends source bytes; 4 for null arguments, 13 when not ready.
    int inputRawData(CPackageConversion* conversion, const uint8_t* data, int32_t length);
    // Parses what was appended and packages every frame found into packet,
    // one after the other up to its size; the packet is then resized to the
    // bytes written (0 when no frame was packaged). 4 for null arguments, 13
    // when not ready.
    int inputPacket(CPackageConversion* conversion, Memory::CPacket& packet);
    static void releasePackageConvertor(CPackageConversion* conversion);

    // Conversions alive now.
    int liveCount();

    struct Record;

private:
    struct Entry {
        std::recursive_mutex lock;
        // Set under the allocation lock, cleared under the entry lock.
        std::atomic<Record*> record{nullptr};
    };

    CStreamConvManager() = default;
    // Hands the parser's queued frames to the converter; the first code
    // other than 0 of the key check or the converter, else 0.
    int deliverFrames(int32_t handle, Record* record);
    int deliverFrame(int32_t handle, Record* record, const SPFrameInfo& frame);

    // A free slot marked as being built, or 0 when the table is full.
    int32_t reserve();
    void unreserve(int32_t slot);
    int create(Record* record, int32_t slot, int32_t* handle);
    Record* newRecord(int source, int target, int* result);
    // A reserved slot and a record with its converter; null with *result
    // set (and the slot given back) when one is missing: noConverter for a
    // target without a converter.
    Record* startRecord(int source, int target, int noConverter, int32_t* slot, int* result);
    static void destroyRecord(Record* record);

    Entry m_entries[kSlots];
    // Scan and store of a free entry happen under this lock, so two
    // creations never take the same handle.
    std::mutex m_allocate;
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
