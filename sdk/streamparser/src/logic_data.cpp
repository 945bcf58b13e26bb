/*
 * Holds the bytes a stream parser has not finished with and presents them, together with a new
 * input block, as one numbered range. A pass begins with Attach, which through Commit turns the
 * tail kept by the last Consume into the saved part and sets the block behind it without copying.
 * Reads then use positions counted from the start of the saved part. Consume names the first byte
 * to keep for the next pass. A growable buffer does the storage, and Init must succeed before the
 * first Attach.
 */
#include "streamparser/logic_data.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kInitialCapacity = 0x4000;
constexpr int32_t kDoublingLimit = 256000;
constexpr int32_t kLinearStep = 0x10000;
// Lengths are 32-bit: the buffer never grows past this.
constexpr int32_t kMaxCapacity = std::numeric_limits<int32_t>::max() - kLinearStep;

}  // namespace

// 16384 doubles up to 262144, the first size above the limit, and then grows by 65536 a step. 0
// means that no larger size is allowed, which callers treat as out of memory.
int32_t CSPDynamicBuffer::NextCapacity(int32_t capacity)
{
    if (capacity <= 0) {
        return kInitialCapacity;
    }
    if (capacity <= kDoublingLimit) {
        return capacity * 2;
    }
    return capacity > kMaxCapacity - kLinearStep ? 0 : capacity + kLinearStep;
}

int CSPDynamicBuffer::Reserve(int32_t n)
{
    if (n < 0) {
        return SP_ERR_ARGUMENT;
    }
    // The old content is dropped even when the array is large enough and stays.
    m_length = 0;
    if (m_data && m_capacity >= n) {
        return SP_OK;
    }
    // A size of 0 still gets a one-byte array, so a null m_data here means that the allocation
    // failed.
    m_data.reset(new (std::nothrow) uint8_t[n > 0 ? n : 1]());
    if (!m_data) {
        m_capacity = 0;
        return SP_ERR_MEMORY;
    }
    m_capacity = n;
    return SP_OK;
}

int CSPDynamicBuffer::TryAppend(const uint8_t* source, int32_t n)
{
    if (source == nullptr || n < 0) {
        return SP_ERR_ARGUMENT;
    }
    if (static_cast<int64_t>(m_capacity) < static_cast<int64_t>(m_length) + n) {
        return SP_ERR_OVERFLOW;
    }
    if (!m_data) {
        return SP_ERR_MEMORY;
    }
    if (n > 0) {
        std::memcpy(m_data.get() + m_length, source, static_cast<size_t>(n));
    }
    m_length += n;
    return SP_OK;
}

// capacity must be at least m_length. Nothing is changed until the new array exists, so a failed
// allocation leaves the old content usable.
int CSPDynamicBuffer::GrowTo(int32_t capacity, bool keepPrevious)
{
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) {
        return SP_ERR_MEMORY;
    }
    if (m_length > 0) {
        std::memcpy(grown.get(), m_data.get(), static_cast<size_t>(m_length));
    }
    if (keepPrevious) {
        m_previous.push_back(std::move(m_data));
    }
    m_data = std::move(grown);
    m_capacity = capacity;
    return SP_OK;
}

int CSPDynamicBuffer::Grow(bool keepPrevious)
{
    if (m_capacity == 0 || !m_data) {
        return Reserve(kInitialCapacity);
    }
    int32_t next = NextCapacity(m_capacity);
    return next == 0 ? SP_ERR_MEMORY : GrowTo(next, keepPrevious);
}

// With 16000 bytes held in 16384, adding 60000 needs 76000, so the size goes through 32768 and
// 65536 to 131072 and one array of that size is made. source must not point into this buffer
// unless keepPrevious is set, since a growth frees the old array before the bytes are copied.
int CSPDynamicBuffer::Append(const uint8_t* source, int32_t n, bool keepPrevious)
{
    if (source == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (n <= 0) {
        return SP_OK;
    }
    if (!m_data || m_capacity == 0) {
        int result = Reserve(kInitialCapacity);
        if (result != SP_OK) {
            return result;
        }
    }
    // The capacity that repeated growth steps would reach, taken in one
    // allocation: one copy of the old content instead of one per step.
    int64_t needed = static_cast<int64_t>(m_length) + n;
    int32_t capacity = m_capacity;
    while (capacity < needed) {
        capacity = NextCapacity(capacity);
        if (capacity == 0) {
            return SP_ERR_MEMORY;
        }
    }
    if (capacity != m_capacity) {
        int result = GrowTo(capacity, keepPrevious);
        if (result != SP_OK) {
            return result;
        }
    }
    return TryAppend(source, n);
}

// The array and its capacity stay for reuse; the replaced arrays are freed, and pointers into them
// end here.
void CSPDynamicBuffer::Clear()
{
    m_length = 0;
    m_previous.clear();
}

void CSPDynamicBuffer::Swap(CSPDynamicBuffer& other)
{
    m_data.swap(other.m_data);
    m_previous.swap(other.m_previous);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_length, other.m_length);
}

int CLogicData::Init(int32_t)
{
    int saved = m_saved.Reserve(kInitialCapacity);
    int retained = m_retained.Reserve(kInitialCapacity);
    m_initialised = saved == SP_OK && retained == SP_OK;
    return saved != SP_OK ? saved : retained;
}

