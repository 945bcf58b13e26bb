/*
 * Runs a file through a parser, builds an index of its frames, and later reads single frames back
 * by that index. Parse feeds blocks to the parser through m_data and passes itself as the
 * receiver; OnFrame then works out file offsets, updates the summary, stores the index entry and
 * informs the callback. Parse also opens a second handle on the same path, m_ownFile, so reading
 * back does not move the position of the file being parsed; until Parse has done so, no frame can
 * be read back. The wrappers at the end pair this engine with stream parsers, and a factory picks
 * the class for a type code.
 */
#include "streamparser/file_parse_base.h"

#include <cstring>
#include <new>

#include "streamparser/asf_file.h"
#include "streamparser/flv_file.h"
#include "streamparser/ifv_file.h"
#include "streamparser/kxav_stream.h"
#include "streamparser/mkv_file.h"
#include "streamparser/mp4_file.h"
#include "streamparser/raw_es_stream.h"
#include "streamparser/sp_result.h"
#include "streamparser/special_files.h"
#include "streamparser/stream_type.h"
#include "streamparser/zev_private_stream.h"

namespace Korvex {
namespace StreamParser {

CFileParseBase::CFileParseBase(IStreamAnalzyer* parser) : m_parser(parser)
{
    std::memset(&m_fileInfo, 0, sizeof(m_fileInfo));
}

int32_t CFileParseBase::ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback)
{
    return Parse(file, callback, false, 0, 0);
}

int32_t CFileParseBase::ParseFileRange(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback, int64_t start,
                                       int64_t length)
{
    return Parse(file, callback, true, start, length);
}

// Shared body of both entry points. Without a range, start and length are ignored and reading
// begins at the file's current position.
int32_t CFileParseBase::Parse(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback, bool range, int64_t start,
                              int64_t length)
{
    if (!file) {
        return SP_ERR_ARGUMENT;
    }
    int64_t remaining = 0;
    if (range) {
        // Kept in members because OnFrame needs the start to turn offsets within the range into
        // offsets within the file.
        m_rangeStart = start;
        m_rangeLength = length;
        remaining = length;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBlockSize]);
    if (!buffer) {
        return SP_ERR_MEMORY;
    }
    if (m_data.Init() != SP_OK) {
        return SP_ERR_MEMORY;
    }
    // The parser can be null, since TStreamFile allocates it with nothrow, so each use in this
    // method is guarded.
    if (m_parser && m_parser->Init() != 0) {
        return SP_ERR_MEMORY;
    }
    int32_t result = SP_OK;
    m_callback = callback;
    const int64_t size = file->GetSize();
    if (range) {
        m_total = size <= length ? size : length;
    } else {
        m_total = size;
        m_fileInfo.fileLength = static_cast<uint32_t>(size);
    }
    m_progress = 0;
    {
        // The file is opened before the lock is taken, so a slow open does not hold up a thread
        // that is reading a frame back.
        CSPSmartPtr<IFileManipulate> own = CreateFileManipulate(file->GetPath(), 0);
        CSPAutoMutexLock lock(&m_ownFileMutex);
        m_ownFile = own;
    }
    if (range) {
        file->Seek(start, 0);
    }
    // The stop flag is looked at once per block, so a block already read is still parsed, and the
    // closing steps after the loop run as well.
    while (!m_stop) {
        int64_t ask = kBlockSize;
        if (range) {
            // A range of two and a half blocks is read as one block, one block and a half, if the
            // reads come back full; then ask is 0 and the loop ends.
            ask = remaining >= kBlockSize ? kBlockSize : remaining;
            if (ask <= 0) {
                break;
            }
        }
        const int64_t n = file->Read(buffer.get(), ask);
        if (n <= 0) {
            break;
        }
        if (range) {
            remaining -= n;
        }
        if (m_data.Attach(buffer.get(), static_cast<int32_t>(n)) != SP_OK) {
            result = SP_ERR_MEMORY;
            break;
        }
        if (m_parser) {
            result = m_parser->ParseData(&m_data, this);
        }
        m_bytesRead += n;
        const int64_t whole = range ? m_rangeLength : m_total;
        if (whole != 0 && m_bytesRead > 0) {
            // Taking one byte off keeps the figure below 100 while blocks are still being read:
            // 1000 of 1000 bytes gives 99.9, cut to 99. The value 100 is set only once everything
            // is finished.
            m_progress = static_cast<int32_t>(static_cast<double>(m_bytesRead - 1) * 100.0 / static_cast<double>(whole));
        }
    }
    if (m_parser) {
        // Runs before the summary is delivered, so frames reported during this call are still
        // counted in it.
        m_parser->ParseEnd(&m_data, this);
    }
    // A range covers only part of the file, so no file summary is sent for it.
    if (!range && m_callback != nullptr) {
        // Whole seconds, rounded down: 61999 ms is reported as 61.
        m_fileInfo.duration = static_cast<uint32_t>(m_durationMs / 1000);
        m_callback->OnFileInfo(&m_fileInfo);
    }
    m_bytesRead = m_total;
    m_progress = 100;
    return result;
}

