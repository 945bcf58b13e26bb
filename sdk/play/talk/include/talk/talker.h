// The talker base: the play library's sound output and capture, the encoder
// and packer, and the work thread that cuts captured audio into 40 ms
// chunks and sends them through the concrete talker's transport.
#ifndef TALK_TALKER_H
#define TALK_TALKER_H

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "infra/mutex.h"
#include "infra/recursive_mutex.h"
#include "infra/thread.h"
#include "talk/audio_coders.h"

// The talker whose gated callback (Talker::enterCallback) runs on this
// thread, null outside one.
const void* talkerGatedCallbackOf();
void setTalkerGatedCallbackOf(const void* talker);

class ITalkerListener {
public:
    virtual void onTalkBegan() = 0;
    virtual void onTalkResult(int error, int type) = 0;
    virtual ~ITalkerListener() = default;
};

class ITalker {
public:
    virtual ~ITalker() = default;
    virtual void setListener(ITalkerListener* listener) = 0;
    virtual int startTalk() = 0;
    virtual int stopTalk() = 0;
    virtual int playSound() = 0;
    virtual int stopSound() = 0;
    virtual int startSampleAudio() = 0;
    virtual int stopSampleAudio() = 0;
    virtual int getStream() = 0;
    virtual int closeStream() = 0;
    virtual int recvAudioData(const char* data, int reserved, int len) = 0;
    virtual int sendAudioData(const char* data, int reserved, int len) = 0;
};

// Captured bytes waiting for the work thread: whole blocks only.
class CcircleBuffer {
public:
    explicit CcircleBuffer(int capacity);
    // false (nothing written) when the block does not fit.
    bool write(const char* data, int len);
    // Reads exactly len bytes; false when fewer are held.
    bool read(char* out, int len);
    int filled() const { return m_filled; }
    int capacity() const { return static_cast<int>(m_storage.size()); }

private:
    std::vector<char> m_storage;
    int m_read = 0;
    int m_write = 0;
    int m_filled = 0;
};

class Talker;

class CWorkThread : public Korvex::Ravud::CThread {
public:
    static constexpr int kRingBytes = 4096;
    // ringBytes: at least kRingBytes.
    CWorkThread(Talker* talker, int ringBytes);
    ~CWorkThread() override;
    // From the capture callback; a block that does not fit is dropped.
    void put(const char* data, int len);
    void threadProc() override;
    // Wakes the loop so that a stop does not wait for the next poll.
    void wake();

private:
    Talker* m_talker;
    CcircleBuffer m_ring;
    std::mutex m_lock;
    std::condition_variable m_more;
    bool m_stopping = false;
};

class Talker : public ITalker {
public:
    Talker();
    ~Talker() override;

    void setListener(ITalkerListener* listener) override;
    int startTalk() override;
    int stopTalk() override;
    int playSound() override;
    int stopSound() override;
    int startSampleAudio() override;
    int stopSampleAudio() override;
    int recvAudioData(const char* data, int reserved, int len) override;

    // The builder's settings.
    int encodeType = -1;
    int sampleRate = -1;
    int sampleDepth = -1;
    int packType = -1;
    std::string streamSaveDirectory;

    // The process-wide set of live talkers and its lock: every library
    // callback checks membership under it and holds it for the whole call.
    static Korvex::Ravud::CRecursiveMutex& registryMutex();
    static void registerTalker(Talker* talker);
    static void unregisterTalker(Talker* talker);
    static bool isRegistered(const void* talker);
    // For callbacks that call back into the transport (whose locks its
    // frame callbacks hold while they take the registry lock): the talker
    // when registered, marked busy, with the registry lock released; null
    // otherwise. leaveCallback ends it. Unregistering and setListener wait
    // until no such callback runs (but from inside one).
    static Talker* enterCallback(const void* user);
    static void leaveCallback(Talker* talker);

    // 40 ms of capture at the talker's format.
    int chunkBytes() const;
    // The capture block the play library is asked for: 1024 bytes below
    // 32000 Hz, 2048 from there.
    int captureBlockBytes() const;
    // The capture ring: 4096 bytes, or a chunk and a block when that is more.
    // While less than a chunk is held a whole block must still fit, or the
    // ring would refuse every block and never fill (48000 Hz: a chunk of
    // 3840 and blocks of 2048 in 4096 bytes stop after the first frame).
    int ringBytes() const;
    int playPort() const { return m_playPort; }

protected:
    // Called by the concrete talker once its transport is ready: 1 or -1.
    int talkPrepare();
    // The listener, for callbacks.
    ITalkerListener* listener();
    // A tag for the dump files' names.
    virtual const char* dumpTag() const = 0;

private:
    friend class CWorkThread;
    static void onCapture(const char* data, int length, void* user);
    bool openAudioPlay();
    void closeAudioPlay();
    int openAudioRecord();
    int closeAudioRecord();
    // One chunk through encoder, packer and transport.
    void sendChunk(const char* pcm, int len);
    void dump(FILE*& file, const std::string& path, const char* what, const char* data, int len);
    void closeDumps();

    IAudioEncoder* m_encoder = nullptr;
    IAudioPacker* m_packer = nullptr;
    CWorkThread* m_workThread = nullptr;
    Korvex::Ravud::CMutex m_mutex;
    std::string m_sendPath;
    std::string m_recvPath;
    FILE* m_sendFile = nullptr;
    FILE* m_recvFile = nullptr;
    std::mutex m_dumpLock;
    int m_playPort = -1;
    bool m_prepared = false;
    ITalkerListener* m_listener = nullptr;  // under m_gateLock
    // Callbacks in progress outside the registry lock.
    void waitCallbacks();
    std::mutex m_gateLock;
    std::condition_variable m_gateIdle;
    int m_inCallback = 0;
    bool m_soundOn = false;
    bool m_captureOn = false;
};

#endif
