/*
 * Analyzes a media file on a background thread and reports what it finds through two callbacks.
 * Start opens the file, picks a parser from the given or detected stream type and launches the
 * thread, whose Run hands the file and this object to the parser. A key must be set before Start,
 * because it is passed on when the parser is made. The thread shares the parser, file and
 * callbacks with the caller, so Stop joins it before releasing them.
 */
#include "streamparser/file_analyzer.h"

#include <memory>
#include <new>

#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kDetectBlock = 0x100000;

}  // namespace

// The thread uses the members, so it has to be joined before they are destroyed.
CFileAnalyzer::~CFileAnalyzer() { Stop(); }

int32_t CFileAnalyzer::SetKey(int32_t keyType, const uint8_t* key, int32_t length)
{
    // The type -1 means that no key is passed to the parser. A null or empty key drops the stored
    // bytes but still records the type.
    m_keyType = keyType;
    if (key == nullptr || length <= 0) {
        m_key.Free();
    } else {
        m_key.Assign(key, length);
    }
    return SP_OK;
}

int32_t CFileAnalyzer::Start(int32_t streamType, const char* path, SPIndexCallback indexCallback,
                             SPFileInfoCallback infoCallback, void* user)
{
    // The parser and file belong to a running thread until it was joined.
    if (IsStarted()) {
        Stop();
    }
    m_user = user;
    m_indexCallback = indexCallback;
    m_infoCallback = infoCallback;
    m_streamType = streamType;
    m_detectInput.Init();
    m_file = CreateFileManipulate(path, 0);
    if (!m_file->IsOpen()) {
        m_lastError = SP_ERR_OPEN;
        return SP_ERR_OPEN;
    }
    // MakeFileParser returns true even if the factory yields no parser, so the pointer is tested
    // too.
    if (!MakeFileParser() || m_parser == nullptr) {
        m_lastError = SP_ERR_NO_PARSER;
        return SP_ERR_NO_PARSER;
    }
    // Set before the thread starts, because Run writes its own result here at the end and a later
    // reset could wipe it out.
    m_lastError = SP_OK;
    if (!CSPThread::Start()) {
        m_lastError = SP_ERR_THREAD;
        return SP_ERR_THREAD;
    }
    return SP_OK;
}

bool CFileAnalyzer::MakeFileParser()
{
    delete m_parser;
    m_parser = nullptr;
    if (!m_file || !m_file->IsOpen()) {
        return false;
    }
    // Type 0 asks for detection: blocks of 1 MiB are read until the detector names a type, and a
    // read of 0 or less ends the attempt.
    if (m_streamType == 0) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kDetectBlock]());
        if (!block) {
            m_lastError = SP_ERR_MEMORY;
            return false;
        }
        CStreamTypeDetector detector;
        int type = 0;
        while (type == 0) {
            const int64_t n = m_file->Read(block.get(), kDetectBlock);
            if (n <= 0) {
                m_lastError = SP_ERR_NO_PARSER;
                return false;
            }
            if (m_detectInput.Attach(block.get(), static_cast<int32_t>(n)) != SP_OK) {
                m_lastError = SP_ERR_MEMORY;
                return false;
            }
            type = detector.Detect(&m_detectInput);
        }
        m_streamType = type;
        // Detection has moved the file position, and parsing must begin at the first byte.
        m_file->Seek(0, 0);
    }
    m_parser = CreateFileAnalyzerByType(m_streamType);
    if (m_parser != nullptr && m_keyType != -1) {
        m_parser->SetKey(m_keyType, m_key.Data(), m_key.Length());
    }
    return true;
}

// The order matters: the parser is told to stop, the thread is joined, and only then are the file
// closed, the callback cleared and the parser deleted, since Run uses all of them.
int32_t CFileAnalyzer::Stop()
{
    if (m_parser != nullptr) {
        m_parser->Stop();
    }
    Join();
    if (m_file) {
        m_file->Close();
    }
    m_user = nullptr;
    m_indexCallback = nullptr;
    delete m_parser;
    m_parser = nullptr;
    return SP_OK;
}

int32_t CFileAnalyzer::GetProgress(int32_t* percent)
{
    if (percent == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Without a parser there is nothing to wait for, so 100 lets a polling caller finish.
    if (m_lastError == SP_ERR_NO_PARSER || m_parser == nullptr) {
        *percent = 100;
        return SP_OK;
    }
    return m_parser->GetProgress(percent);
}

int32_t CFileAnalyzer::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame)
{
    if (m_parser == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    return m_parser->GetFrameByIndexInfo(index, frame);
}

int32_t CFileAnalyzer::OnIndex(SPIndexInfo* index, SPFrameInfo* frame)
{
    int32_t progress = 0;
    m_parser->GetProgress(&progress);
    if (m_indexCallback == nullptr) {
        return 0;
    }
    return m_indexCallback(this, frame, index, progress, m_user);
}

int32_t CFileAnalyzer::OnFileInfo(SPFileInfo* info)
{
    if (m_infoCallback == nullptr) {
        return 1;
    }
    return m_infoCallback(this, info, m_user);
}

// Body of the thread. The last index callback has null frame and index and progress 100; it comes
// after a failed parse too, so the receiver must test the pointers. The result is stored only
// after that call.
void CFileAnalyzer::Run()
{
    int32_t result = SP_ERR_NO_PARSER;
    if (m_parser != nullptr) {
        result = m_parser->ParseFile(m_file, this);
    }
    if (m_indexCallback != nullptr) {
        m_indexCallback(this, nullptr, nullptr, 100, m_user);
    }
    if (m_file) {
        m_file->Close();
    }
    m_lastError = result;
}

}  // namespace StreamParser
}  // namespace Korvex