// The largest length is updated before the validity test, so a frame that is not valid can raise
// the maximum but adds to none of the counts or the duration.
void CFileParseBase::UpdateFileInfo(const SPFrameInfo& frame)
{
    if (static_cast<uint32_t>(frame.frameLength) > m_fileInfo.maxFrameLength) {
        m_fileInfo.maxFrameLength = static_cast<uint32_t>(frame.frameLength);
    }
    if (frame.valid != SP_VALID_OK) {
        return;
    }
    ++m_fileInfo.frameCount;
    if (frame.frameType == SP_FRAME_AUDIO) {
        ++m_fileInfo.audioCount;
    } else if (frame.frameType == SP_FRAME_VIDEO) {
        ++m_fileInfo.videoCount;
        // Subtype 0 marks a key frame, whose rate then applies to it and to the video frames that
        // follow.
        if (frame.frameSubType == 0) {
            ++m_fileInfo.keyFrameCount;
            m_lastRate = frame.frameRate;
        }
        // The duration is the sum of the frame times: at rate 25 each frame adds 40 ms, so 250
        // frames make 10000 ms. The test also prevents a division by zero.
        if (m_lastRate > 0) {
            m_durationMs += static_cast<uint64_t>(1000 / m_lastRate);
        }
    }
}

int CFileParseBase::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    SPIndexInfo index;
    std::memset(&index, 0, sizeof(index));
    m_data.GetFrameOffset(&index.bodyOffset, &index.frameOffset);
    // Offsets from m_data count from where the parse began: with a range starting at 4096, a frame
    // at 100 is stored as 4196.
    index.bodyOffset += m_rangeStart;
    index.frameOffset += m_rangeStart;
    if (CountsInSummary()) {
        UpdateFileInfo(*info);
    }
    const int32_t result = m_index.AddIndex(&index, info);
    // A frame that the index did not take is not reported to the callback either.
    if (result != SP_OK) {
        return result;
    }
    if (m_callback != nullptr) {
        m_callback->OnIndex(&index, info);
    }
    return SP_OK;
}

int32_t CFileParseBase::GetProgress(int32_t* percent)
{
    if (percent == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *percent = m_progress;
    return SP_OK;
}

int32_t CFileParseBase::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame)
{
    // Frees the copies handed out earlier, so the frame and body pointers from one call are valid
    // only until the next call on this object.
    m_copies.FreeAll();
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t found = m_index.GetIndex(index->indexNumber, index, frame);
    if (found != SP_OK) {
        return found;
    }
    // The stored record's pointers belonged to the parse.
    frame->frame = nullptr;
    frame->body = nullptr;
    const int32_t length = frame->frameLength;
    if (length <= 0) {
        return SP_ERR_ARGUMENT;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    if (!buffer) {
        return SP_ERR_MEMORY;
    }
    int64_t got = 0;
    {
        // Seek and read happen under one lock, because ReadOwnFile uses the same handle and could
        // otherwise move the position between them.
        CSPAutoMutexLock lock(&m_ownFileMutex);
        if (m_ownFile && m_ownFile->Seek(index->frameOffset, 0)) {
            got = m_ownFile->Read(buffer.get(), length);
        }
    }
    // A file cut short since it was indexed must not hand out stale bytes.
    if (got != length) {
        return SP_ERR_READ;
    }
    uint8_t* copy = m_copies.CopyAndKeep(buffer.get(), length);
    if (copy == nullptr) {
        return SP_ERR_MEMORY;
    }
    // For a frame at 1000 with its body at 1024, the body starts 24 bytes into the copy. An offset
    // outside the frame falls back to its start.
    int64_t bodyAt = index->bodyOffset - index->frameOffset;
    if (bodyAt < 0 || bodyAt > length) {
        bodyAt = 0;
    }
    frame->frame = copy;
    frame->body = copy + bodyAt;
    // Keeps the body inside the copy: with a length of 300 and the body at 24, a body length of
    // 280 would end at 304 and is cut to 276.
    if (frame->bodyLength < 0 || bodyAt + frame->bodyLength > length) {
        frame->bodyLength = static_cast<int32_t>(length - bodyAt);
    }
    // Comes last because the hook relies on the pointers and the body length set above; CKXAVFile
    // decrypts the body there.
    OnReadBack(copy, frame);
    return SP_OK;
}

// Reads raw bytes at a file offset through the second handle. A failed seek, a missing handle and
// a bad argument all give 0, and the result can be shorter than asked.
int64_t CFileParseBase::ReadOwnFile(int64_t offset, uint8_t* buffer, int64_t length)
{
    CSPAutoMutexLock lock(&m_ownFileMutex);
    if (!m_ownFile || buffer == nullptr || length <= 0 || !m_ownFile->Seek(offset, 0)) {
        return 0;
    }
    const int64_t got = m_ownFile->Read(buffer, length);
    return got > 0 ? got : 0;
}

int32_t CFileParseBase::GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t found = m_index.GetIndex(number, index, frame);
    if (found != SP_OK) {
        return found;
    }
    // The lookup above filled in the index entry; this call looks it up again by its number and
    // reads the bytes.
    return GetFrameByIndexInfo(index, frame);
}

