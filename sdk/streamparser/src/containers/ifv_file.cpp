/*
 * Indexes a video file whose frames are located by chained tables, and reads single frames back on
 * request. ParseFile checks four fixed headers in order, then walks the tables from m_position,
 * adding an entry per usable frame to m_index and reporting it through the callback.
 * GetFrameByIndexInfo later looks an entry up and fetches its bytes. Indexing reads through the
 * caller's file and read-back through a second handle, so neither disturbs the other's position;
 * m_readMutex guards that handle and the read-back buffer.
 */
#include "streamparser/ifv_file.h"

#include <cstring>
#include <new>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

// GUIDs as stored: the first three groups little-endian.
struct IfvGuid {
    uint8_t b[16];
};

// The first three groups are written low byte first and the last eight bytes in reading order:
// 0xABD3D211 is stored as 11 D2 D3 AB, while 0x8EE6... starts with 8E E6.
constexpr IfvGuid MakeIfvGuid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
    return IfvGuid{{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
                    static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                    static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(d >> 56),
                    static_cast<uint8_t>(d >> 48), static_cast<uint8_t>(d >> 40),
                    static_cast<uint8_t>(d >> 32), static_cast<uint8_t>(d >> 24),
                    static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d)}};
}

// Listed in the order ReadHeaders expects them in the file; entry i belongs with entry i of
// kIfvHeaderBytes.
const IfvGuid kIfvHeaderGuids[4] = {
    MakeIfvGuid(0xABD3D211, 0xA9BA, 0x11CF, 0x8EE600C00C205365ULL),
    MakeIfvGuid(0x86D15241, 0x311D, 0x11D0, 0xA3A400A0C90348F6ULL),
    MakeIfvGuid(0x4B1ACBE3, 0x100B, 0x11D0, 0xA39B00A0C90348F6ULL),
    MakeIfvGuid(0x4CFEDB20, 0x75F6, 0x11CF, 0x9C0F00A0C90349CBULL),
};
// Bytes read from each header, and the least size it may declare. The object buffer in ReadHeaders
// must hold the largest, 68.
const int kIfvHeaderBytes[4] = {68, 56, 48, 28};
const IfvGuid kIfvTableGuid = MakeIfvGuid(0x1806D474, 0xCADF, 0x4509, 0xA4BA9AABCB96AAE8ULL);
const int kIfvTableHeader = 48;
const int kIfvEntrySize = 28;

uint32_t IfvLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool IfvFourCc(const uint8_t* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

}  // namespace

// A short read counts as failure, so on true the whole buffer is filled. It moves the position of
// m_file, the handle passed in by the caller.
bool CIfvFile::ReadAt(int64_t offset, uint8_t* buffer, int64_t length) {
    return offset >= 0 && m_file->Seek(offset, 0) && m_file->Read(buffer, length) == length;
}

void CIfvFile::SetProgress(int64_t position) {
    // An empty file would divide by zero, and a position beyond the end would give more than 100,
    // so both leave the last value. Position 50 of 200 gives 25.
    if (m_length > 0 && position <= m_length) {
        m_progress = static_cast<int32_t>(position * 100 / m_length);
    }
}

int32_t CIfvFile::GetProgress(int32_t* percent) {
    if (percent == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *percent = m_progress;
    return SP_OK;
}

int32_t CIfvFile::ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) {
    if (!file) {
        return SP_ERR_ARGUMENT;
    }
    if (callback == nullptr) {
        return SP_ERR_MEMORY;
    }
    m_progress = 0;
    m_position = 0;
    m_callback = callback;
    m_file = file;
    {
        // The file is opened again by path to give read-back a handle of its own. The lock covers
        // only the exchange, so indexing below does not hold up GetFrameByIndexInfo.
        CSPSmartPtr<IFileManipulate> own = CreateFileManipulate(file->GetPath(), 0);
        if (!own || !own->IsOpen()) {
            return SP_ERR_OPEN;
        }
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_ownFile = own;
        m_length = own->GetSize();
    }
    m_fileInfo.fileLength = static_cast<uint32_t>(m_length);
    if (ReadHeaders() != SP_OK) {
        m_progress = 100;
        return SP_ERR_FORMAT;
    }
    const int32_t result = ReadFrameTables();
    // Called even if the tables ended in an error, so the callback gets the totals collected up to
    // then.
    m_callback->OnFileInfo(&m_fileInfo);
    m_progress = 100;
    return result;
}

