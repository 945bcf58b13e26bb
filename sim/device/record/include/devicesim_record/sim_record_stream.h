// The device's record source as the RTSP server's playback sources use it:
// a recording is a file of private frames ("KXAV") one after the other,
// indexed when it is opened (offset, time, type of every frame). Reading
// hands out whole frames on a thread of its own, paced by their times and
// the speed; after the last frame it hands out one empty frame. Seeks by
// time land on the key frame at or before the time.
#ifndef DEVICESIM_RECORD_SIM_RECORD_STREAM_H
#define DEVICESIM_RECORD_SIM_RECORD_STREAM_H

#include <json/value.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/time.h"
#include "streamapp_rtspsource/stream_source.h"

namespace qzsim {

// One frame of a recording.
struct RecordFrame {
    int letter = 'I';        // 'I', 'P', 'B' or 'A'
    uint64_t timeMs = 0;     // UTC milliseconds
    std::vector<uint8_t> body;
    // Video: code (2 H.264), rate, size; audio: code (26 AAC), channels,
    // sample-rate code.
    int code = 2;
    int fps = 25;
    int width = 0;
    int height = 0;
    int channels = 1;
    int rateCode = 0;
};

// Writes the frames, in the order given, as a recording; false when the
// file cannot be written.
bool writeRecording(const std::string& path, const std::vector<RecordFrame>& frames);

class SimRecordStream : public Korvex::Stream::IStreamSource {
public:
    // null when the file cannot be read or holds no whole frame.
    static SimRecordStream* open(const std::string& path);

    void destroy() override;
    Korvex::Ravud::CVersion getVersion() const override;

    bool start(const Proc& proc) override;
    bool stop(const Proc& proc) override;
    bool pause() override;
    bool play() override;
    bool setSpeed(float speed) override;
    // whence 0: the first frame at or after the byte offset; 2: the last
    // frame (offset counted back from the end).
    bool seekByPos(int64_t position, int whence) override;
    bool seekByTime(const Korvex::Ravud::CTime& time) override;
    bool getCurrentTime(Korvex::Ravud::CTime& time) override;
    bool getSpeed(float& speed) override;
    bool limit(const Korvex::Ravud::CTime& start, const Korvex::Ravud::CTime& end) override;
    bool getPacketType(int& type) override;
    // Answered only when describe was set (the test's choice).
    bool getEncodeFormat(Json::Value& format) override;

    void setDescription(const Json::Value& format);
    // Counts every frame handed out into counter as well.
    void countInto(const std::shared_ptr<std::atomic<int>>& counter);
    size_t frameCount() const { return m_index.size(); }
    // Frames handed out so far (empty end frames not counted).
    int handedOut();

private:
    struct Entry {
        size_t offset;
        uint32_t size;
        uint64_t timeMs;
        bool key;
    };
    SimRecordStream() = default;
    ~SimRecordStream() override;
    void run();
    void restartPacing();
    size_t endIndex() const;

    std::vector<uint8_t> m_bytes;
    std::vector<Entry> m_index;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_thread;
    Proc m_proc;
    bool m_running = false;
    bool m_paused = false;
    bool m_endSent = false;
    bool m_lastOut = false;
    float m_speed = 1.0f;
    size_t m_pos = 0;
    uint64_t m_limitEndMs = UINT64_MAX;
    std::chrono::steady_clock::time_point m_paceBase;
    uint64_t m_paceMs = 0;
    int m_handedOut = 0;
    bool m_destroyOnExit = false;
    std::shared_ptr<std::atomic<int>> m_counter;
    bool m_describe = false;
    Json::Value m_description;
};

// Registers the "Local.MediaFileStream" factory of the stream source
// interface. Recordings by file name open that file; a request by time
// ({"Channel", "StartTime", "EndTime"}, or an array of them) plays the
// recording given to its channel, limited to the request's times. The
// requests that reached the factory are kept for the tests.
class SimRecordLibrary {
public:
    SimRecordLibrary();
    ~SimRecordLibrary();
    void setChannelRecording(int channel, const std::string& path);
    // Given to every stream opened from now on.
    void setDescription(const Json::Value& format);
    std::vector<Json::Value> requests();
    std::vector<std::string> paths();
    // Frames handed out by all streams it made.
    int handedOut();

    struct Impl;

private:
    Impl* m_impl;
};

}  // namespace qzsim

#endif
