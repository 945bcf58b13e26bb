/*
 * Stores a download either byte for byte or through an MP4 converter, and settles at the stop
 * which name the file keeps. Both recorders follow the same order: startRecord, the key if there
 * is one, blocks, stopRecord, after which they can be started again. Only the completion flag is
 * atomic; the other state has no lock here, so callers must not run these methods at the same
 * time.
 */
#include "download/download_recorders.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "infra/error.h"
#include "player/stream_converters.h"
#include "player_convert/player_converters.h"
#include "sdklog/sdk_log.h"

#define RECORDER_LOG(level, ...) \
    log_print(__FILE__, __LINE__, __FUNCTION__, (level), "DownloadComponent", __VA_ARGS__)

namespace {

// CHlsObtainer::onData compares the status with the same number, so both have to change together.
const int kKeyDoesNotFit = 14;

// Moves a finished download to its save path, or keeps the partial file
// under its temporary name.
bool finishDownloadFile(const std::string& savePath, bool complete)
{
    const std::string part = downloadPartPath(savePath);
    if (!complete) {
        // What came is kept under the temporary name; an empty file goes.
        struct stat st;
        if (stat(part.c_str(), &st) == 0 && st.st_size == 0) {
            remove(part.c_str());
        } else {
            RECORDER_LOG(SDK_LOG_WARN, "download not complete, kept as a partial file\r\n");
        }
        // Keeping a partial file is no failure of this step; false means that a rename failed, and
        // the data then stays under the temporary name.
        return true;
    }
    if (rename(part.c_str(), savePath.c_str()) != 0) {
        RECORDER_LOG(SDK_LOG_ERROR, "rename to the save path failed, errno %d\r\n", errno);
        return false;
    }
    return true;
}

}  // namespace

// The suffix is added, not exchanged: "a.mp4" gives "a.mp4.part", so "a.ts" beside it gets a
// temporary file of its own.
std::string downloadPartPath(const std::string& savePath)
{
    return savePath + ".part";
}

// The caller owns the result. No file is touched until startRecord.
IDownloadRecorder* CDownloadRecorderFactory::createRecorder(const std::string& savePath, int type)
{
    RECORDER_LOG(SDK_LOG_INFO, "RecordFactory::createRecorder start!\n");
    switch (type) {
    case 0:
        return new CDownloadFileRecorder(savePath);
    case 1:
        return new CDownloadMP4Recorder(savePath);
    default:
        return nullptr;
    }
}

// ---- the stream as it comes ----

CDownloadFileRecorder::CDownloadFileRecorder(const std::string& savePath) : m_savePath(savePath) {}

CDownloadFileRecorder::~CDownloadFileRecorder() { stopRecord(); }

bool CDownloadFileRecorder::startRecord()
{
    RECORDER_LOG(SDK_LOG_INFO, "startRecord!\n");
    if (m_file != nullptr) return false;
    // Empties a partial file left under this name by an earlier try.
    m_file = fopen(downloadPartPath(m_savePath).c_str(), "wb");
    if (m_file == nullptr) {
        RECORDER_LOG(SDK_LOG_ERROR, "fopen error!\n");
        return false;
    }
    m_complete = false;
    m_writeFailed = false;
    return true;
}

bool CDownloadFileRecorder::setRecordExtInfo(const char*, int) { return true; }

bool CDownloadFileRecorder::recordData(const char* data, int len, int*)
{
    if (m_file == nullptr) return false;
    // An empty block succeeds, even with a null pointer; a negative length fails.
    if (len <= 0) return len == 0;
    if (data == nullptr) return false;
    if (fwrite(data, 1, static_cast<size_t>(len), m_file) != static_cast<size_t>(len)) {
        // Remembered until the stop, because a later block that is written well does not fill the
        // gap.
        m_writeFailed = true;
        return false;
    }
    return true;
}

