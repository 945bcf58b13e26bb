// File parsers: index a recorded media file once (or a byte range of it),
// report every frame with its file position, keep an index and a summary,
// and read indexed frames back from the file. Most formats are stream
// formats on disk: their parser is a thin wrapper that feeds its stream
// parser the file in 1 MiB blocks. Parsing runs on the file engine's
// indexing thread; progress, index queries and frame reads may come from
// other threads meanwhile (frame reads one at a time).
#ifndef STREAMPARSER_FILE_PARSE_BASE_H
#define STREAMPARSER_FILE_PARSE_BASE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "streamparser/file_manipulate.h"
#include "streamparser/frame_info.h"
#include "streamparser/index_list.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/sp_runtime.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

// Receives what a file parse finds; called on the indexing thread.
class IIndexCallBack {
public:
    virtual ~IIndexCallBack() = default;
    // One accepted frame; the records and the bytes they point at are valid
    // only during the call. The result is ignored.
    virtual int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) = 0;
    // The file summary, once at the end of a whole-file parse.
    virtual int32_t OnFileInfo(SPFileInfo* info) = 0;
};

class IFileAnalzyer {
public:
    virtual ~IFileAnalzyer() = default;
    // Parses the file from its current position to its end. 6 for a null
    // file; 13 when memory runs out before reading; else the result of the
    // last block parsed (0 when none was).
    virtual int32_t ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) = 0;
    // The same over length bytes from start; offsets include start. No
    // summary.
    virtual int32_t ParseFileRange(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback, int64_t start,
                                   int64_t length) = 0;
    virtual int32_t GetProgress(int32_t* percent) = 0;
    // Reads back the frame that index->indexNumber names; frame and body
    // point into a copy valid until the next read-back on this parser.
    virtual int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) = 0;
    // Ends a running parse after its current block; any thread.
    virtual void Stop() = 0;
    virtual int32_t GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) = 0;
    virtual int32_t GetIndexCount(int32_t filter, int32_t* count) = 0;
    virtual int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                                 int32_t* count) = 0;
    virtual int32_t SetKey(int keyType, const uint8_t* key, int32_t length) { return 0; }
};

class CFileParseBase : public IFileAnalzyer, public IFrameCallBack {
public:
    static const int32_t kBlockSize = 0x100000;

    // Owns parser (may be null: then the file is read and nothing indexed).
    explicit CFileParseBase(IStreamAnalzyer* parser);
    ~CFileParseBase() override = default;
    CFileParseBase(const CFileParseBase&) = delete;
    CFileParseBase& operator=(const CFileParseBase&) = delete;

    int32_t ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) override;
    int32_t ParseFileRange(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback, int64_t start,
                           int64_t length) override;
    // 6 for a null pointer.
    int32_t GetProgress(int32_t* percent) override;
    // 6 null record or a frame of no length, 14 empty index, 17 number out
    // of range, 13 no memory, 10 when the file no longer holds the whole
    // frame.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;
    void Stop() override { m_stop = true; }
    int32_t GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) override;
    int32_t GetIndexCount(int32_t filter, int32_t* count) override;
    int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                         int32_t* count) override;

    // From the stream parser: indexes the frame and reports it. The index
    // list's refusal (6 for a damaged frame, 13) is returned and the frame
    // is not reported.
    int OnFrame(SPFrameInfo* info) override;

    const SPFileInfo& FileInfo() const { return m_fileInfo; }

protected:
    IStreamAnalzyer* Parser() { return m_parser.get(); }
    // A frame just read back into copy (the parser's own memory, frame and
    // body already pointing into it); a wrapper may rework it in place.
    virtual void OnReadBack(uint8_t* copy, SPFrameInfo* frame) {}
    // Whether indexed frames count in the summary (frame counts, duration,
    // largest frame); a format whose summary carries only its length says
    // no.
    virtual bool CountsInSummary() const { return true; }
    // Reads up to length bytes at offset through the parser's own handle
    // (opened by the parse); the bytes read, 0 before any parse.
    int64_t ReadOwnFile(int64_t offset, uint8_t* buffer, int64_t length);
    // The stored records of index entry number (the index's codes).
    int32_t LookUpIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame)
    {
        return m_index.GetIndex(number, index, frame);
    }

private:
    int32_t Parse(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback, bool range, int64_t start,
                  int64_t length);
    void UpdateFileInfo(const SPFrameInfo& frame);

    CLogicData m_data;
    std::unique_ptr<IStreamAnalzyer> m_parser;
    IIndexCallBack* m_callback = nullptr;
    int64_t m_total = 0;
    int64_t m_bytesRead = 0;
    std::atomic<int32_t> m_progress{0};
    int64_t m_rangeStart = 0;
    int64_t m_rangeLength = 0;
    int32_t m_lastRate = 0;
    uint64_t m_durationMs = 0;
    std::atomic<bool> m_stop{false};
    // The parser's own handle for read-back, opened by the parse.
    CSPMutex m_ownFileMutex;
    CSPSmartPtr<IFileManipulate> m_ownFile;
    CSPBufferList m_copies;
    CIndexList m_index;
    SPFileInfo m_fileInfo;
};

// A new file parser for an internal stream-type code, owned by the caller;
// null for codes without one.
IFileAnalzyer* CreateFileAnalyzerByType(int type);

}  // namespace StreamParser
}  // namespace Korvex

#endif
