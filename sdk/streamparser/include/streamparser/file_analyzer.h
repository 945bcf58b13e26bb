// The file engine behind the "FileParser" component: opens a file, detects
// its format from successive 1 MiB reads when no type is given, makes the
// format's file parser and indexes the file on a thread of its own, passing
// each frame and the summary to plain callbacks. Start, Stop, GetProgress,
// GetFrameByIndexInfo and SetKey come from one caller thread; the callbacks
// run on the indexing thread, never after Stop returned.
#ifndef STREAMPARSER_FILE_ANALYZER_H
#define STREAMPARSER_FILE_ANALYZER_H

#include <atomic>
#include <cstdint>

#include "streamparser/file_manipulate.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_runtime.h"

namespace Korvex {
namespace StreamParser {

class CFileAnalyzer;

// One indexed frame with the progress in percent; at the end of indexing
// once more with null records and progress 100.
typedef int32_t (*SPIndexCallback)(CFileAnalyzer* engine, SPFrameInfo* frame, SPIndexInfo* index, int32_t progress,
                                   void* user);
typedef int32_t (*SPFileInfoCallback)(CFileAnalyzer* engine, SPFileInfo* info, void* user);

class CFileAnalyzer : public IIndexCallBack, public CSPThread, public IGetError {
public:
    CFileAnalyzer() = default;
    ~CFileAnalyzer() override;

    // Key kind and a copy of the key for the next Start's parser. 0.
    virtual int32_t SetKey(int32_t keyType, const uint8_t* key, int32_t length);

    // Opens path and indexes it (type 0: detect). 0 when the indexing thread
    // runs; 11 the file does not open; 3 no file parser (type not found in
    // the whole file, or none for the type); 4 the thread did not start. An
    // engine still indexing is stopped first.
    int32_t Start(int32_t streamType, const char* path, SPIndexCallback indexCallback,
                  SPFileInfoCallback infoCallback, void* user);
    // Stops the parser, waits for the thread, closes the file and drops the
    // parser; the summary callback stays. 0.
    int32_t Stop();
    // 100 when there is no parser (or none was found); else the parser's.
    int32_t GetProgress(int32_t* percent);
    // 6 without a parser.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame);

    int32_t OnIndex(SPIndexInfo* index, SPFrameInfo* frame) override;
    int32_t OnFileInfo(SPFileInfo* info) override;
    int32_t GetLastError() override { return m_lastError; }

    // The type detected or given at the last Start.
    int32_t StreamType() const { return m_streamType; }
    // The file parser of the last Start (owned; null when none), for index
    // walks; gone after Stop.
    IFileAnalzyer* FileParser() const { return m_parser; }

protected:
    void Run() override;

private:
    bool MakeFileParser();

    CSPByteArray m_key;
    int32_t m_keyType = -1;
    void* m_user = nullptr;
    SPIndexCallback m_indexCallback = nullptr;
    SPFileInfoCallback m_infoCallback = nullptr;
    CSPSmartPtr<IFileManipulate> m_file;
    std::atomic<int32_t> m_lastError{0};
    IFileAnalzyer* m_parser = nullptr;
    CLogicData m_detectInput;
    int32_t m_streamType = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
