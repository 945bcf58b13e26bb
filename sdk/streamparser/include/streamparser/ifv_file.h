// IFV recordings: four header objects (each a GUID and a size), then a
// chain of frame tables whose entries point at the frames in the file. The
// file is indexed from the tables alone; each frame's bytes are read once
// to fill in its picture details. IFV data met as a stream is plain H.264.
#ifndef STREAMPARSER_IFV_FILE_H
#define STREAMPARSER_IFV_FILE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/index_list.h"
#include "streamparser/raw_es_stream.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

class CIfvFile : public IFileAnalzyer {
public:
    CIfvFile() = default;
    ~CIfvFile() override = default;
    CIfvFile(const CIfvFile&) = delete;
    CIfvFile& operator=(const CIfvFile&) = delete;

    // 6 null file; 13 null callback or no memory; 11 the file does not open
    // by its path; 9 a header object or a frame table that is not one (or
    // does not fit the file); 10 a table read short of the file's end;
    // else 0. Entries whose frame lies outside the file are left out.
    int32_t ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) override;
    // IFV is not read by ranges: 0, nothing parsed.
    int32_t ParseFileRange(CSPSmartPtr<IFileManipulate>, IIndexCallBack*, int64_t, int64_t) override {
        return 0;
    }
    int32_t GetProgress(int32_t* percent) override;
    // 6 null record; the index's code for an unknown number; 13 no memory;
    // 10 when the file no longer holds the frame. Valid until the next call.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;
    void Stop() override { m_stop = true; }
    // Reads the frame back as GetFrameByIndexInfo does.
    int32_t GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) override;
    int32_t GetIndexCount(int32_t filter, int32_t* count) override {
        return m_index.GetIndexCount(filter, count);
    }
    int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                         int32_t* count) override {
        return m_index.GetIndexList(filter, indexes, frames, maximum, count);
    }

    const SPFileInfo& FileInfo() const { return m_fileInfo; }
    int32_t AudioEncodeType() const { return m_audioEncodeType; }

private:
    int32_t ReadHeaders();
    int32_t ReadFrameTables();
    int32_t AddTableEntry(const uint8_t* entry);
    bool ReadAt(int64_t offset, uint8_t* buffer, int64_t length);
    void SetProgress(int64_t position);

    CSPSmartPtr<IFileManipulate> m_file;
    IIndexCallBack* m_callback = nullptr;
    int64_t m_length = 0;
    int64_t m_position = 0;
    uint32_t m_tablesEnd = 0;
    uint32_t m_timeUnit = 0;
    int32_t m_videoEncodeType = 0;
    int32_t m_audioEncodeType = 0;
    int32_t m_lastRate = 0;
    int32_t m_counter = 1;
    bool m_readFrames = true;
    std::unique_ptr<CESParser> m_es;
    std::vector<uint8_t> m_frameBytes;
    std::atomic<int32_t> m_progress{0};
    std::atomic<bool> m_stop{false};
    SPFileInfo m_fileInfo = {};

    std::mutex m_readMutex;
    CSPSmartPtr<IFileManipulate> m_ownFile;
    std::vector<uint8_t> m_readBack;

    CIndexList m_index;
};

// IFV data met as a stream: plain H.264 under its own type.
class CIfvStream : public CRawH264Stream {
public:
    int GetStreamType() override { return SP_STREAM_IFV; }
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
