/*
 * Splits SSAV records into header and payload, and either reports the payload as a frame or feeds
 * it to an inner parser. BuildFrame settles which from the payload of kind 1 records, and
 * CallBackFrame acts on it. The inner parser reports to this object's own OnFrame, which copies
 * the frame and passes it to the real callback. Records before the first one of non-zero kind are
 * not reported.
 */
#include "streamparser/ssav_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/sp_result.h"
#include "streamparser/zev_private_stream.h"
#include "streamparser/zev_ps_stream.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t kSsavMagic = 0x53534156u;  // "SSAV"
constexpr int32_t kSsavMaxPayload = 20971520;

}  // namespace

CSsavStream::CSsavStream()
{
    m_innerData.Init();
}

bool CSsavStream::IsFrameHead(uint32_t window)
{
    if (window == kSsavMagic) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CSsavStream::IsSyncCode(uint32_t window) { return window == kSsavMagic; }

// Gives 144 or 145 for an "IMKH" payload whose little-endian word at offset 8 is 1 or 2, 0 for
// other content, and -1 when there are fewer than 40 bytes to judge by.
int CSsavStream::ClassifyPayload(const uint8_t* payload, int32_t length)
{
    if (payload == nullptr || length < 40) {
        return -1;
    }
    if (std::memcmp(payload, "IMKH", 4) != 0) {
        return 0;
    }
    const int format = payload[8] | (payload[9] << 8);
    return format == 1 ? 144 : format == 2 ? 145 : 0;
}

// Returns false to wait for more bytes, and true once the record is settled, damaged or not.
bool CSsavStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t buffered = static_cast<int64_t>(data->GetSize()) - position;
    if (buffered < kHeaderSize) {
        return false;
    }
    const uint8_t* h = data->GetData(position, kHeaderSize);
    if (h == nullptr) {
        return false;
    }
    // Little-endian: 00 10 00 00 is 4096, so kHeaderSize + 4096 bytes must be buffered. A set top
    // bit comes out negative and fails the range check.
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(h[21]) | (static_cast<uint32_t>(h[22]) << 8) |
                                                (static_cast<uint32_t>(h[23]) << 16) |
                                                (static_cast<uint32_t>(h[24]) << 24));
    info->streamType = 149;
    if (length <= 0 || length > kSsavMaxPayload) {
        // Passed over up to the next record; it never reaches the inner
        // parser.
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    if (buffered < static_cast<int64_t>(kHeaderSize) + length) {
        return false;
    }
    const uint8_t* payload = data->GetData(position + kHeaderSize, length);
    if (payload == nullptr) {
        return false;
    }
    const uint8_t kind = h[4];
    info->frame = payload;
    info->body = payload;
    info->frameLength = length;
    info->bodyLength = length;
    // Other kinds go by the type that the last kind 1 record set.
    if (kind == 1) {
        m_innerType = ClassifyPayload(payload, length);
    }
    if (kind != 0) {
        m_started = true;
    }
    if (m_innerType != 0) {
        info->streamType = static_cast<uint32_t>(m_innerType);
    }
    return true;
}

void CSsavStream::CallBackFrame(SPFrameInfo* info)
{
    if (m_callback == nullptr || info->valid != SP_VALID_OK || !m_started) {
        return;
    }
    if (m_innerType != 144 && m_innerType != 145) {
        m_callback->OnFrame(info);
        return;
    }
    if (!m_inner) {
        if (m_innerType == 145) {
            m_inner.reset(new (std::nothrow) CZevPsStream);
        } else {
            m_inner.reset(new (std::nothrow) CZevPrivateStream);
        }
        if (!m_inner) {
            return;
        }
        m_innerKind = m_innerType;
        m_inner->Init();
    }
    if (m_innerData.Attach(info->body, info->bodyLength) != SP_OK) {
        return;
    }
    m_inner->ParseData(&m_innerData, this);
}

int CSsavStream::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr || m_callback == nullptr) {
        return 0;
    }
    // Null for an empty frame as well as for lack of memory; both are dropped.
    const uint8_t* copy = m_copies.CopyAndKeep(info->frame, info->frameLength);
    if (copy == nullptr) {
        return 0;
    }
    SPFrameInfo out = *info;
    out.frame = copy;
    const bool inside = info->body != nullptr && info->frame != nullptr && info->body >= info->frame &&
                        info->body <= info->frame + info->frameLength;
    if (inside) {
        out.body = copy + (info->body - info->frame);
        // Clipped to the copy: a body at offset 40 that claims 500 bytes of a 512-byte frame gets
        // 472.
        out.bodyLength = std::min<int32_t>(info->bodyLength,
                                           static_cast<int32_t>(info->frame + info->frameLength - info->body));
    } else {
        out.body = copy;
        out.bodyLength = info->frameLength;
    }
    m_callback->OnFrame(&out);
    return 0;
}

// Passes the end on to the inner parser with this object again as its callback, so that late
// frames are copied too.
int CSsavStream::ParseEnd(CLogicData*, IFrameCallBack* callback)
{
    if (m_inner && callback != nullptr) {
        m_callback = callback;
        m_inner->ParseEnd(&m_innerData, this);
    }
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
