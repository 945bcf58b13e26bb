// The sample tables and the sample description of one track.
#include <algorithm>
#include <cstring>
#include <new>

#include "mp4/mp4_bytes.h"
#include "streamparser/mp4_file.h"

namespace Korvex {
namespace StreamParser {

namespace Mp4 {

// Slides over the buffer one byte at a time instead of hopping from box to box by size, so a box
// nested inside another, or one that follows padding, is still found. The first place where the
// four type bytes match wins. A miss, a null pointer or fewer than 8 bytes gives {nullptr, 0}, so
// callers test start before using the span.
BoxSpan FindBox(uint32_t type, const uint8_t* bytes, int64_t length)
{
    if (bytes == nullptr || length < 8) {
        return {nullptr, 0};
    }
    // Starting at 4 guarantees that the 4-byte size field in front of the type is inside the
    // buffer.
    for (int64_t i = 4; i + 4 <= length; ++i) {
        if (Be32(bytes + i) == type) {
            const int64_t start = i - 4;
            const int64_t rest = length - start;
            int64_t size = Be32(bytes + start);
            // A size under 8 cannot cover its own header, which includes the special values 0 and
            // 1, and one above rest would run past the buffer. In both cases the span is cut to
            // the bytes that remain, so it never leaves the input.
            if (size < 8 || size > rest) {
                size = rest;
            }
            return {bytes + start, size};
        }
    }
    return {nullptr, 0};
}

}  // namespace Mp4

using namespace Mp4;

namespace {

// The common head of a table box: size bounded by what is there, and the
// entry count bounded by what the size holds. False when the fixed header
// is not all there (the caller then moves on by what is available).
struct TableHead {
    int64_t size;
    // Number of entries that really lie inside size, which may be lower than the count written in
    // the box.
    uint64_t count;
};

// Here header is the length of the fixed part before the entries and width the length of one
// entry. With header 16, width 4 and a box of 40 bytes, at most (40 - 16) / 4 = 6 entries fit, so
// a declared count of 1000 becomes 6. The entry loops of the callers rely on this bound and do no
// range checks of their own.
bool ReadTableHead(const uint8_t* box, int64_t available, int64_t header, int64_t width, TableHead* head)
{
    if (box == nullptr || available < header) {
        return false;
    }
    int64_t size = Be32(box);
    if (size > available) {
        size = available;
    }
    // Too short for the fixed header, so the table counts as empty. The size is raised to at least
    // 8 so that a caller advancing by it always moves forward, even when the field holds 0.
    if (size < header) {
        head->size = std::max<int64_t>(size, 8);
        head->count = 0;
        return true;
    }
    const uint64_t fits = static_cast<uint64_t>((size - header) / width);
    head->size = size;
    // The entry count is the last 4 bytes of the fixed header, hence header - 4.
    head->count = std::min<uint64_t>(Be32(box + header - 4), fits);
    return true;
}

// Turns a failed allocation into a false result and leaves the vector empty, so a Parse method can
// give up on the box without an exception passing through it.
template <class T>
bool Allocate(std::vector<T>* entries, uint64_t count)
{
    try {
        entries->resize(count);
        return true;
    } catch (const std::bad_alloc&) {
        SP_MP4_LOG(2, "alloc memory failed\xef\xbc\x81\n");
        entries->clear();
        return false;
    }
}

}  // namespace

// Reads both the 32-bit and the 64-bit form of the chunk offset table and widens every entry to 64
// bits. Returns how far the caller should advance: the bounded box size, or everything available
// when the head or the allocation fails.
int64_t CStcoBox::Parse(const uint8_t* box, int64_t available)
{
    const bool wide = available >= 8 && Be32(box + 4) == FourCC('c', 'o', '6', '4');
    const int64_t width = wide ? 8 : 4;
    TableHead head;
    if (!ReadTableHead(box, available, 16, width, &head)) {
        return available;
    }
    m_cursor = 0;
    if (!Allocate(&m_entries, head.count)) {
        return available;
    }
    for (uint64_t i = 0; i < head.count; ++i) {
        const uint8_t* p = box + 16 + i * width;
        m_entries[i] = wide ? Be64(p) : Be32(p);
    }
    return head.size;
}

// Hands out one chunk offset per call and moves the cursor on. The value -1 stands for an empty
// table, the end of the table or an unusable offset; in the last case the cursor has still
// advanced, so the next call returns the following chunk.
int64_t CStcoBox::GetCurItem()
{
    if (m_entries.empty()) {
        SP_MP4_LOG(2, "m_lsEntry is empty!\n");
        return -1;
    }
    if (m_cursor >= m_entries.size()) {
        SP_MP4_LOG(6, "Stco end nIndex = %d, EntryCount = %d\n", static_cast<int>(m_cursor),
                   static_cast<int>(m_entries.size()));
        return -1;
    }
    // Offsets past the 63-bit range cannot be file positions.
    const uint64_t value = m_entries[m_cursor++];
    return value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
}

// The fixed header is 20 bytes here, because a common sample size sits before the count; that is
// why ReadTableHead, which takes the count as the only field of interest, is not used.
int64_t CStszBox::Parse(const uint8_t* box, int64_t available)
{
    if (box == nullptr || available < 20) {
        return available;
    }
    int64_t size = Be32(box);
    if (size > available) {
        size = available;
    }
    if (size < 20) {
        return std::max<int64_t>(size, 8);
    }
    m_constantSize = Be32(box + 12);
    m_sampleCount = Be32(box + 16);
    m_cursor = 0;
    m_maxSize = m_constantSize;
    // A non-zero common size means that no per-sample table follows, so the declared count is kept
    // as it is and m_entries is not filled. Only with a zero common size is the count limited by
    // the bytes present.
    if (m_constantSize == 0) {
        const uint64_t count = std::min<uint64_t>(m_sampleCount, static_cast<uint64_t>(size - 20) / 4);
        if (!Allocate(&m_entries, count)) {
            // With the count at zero, GetCurItem and Take see no samples, so neither reaches into
            // the emptied table.
            m_sampleCount = 0;
            return available;
        }
        m_sampleCount = static_cast<uint32_t>(count);
        for (uint64_t i = 0; i < count; ++i) {
            m_entries[i] = Be32(box + 20 + i * 4);
            m_maxSize = std::max(m_maxSize, m_entries[i]);
        }
    }
    return size;
}

int64_t CStszBox::GetCurItem()
{
    if (m_cursor >= m_sampleCount) {
        return -1;
    }
    if (m_constantSize != 0) {
        ++m_cursor;
        return m_constantSize;
    }
    if (m_entries.empty()) {
        SP_MP4_LOG(2, "m_lsEntry is empty!\n");
        return -1;
    }
    return m_entries[m_cursor++];
}

// Consumes up to n samples in one go and stores their total byte size in sum. The return value is
// the number really taken: with a common size of 100 and 4 samples left, asking for 10 returns 4
// and sets sum to 400.
uint64_t CStszBox::Take(uint64_t n, uint64_t* sum)
{
    // The cursor never passes m_sampleCount, since both consuming methods stop there, so this
    // subtraction cannot wrap.
    const uint64_t take = std::min<uint64_t>(n, m_sampleCount - m_cursor);
    if (m_constantSize != 0) {
        *sum = take * m_constantSize;
    } else {
        uint64_t total = 0;
        for (uint64_t i = 0; i < take && m_cursor + i < m_entries.size(); ++i) {
            total += m_entries[m_cursor + i];
        }
        *sum = total;
    }
    m_cursor += static_cast<uint32_t>(take);
    return take;
}

// Each 12-byte entry holds a first chunk number, the samples per chunk and a description index.
// The chunks field briefly carries the first chunk number until the second loop turns it into a
// run length.
int64_t CStscBox::Parse(const uint8_t* box, int64_t available)
{
    TableHead head;
    if (!ReadTableHead(box, available, 16, 12, &head)) {
        return available;
    }
    if (!Allocate(&m_runs, head.count)) {
        return available;
    }
    for (uint64_t i = 0; i < head.count; ++i) {
        const uint8_t* p = box + 16 + i * 12;
        m_runs[i] = {Be32(p), Be32(p + 4), Be32(p + 8)};
    }
    // First chunk numbers become run lengths; the last run has no end.
    for (size_t i = 0; i < m_runs.size(); ++i) {
        // Going forward matters: run i + 1 must still hold its first chunk number when run i is
        // converted. Runs starting at chunks 1 and 4 give the first a length of 4 - 1 = 3. If the
        // numbers do not increase, the length becomes 0 and GetCurItem passes over that run.
        if (i + 1 < m_runs.size()) {
            const uint32_t next = m_runs[i + 1].chunks;
            m_runs[i].chunks = next > m_runs[i].chunks ? next - m_runs[i].chunks : 0;
        } else {
            m_runs[i].chunks = 0xFFFFFFFFu;
        }
    }
    m_run = 0;
    m_chunksInRun = 0;
    return head.size;
}

// Each call stands for one chunk and returns how many samples it holds, so it is meant to advance
// in step with the chunk offsets. Returns -1 when there are no runs left.
int64_t CStscBox::GetCurItem()
{
    if (m_runs.empty()) {
        SP_MP4_LOG(2, "m_lsEntry is empty!\n");
        return -1;
    }
    // A loop rather than a single test, because several runs in a row may have length 0.
    while (m_run < m_runs.size() && m_chunksInRun >= m_runs[m_run].chunks) {
        ++m_run;
        m_chunksInRun = 0;
    }
    if (m_run >= m_runs.size()) {
        return -1;
    }
    ++m_chunksInRun;
    return m_runs[m_run].samplesPerChunk;
}

int64_t CCttsBox::Parse(const uint8_t* box, int64_t available)
{
    TableHead head;
    if (!ReadTableHead(box, available, 16, 8, &head)) {
        return available;
    }
    // Version 1 offsets are signed.
    const bool signedOffsets = box[8] == 1;
    if (!Allocate(&m_runs, head.count)) {
        return available;
    }
    for (uint64_t i = 0; i < head.count; ++i) {
        const uint8_t* p = box + 16 + i * 8;
        const uint32_t offset = Be32(p + 4);
        // The cast through int32_t is what extends the sign: the bytes FF FF FF FF become -1 in
        // version 1 but 4294967295 otherwise.
        m_runs[i] = {Be32(p), signedOffsets ? static_cast<int64_t>(static_cast<int32_t>(offset))
                                            : static_cast<int64_t>(offset)};
    }
    m_run = 0;
    m_usedInRun = 0;
    return head.size;
}

// Returns the composition offset of the next sample. An absent, empty or exhausted table yields 0,
// meaning no shift, so the result cannot be used to detect the end.
int64_t CCttsBox::GetCurItem()
{
    while (m_run < m_runs.size() && m_usedInRun >= m_runs[m_run].count) {
        ++m_run;
        m_usedInRun = 0;
    }
    if (m_run >= m_runs.size()) {
        return 0;
    }
    ++m_usedInRun;
    return m_runs[m_run].offset;
}

int64_t CStssBox::Parse(const uint8_t* box, int64_t available)
{
    TableHead head;
    if (!ReadTableHead(box, available, 16, 4, &head)) {
        return available;
    }
    m_cursor = 0;
    if (!Allocate(&m_entries, head.count)) {
        return available;
    }
    for (uint64_t i = 0; i < head.count; ++i) {
        m_entries[i] = Be32(box + 16 + i * 4);
    }
    return head.size;
}

// Sample numbers in this table count from 1, which leaves 0 free to mean that no further sync
// sample is listed.
uint32_t CStssBox::GetCurItem()
{
    if (m_entries.empty()) {
        SP_MP4_LOG(2, "m_lsEntry is empty!\n");
        return 0;
    }
    return m_cursor < m_entries.size() ? m_entries[m_cursor++] : 0;
}

// Besides the runs, this builds running totals so that later queries need a binary search instead
// of a walk. Runs of 3 samples lasting 10 and 2 samples lasting 20 give m_samplesBefore {0, 3},
// m_durationBefore {0, 30}, 5 samples and a total duration of 70.
int64_t CSttsBox::Parse(const uint8_t* box, int64_t available)
{
    TableHead head;
    if (!ReadTableHead(box, available, 16, 8, &head)) {
        return available;
    }
    if (!Allocate(&m_runs, head.count) || !Allocate(&m_samplesBefore, head.count) ||
        !Allocate(&m_durationBefore, head.count)) {
        m_runs.clear();
        return available;
    }
    m_totalDuration = 0;
    m_sampleCount = 0;
    for (uint64_t i = 0; i < head.count; ++i) {
        const uint8_t* p = box + 16 + i * 8;
        m_runs[i] = {Be32(p), Be32(p + 4)};
        // Both totals are stored before this run is added, so entry i describes only the runs
        // ahead of it.
        m_samplesBefore[i] = m_sampleCount;
        m_durationBefore[i] = m_totalDuration;
        m_sampleCount += m_runs[i].count;
        // Widened before multiplying, since the product of two 32-bit values can exceed 32 bits.
        m_totalDuration += static_cast<uint64_t>(m_runs[i].count) * m_runs[i].delta;
    }
    m_used = 0;
    return head.size;
}

int64_t CSttsBox::GetCurItem()
{
    if (m_used >= m_sampleCount) {
        SP_MP4_LOG(3, "stts sampleCount error!\n");
        return -1;
    }
    // Finds the first run that starts after m_used; the one before it holds the sample. The first
    // start is 0, so the result is never begin() and the - 1 is valid. Runs with a count of 0
    // share their start with the next run and are skipped, because upper_bound goes past all equal
    // values.
    const auto it = std::upper_bound(m_samplesBefore.begin(), m_samplesBefore.end(), m_used);
    ++m_used;
    return m_runs[static_cast<size_t>(it - m_samplesBefore.begin()) - 1].delta;
}

// Moves past up to n samples and returns their summed duration, taken as the difference of two
// prefix sums. A request beyond the end is cut to the samples that remain.
uint64_t CSttsBox::Skip(uint64_t n)
{
    const uint64_t take = std::min(n, m_sampleCount - m_used);
    const uint64_t duration = DurationBefore(m_used + take) - DurationBefore(m_used);
    m_used += take;
    return duration;
}

// Sum of the durations of the first n samples, without touching the cursor. With runs of 3 x 10
// and 2 x 20, n = 4 lands in the second run and gives 30 + (4 - 3) * 20 = 50. Any n at or past the
// end gives the full duration.
uint64_t CSttsBox::DurationBefore(uint64_t n) const
{
    if (m_runs.empty()) {
        return 0;
    }
    if (n >= m_sampleCount) {
        return m_totalDuration;
    }
    // The run that holds sample n + 1 (0-based n).
    const auto it = std::upper_bound(m_samplesBefore.begin(), m_samplesBefore.end(), n);
    const size_t run = static_cast<size_t>(it - m_samplesBefore.begin()) - 1;
    return m_durationBefore[run] + (n - m_samplesBefore[run]) * m_runs[run].delta;
}

// Sample numbers count from 1 and end is not included. With runs of 3 x 10 and 2 x 20, first = 2
// and end = 5 cover samples 2 to 4: 50 - 10 = 40. An empty range or a first of 0 returns -1.
int64_t CSttsBox::GetDurationByIndex(uint32_t first, uint32_t end) const
{
    if (end <= first || first == 0) {
        return -1;
    }
    return static_cast<int64_t>(DurationBefore(end - 1) - DurationBefore(first - 1));
}

// Sample description.

namespace {

struct CodeRow {
    uint32_t encodeType;
    const char* codes;  // four-character codes, back to back
};

// The first matching row wins, and 0 means no match, so no row may use 0 as its encodeType.
uint32_t LookUp(const CodeRow* rows, size_t count, const uint8_t code[4])
{
    for (size_t r = 0; r < count; ++r) {
        // Steps by whole codes and looks for the terminator only at the start of each, so every
        // codes string must have a length that is a multiple of 4; otherwise the walk would step
        // over its end.
        for (const char* c = rows[r].codes; *c != '\0'; c += 4) {
            if (std::memcmp(c, code, 4) == 0) {
                return rows[r].encodeType;
            }
        }
    }
    return 0;
}

const CodeRow kVideoEntryEncodeTable[] = {
    {3, "jpegmjpadmb1mjpb"},
    {1, "mp4vDIVXXVID3IV2"},
    {35, "h263s263H263"},
    {12, "hev1hvc1"},
    {4, "avc1ai5pai5qai52ai53ai55ai56ai1pai1qai12ai13ai15ai16AVinaivxrv64"},
    {9, "m2v1hdv1hdv2hdv3hdv4hdv5hdv6hdv7hdv8hdv9hdvamx5nmx5pmx4nmx4pmx3nmx3pxd51xd54xd55xd59xd5axd5bxd5cxd5d"
        "xd5exd5fxdv1xdv2xdv3xdv4xdv5xdv6xdv7xdv8xdv9xdvaxdvbxdvcxdvdxdvexdvfxdhdxdh2AVmpmp2v"},
    {6, "mjp2"},
    {39, "3IVD"},
};

const CodeRow kAudioEntryEncodeTable[] = {
    {26, "mp4a"}, {49, "ac-3sac3"}, {9, "ima4"}, {15, "samr"}, {31, ".mp2"}, {33, ".mp3"}, {14, "alaw"},
};

uint32_t AudioCode(const uint8_t code[4])
{
    // The row's ".mp3" sibling holds a zero byte, which a C string cannot.
    static const uint8_t kMp3Tag[4] = {0x55, 0x00, 0x73, 0x6D};
    if (std::memcmp(code, kMp3Tag, 4) == 0) {
        return 33;
    }
    return LookUp(kAudioEntryEncodeTable, sizeof(kAudioEntryEncodeTable) / sizeof(kAudioEntryEncodeTable[0]), code);
}

// Handles codes made of a two-letter prefix, "ms" or "TS", followed by a 16-bit big-endian format
// tag. For example 'm' 's' 00 55 has the tag 0x0055 and maps to 33, the same value as ".mp3".
uint32_t WaveTagCode(const uint8_t code[4])
{
    static const uint16_t kTags[][2] = {{0x0011, 9},  {0x706D, 26}, {0x4143, 26}, {0x0050, 31}, {0x0055, 33},
                                        {0x0069, 9},  {0x00FF, 26}, {0x1600, 26}, {0x2000, 49}, {0xA106, 26}};
    if (!((code[0] == 'm' && code[1] == 's') || (code[0] == 'T' && code[1] == 'S'))) {
        return 0;
    }
    const uint16_t tag = Be16(code + 2);
    for (const auto& row : kTags) {
        if (row[0] == tag) {
            return row[1];
        }
    }
    return 0;
}

// An expandable descriptor length (up to 4 bytes); false past end.
bool ReadDescriptorLength(const uint8_t* p, int64_t end, int64_t* at, uint32_t* length)
{
    *length = 0;
    // Each byte gives 7 bits, and its top bit says whether another follows: 80 80 80 22 decodes to
    // 34, as does the single byte 22.
    for (int i = 0; i < 4; ++i) {
        if (*at >= end) {
            return false;
        }
        const uint8_t b = p[(*at)++];
        *length = (*length << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    return true;
}

}  // namespace

// Walks the nested descriptors of an esds box by tag: 0x03 outside, 0x04 for the decoder
// configuration, 0x05 for the codec's own setup bytes, which are appended to codec. The object
// type is stored as soon as it is read, so it can be set even when the result is -1 because the
// later parts are absent.
int CStsdBox::GetESDSInfo(const uint8_t* box, int64_t length, int32_t* objectType)
{
    if (box == nullptr) {
        SP_MP4_LOG(2, "GetAvccInfo Param Error %p \n", static_cast<const void*>(box));
        return -1;
    }
    // Skips the 8-byte box header and the 4 bytes of version and flags.
    int64_t at = 12;
    uint32_t n = 0;
    if (at >= length) {
        return -1;
    }
    if (box[at] == 0x03) {
        ++at;
        if (!ReadDescriptorLength(box, length, &at, &n) || (n & 0xFF) < 20) {
            return -1;
        }
        at += 3;
    } else {
        at = 15;
    }
    if (at >= length || box[at] != 0x04) {
        return -1;
    }
    ++at;
    if (!ReadDescriptorLength(box, length, &at, &n) || at >= length) {
        return -1;
    }
    if (objectType != nullptr) {
        *objectType = box[at];
    }
    if ((n & 0xFF) <= 14) {
        return -1;
    }
    // The fixed part of the configuration is 13 bytes: object type 1, stream type 1, buffer size
    // 3, and two bit rates of 4 each.
    at += 13;
    if (at >= length || box[at] != 0x05) {
        return -1;
    }
    ++at;
    // The length must fit in what is left of the box, as the insert below copies n bytes
    // unchecked.
    if (!ReadDescriptorLength(box, length, &at, &n) || n > length - at) {
        return -1;
    }
    codec.insert(codec.end(), box + at, box + at + n);
    return 0;
}

// Rewrites the parameter sets of an avcC box, each stored behind a 16-bit length, into a byte
// stream where each is preceded by 00 00 00 01. A stored 00 02 68 CE thus becomes 00 00 00 01 68
// CE. If the data runs out midway, the sets already copied stay in codec and the result is still
// 0.
int CStsdBox::GetAVCCInfo(const uint8_t* box, int64_t length)
{
    if (box == nullptr || length <= 14) {
        SP_MP4_LOG(2, "GetAvccInfo Param Error %p, %d \n", static_cast<const void*>(box), static_cast<int>(length));
        return -1;
    }
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    codec.clear();
    int64_t at = 14;
    int sps = 0;
    int pps = 0;
    // The first pass reads the SPS list and the second the PPS list; they share a layout and
    // differ only in how the count is stored.
    for (int set = 0; set < 2; ++set) {
        int count = 0;
        if (set == 0) {
            // Only the low 5 bits are the count; the upper three are reserved bits.
            count = box[13] & 0x1F;
        } else {
            if (at >= length) {
                break;
            }
            count = box[at++];
        }
        for (int i = 0; i < count; ++i) {
            if (length - at < 2) {
                SP_MP4_LOG(2, "Avcc Lost Nal Data, nalLength = %d, actualLength = %d \n", 0,
                           static_cast<int>(length - at));
                return 0;
            }
            const uint16_t n = Be16(box + at);
            at += 2;
            if (n > length - at) {
                SP_MP4_LOG(2, "Avcc Lost Nal Data, nalLength = %d, actualLength = %d \n", n,
                           static_cast<int>(length - at));
                return 0;
            }
            codec.insert(codec.end(), kStart, kStart + 4);
            codec.insert(codec.end(), box + at, box + at + n);
            at += n;
            (set == 0 ? sps : pps) += 1;
        }
    }
    SP_MP4_LOG(6, "Avcc Parse Success! SPSNum = %d, PPSNum = %d, CodecLen = %d \n", sps, pps,
               static_cast<int>(codec.size()));
    return 0;
}

// Does for hvcC what GetAVCCInfo does for avcC, but the units come in arrays, each headed by a
// type byte and a 16-bit unit count. The type is not looked at: units are copied in stored order
// with a start code before each. Cut-off data keeps what was gathered and returns 0.
int CStsdBox::GetHVCCInfo(const uint8_t* box, int64_t length)
{
    if (box == nullptr || length < 31) {
        SP_MP4_LOG(2, "GetHvccInfo Param Error %p, %d \n", static_cast<const void*>(box), static_cast<int>(length));
        return -1;
    }
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    codec.clear();
    // The 8-byte box header and 22 bytes of fixed configuration come first, which puts the array
    // count at offset 30.
    const int arrays = box[30];
    int64_t at = 31;
    int units = 0;
    for (int a = 0; a < arrays; ++a) {
        if (length - at < 3) {
            SP_MP4_LOG(2, "Hvcc Lost Nal Data, nalLength = %d, actualLength = %d \n", 0, static_cast<int>(length - at));
            return 0;
        }
        const uint16_t count = Be16(box + at + 1);
        at += 3;
        for (uint16_t i = 0; i < count; ++i) {
            // The length is read only if both of its bytes are present; the 0 is there for the log
            // message, and the next test rejects the unit.
            const uint16_t n = length - at >= 2 ? Be16(box + at) : 0;
            if (length - at < 2 || n > length - at - 2) {
                SP_MP4_LOG(2, "Hvcc Lost Nal Data, nalLength = %d, actualLength = %d \n", n,
                           static_cast<int>(length - at));
                return 0;
            }
            at += 2;
            codec.insert(codec.end(), kStart, kStart + 4);
            codec.insert(codec.end(), box + at, box + at + n);
            at += n;
            ++units;
        }
    }
    SP_MP4_LOG(6, "Hvcc Parse Success! nalNum = %d, CodecLen = %d \n", units, static_cast<int>(codec.size()));
    return 0;
}

// Fills the track's format fields from the first sample entry and returns how far to advance.
// Fields are set as far as the entry reaches, so a short entry still leaves whatever was read
// before the return.
int64_t CStsdBox::Parse(const uint8_t* box, int64_t available, int32_t trackKind)
{
    if (box == nullptr || available < 16) {
        return available;
    }
    int64_t size = Be32(box);
    if (size > available) {
        size = available;
    }
    if (size < 8) {
        return 8;
    }
    kind = trackKind;
    // The first entry, bounded by its own size and the box.
    const int64_t entryAt = 16;
    if (size < entryAt + 8) {
        return size;
    }
    const uint8_t* entry = box + entryAt;
    int64_t entryLength = Be32(entry);
    // An unusable entry size is replaced by the rest of the box, so every later offset check
    // against entryLength also holds for the box.
    if (entryLength > size - entryAt || entryLength < 8) {
        entryLength = size - entryAt;
    }
    const uint8_t* code = entry + 4;
    if (kind == 1) {
        if (entryLength < 36) {
            return size;
        }
        channels = Be16(entry + 24);
        bitsPerSample = Be16(entry + 26);
        // The rate is 16.16 fixed point, and the shift keeps the whole part: 0xAC440000 becomes
        // 44100.
        samplesPerSec = static_cast<int32_t>(Be32(entry + 32) >> 16);
        encodeType = AudioCode(code);
        if (encodeType == 0) {
            encodeType = WaveTagCode(code);
        }
        const uint8_t* rest = entry + 36;
        const int64_t restLength = entryLength - 36;
        if (encodeType == 26) {
            const BoxSpan esds = FindBox(FourCC('e', 's', 'd', 's'), rest, restLength);
            // The size test protects the read of codec[1] below.
            if (esds.start != nullptr && GetESDSInfo(esds.start, esds.size, nullptr) == 0 && codec.size() >= 2) {
                // The setup bytes start with a 5-bit object type and a 4-bit rate index, so the
                // 4-bit channel configuration begins at the second bit of byte 1. For 12 10 that
                // gives 0x10 >> 3 = 2, which replaces the count from the sample entry.
                channels = (codec[1] >> 3) & 0x0F;
            }
        }
    } else if (kind == 0) {
        if (entryLength < 36) {
            return size;
        }
        width = Be16(entry + 32);
        height = Be16(entry + 34);
        encodeType = LookUp(kVideoEntryEncodeTable, sizeof(kVideoEntryEncodeTable) / sizeof(kVideoEntryEncodeTable[0]),
                            code);
        // Child boxes begin after the 86 fixed bytes of a video entry. Without them the dimensions
        // and encodeType are already set, and only codec gets nothing.
        if (entryLength <= 86) {
            return size;
        }
        const uint8_t* rest = entry + 86;
        const int64_t restLength = entryLength - 86;
        if (encodeType == 1) {
            const BoxSpan esds = FindBox(FourCC('e', 's', 'd', 's'), rest, restLength);
            int32_t objectType = 0;
            if (esds.start != nullptr) {
                // The return value is not needed here: objectType starts at 0 and changes only if
                // the configuration was reached. Type 0x6C moves the track to 3, the value the
                // table gives for "jpeg".
                GetESDSInfo(esds.start, esds.size, &objectType);
                if (objectType == 0x6C) {
                    encodeType = 3;
                }
            }
        } else if (encodeType == 4) {
            const BoxSpan avcc = FindBox(FourCC('a', 'v', 'c', 'C'), rest, restLength);
            if (avcc.start != nullptr) {
                GetAVCCInfo(avcc.start, avcc.size);
            }
        } else if (encodeType == 12) {
            const BoxSpan hvcc = FindBox(FourCC('h', 'v', 'c', 'C'), rest, restLength);
            if (hvcc.start != nullptr) {
                GetHVCCInfo(hvcc.start, hvcc.size);
            }
        }
    }
    return size;
}

}  // namespace StreamParser
}  // namespace Korvex
