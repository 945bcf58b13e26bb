/*
 * Writes a played stream to disk, either as the raw bytes it is given or as MP4 through a
 * converter. Both recorders start with a byte budget, add up what they accept, and refuse further
 * blocks once 30 MiB or less of it is left. The raw recorder writes to its own file or passes data
 * to a playback port. MP4 recorders are listed in a global registry while started, and its lock
 * keeps a stop from closing the converter in the middle of a block.
 */
#include "player/recorder.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <vector>

#include "infra/error.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "kxplay/kxplay.h"
#include "player_log.h"

using namespace Korvex;

namespace {

const uint64_t kReserveBytes = 31457280;  // 30 MiB

// Joins the two halves into one 64-bit byte count: high 1 and low 0 give 4294967296 bytes, or 4
// GiB.
uint64_t budgetOf(unsigned int low, int high)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
}

// The first test keeps the unsigned subtraction from wrapping. With a budget of 40000000 bytes,
// 8000000 accepted leaves 32000000 and passes, while 9000000 leaves 31000000, below the reserve,
// and fails. The size of the coming block is not counted.
bool budgetLeft(uint64_t budget, uint64_t accepted)
{
    return budget > accepted && budget - accepted > kReserveBytes;
}

// Started MP4 recorders; its lock serialises their data and their stop.
struct Mp4Registry {
    Ravud::CMutex lock;
    std::list<MP4Recorder*> live RAVUD_GUARDED_BY(lock);
};

// Allocated once and never freed, so a recorder destroyed during program exit still finds a valid
// lock and list.
Mp4Registry& registry()
{
    static Mp4Registry* r = new Mp4Registry();
    return *r;
}

bool isLive(MP4Recorder* r) RAVUD_REQUIRES(registry().lock)
{
    auto& l = registry().live;
    return std::find(l.begin(), l.end(), r) != l.end();
}

}  // namespace

FileRecorder::~FileRecorder()
{
    if (m_file != nullptr) {
        fclose(m_file);
    }
}

bool FileRecorder::startRecord(const char* path, unsigned int spaceLow, int spaceHigh)
{
    if (m_file != nullptr) {
        fflush(m_file);
        fclose(m_file);
        m_file = nullptr;
    }
    m_budget = budgetOf(spaceLow, spaceHigh);
    m_accepted = 0;
    if (path == nullptr) {
        return false;
    }
    m_file = fopen(path, "wb");
    return m_file != nullptr;
}

bool FileRecorder::startPortRecord(int port, const char* path, unsigned int spaceLow, int spaceHigh)
{
    if (m_port >= 0) {
        stopPortRecord();
    }
    m_budget = budgetOf(spaceLow, spaceHigh);
    m_accepted = 0;
    // Set before startDataRecord, so blocks that arrive while it runs are not refused as not
    // started; a failure puts it back to -1.
    m_port = port;
    if (startDataRecord(port, path, 3) == 0) {
        m_port = -1;
        return false;
    }
    return true;
}

bool FileRecorder::setRecordExtInfo(const char*, int) { return true; }

// An open file takes precedence over the port. Only blocks whose write succeeded are added to
// m_accepted. error must not be null, as failures are stored through it.
bool FileRecorder::recordData(const void* data, unsigned int length, int* error)
{
    if (m_file == nullptr && m_port < 0) {
        *error = RECORD_ERROR_NOT_STARTED;
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (!budgetLeft(m_budget, m_accepted)) {
        PLAYER_LOG(SDK_LOG_ERROR, "FileRecorder", "remaining disk space is less than 30M!!!\n");
        *error = RECORD_ERROR_NO_SPACE;
        return false;
    }
    if (m_file != nullptr) {
        if (fwrite(data, 1, length, m_file) != length) {
            PLAYER_LOG(SDK_LOG_ERROR, "FileRecorder", "fwrite failed!!!\n");
            *error = RECORD_ERROR_WRITE;
            return false;
        }
    } else if (PLAY_WriteData(m_port, data, static_cast<int>(length)) == 0) {
        PLAYER_LOG(SDK_LOG_ERROR, "FileRecorder", "PLAY_WriteData failed!!!\n");
        *error = RECORD_ERROR_WRITE;
        return false;
    }
    m_accepted += length;
    return true;
}

bool FileRecorder::stopRecord()
{
    if (m_file != nullptr) {
        fflush(m_file);
        fclose(m_file);
        m_file = nullptr;
        return true;
    }
    m_budget = UINT64_MAX;
    m_accepted = 0;
    return false;
}

bool FileRecorder::stopPortRecord()
{
    if (m_port < 0) {
        return false;
    }
    const int port = m_port;
    m_port = -1;
    const int ret = stopDataRecord(port);
    m_budget = UINT64_MAX;
    m_accepted = 0;
    return ret != 0;
}

MP4Recorder::MP4Recorder() {}

// Stopping here takes this object off the registry, which would otherwise keep a dangling pointer.
MP4Recorder::~MP4Recorder() { stopRecord(); }

bool MP4Recorder::startRecord(const char* path, unsigned int spaceLow, int spaceHigh)
{
    PLAYER_LOG(SDK_LOG_DEBUG, "MP4Recorder", "Start\r\n");
    m_pStreamToFile.reset(makePlayerFileConverter("MP4FRAG"));
    if (!m_pStreamToFile) {
        PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "CreateComponentObject Failed!\n");
        return false;
    }
    m_budget = budgetOf(spaceLow, spaceHigh);
    m_accepted = 0;
    if (path == nullptr || !m_pStreamToFile->open(path)) {
        PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "Open File Failed!\n");
        m_pStreamToFile.reset();
        return false;
    }
    {
        Ravud::CGuard guard(registry().lock);
        // Listed only after open has succeeded, because recordData turns away a recorder that is
        // not in the list.
        registry().live.push_back(this);
    }
    PLAYER_LOG(SDK_LOG_DEBUG, "MP4Recorder", "Start End\r\n");
    m_keyFailureLogged = false;
    return true;
}

