/*
 * Keeps a table of media conversions that callers address by integer handle, and moves each one's
 * data from a stream parser into a format converter. The create calls reserve a slot, build a
 * record outside the table and publish it last. After that inputData cuts bytes into frames,
 * checks their key and passes them to the converter; stop flushes what is pending and release
 * frees the slot. A second path, near the end, works on CPackageConversion objects that the caller
 * holds directly: raw bytes are gathered first, then parsed and packaged into a packet.
 */
#include "streampackage_convertor/stream_conv_manager.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "component/component.h"
#include "streampackage_base/key_check.h"
#include "streampackage_component/stream_package_component.h"
#include "streamparser/stream_parser.h"
#include "streamparser/stream_parser_api.h"

namespace Korvex {
namespace StreamConvertor {

using namespace StreamPackage;

// State of one table conversion. It owns the parser handle and the converter, both freed by
// destroyRecord, so a Record must not be dropped with a plain delete. Once published it is reached
// under the lock of its table entry.
struct CStreamConvManager::Record {
    int32_t parser = 0;
    IStreamConv* converter = nullptr;
    StreamOutputCallback streamCallback = nullptr;
    void* streamUser = nullptr;
    ErrorCallback errorCallback = nullptr;
    void* errorUser = nullptr;
    int target = -1;
    // 0 until a create call is nearly done, then 1 for file and callback conversions or 2 for
    // stream ones. The input calls test only for 0, which they answer with CONV_MGR_NOT_READY.
    int state = 0;
    // Second copy of the key given to the parser, kept so checkKey can compare it with the check
    // value a frame carries. Empty means no check is made.
    std::vector<uint8_t> key;
};

namespace {

// Marks an entry taken while its conversion is being built.
CStreamConvManager::Record* const kBuilding = reinterpret_cast<CStreamConvManager::Record*>(uintptr_t(1));

// Targets whose converter the create calls cast to CMP4StreamConv. The cast is unchecked, so this
// list has to agree with what createConverter builds for these numbers.
bool isMp4Target(int target)
{
    return target == 3 || target == 10 || target == 17 || target == 18 || target == 19 || target == 23;
}

// Same rule for CPSStreamConv. These numbers serve stream, callback and file conversions alike;
// only the arguments to open differ.
bool isPsTarget(int target)
{
    return target == 1 || target == 4 || target == 5 || target == 21 || target == 22;
}

// Goes by the converter's own type number, not the target, and accepts null. Callers can therefore
// use the result as the test for whether MP4-only calls apply.
CMP4StreamConv* mp4Of(IStreamConv* c)
{
    return c != nullptr && c->getType() == 3 ? static_cast<CMP4StreamConv*>(c) : nullptr;
}

}  // namespace

// Initialisation of a function-local static is thread-safe, so concurrent first calls still get
// one manager.
CStreamConvManager& CStreamConvManager::instance()
{
    // Lives for the process: conversions may still be released from static
    // destructors of other objects.
    static CStreamConvManager* manager = new CStreamConvManager;
    return *manager;
}

// Builds a record that no other thread can see yet, so no entry lock is needed. A missing
// converter is not an error here: target -1 gives a record with a null converter and CONV_MGR_OK,
// and startRecord turns that into the code its caller chose.
CStreamConvManager::Record* CStreamConvManager::newRecord(int source, int target, int* result)
{
    Record* r = new (std::nothrow) Record;
    if (r == nullptr) {
        *result = CONV_MGR_NO_MEMORY;
        return nullptr;
    }
    // Only source 20 fixes the parser's type up front. Any other value, including the -1 passed
    // for callback and file conversions, takes the general parser.
    r->parser = source == 20 ? stream_parser_create_with_type(20, kParserBuffer) : stream_parser_create(kParserBuffer);
    // 0 is the parser's failure value, and destroyRecord skips it when cleaning up the half-built
    // record.
    if (r->parser == 0) {
        destroyRecord(r);
        *result = CONV_MGR_BAD_ARGUMENT;
        return nullptr;
    }
    r->converter = target >= 0 && target <= kMaxTarget ? createConverter(target) : nullptr;
    r->target = target;
    *result = CONV_MGR_OK;
    return r;
}

// Accepts null and half-built records, so the error paths can call it at any stage. It does not
// touch the table; clearing the slot is up to the caller.
void CStreamConvManager::destroyRecord(Record* r)
{
    if (r == nullptr) {
        return;
    }
    if (r->parser != 0) {
        stream_parser_destroy(r->parser);
    }
    delete r->converter;
    delete r;
}

// Finds the lowest free slot. The search starts at 1 because slot numbers become handles and 0
// means "no slot", which is also the answer when the table is full.
int32_t CStreamConvManager::reserve()
{
    // Finding an empty entry and marking it must be one step. Without this lock two threads could
    // both see slot 5 empty and both return it.
    std::lock_guard<std::mutex> guard(m_allocate);
    for (int32_t i = 1; i < kSlots; ++i) {
        if (m_entries[i].record.load() == nullptr) {
            m_entries[i].record.store(kBuilding);
            return i;
        }
    }
    return 0;
}

// Only for a slot that still holds kBuilding and belongs to the calling create. A published record
// would be leaked, since nothing is destroyed here.
void CStreamConvManager::unreserve(int32_t slot)
{
    m_entries[slot].record.store(nullptr);
}

// Common first half of the three table create calls. On success the caller owns both the record
// and the slot and must end with create, or with destroyRecord and unreserve; on failure both are
// already given back and result says why.
CStreamConvManager::Record* CStreamConvManager::startRecord(int source, int target, int noConverter, int32_t* slot,
                                                            int* result)
{
    // The slot first: a full table answers 1 before anything is built.
    *slot = reserve();
    if (*slot == 0) {
        *result = CONV_MGR_BAD_HANDLE;
        return nullptr;
    }
    Record* r = newRecord(source, target, result);
    if (r == nullptr) {
        unreserve(*slot);
        return nullptr;
    }
    if (r->converter == nullptr) {
        destroyRecord(r);
        unreserve(*slot);
        *result = noConverter;
        return nullptr;
    }
    return r;
}

// Replaces kBuilding with the finished record, which makes the handle usable, so every setup step
// has to come before it. Taking the entry lock also waits for a release that has emptied this slot
// but is still destroying the old record.
int CStreamConvManager::create(Record* record, int32_t slot, int32_t* handle)
{
    std::lock_guard<std::recursive_mutex> lock(m_entries[slot].lock);
    m_entries[slot].record.store(record);
    *handle = slot;
    return CONV_MGR_OK;
}

// Output goes to the callback as a stream. Several formats use a different target number here than
// in the file and callback variants, with the same class behind both: 12 against 11 for
// CKAVStreamConv, 9 against 6 for CFLVStreamConv, 14 against 13 for CAVIStreamConv, 8 against 7
// for CASFStreamConv.
int CStreamConvManager::createStreamConvertor(int source, int target, StreamOutputCallback callback, void* user,
                                              int32_t* handle)
{
    // Checked before startRecord, so a bad call takes no slot and needs no cleanup.
    if (handle == nullptr || callback == nullptr) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    int32_t slot = 0;
    int result = 0;
    Record* r = startRecord(source, target, CONV_MGR_BAD_ARGUMENT, &slot, &result);
    if (r == nullptr) {
        return result;
    }
    r->streamCallback = callback;
    r->streamUser = user;
    // These targets need only the callback; the branches below must also open their converter,
    // with a null path because there is no file.
    if (target == 0 || target == 15 || target == 2) {
        r->converter->setStreamCallback(callback, user);
    } else if (target == 12) {
        r->converter->setStreamCallback(callback, user);
        static_cast<CKAVStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 9) {
        r->converter->setStreamCallback(callback, user);
        static_cast<CFLVStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 14) {
        r->converter->setStreamCallback(callback, user);
        static_cast<CAVIStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 8) {
        r->converter->setStreamCallback(callback, user);
        static_cast<CASFStreamConv*>(r->converter)->open(nullptr);
    } else if (isPsTarget(target)) {
        r->converter->setStreamCallback(callback, user);
        static_cast<CPSStreamConv*>(r->converter)->open(nullptr, 0);
    }
    r->state = 2;
    return create(r, slot, handle);
}

// Like a file conversion, but what would be written to disk goes to the callback. preHeaderLength
// reaches only the MP4 targets and is ignored for the rest.
int CStreamConvManager::createCallbackConvertor(int target, FileOutputCallback callback, void* user, int32_t* handle,
                                                uint32_t preHeaderLength)
{
    if (handle == nullptr || callback == nullptr) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    int32_t slot = 0;
    int result = 0;
    Record* r = startRecord(-1, target, CONV_MGR_NO_CONVERTER, &slot, &result);
    if (r == nullptr) {
        return result;
    }
    // Set ahead of the open calls, which get no path, so that anything written while opening
    // already has somewhere to go.
    r->converter->setFileCallback(callback, user);
    if (isMp4Target(target)) {
        static_cast<CMP4StreamConv*>(r->converter)->open(nullptr, preHeaderLength);
    } else if (target == 11) {
        static_cast<CKAVStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 20) {
        static_cast<CWAVStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 6) {
        static_cast<CFLVStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 13) {
        static_cast<CAVIStreamConv*>(r->converter)->open(nullptr);
    } else if (target == 7) {
        static_cast<CASFStreamConv*>(r->converter)->open(nullptr);
    } else if (isPsTarget(target)) {
        // The packager opens here too: without it a callback conversion
        // would take every frame and write nothing.
        static_cast<CPSStreamConv*>(r->converter)->open(nullptr, 0);
    }
    r->state = 1;
    return create(r, slot, handle);
}

// A target above kMaxTarget is a bad argument, while a negative one passes this test, gets no
// converter and comes back as CONV_MGR_NO_CONVERTER.
int CStreamConvManager::createFileConvertor(int target, const char* path, int32_t* handle, uint32_t preHeaderLength)
{
    if (handle == nullptr || path == nullptr || target > kMaxTarget) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    int32_t slot = 0;
    int result = 0;
    Record* r = startRecord(-1, target, CONV_MGR_NO_CONVERTER, &slot, &result);
    if (r == nullptr) {
        return result;
    }
    // Starts as a failure so that a target without a branch below is refused. Target 2, for
    // example, matches none of them, leaves -1 here and ends in CONV_MGR_BAD_ARGUMENT.
    int opened = -1;
    if (target == 0 || target == 15) {
        opened = static_cast<CTSStreamConv*>(r->converter)->openFile(path);
    } else if (isPsTarget(target)) {
        opened = static_cast<CPSStreamConv*>(r->converter)->open(path, 1);
    } else if (isMp4Target(target)) {
        opened = static_cast<CMP4StreamConv*>(r->converter)->open(path, preHeaderLength);
    } else if (target == 11) {
        opened = static_cast<CKAVStreamConv*>(r->converter)->open(path);
    } else if (target == 20) {
        opened = static_cast<CWAVStreamConv*>(r->converter)->open(path);
    } else if (target == 6) {
        opened = static_cast<CFLVStreamConv*>(r->converter)->open(path);
    } else if (target == 13) {
        opened = static_cast<CAVIStreamConv*>(r->converter)->open(path);
    } else if (target == 7) {
        opened = static_cast<CASFStreamConv*>(r->converter)->open(path);
    }
    // The slot is still marked kBuilding, so nobody else can hold this record and it can be
    // destroyed without the entry lock.
    if (opened != 0) {
        destroyRecord(r);
        unreserve(slot);
        return CONV_MGR_BAD_ARGUMENT;
    }
    r->state = 1;
    return create(r, slot, handle);
}

// Opens each call that works on a handle. It checks the range before indexing, locks the entry and
// then reads the record, so a release that wins the lock first is seen as an empty slot. It
// declares entryLock and r in the enclosing scope and may return from the function, so it fits
// once per scope in functions returning int. The lock lasts until that scope ends.
#define CONV_LOCK_ENTRY(handle)                                                   \
    if ((handle) <= 0 || (handle) >= kSlots) {                                    \
        return CONV_MGR_BAD_HANDLE;                                               \
    }                                                                             \
    std::lock_guard<std::recursive_mutex> entryLock(m_entries[handle].lock);      \
    Record* r = m_entries[handle].record.load();                                  \
    if (r == nullptr || r == kBuilding) {                                         \
        return CONV_MGR_BAD_HANDLE;                                               \
    }

// Handle 0 is answered with CONV_MGR_BAD_ARGUMENT here, other unusable handles with
// CONV_MGR_BAD_HANDLE from the macro. One block may complete no frame, one or several; all that
// are ready are delivered before returning.
int CStreamConvManager::inputData(int32_t handle, const uint8_t* data, int32_t length)
{
    if (handle == 0 || data == nullptr || length <= 0) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    CONV_LOCK_ENTRY(handle);
    if (r->state == 0) {
        return CONV_MGR_NOT_READY;
    }
    const int32_t parsed = stream_parser_input_data(r->parser, data, length);
    // 15: the format is not known yet and the bytes are kept for detection.
    if (parsed == 15) {
        return CONV_MGR_OK;
    }
    if (parsed != 0) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    return deliverFrames(handle, r);
}

// Drains the parser until it has no frame to give, which is the normal end and not an error. The
// first failed delivery ends the loop and its code goes back to the caller. The entry lock must
// already be held.
int CStreamConvManager::deliverFrames(int32_t handle, Record* r)
{
    StreamParser::SPFrameInfo frame;
    while (true) {
        // Cleared for each frame so that a field the parser leaves unset does not keep the
        // previous frame's value, such as an old aux3Value that checkKey would then test.
        std::memset(&frame, 0, sizeof(frame));
        if (stream_parser_get_frame(r->parser, &frame) != 0) {
            return CONV_MGR_OK;
        }
        const int delivered = deliverFrame(handle, r, frame);
        if (delivered != 0) {
            return delivered;
        }
    }
}

// Shared by parsed frames and those handed in through inputFrame, so both get the same checks.
// Damaged frames still go to the converter; frames with any other validity are skipped and
// reported as success, which lets deliverFrames carry on.
int CStreamConvManager::deliverFrame(int32_t handle, Record* r, const SPFrameInfo& frame)
{
    if (frame.valid != StreamParser::SP_VALID_OK && frame.valid != StreamParser::SP_VALID_DAMAGED) {
        return CONV_MGR_OK;
    }
    const int key = checkKey(handle, frame);
    if (key != 0) {
        return key;
    }
    if (r->converter != nullptr) {
        return r->converter->inputFrame(&frame);
    }
    return CONV_MGR_OK;
}

// Takes a frame the caller has already cut, bypassing the parser.
int CStreamConvManager::inputFrame(int32_t handle, const SPFrameInfo* frame)
{
    if (handle == 0 || frame == nullptr) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    CONV_LOCK_ENTRY(handle);
    if (r->state == 0) {
        return CONV_MGR_NOT_READY;
    }
    return deliverFrame(handle, r, *frame);
}

// Passes a frame when it carries no check value (0) or when no key was set. Otherwise the value
// computed from the stored key and the frame's aux3Bytes must equal aux3Value.
int CStreamConvManager::checkKey(int32_t handle, const SPFrameInfo& frame)
{
    // The callers already hold this lock. The entry mutex is recursive for that reason; a plain
    // mutex would deadlock here.
    CONV_LOCK_ENTRY(handle);
    if (frame.aux3Value == 0 || r->key.empty()) {
        return CONV_MGR_OK;
    }
    if (keyCheckValue(r->key.data(), static_cast<uint32_t>(r->key.size()), frame.aux3Bytes) == frame.aux3Value) {
        return CONV_MGR_OK;
    }
    // Runs with the entry lock held, so other threads using this handle wait until the callback
    // returns.
    if (r->errorCallback != nullptr) {
        r->errorCallback(CONV_MGR_KEY_MISMATCH, r->errorUser);
    }
    return CONV_MGR_KEY_MISMATCH;
}

// Flushes in the order data flows: parser first, then converter. The converter is stopped whatever
// the last deliveries returned. The record stays in the table, so the handle still has to be
// released.
int CStreamConvManager::stop(int32_t handle)
{
    CONV_LOCK_ENTRY(handle);
    // The end of the input: what the parser still holds (a raw stream's
    // last picture, a transport stream's pending frames) goes out first.
    if (r->state != 0 && stream_parser_input_end(r->parser) == 0) {
        deliverFrames(handle, r);
    }
    if (r->converter != nullptr) {
        r->converter->stop();
    }
    // A file whose writing failed (its tail included) is not a whole file.
    const CMP4StreamConv* mp4 = mp4Of(r->converter);
    return mp4 != nullptr && mp4->errorState() == CONV_WRITE_FAILED ? static_cast<int>(CONV_WRITE_FAILED)
                                                                   : static_cast<int>(CONV_MGR_OK);
}

// Empties the slot before destroying the record. The lock belongs to the table entry and not to
// the record, so it can stay held while the record is deleted, and a thread waiting on it then
// finds an empty slot and gets CONV_MGR_BAD_HANDLE.
int CStreamConvManager::release(int32_t handle)
{
    if (handle == 0) {
        return CONV_MGR_BAD_HANDLE;
    }
    CONV_LOCK_ENTRY(handle);
    m_entries[handle].record.store(nullptr);
    destroyRecord(r);
    return CONV_MGR_OK;
}

int CStreamConvManager::getOutputData(int32_t handle, SGIndexData* out)
{
    CONV_LOCK_ENTRY(handle);
    if (out == nullptr || r->converter == nullptr) {
        return 0;
    }
    return r->converter->getIndexData(out);
}

// Gives the key to the parser and keeps a copy for checkKey.
int CStreamConvManager::setEncryptKey(int32_t handle, int32_t kind, const uint8_t* key, int32_t length)
{
    if (handle == 0) {
        return CONV_MGR_BAD_HANDLE;
    }
    if (key == nullptr || length <= 0) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    if (handle < 0 || handle >= kSlots) {
        return CONV_MGR_BAD_HANDLE;
    }
    // Written out in place of CONV_LOCK_ENTRY because an empty or still building slot answers
    // CONV_MGR_NO_MEMORY here, not CONV_MGR_BAD_HANDLE.
    std::lock_guard<std::recursive_mutex> entryLock(m_entries[handle].lock);
    Record* r = m_entries[handle].record.load();
    if (r == nullptr || r == kBuilding) {
        return CONV_MGR_NO_MEMORY;
    }
    stream_parser_set_key(r->parser, kind, key, length);
    try {
        r->key.assign(key, key + length);
    } catch (const std::bad_alloc&) {
        // The parser has been given the key by this point; the separate code tells the caller that
        // only the copy failed.
        return CONV_MGR_KEY_COPY;
    }
    return CONV_MGR_OK;
}

// Stored in the record for key mismatches found by checkKey, and also passed to an MP4 converter,
// which reports its own errors.
int CStreamConvManager::setErrorCallback(ErrorCallback callback, void* user, int32_t handle)
{
    CONV_LOCK_ENTRY(handle);
    r->errorCallback = callback;
    r->errorUser = user;
    if (CMP4StreamConv* mp4 = mp4Of(r->converter)) {
        return mp4->setErrorCallback(callback, user);
    }
    return CONV_MGR_OK;
}

int CStreamConvManager::setConvertMode(int32_t handle, int64_t mode)
{
    CONV_LOCK_ENTRY(handle);
    if (CMP4StreamConv* mp4 = mp4Of(r->converter)) {
        return mp4->setConvertMode(mode);
    }
    return CONV_MGR_OK;
}

// Settings that do not apply are ignored with CONV_MGR_OK, so success does not prove that the name
// was known. Type 0 takes one name only; type 2 receives any name and judges it itself. A null
// name counts as a bad handle.
int CStreamConvManager::setPackageParam(int32_t handle, const char* name, int64_t value)
{
    if (handle == 0 || name == nullptr) {
        return CONV_MGR_BAD_HANDLE;
    }
    CONV_LOCK_ENTRY(handle);
    if (r->converter != nullptr && r->converter->getType() == 0 && std::strcmp(name, "package_ts_timestamp_base") == 0) {
        // The timestamp base keeps the low 32 bits: 4294967297 is stored as 1.
        static_cast<CTSStreamConv*>(r->converter)->setTimestampBase(static_cast<uint32_t>(value));
    } else if (r->converter != nullptr && r->converter->getType() == 2) {
        static_cast<CRtpStreamConv*>(r->converter)->setParam(name, value);
    }
    return CONV_MGR_OK;
}

// Where no converter answers the name, value is left untouched and the result is still
// CONV_MGR_OK, so callers should set a default first.
int CStreamConvManager::getPackageParam(int32_t handle, const char* name, int64_t* value)
{
    if (handle == 0 || name == nullptr) {
        return CONV_MGR_BAD_HANDLE;
    }
    CONV_LOCK_ENTRY(handle);
    if (value != nullptr && r->converter != nullptr && r->converter->getType() == 0 &&
        std::strcmp(name, "package_ts_timestamp_base") == 0) {
        *value = static_cast<CTSStreamConv*>(r->converter)->timestampBase();
    } else if (value != nullptr && r->converter != nullptr && r->converter->getType() == 2) {
        static_cast<CRtpStreamConv*>(r->converter)->getParam(name, value);
    }
    return CONV_MGR_OK;
}

int CStreamConvManager::setPackageParamData(int32_t handle, const char* name, const uint8_t* data, uint32_t length)
{
    if (handle == 0 || name == nullptr) {
        return CONV_MGR_BAD_HANDLE;
    }
    CONV_LOCK_ENTRY(handle);
    // Byte parameters belong to the RTP converter only.
    if (r->converter != nullptr && r->converter->getType() == 2) {
        static_cast<CRtpStreamConv*>(r->converter)->setParamData(name, data, length);
    }
    return CONV_MGR_OK;
}

int CStreamConvManager::getPackageParamData(int32_t handle, const char* name, uint8_t*, uint32_t*)
{
    if (handle == 0 || name == nullptr) {
        return CONV_MGR_BAD_HANDLE;
    }
    CONV_LOCK_ENTRY(handle);
    (void)r;
    return CONV_MGR_OK;
}

// Answers 0 for a converter that is not MP4 and for any name other than "filecount".
int CStreamConvManager::getFileCount(int32_t handle, const char* name)
{
    CONV_LOCK_ENTRY(handle);
    CMP4StreamConv* mp4 = mp4Of(r->converter);
    if (mp4 == nullptr || name == nullptr || std::strcmp(name, "filecount") != 0) {
        return 0;
    }
    return mp4->fileCount();
}

// A conversion outside the handle table. The caller holds the pointer from createPackageConvertor
// until releasePackageConvertor, and no lock guards it, so calls on one object must not overlap.
struct CPackageConversion {
    Component::TComPtr<StreamParser::IStreamParser> parser;
    std::unique_ptr<IStreamConv> converter;
    Component::TComPtr<StreamPackage::IStreamPackage> package;
    int target = -1;
    // Bytes gathered by inputRawData and not yet seen by the parser.
    std::vector<uint8_t> input;
    int state = 0;
};

// Accepts target 15, packaged as "ts", and 16, packaged as "ps". The unique_ptr frees a partly
// built object on every failure; out is written only on success.
int CStreamConvManager::createPackageConvertor(int target, CPackageConversion** out)
{
    if (out == nullptr || (target != 15 && target != 16)) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    std::unique_ptr<CPackageConversion> c(new (std::nothrow) CPackageConversion);
    if (!c) {
        return CONV_MGR_NO_MEMORY;
    }
    StreamParser::registerStreamParserComponents();
    StreamPackage::init();
    c->parser = Component::createComponentObject<StreamParser::IStreamParser>(
        Component::ClassID(), Component::defaultServerInfo(), "UNKNOWN");
    c->converter.reset(createConverter(target));
    c->package = Component::createComponentObject<StreamPackage::IStreamPackage>(
        Component::ClassID(), Component::defaultServerInfo(), std::string(target == 15 ? "ts" : "ps"));
    if (c->parser.empty() || !c->converter || c->package.empty()) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    c->target = target;
    c->state = 2;
    *out = c.release();
    return CONV_MGR_OK;
}

// Only gathers bytes; parsing waits for inputPacket. If the append runs out of memory, the bytes
// already gathered are unchanged.
int CStreamConvManager::inputRawData(CPackageConversion* c, const uint8_t* data, int32_t length)
{
    if (c == nullptr || data == nullptr || length <= 0) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    if (c->state != 2) {
        return CONV_MGR_NOT_READY;
    }
    try {
        c->input.insert(c->input.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        return CONV_MGR_NO_MEMORY;
    }
    return CONV_MGR_OK;
}

// The packet's size on entry is the room available, and on return it is the number of bytes
// written, 0 when no frame was complete. A caller reusing the packet must therefore restore its
// size before the next call.
int CStreamConvManager::inputPacket(CPackageConversion* c, Memory::CPacket& packet)
{
    if (c == nullptr) {
        return CONV_MGR_BAD_ARGUMENT;
    }
    if (c->state != 2) {
        return CONV_MGR_NOT_READY;
    }
    if (!c->input.empty()) {
        c->parser->inputData(c->input.data(), static_cast<int32_t>(c->input.size()));
    }
    // Every frame found is packaged in a scratch packet of the caller's size
    // and appended, so a block that completes several frames loses none.
    const size_t capacity = packet.size();
    Memory::CPacket scratch(capacity, 0);
    size_t used = 0;
    PropertyMap map;
    Memory::TSharedPtr<StreamParser::IStreamParserData> frame;
    // Runs even when no new bytes were gathered, so frames the parser still has are fetched too.
    while (c->parser->getFrame(map, frame)) {
        const int64_t header = map.get("headerlen", 0);
        const int64_t body = map.get("framebodylen", 0);
        // Header and body must lie inside the frame's data. With a length of 100, a header of 12
        // and a body of 90 make 102, and the frame is skipped. The resize gives scratch its full
        // capacity back for each frame.
        if (frame.get() == nullptr || header < 0 || body <= 0 || header + body > frame->getLength() ||
            !scratch.valid() || !scratch.resize(capacity)) {
            continue;
        }
        // Audio goes to the packager as it comes: both flavours carry G.711
        // and AAC.
        if (!c->package->inputFrameTo(frame->getData() + header, static_cast<uint32_t>(body), map, scratch)) {
            continue;
        }
        StreamPackage::StreamPackageDataPtr out;
        // Keeps the copy inside the caller's packet: with a capacity of 1000 and 900 bytes used,
        // an output of 80 is appended and one of 200 is not.
        if (c->package->getOutput(out) && out.get() != nullptr && used + out->getLength() <= capacity) {
            std::memcpy(packet.getBuffer() + used, out->getData(), out->getLength());
            used += out->getLength();
        }
    }
    packet.resize(used);
    // The parser has taken these bytes; leaving them would feed them in again on the next call.
    c->input.clear();
    return CONV_MGR_OK;
}

void CStreamConvManager::releasePackageConvertor(CPackageConversion* c)
{
    delete c;
}

// Counts slots still being built as well as finished ones, since kBuilding is not null. No lock is
// taken, so the number may be out of date when other threads create or release.
int CStreamConvManager::liveCount()
{
    int n = 0;
    for (int i = 1; i < kSlots; ++i) {
        n += m_entries[i].record.load() != nullptr ? 1 : 0;
    }
    return n;
}

}  // namespace StreamConvertor
}  // namespace Korvex
