#ifndef DOWNLOAD_DOWNLOAD_RECORDERS_H
#define DOWNLOAD_DOWNLOAD_RECORDERS_H

#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>

class IPlayerFileConverter;

// Writes what a download obtainer receives into the file the application
// chose. The bytes go to a temporary file beside it ("<save path>.part"),
// which becomes the save path only when the download reached its end
// (markComplete before stopRecord): a download that failed or was stopped
// early never leaves a file under the save path that looks complete, and a
// file already there stays as it was. What a download that did not end
// received is kept under the temporary name (an empty one is removed).
class IDownloadRecorder {
public:
    virtual ~IDownloadRecorder() {}
    virtual bool startRecord() = 0;
    virtual bool setRecordExtInfo(const char* info, int len) = 0;
    // status: set to the converter's last error when a block is refused (14:
    // the key does not fit the recording, told once per recording).
    virtual bool recordData(const char* data, int len, int* status) = 0;
    // Closes the file; a complete one is moved to the save path.
    virtual bool stopRecord() = 0;
    // The download reached its end. Any thread.
    virtual void markComplete() = 0;
};

// The temporary name of a download's file.
std::string downloadPartPath(const std::string& savePath);

// Stores the stream as it arrives.
class CDownloadFileRecorder : public IDownloadRecorder {
public:
    explicit CDownloadFileRecorder(const std::string& savePath);
    ~CDownloadFileRecorder() override;
    bool startRecord() override;
    bool setRecordExtInfo(const char* info, int len) override;
    bool recordData(const char* data, int len, int* status) override;
    bool stopRecord() override;
    void markComplete() override { m_complete = true; }

private:
    std::string m_savePath;
    FILE* m_file = nullptr;
    std::atomic<bool> m_complete{false};
    bool m_writeFailed = false;
};

// Converts the stream into an MP4 file (the stream format is detected from
// the data; protected streams are decrypted with the key of setRecordExtInfo).
class CDownloadMP4Recorder : public IDownloadRecorder {
public:
    explicit CDownloadMP4Recorder(const std::string& savePath);
    ~CDownloadMP4Recorder() override;
    bool startRecord() override;
    bool setRecordExtInfo(const char* info, int len) override;
    bool recordData(const char* data, int len, int* status) override;
    bool stopRecord() override;
    void markComplete() override { m_complete = true; }

private:
    std::unique_ptr<IPlayerFileConverter> m_pStreamToFile;
    std::string m_savePath;
    bool m_keyFailureReported = false;
    std::atomic<bool> m_complete{false};
};

class CDownloadRecorderFactory {
public:
    // type 0: the stream as it comes; 1: MP4; any other type: null.
    static IDownloadRecorder* createRecorder(const std::string& savePath, int type);
};

#endif