// Passes the bytes to the converter as its key, so it works only between a successful startRecord
// and stopRecord.
bool MP4Recorder::setRecordExtInfo(const char* data, int length)
{
    if (data == nullptr || length == 0 || !m_pStreamToFile) {
        return false;
    }
    return m_pStreamToFile->setKey(reinterpret_cast<const uint8_t*>(data), length);
}

namespace {

// The converter's code for a failed write.
const int kConverterWriteFailed = 7;

}  // namespace

bool MP4Recorder::recordData(const void* data, unsigned int length, int* error)
{
    Ravud::CGuard guard(registry().lock);
    if (!isLive(this)) {
        return false;
    }
    if (!budgetLeft(m_budget, m_accepted)) {
        PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "remaining disk space is less than 30M!!!\n");
        *error = RECORD_ERROR_NO_SPACE;
        return false;
    }
    if (!m_pStreamToFile) {
        *error = RECORD_ERROR_NOT_STARTED;
        PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "m_pStreamToFile is NULL!!!\n");
        return false;
    }
    if (data == nullptr || length == 0) {
        PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "input parameter is invalid.\r\n");
        return true;
    }
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    // Counted before the converter sees the block, so blocks it refuses use up budget too.
    m_accepted += length;
    if (!m_pStreamToFile->inputData(copy.data(), static_cast<int32_t>(length))) {
        const int last = static_cast<int>(Ravud::getLastError());
        if (last == RECORD_ERROR_KEY) {
            // A key failure is reported once per start: the first one logs and gives
            // RECORD_ERROR_KEY, later ones still return false but with error 0.
            if (!m_keyFailureLogged) {
                PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "check key failed!.\r\n");
                m_keyFailureLogged = true;
                *error = RECORD_ERROR_KEY;
            } else {
                *error = 0;
            }
            return false;
        }
        *error = last;
        // Bytes that did not reach the file: the recording has failed.
        if (last == kConverterWriteFailed) {
            PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "write mp4 file failed!!!\n");
            *error = RECORD_ERROR_WRITE;
            return false;
        }
    }
    // Also reached after converter errors other than a bad key or a failed write; error then holds
    // the code although the result is true.
    return true;
}

// The lock waits out a recordData in progress, and later ones find the recorder unlisted. A second
// call, such as the destructor's after an explicit stop, returns false for the same reason.
bool MP4Recorder::stopRecord()
{
    Ravud::CGuard guard(registry().lock);
    if (!isLive(this)) {
        return false;
    }
    if (!m_pStreamToFile) {
        m_keyFailureLogged = false;
        return false;
    }
    const bool closed = m_pStreamToFile->close();
    m_pStreamToFile.reset();
    if (closed) {
        PLAYER_LOG(SDK_LOG_DEBUG, "MP4Recorder", "stop Mp4 record ok!\r\n");
    } else {
        PLAYER_LOG(SDK_LOG_ERROR, "MP4Recorder", "write mp4 file failed!!!\n");
    }
    m_budget = UINT64_MAX;
    m_accepted = 0;
    registry().live.remove(this);
    return closed;
}

// MP4 recording does not go through a playback port.
bool MP4Recorder::startPortRecord(int, const char*, unsigned int, int) { return false; }

bool MP4Recorder::stopPortRecord() { return false; }