bool CDownloadFileRecorder::stopRecord()
{
    if (m_file == nullptr) return true;
    RECORDER_LOG(SDK_LOG_INFO, "stopRecord!\n");
    // Buffered bytes may fail to reach a full disk only now. The file is closed whatever the flush
    // returned.
    const bool flushed = fflush(m_file) == 0;
    const bool closed = fclose(m_file) == 0;
    m_file = nullptr;
    // A file that was not written whole is no complete download.
    const bool whole = flushed && closed && !m_writeFailed;
    const bool moved = finishDownloadFile(m_savePath, m_complete && whole);
    m_complete = false;
    // A download stopped early but written without errors returns true, although its file keeps
    // the temporary name.
    return whole && moved;
}

// ---- MP4 ----

CDownloadMP4Recorder::CDownloadMP4Recorder(const std::string& savePath) : m_savePath(savePath)
{
    installPlayerConverters();
}

CDownloadMP4Recorder::~CDownloadMP4Recorder() { stopRecord(); }

bool CDownloadMP4Recorder::startRecord()
{
    if (m_pStreamToFile) return false;
    m_pStreamToFile.reset(makePlayerFileConverter("MP4"));
    if (!m_pStreamToFile) {
        RECORDER_LOG(SDK_LOG_ERROR, "m_pStreamToFile == NULL\r\n");
        return false;
    }
    if (!m_pStreamToFile->open(downloadPartPath(m_savePath).c_str())) {
        RECORDER_LOG(SDK_LOG_ERROR, "打开文件失败\r\n");
        // Dropped so that a later startRecord is not refused as already running.
        m_pStreamToFile.reset();
        return false;
    }
    m_keyFailureReported = false;
    m_complete = false;
    RECORDER_LOG(SDK_LOG_INFO, "startRecord success\r\n");
    return true;
}

bool CDownloadMP4Recorder::setRecordExtInfo(const char* info, int len)
{
    RECORDER_LOG(SDK_LOG_INFO, "设置下载额外信息\r\n");
    // The converter exists only between startRecord and stopRecord, so a key given earlier is
    // refused.
    if (info == nullptr || len <= 0 || !m_pStreamToFile) return false;
    const bool ok = m_pStreamToFile->setKey(reinterpret_cast<const uint8_t*>(info), len);
    if (ok) RECORDER_LOG(SDK_LOG_INFO, "m_pStreamToFile-setExtInfo success\r\n");
    return ok;
}

bool CDownloadMP4Recorder::recordData(const char* data, int len, int* status)
{
    if (!m_pStreamToFile) return false;
    if (data == nullptr || len <= 0) {
        RECORDER_LOG(SDK_LOG_ERROR, "recordData error\r\n");
        return false;
    }
    // The converter gets a copy of its own: the caller's block is only lent.
    std::vector<uint8_t> copy(data, data + len);
    if (m_pStreamToFile->inputData(copy.data(), len)) return true;
    int error = static_cast<int>(Korvex::Ravud::getLastError());
    if (error == kKeyDoesNotFit) {
        // Three blocks refused for the key give status 14, 0 and 0, and each returns false. Other
        // errors are passed on every time.
        if (!m_keyFailureReported) {
            RECORDER_LOG(SDK_LOG_ERROR, "check key failed!.\r\n");
            m_keyFailureReported = true;
        } else {
            error = 0;
        }
    }
    // Left untouched on success and on the early returns, so the caller has to set it beforehand.
    if (status != nullptr) *status = error;
    return false;
}

bool CDownloadMP4Recorder::stopRecord()
{
    if (!m_pStreamToFile) return true;
    RECORDER_LOG(SDK_LOG_INFO, "停止下载\r\n");
    // close writes the file's index; a file it could not finish, or a
    // recording whose key did not fit, is no complete download.
    const bool keyFailed = m_keyFailureReported;
    m_keyFailureReported = false;
    const bool closed = m_pStreamToFile->close();
    m_pStreamToFile.reset();
    // One block refused for its key is enough to keep the temporary name, even if the stream
    // reached its end.
    const bool moved = finishDownloadFile(m_savePath, m_complete && closed && !keyFailed);
    m_complete = false;
    return closed && moved;
}