// If Consume was not called in the pass, nothing is retained and the whole pass counts as dropped.
int CLogicData::Commit()
{
    if (!m_initialised) {
        return SP_ERR_MEMORY;
    }
    // Everything of the last pass that is not kept is dropped now; count it,
    // so that later frame offsets stay absolute whether or not the parser
    // asked to keep a tail.
    int64_t dropped = static_cast<int64_t>(GetSize()) - m_retained.Length();
    // The kept tail becomes the saved part: the arrays change places, the
    // bytes are not copied again.
    m_saved.Clear();
    m_saved.Swap(m_retained);
    m_retained.Clear();
    m_consumed += std::max<int64_t>(dropped, 0);
    m_retainedStart = 0;
    m_current = nullptr;
    m_currentLength = 0;
    return SP_OK;
}

// The block is referenced, not copied, so it must stay alive until the next Attach or Clear. A
// null block is refused before Commit, which leaves the previous pass as it was.
int CLogicData::Attach(const uint8_t* block, int32_t length)
{
    if (block == nullptr) {
        return SP_ERR_MEMORY;
    }
    if (length < 0) {
        return SP_ERR_ARGUMENT;
    }
    if (Commit() != SP_OK) {
        return SP_ERR_MEMORY;
    }
    m_current = block;
    m_currentLength = length;
    return SP_OK;
}

uint8_t CLogicData::GetByte(int32_t p) const
{
    if (m_current == nullptr || p < 0 || p >= GetSize()) {
        return 0;
    }
    int32_t savedLength = m_saved.Length();
    return p < savedLength ? m_saved.Data()[p] : m_current[p - savedLength];
}

// With 10 saved bytes and a block of 100, GetData(8, 6) moves 4 bytes: 14 are then saved and 96
// remain in the block, so positions keep their meaning.
const uint8_t* CLogicData::GetData(int32_t p, int32_t n)
{
    int32_t size = GetSize();
    if (m_current == nullptr || p < 0 || p >= size || n < 0 || n > size ||
        static_cast<int64_t>(p) + n > size) {
        return nullptr;
    }
    int32_t savedLength = m_saved.Length();
    if (p >= savedLength) {
        return m_current + (p - savedLength);
    }
    if (p + n <= savedLength) {
        return m_saved.Data() + p;
    }
    // The range straddles both parts: move the block's first bytes behind
    // the saved part. Earlier pointers into the saved part must survive a
    // growth, so from now on replaced arrays are kept until the next pass.
    int32_t k = p + n - savedLength;
    if (static_cast<int64_t>(savedLength) + k > m_saved.Capacity()) {
        m_keepPrevious = true;
    }
    if (m_saved.Append(m_current, k, m_keepPrevious) != SP_OK) {
        return nullptr;
    }
    m_current += k;
    m_currentLength -= k;
    return m_saved.Data() + p;
}

bool CLogicData::ReadUInt16BE(int32_t p, uint16_t* out)
{
    const uint8_t* bytes = out ? GetData(p, 2) : nullptr;
    if (bytes == nullptr) {
        return false;
    }
    *out = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    return true;
}

// With 100 saved bytes and a block of 50, Consume(120) keeps the last 30, and Consume(80) keeps 20
// saved bytes and the block. The parts being read are left as they are, so a second call in the
// same pass replaces the choice of the first.
int CLogicData::Consume(int32_t p)
{
    if (m_current == nullptr) {
        return SP_ERR_MEMORY;
    }
    int32_t size = GetSize();
    if (p < 0 || p > size) {
        return SP_ERR_ARGUMENT;
    }
    m_retained.Clear();
    int32_t savedLength = m_saved.Length();
    int result = SP_OK;
    if (p < savedLength) {
        result = m_retained.Append(m_saved.Data() + p, savedLength - p, false);
    }
    if (result == SP_OK) {
        int32_t from = std::max(p - savedLength, 0);
        result = m_retained.Append(m_current + from, m_currentLength - from, false);
    }
    if (result != SP_OK) {
        m_retained.Clear();
        return SP_ERR_MEMORY;
    }
    m_retainedStart = p;
    return SP_OK;
}

void CLogicData::Clear()
{
    m_saved.Clear();
    m_retained.Clear();
    m_consumed = 0;
    m_retainedStart = 0;
    m_framePos = 0;
    m_bodyPos = 0;
    m_current = nullptr;
    m_currentLength = 0;
}

void CLogicData::SetFramePos(int32_t bodyPos, int32_t framePos)
{
    m_bodyPos = bodyPos;
    m_framePos = framePos;
}

// Positions count from the start of the current pass, and m_consumed is the number of bytes
// dropped before it: 5000 dropped and position 120 give 5120. Ask before the next Attach, as
// Commit moves m_consumed.
void CLogicData::GetFrameOffset(int64_t* bodyOffset, int64_t* frameOffset) const
{
    if (bodyOffset != nullptr) {
        *bodyOffset = m_consumed + m_bodyPos;
    }
    if (frameOffset != nullptr) {
        *frameOffset = m_consumed + m_framePos;
    }
}

}  // namespace StreamParser
}  // namespace Korvex
