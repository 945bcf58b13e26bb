// One play port: its input buffer, its worker thread that paces, decodes and
// shows the frames, its callbacks and its recording.
#ifndef KXPLAY_PORT_H
#define KXPLAY_PORT_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kxplay/kxplay.h"
#include "kxplay/kxplay_test.h"
#include "frame_source.h"

struct AVFrame;

namespace kxplay {

class VideoDecoder;
class FrameSource;
class FileSource;

class Port : public std::enable_shared_from_this<Port> {
public:
    explicit Port(int id);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    int id() const { return m_id; }

    bool setMemMinimized();
    bool openStream(int bufferBytes);
    bool closeStream();
    bool setOpenMode(int mode);
    bool setLiveParameters(int a, int b, int c);
    bool setLargePictureAdjustment(int mode);

    bool setDisplayCallback(KxDisplayCallback callback, void* user);
    bool setDemuxCallback(KxDemuxCallback callback, void* user);
    bool setFishEyeInfoCallback(KxFishEyeInfoCallback callback, void* user);
    // Reports lens geometry to the fish-eye info callback; false without one.
    bool fireFishEyeInfo(unsigned short radius, unsigned short centerX, unsigned short centerY, int width,
                         int height, int valid);
    bool setDrawCallback(KxDrawCallback callback, void* user);

    bool play(void* window);
    bool stop();
    bool cleanScreen(float red, float green, float blue, float alpha);
    bool setDisplayRegion(int region, void* window, bool enable);

    bool input(const void* data, int length);
    bool pause(bool on);
    bool setSpeed(float speed);
    bool reset();
    bool refresh();
    bool stepOne();
    bool setSound(bool on);

    bool capture(const char* path);
    bool startRecord(const char* path);
    bool writeData(const void* data, int length);
    bool stopRecord();

    // View transform and fish-eye state (numbers only).
    float scale() const;
    bool setScale(float factor);
    float translateX() const;
    float translateY() const;
    bool translate(float dx, float dy);
    bool setIdentity();
    bool setFishEye(bool open);
    bool isFishEyeOpen() const;
    bool setDecryptKey(const char* key, int length);
    bool setKeyCheckCallback(KxKeyCheckCallback callback, void* user);
    bool setBufferLevelCallback(int highBytes, int lowBytes, KxBufferLevelCallback callback, void* user);

    // File mode: the port reads a recording file instead of taking input.
    bool openFile(const char* path);
    bool closeFile();
    bool setPlayPosition(float fraction);
    bool showFromOffset(int ms);
    float playPosition() const;
    int fileSeconds() const { return m_fileSeconds; }
    bool setFileEndCallback(KxFileEndCallback callback, void* user);
    bool setFileTimeCallback(KxFileTimeCallback callback, void* user);
    bool setFileIndexCallback(KxFileIndexCallback callback, void* user);

    bool setPacing(bool on);
    bool setDecodeThreads(int count, bool frameThreads);
    bool inputEnd();
    void testState(KxPortTestState& state) const;

private:
    // The clear body of an encrypted video unit into m_clearBody: false when
    // it cannot be decrypted (no key, a key that does not fit, an encrypted
    // area outside the body, an unknown kind).
    bool decryptUnit(const StreamUnit& unit);
    struct UnitTime {
        int64_t timeStamp = 0;
        KxSystemTime localTime = KxSystemTime();
        int64_t mediaUs = -1;
        int64_t durationUs = 0;
        int64_t presentUs = -1;
        int64_t frameUs = 0;
    };

    // The running millisecond counter of the video frames, per worker run.
    struct PaceClock {
        bool valid = false;
        bool pending = false;  // ts belongs to the unit waiting to be shown
        uint16_t last = 0;
        int64_t ts = 0;
    };

    void run(std::shared_ptr<Port> self, uint64_t runId);
    void runFile(uint64_t runId);
    // Reads the file through once and reports its time to the callbacks.
    void indexFile();
    // False when the run ends or the buffer was reset while the unit waited;
    // the unit then stays the next one.
    bool processUnit(const StreamUnit& unit, uint64_t runId, uint64_t resetGen);
    bool waitForPresentation(int64_t paceTs, uint64_t runId, uint64_t resetGen);
    void showPicture(const AVFrame* frame);
    // Shows a decoded picture, or keeps a copy while m_collect is set.
    void takePicture(const AVFrame* frame);
    void deliverToSinks(const AVFrame* frame, int64_t timeStamp);
    bool running(uint64_t runId) const { return m_runId == runId; }
    // Under m_lock, after m_buffered changed: the figure the level callback
    // is to hear, or -1.
    int64_t levelCrossing();
    void fireLevel(int64_t level);

    const int m_id;

    // Start and stop of the worker.
    std::mutex m_ctrlLock;
    std::thread m_thread;