int32_t CFileParseBase::GetIndexCount(int32_t filter, int32_t* count) { return m_index.GetIndexCount(filter, count); }

int32_t CFileParseBase::GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                                     int32_t* count)
{
    return m_index.GetIndexList(filter, indexes, frames, maximum, count);
}

// ---- wrappers of stream formats ----

template <class Stream>
class TStreamFile : public CFileParseBase {
public:
    TStreamFile() : CFileParseBase(new (std::nothrow) Stream) {}
};

class CRawMPEG4File : public TStreamFile<CRawMPEG4Stream> {};
class CRawMPEG2File : public TStreamFile<CRawMPEG2Stream> {};
class CRawH264File : public TStreamFile<CRawH264Stream> {};
class CRawH265File : public TStreamFile<CRawH265Stream> {};
class CRawSvacFile : public TStreamFile<CRawSvacStream> {};
class CZevPrivateFile : public TStreamFile<CZevPrivateStream> {};

// Private frames: the key goes to the stream parser, and protected bodies
// read back are decrypted with it (in the read-back copy).
class CKXAVFile : public TStreamFile<CKXAVStream> {
public:
    int32_t SetKey(int keyType, const uint8_t* key, int32_t length) override
    {
        // Only type 1 is kept here for reading back; the parser is passed keys of each type.
        if (keyType == 1) {
            m_aes.SetKey(key, length);
        }
        return Parser() != nullptr ? Parser()->SetKey(keyType, key, length) : SP_OK;
    }

protected:
    void OnReadBack(uint8_t* copy, SPFrameInfo* frame) override
    {
        // frame->frame already equals copy at this point, so the sum is the body's place inside
        // the copy.
        DecryptKavBody(m_aes, *frame, copy + (frame->body - frame->frame), frame->bodyLength);
    }

private:
    CSPAes m_aes;
};

// Codes whose format has a file parser; the others (containers still to
// come, network-only formats) have none.
IFileAnalzyer* CreateFileAnalyzerByType(int type)
{
    switch (type) {
    // Two codes share one class here. The caller owns the object returned.
    case SP_STREAM_MPEG4_OLD:
    case SP_STREAM_MPEG4:
        return new (std::nothrow) CRawMPEG4File;
    case SP_STREAM_KXAV:
        return new (std::nothrow) CKXAVFile;
    case SP_STREAM_H264:
        return new (std::nothrow) CRawH264File;
    case SP_STREAM_H265:
        return new (std::nothrow) CRawH265File;
    case SP_STREAM_MPEG2:
        return new (std::nothrow) CRawMPEG2File;
    case SP_STREAM_SVAC:
        return new (std::nothrow) CRawSvacFile;
    case SP_STREAM_ZEV_PRIVATE:
        return new (std::nothrow) CZevPrivateFile;
    case SP_STREAM_MP4:
        return new (std::nothrow) CMP4File;
    case SP_STREAM_FLV:
        return new (std::nothrow) CFLVFile;
    case SP_STREAM_ASF:
        return new (std::nothrow) CASFFile;
    case SP_STREAM_MKV:
        return new (std::nothrow) CMKVFile;
    case SP_STREAM_IFV:
        return new (std::nothrow) CIfvFile;
    case SP_STREAM_AVI:
        return new (std::nothrow) CAVIFile;
    case SP_STREAM_KAER:
        return new (std::nothrow) CKaerFile;
    case SP_STREAM_KXPS:
        return new (std::nothrow) CKXPSFile;
    case SP_STREAM_ZLAV:
        return new (std::nothrow) CZLAVFile;
    case SP_STREAM_KX_OLD:
        return new (std::nothrow) CKXOldFile;
    case SP_STREAM_STAR:
        return new (std::nothrow) CStarFile;
    default:
        // Null also comes back when an allocation above fails, so the pointer alone does not tell
        // an unsupported type from a lack of memory.
        return nullptr;
    }
}

}  // namespace StreamParser
}  // namespace Korvex