int32_t CIfvFile::ReadHeaders() {
    uint8_t object[68];
    for (int i = 0; i < 4; ++i) {
        if (!ReadAt(m_position, object, kIfvHeaderBytes[i]) ||
            std::memcmp(object, kIfvHeaderGuids[i].b, 16) != 0) {
            return SP_ERR_FORMAT;
        }
        const uint32_t size = IfvLe32(object + 16);
        if (size < static_cast<uint32_t>(kIfvHeaderBytes[i])) {
            return SP_ERR_FORMAT;
        }
        if (i == 0) {
            // Offset of the last place a table may start; ReadFrameTables stops once m_position is
            // beyond it.
            m_tablesEnd = IfvLe32(object + 60);
        } else if (i == 1) {
            // Divisor for the entry timestamps; AddTableEntry handles 0 separately.
            m_timeUnit = IfvLe32(object + 20);
            const uint8_t* fourcc = object + 36;
            if (IfvFourCc(fourcc, "X264") || IfvFourCc(fourcc, "H264")) {
                m_videoEncodeType = 4;
                // If the allocation fails m_es is null, and frames are then indexed without being
                // parsed.
                m_es.reset(new (std::nothrow) CH264ESParser);
            } else if (IfvFourCc(fourcc, "MP4S") || IfvFourCc(fourcc, "m4s2") || IfvFourCc(fourcc, "M4S2")) {
                m_videoEncodeType = 1;
                m_es.reset(new (std::nothrow) CMPEG4ESParser);
            }
        } else if (i == 2) {
            if (IfvFourCc(object + 32, "PCMU")) {
                m_audioEncodeType = 22;
            } else if (IfvFourCc(object + 32, "PCMA")) {
                m_audioEncodeType = 14;
            }
        }
        // Advances by the declared size, not by the bytes read, so a first header declaring 80 has
        // its extra 12 bytes skipped.
        m_position += size;
    }
    SetProgress(m_position);
    return SP_OK;
}

int32_t CIfvFile::ReadFrameTables() {
    uint8_t header[kIfvTableHeader];
    std::vector<uint8_t> entries;
    // The shift test confines the position to 32 bits, which keeps the cast in the comparison with
    // m_tablesEnd exact.
    while (!m_stop && (m_position >> 32) == 0 && static_cast<uint32_t>(m_position) <= m_tablesEnd) {
        // A chain that ends with the file is complete.
        if (m_position >= m_length) {
            return SP_OK;
        }
        if (!ReadAt(m_position, header, kIfvTableHeader)) {
            return SP_ERR_READ;
        }
        if (std::memcmp(header, kIfvTableGuid.b, 16) != 0) {
            return SP_ERR_FORMAT;
        }
        // Held in 64 bits so that multiplying by the entry size cannot overflow. Ten entries need
        // 48 + 280 = 328 bytes, and the chunk must be at least that long.
        const uint64_t count = IfvLe32(header + 28);
        const uint64_t need = kIfvTableHeader + count * kIfvEntrySize;
        const uint32_t chunk = IfvLe32(header + 16);
        // The entries must lie in the file, and the next chunk after them:
        // a size of 0 would read the same table for ever.
        if (need > static_cast<uint64_t>(m_length - m_position) || chunk < need) {
            return SP_ERR_FORMAT;
        }
        try {
            entries.resize(static_cast<size_t>(count * kIfvEntrySize));
        } catch (const std::bad_alloc&) {
            return SP_ERR_MEMORY;
        }
        if (count > 0 &&
            !ReadAt(m_position + kIfvTableHeader, entries.data(), static_cast<int64_t>(entries.size()))) {
            return SP_ERR_READ;
        }
        // The result of AddTableEntry is not looked at: an entry that fails is left out and the
        // next one is tried.
        for (uint64_t i = 0; i < count && !m_stop; ++i) {
            AddTableEntry(entries.data() + i * kIfvEntrySize);
        }
        m_position += chunk;
        SetProgress(m_position);
        // m_counter is the number the next frame will get, so one less is the last number given
        // out.
        m_fileInfo.videoCount = static_cast<uint32_t>(m_counter - 1);
        m_fileInfo.frameCount = m_fileInfo.videoCount;
        // Whole seconds, rounded down: 260 frames at 25 per second give 10.
        m_fileInfo.duration = m_lastRate > 0 ? m_fileInfo.videoCount / static_cast<uint32_t>(m_lastRate) : 0;
    }
    return SP_OK;
}