    // Stream state, guarded by m_lock.
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
    bool m_memMinimized = false;
    int m_openMode = 0;
    int m_liveParameters[3] = {0, 0, 0};
    int m_largePicture = 0;
    int m_capacity = 0;
    std::vector<uint8_t> m_pending;
    int64_t m_buffered = 0;
    int64_t m_levelHigh = 0;  // 0: no level events
    int64_t m_levelLow = 0;
    bool m_levelArmed = false;  // above the high mark, or input refused, since the last fall
    uint64_t m_resetGen = 0;
    uint64_t m_runId = 0;  // changes on every start and stop of the worker
    int m_activeWorkers = 0;
    bool m_paused = false;
    int m_steps = 0;
    float m_speed = 1.0f;
    bool m_paceValid = false;
    std::chrono::steady_clock::time_point m_paceBase;
    int64_t m_paceBaseTs = 0;
    bool m_pacing = true;
    bool m_endRequested = false;  // until a reset: input after it is drained again
    bool m_endDrained = false;
    int m_threads = 0;
    bool m_frameThreads = false;
    void* m_window = nullptr;
    std::map<int, void*> m_regions;
    float m_cleanColour[4] = {0, 0, 0, 0};
    int m_cleanCount = 0;
    bool m_soundOn = false;
    std::vector<int16_t> m_sound;  // decoded audio of the unit (port thread)
    float m_scale = 1.0f;
    float m_translate[2] = {0, 0};
    bool m_fishEyeOpen = false;
    std::vector<uint8_t> m_decryptKey;
    std::vector<uint8_t> m_clearBody;  // the decrypted body of the unit (port thread)
    bool m_fileMode = false;
    float m_seekFraction = -1.0f;  // asked position, applied by the worker

    // What a worker run works on; held by one run at a time (a worker stopped
    // from its own callback may still be ending when the next one starts).
    std::mutex m_workerLock;
    std::unique_ptr<FrameSource> m_source;
    std::unique_ptr<VideoDecoder> m_decoder;
    PaceClock m_pace;
    uint64_t m_workerGen = 0;   // buffer generation the source holds
    bool m_unitDemuxed = false; // the next unit went to the demux callback
    std::vector<AVFrame*>* m_collect = nullptr;  // the last pictures of a stopped stream
    int m_heldBack = 0;  // of them still to show after the current one
    // File mode.
    std::unique_ptr<FileSource> m_file;
    bool m_fileRun = false;
    bool m_fileIndexed = false;
    bool m_fileBad = false;
    bool m_fileEnded = false;
    bool m_haveUnit = false;
    StreamUnit m_fileUnit;
    int64_t m_showFromUs = -1;  // pictures that end before this are not shown
    // Pushed streams: pictures less than m_skipAskedUs after the first one
    // of the new data are not shown (asked under m_lock, applied by the
    // worker). m_streamShowFromUs is that time in the stream's own clock.
    int64_t m_skipAskedUs = -1;
    int64_t m_skipOffsetUs = -1;
    int64_t m_streamShowFromUs = -1;
    std::atomic<int64_t> m_fileDurationUs{0};
    std::atomic<int64_t> m_positionUs{0};
    std::atomic<int> m_fileSeconds{0};

    // Times of the units in decoding, by their number modulo the ring size;
    // written and read by the worker only.
    UnitTime m_unitTimes[64];
    uint64_t m_unitCount = 0;

    // Callbacks: held while one runs, so that clearing one waits for it.
    std::recursive_mutex m_cbLock;
    KxDisplayCallback m_display = nullptr;
    void* m_displayUser = nullptr;
    KxDemuxCallback m_demux = nullptr;
    void* m_demuxUser = nullptr;
    KxFishEyeInfoCallback m_fishEye = nullptr;
    void* m_fishEyeUser = nullptr;
    KxDrawCallback m_draw = nullptr;
    void* m_drawUser = nullptr;
    KxFileEndCallback m_fileEnd = nullptr;
    void* m_fileEndUser = nullptr;
    KxBufferLevelCallback m_level = nullptr;
    void* m_levelUser = nullptr;
    KxKeyCheckCallback m_keyCheck = nullptr;
    void* m_keyCheckUser = nullptr;
    KxFileTimeCallback m_fileTime = nullptr;
    void* m_fileTimeUser = nullptr;
    KxFileIndexCallback m_fileIndex = nullptr;
    void* m_fileIndexUser = nullptr;

    // The last shown picture.
    mutable std::mutex m_pictureLock;
    AVFrame* m_lastPicture = nullptr;

    std::mutex m_recordLock;
    FILE* m_record = nullptr;

    std::atomic<int64_t> m_framesDemuxed{0};
    std::atomic<int64_t> m_framesDecoded{0};
    std::atomic<int64_t> m_framesShown{0};
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
};

// Render sinks known to the library.
bool registerSink(KxRenderSink* sink);
bool unregisterSink(KxRenderSink* sink);

}  // namespace kxplay

#endif
