// The parsers' view of their input: one run of bytes addressed by logical
// position, made of the unconsumed tail of earlier blocks (kept in a buffer
// of its own) followed by the caller's newest block (used in place, never
// written). One thread at a time.
#ifndef STREAMPARSER_LOGIC_DATA_H
#define STREAMPARSER_LOGIC_DATA_H

#include <cstdint>
#include <memory>
#include <vector>

namespace Korvex {
namespace StreamParser {

// Growable byte storage. Growth doubles the capacity while it is at most
// 256000 bytes and adds 0x10000 after that.
class CSPDynamicBuffer {
public:
    CSPDynamicBuffer() = default;
    CSPDynamicBuffer(const CSPDynamicBuffer&) = delete;
    CSPDynamicBuffer& operator=(const CSPDynamicBuffer&) = delete;

    // Empties the buffer and makes room for n bytes (a new, zero-filled
    // array when the capacity is smaller). 0; 6 for a negative n; 13 when the
    // allocation fails (the buffer then has no array).
    int Reserve(int32_t n);
    // Appends without growing: 6 null source or negative n, 12 no room,
    // 13 no array, else 0.
    int TryAppend(const uint8_t* source, int32_t n);
    // One growth step (Reserve(0x4000) from capacity 0). With keepPrevious
    // the replaced array stays alive until Clear(), so pointers into it stay
    // valid; otherwise it is freed at once. 0, or 13 when the allocation
    // fails or the capacity would pass the buffer's limit (old array kept).
    int Grow(bool keepPrevious);
    // Appends, growing as often as needed. 0 (also for n <= 0), 6 for a null
    // source, 13 when a growth fails.
    int Append(const uint8_t* source, int32_t n, bool keepPrevious);
    // Length 0; frees the arrays kept by earlier growths. The current array
    // and capacity stay.
    void Clear();
    // Exchanges the two buffers' arrays, lengths and capacities (and kept
    // arrays): hands content over without copying it.
    void Swap(CSPDynamicBuffer& other);

    uint8_t* Data() { return m_data.get(); }
    const uint8_t* Data() const { return m_data.get(); }
    int32_t Length() const { return m_length; }
    int32_t Capacity() const { return m_capacity; }
    // Arrays kept alive by growths since the last Clear().
    size_t KeptArrays() const { return m_previous.size(); }

    // The capacity after one growth step from capacity; 0 past the limit.
    static int32_t NextCapacity(int32_t capacity);

private:
    int GrowTo(int32_t capacity, bool keepPrevious);

    std::unique_ptr<uint8_t[]> m_data;
    std::vector<std::unique_ptr<uint8_t[]>> m_previous;
    int32_t m_capacity = 0;
    int32_t m_length = 0;
};

class CLogicData {
public:
    CLogicData() = default;
    virtual ~CLogicData() = default;
    CLogicData(const CLogicData&) = delete;
    CLogicData& operator=(const CLogicData&) = delete;

    // 16 KB for the saved and the retained buffer; the size is ignored.
    // 0 or the first error.
    int Init(int32_t size = 0);
    // Makes block (not copied, not owned, never written) the newest input,
    // after the tail kept by the previous pass. The bytes of the previous
    // pass that were not kept are dropped and counted. 13 for a null block
    // or a failed copy of the kept tail (state unchanged for a null block),
    // 6 for a negative length.
    int Attach(const uint8_t* block, int32_t length);

    int32_t GetSize() const { return m_saved.Length() + m_currentLength; }
    int32_t GetCapacity() const { return m_saved.Capacity() + m_currentLength; }
    // The byte at p; 0 outside the data or without input.
    uint8_t GetByte(int32_t p) const;
    // n contiguous bytes at p, or null (outside the data, no input, or a
    // failed copy). A range across the saved part and the newest block moves
    // the block's first bytes into the saved part. Pointers stay valid until
    // the next Attach() or Clear().
    const uint8_t* GetData(int32_t p, int32_t n);
    bool ReadUInt16BE(int32_t p, uint16_t* out);
    // Keeps the bytes from p to the end for the next pass; p equal to the
    // size keeps nothing. 13 without input or when a copy fails, 6 for p
    // outside 0 .. size.
    int Consume(int32_t p);
    int RetainFrom(int32_t p) { return Consume(p); }
    // Bytes the last Consume() of this pass keeps for the next one.
    int32_t KeptSize() const { return m_retained.Length(); }
    void Clear();

    // Logical positions of the last frame's body and first byte.
    void SetFramePos(int32_t bodyPos, int32_t framePos);
    // The same positions counted from the first byte attached since Clear().
    void GetFrameOffset(int64_t* bodyOffset, int64_t* frameOffset) const;
    // Bytes dropped from the front since Clear().
    int64_t Consumed() const { return m_consumed; }

private:
    int Commit();

    bool m_keepPrevious = false;
    bool m_initialised = false;
    const uint8_t* m_current = nullptr;
    int32_t m_currentLength = 0;
    CSPDynamicBuffer m_saved;
    CSPDynamicBuffer m_retained;
    int32_t m_retainedStart = 0;
    int64_t m_framePos = 0;
    int64_t m_bodyPos = 0;
    int64_t m_consumed = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
