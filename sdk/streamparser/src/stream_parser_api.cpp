/*
 * Offers the stream engine as plain functions that name an engine by an integer handle. CHandleMgr
 * keeps the engines in a fixed table of slots, each with its own mutex and a use count. Creating a
 * handle stores an engine with one use, which belongs to the owner; each later call takes a
 * further use through CLockedHandle and gives it back on return. Destroying gives up the owner's
 * use, and whichever side drops the last one deletes the engine. The count keeps an engine alive
 * but does not serialise calls on it, so callers must do that themselves.
 */
#include "streamparser/stream_parser_api.h"

#include <new>

#include "streamparser/sp_result.h"
#include "streamparser/stream_analyzer.h"

namespace Korvex {
namespace StreamParser {

CHandleMgr::CHandleMgr() = default;

CHandleMgr::~CHandleMgr()
{
    for (Slot& slot : m_slots) {
        CStreamAnalyzer* object = nullptr;
        {
            // The pointer is taken out under the lock and deleted after it, so the engine's
            // destructor does not run with the slot mutex held.
            CSPAutoMutexLock lock(&slot.mutex);
            object = slot.object;
            slot.object = nullptr;
            slot.kind = -1;
            slot.count = -1;
        }
        delete object;
    }
}

CHandleMgr& CHandleMgr::instance()
{
    static CHandleMgr table;
    return table;
}

int32_t CHandleMgr::Allocate(CStreamAnalyzer* object, int32_t kind)
{
    if (object == nullptr) {
        return -1;
    }
    // Slot 0 is skipped because createHandle returns 0 for failure. The lowest free slot wins, so
    // the number of a destroyed handle can come back for a new engine.
    for (int32_t handle = 1; handle < kSlots; ++handle) {
        Slot& slot = m_slots[handle];
        CSPAutoMutexLock lock(&slot.mutex);
        if (slot.object == nullptr) {
            slot.object = object;
            slot.kind = kind;
            slot.count = 1;
            return handle;
        }
    }
    return -1;
}

CStreamAnalyzer* CHandleMgr::Lock(int32_t handle)
{
    if (handle < 1 || handle >= kSlots) {
        return nullptr;
    }
    Slot& slot = m_slots[handle];
    CSPAutoMutexLock lock(&slot.mutex);
    // Destroy sets kind to -1 while running calls may still hold the object, so this test turns
    // new calls away even though the object is still there.
    if (slot.kind != kStreamEngine || slot.object == nullptr) {
        return nullptr;
    }
    ++slot.count;
    return slot.object;
}

bool CHandleMgr::Drop(int32_t handle, bool destroy)
{
    if (handle < 1 || handle >= kSlots) {
        return false;
    }
    Slot& slot = m_slots[handle];
    CStreamAnalyzer* dead = nullptr;
    {
        CSPAutoMutexLock lock(&slot.mutex);
        if (slot.object == nullptr) {
            return false;
        }
        if (destroy) {
            // A second destroy must not take a running call's use.
            if (slot.kind != kStreamEngine) {
                return false;
            }
            slot.kind = -1;
        }
        // Example: a new handle has count 1 and a running call makes it 2. Destroy lowers it to 1
        // and the engine lives on; when the call ends, Release reaches 0 and the engine is
        // deleted. Without a running call, Destroy itself reaches 0.
        if (--slot.count < 1) {
            dead = slot.object;
            slot.object = nullptr;
            slot.kind = -1;
            slot.count = -1;
        }
    }
    // Runs after the slot lock is released. When uses remain, dead is null and the delete does
    // nothing.
    delete dead;
    return true;
}

bool CHandleMgr::Release(int32_t handle) { return Drop(handle, false); }

bool CHandleMgr::Destroy(int32_t handle) { return Drop(handle, true); }

namespace {

// The eleven RTP parameters in the order they are set and read, with the
// field each belongs to.
struct RtpField {
    const char* name;
    // A pointer to member, so one loop can read or write each field of SPRtpParams by its table
    // entry.
    int32_t SPRtpParams::*field;
};
const RtpField kRtpFields[] = {
    {"rtp_payload_type", &SPRtpParams::payloadType},
    {"rtp_encode_type", &SPRtpParams::encodeType},
    {"rtp_audio_sample", &SPRtpParams::audioSample},
    {"rtp_audio_channels", &SPRtpParams::audioChannels},
    {"rtp_channel_count", &SPRtpParams::channelCount},
    {"rtp_channel_id", &SPRtpParams::channelId},
    {"rtp_discard_flag", &SPRtpParams::discardFlag},
    {"rtp_audio_payload_type", &SPRtpParams::audioPayloadType},
    {"rtp_audio_encode_type", &SPRtpParams::audioEncodeType},
    {"rtp_deinter_lace", &SPRtpParams::deinterlace},
    {"rtp_frame_rate", &SPRtpParams::frameRate},
};

// Holds one use of a handle's engine for a call.
class CLockedHandle {
public:
    explicit CLockedHandle(int32_t handle) : m_handle(handle), m_engine(CHandleMgr::instance().Lock(handle)) {}
    ~CLockedHandle()
    {
        // Only a successful Lock took a use, so only then is one given back. The slot cannot have
        // been reused meanwhile, because it keeps its object until the last use is gone.
        if (m_engine != nullptr) {
            CHandleMgr::instance().Release(m_handle);
        }
    }
    CLockedHandle(const CLockedHandle&) = delete;
    CLockedHandle& operator=(const CLockedHandle&) = delete;
    CStreamAnalyzer* get() const { return m_engine; }

private:
    int32_t m_handle;
    CStreamAnalyzer* m_engine;
};

// Each failure ends as 0, including the -1 that Allocate gives when the table is full. Until
// Allocate succeeds the engine belongs to this function, which therefore deletes it on the error
// paths.
int32_t createHandle(bool fixed, int32_t streamType, int32_t bufferSize)
{
    CStreamAnalyzer* engine = new (std::nothrow) CStreamAnalyzer(bufferSize);
    if (engine == nullptr) {
        return 0;
    }
    int result = fixed ? engine->InitWithType(streamType) : engine->Init();
    if (result != SP_OK) {
        delete engine;
        return 0;
    }
    int32_t handle = CHandleMgr::instance().Allocate(engine, CHandleMgr::kStreamEngine);
    if (handle < 1) {
        delete engine;
        return 0;
    }
    return handle;
}

}  // namespace

int32_t SetRtpParams(CStreamAnalyzer* engine, const SPRtpParams& params)
{
    if (engine == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // The first SetParam may create the parser. A field of -1 is passed on as 4294967295, and
    // GetRtpParams narrows such a value back to 32 bits.
    for (const RtpField& field : kRtpFields) {
        // Zero-extended: the parser reads the field as unsigned.
        engine->SetParam(field.name, static_cast<int64_t>(static_cast<uint32_t>(params.*field.field)));
    }
    return SP_OK;
}

int32_t GetRtpParams(CStreamAnalyzer* engine, SPRtpParams* params)
{
    if (engine == nullptr || params == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    for (const RtpField& field : kRtpFields) {
        // A fresh value per name: an unanswered name reads 0, not the
        // previous field's value.
        int64_t value = 0;
        engine->GetParam(field.name, &value);
        params->*field.field = static_cast<int32_t>(value);
    }
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex

using Korvex::StreamParser::CHandleMgr;
using Korvex::StreamParser::CLockedHandle;
using Korvex::StreamParser::SPFrameInfo;
using Korvex::StreamParser::SPRtpParams;
namespace sp = Korvex::StreamParser;

int32_t stream_parser_create(int32_t bufferSize) { return sp::createHandle(false, 0, bufferSize); }

int32_t stream_parser_create_with_type(int32_t streamType, int32_t bufferSize)
{
    return sp::createHandle(true, streamType, bufferSize);
}

int32_t stream_parser_input_data(int32_t handle, const uint8_t* data, int32_t length)
{
    CLockedHandle locked(handle);
    if (locked.get() == nullptr) {
        return sp::SP_ERR_HANDLE;
    }
    return locked.get()->InputData(data, length);
}

int32_t stream_parser_input_end(int32_t handle)
{
    CLockedHandle locked(handle);
    if (locked.get() == nullptr) {
        return sp::SP_ERR_HANDLE;
    }
    return locked.get()->InputEnd();
}

int32_t stream_parser_get_frame(int32_t handle, SPFrameInfo* info)
{
    CLockedHandle locked(handle);
    if (locked.get() == nullptr) {
        return sp::SP_ERR_HANDLE;
    }
    if (info == nullptr) {
        return sp::SP_ERR_ARGUMENT;
    }
    return locked.get()->GetFrame(info);
}

int32_t stream_parser_set_key(int32_t handle, int32_t keyType, const uint8_t* key, int32_t length)
{
    CLockedHandle locked(handle);
    if (locked.get() == nullptr) {
        return sp::SP_ERR_HANDLE;
    }
    return locked.get()->SetKey(keyType, key, length);
}

int32_t stream_parser_set_rtp_params(int32_t handle, int32_t flag, const SPRtpParams* params, int32_t size)
{
    if (params == nullptr) {
        return sp::SP_ERR_ARGUMENT;
    }
    CLockedHandle locked(handle);
    if (locked.get() == nullptr) {
        return sp::SP_ERR_HANDLE;
    }
    // A nonzero flag is accepted without effect, and size is not looked at; the handle still has
    // to be valid.
    if (flag != 0) {
        return sp::SP_OK;
    }
    if (size < static_cast<int32_t>(sizeof(SPRtpParams))) {
        return sp::SP_ERR_ARGUMENT;
    }
    return sp::SetRtpParams(locked.get(), *params);
}

int32_t stream_parser_get_rtp_params(int32_t handle, int32_t flag, SPRtpParams* params, int32_t* size)
{
    if (params == nullptr || size == nullptr) {
        return sp::SP_ERR_ARGUMENT;
    }
    CLockedHandle locked(handle);
    if (locked.get() == nullptr) {
        return sp::SP_ERR_HANDLE;
    }
    if (flag != 0) {
        *size = 0;
        return sp::SP_OK;
    }
    // On entry *size is the room the caller has, on success the number of bytes filled in. With a
    // nonzero flag it becomes 0 and params is left untouched.
    if (*size < static_cast<int32_t>(sizeof(SPRtpParams))) {
        return sp::SP_ERR_ARGUMENT;
    }
    sp::GetRtpParams(locked.get(), params);
    *size = static_cast<int32_t>(sizeof(SPRtpParams));
    return sp::SP_OK;
}

int32_t stream_parser_destroy(int32_t handle)
{
    // Succeeds once per created handle, even while another call is still using the engine; a
    // repeated destroy gets SP_ERR_HANDLE as long as the slot has not been given to a new engine.
    return CHandleMgr::instance().Destroy(handle) ? sp::SP_OK : sp::SP_ERR_HANDLE;
}