int32_t CIfvFile::AddTableEntry(const uint8_t* entry) {
    const uint32_t offset = IfvLe32(entry);
    // The length must fit the signed frameLength below, and its end is computed in 64 bits so that
    // a large offset cannot wrap past the check.
    const uint32_t length = IfvLe32(entry + 4);
    // A frame the file does not hold cannot be read back: left out.
    if (length == 0 || length > 0x7FFFFFFF || static_cast<int64_t>(offset) + length > m_length) {
        return SP_ERR_FORMAT;
    }
    SPIndexInfo index;
    std::memset(&index, 0, sizeof(index));
    index.frameOffset = offset;
    index.bodyOffset = offset;
    SPFrameInfo frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.frameType = SP_FRAME_VIDEO;
    // The value 3 marks a key frame, stored as sub type 0; ParseFrame may still refine it before
    // keyframes are counted.
    frame.frameSubType = IfvLe32(entry + 20) == 3 ? 0 : 1;
    frame.encodeType = static_cast<uint32_t>(m_videoEncodeType);
    frame.streamType = SP_STREAM_IFV;
    frame.frameLength = static_cast<int32_t>(length);
    frame.bodyLength = frame.frameLength;
    bool read = false;
    if (m_readFrames) {
        try {
            // The buffer is reused for the next entry, so the callback must copy frame bytes it
            // wants to keep.
            m_frameBytes.resize(length);
        } catch (const std::bad_alloc&) {
            return SP_ERR_MEMORY;
        }
        read = ReadAt(offset, m_frameBytes.data(), length);
        if (!read) {
            return SP_ERR_READ;
        }
        frame.frame = m_frameBytes.data();
        frame.body = m_frameBytes.data();
    }
    // Integer division: a stored value of 1000 with a unit of 10 gives 100.
    frame.timeStamp = m_timeUnit != 0 ? IfvLe32(entry + 8) / m_timeUnit : 0;
    frame.frameSeq = m_counter++;
    if (m_es && read) {
        m_es->ParseFrame(m_frameBytes.data(), frame.frameLength, &frame);
        if (m_videoEncodeType == 4 && frame.frameRate == 0) {
            // Without a rate in the stream 25 is assumed, which also gives the duration a divisor.
            frame.frameRate = 25;
        }
    }
    frame.deinterlace = 2;
    m_lastRate = frame.frameRate;
    if (length > m_fileInfo.maxFrameLength) {
        m_fileInfo.maxFrameLength = length;
    }
    if (frame.frameSubType == 0) {
        ++m_fileInfo.keyFrameCount;
    }
    // A frame that cannot be added is not reported to the callback.
    const int32_t added = m_index.AddIndex(&index, &frame);
    if (added != SP_OK) {
        return added;
    }
    if (m_callback->OnIndex(&index, &frame) < 0) {
        // A negative answer stops the reading of frame data, not the indexing: later entries are
        // filled from the table alone, with null frame pointers.
        m_readFrames = false;
    }
    return SP_OK;
}

// Only indexNumber is taken from the caller; the lookup fills in the rest. The returned pointers
// refer to m_readBack and hold until the next read-back, which may come from another thread once
// the lock is released.
int32_t CIfvFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) {
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t found = m_index.GetIndex(index->indexNumber, index, frame);
    if (found != SP_OK) {
        return found;
    }
    // Cleared so that a failure below cannot return a pointer left from indexing.
    frame->frame = nullptr;
    frame->body = nullptr;
    if (!m_ownFile || frame->frameLength <= 0) {
        return SP_ERR_MEMORY;
    }
    try {
        m_readBack.resize(static_cast<size_t>(frame->frameLength));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    // A file cut short since it was indexed must not hand out stale bytes.
    if (!m_ownFile->Seek(index->frameOffset, 0) ||
        m_ownFile->Read(m_readBack.data(), frame->frameLength) != frame->frameLength) {
        return SP_ERR_READ;
    }
    frame->frame = m_readBack.data();
    frame->body = m_readBack.data();
    return SP_OK;
}

int32_t CIfvFile::GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) {
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // No lock is taken here, because GetFrameByIndexInfo locks m_readMutex itself and a std::mutex
    // must not be locked twice by one thread.
    index->indexNumber = number;
    return GetFrameByIndexInfo(index, frame);
}

}  // namespace StreamParser
}  // namespace Korvex
