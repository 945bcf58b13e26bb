#ifndef PLAYER_RECORDER_H
#define PLAYER_RECORDER_H

#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "player/stream_converters.h"

// A local recording of what a player shows. Each recorder counts the bytes
// it accepted and refuses a block once the budget minus that count is 30 MiB
// or less.
class IRecorder {
public:
    virtual ~IRecorder() {}
    virtual bool startRecord(const char* path, unsigned int spaceLow, int spaceHigh) = 0;
    virtual bool setRecordExtInfo(const char* data, int length) = 0;
    // error: 100 not started, 101 budget exhausted, 102 writing failed, else
    // the converter's last error.
    virtual bool recordData(const void* data, unsigned int length, int* error) = 0;
    virtual bool stopRecord() = 0;
    virtual bool startPortRecord(int port, const char* path, unsigned int spaceLow, int spaceHigh) = 0;
    virtual bool stopPortRecord() = 0;
};

enum {
    RECORD_ERROR_NOT_STARTED = 100,
    RECORD_ERROR_NO_SPACE = 101,
    RECORD_ERROR_WRITE = 102,
    RECORD_ERROR_KEY = 14,
};

// Raw recording into a file of its own or through the play-library port.
class FileRecorder : public IRecorder {
public:
    ~FileRecorder() override;
    bool startRecord(const char* path, unsigned int spaceLow, int spaceHigh) override;
    bool setRecordExtInfo(const char* data, int length) override;
    bool recordData(const void* data, unsigned int length, int* error) override;
    bool stopRecord() override;
    bool startPortRecord(int port, const char* path, unsigned int spaceLow, int spaceHigh) override;
    bool stopPortRecord() override;

private:
    FILE* m_file = nullptr;
    int m_port = -1;
    uint64_t m_budget = UINT64_MAX;
    uint64_t m_accepted = 0;
};

// MP4 recording through the installed file converter (player/stream_converters.h),
// fragmented so that a recording whose process dies still plays up to its
// last second or so.
class MP4Recorder : public IRecorder {
public:
    MP4Recorder();
    ~MP4Recorder() override;
    bool startRecord(const char* path, unsigned int spaceLow, int spaceHigh) override;
    bool setRecordExtInfo(const char* data, int length) override;
    bool recordData(const void* data, unsigned int length, int* error) override;
    bool stopRecord() override;
    bool startPortRecord(int port, const char* path, unsigned int spaceLow, int spaceHigh) override;
    bool stopPortRecord() override;

private:
    std::unique_ptr<IPlayerFileConverter> m_pStreamToFile;
    uint64_t m_budget = UINT64_MAX;
    uint64_t m_accepted = 0;
    bool m_keyFailureLogged = false;
};

#endif
