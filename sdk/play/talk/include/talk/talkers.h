// The two talkers (an RTSP talk stream of the stream client, or the device
// network library's talk on a login handle), the builder that makes one from
// a JSON description, and the facade that the SDK layer holds.
#ifndef TALK_TALKERS_H
#define TALK_TALKERS_H

#include <string>
#include <vector>

#include "infra/mutex.h"
#include "talk/talker.h"

struct StreamClientHandleBlock;

class RTSPTalker : public Talker {
public:
    RTSPTalker(const std::string& url, bool isEncrypt, const std::string& psk);
    ~RTSPTalker() override;

    int getStream() override;
    int closeStream() override;
    int sendAudioData(const char* data, int reserved, int len) override;

    // The rate to talk at for a description: its back channel's (else its
    // audio's) clock rate; 8000 when there is none or the pipeline cannot
    // carry it at this depth.
    static int talkRateOf(const char* sdp, int sampleDepth);

    // The state and frame procedures of the stream client.
    static void onStateProc(int code, void* user);
    static void onFrameProc(const char* data, int len, void* user);

protected:
    const char* dumpTag() const override { return "RTSPTalker"; }

private:
    void onState(int code);
    int setupStream();

    // Guards the handle against a send of the work thread during the close.
    Korvex::Ravud::CMutex m_streamLock;
    StreamClientHandleBlock* m_handle = nullptr;
    // Stopped from inside their own state procedure; freed later.
    std::vector<StreamClientHandleBlock*> m_parked;
    bool m_talkReady = false;
    std::string m_url;
    bool m_isEncrypt;
    std::string m_psk;
};

struct TalkFormatEntry {
    int encodeType;  // device encoding: 1 PCM, 2 G.711 A-law, 4 G.711 u-law
    int sampleDepth;
    int sampleRate;
};

class DeviceTalker : public Talker {
public:
    DeviceTalker(long loginHandle, bool withChannel, int channel, bool autoDecide);
    ~DeviceTalker() override;

    int getStream() override;
    int closeStream() override;
    int sendAudioData(const char* data, int reserved, int len) override;

    // The preference order of formats.
    static const std::vector<TalkFormatEntry>& preferences();
    // The device's entry to talk in: the first preference the device offers,
    // else the device's first entry; -1 for an empty list.
    static int chooseFormat(const std::vector<TalkFormatEntry>& offered);
    // The talker's encode type for a device encoding, and back.
    static int encodeTypeOfDevice(int deviceType);
    static int deviceTypeOfEncode(int encodeType);
    // The device state buffer (count, then 76-byte entries) into entries;
    // at most 64, never past the buffer.
    static std::vector<TalkFormatEntry> parseFormatList(const char* buffer, int length);

    static void onAudio(long talkHandle, char* data, unsigned int size, unsigned char flag, void* user);

protected:
    const char* dumpTag() const override { return "DeviceTalker"; }

private:
    Korvex::Ravud::CMutex m_streamLock;
    long m_talkHandle = -1;
    long m_loginHandle;
    bool m_withChannel;
    int m_channel;
    bool m_autoDecide;
};

class CAudioTalkerBuilder {
public:
    // A new talker for the description, or null (never logs the text: it
    // may hold the key).
    static Talker* createAudioTalker(const char* json);
};

// The SDK layer's side of the talk.
class IWinTalkerListener {
public:
    virtual ~IWinTalkerListener() = default;
    virtual void onTalkBegan() = 0;
    virtual void onTalkResult(int error, int type) = 0;
};

class AudioTalkAdapter;

class TalkerListenerAdapter : public ITalkerListener {
public:
    explicit TalkerListenerAdapter(AudioTalkAdapter* owner) : m_owner(owner) {}
    void onTalkBegan() override;
    void onTalkResult(int error, int type) override;

private:
    AudioTalkAdapter* m_owner;
};

class AudioTalkAdapter {
public:
    AudioTalkAdapter();
    ~AudioTalkAdapter();
    void createAudioTalker(const char* json);
    void setListener(IWinTalkerListener* listener);
    int startTalk();
    int playSound();
    int startSampleAudio();
    int stopSampleAudio();
    int stopTalk();
    IWinTalkerListener* listener() const { return m_listener; }
    Talker* talker() const { return m_talker; }

private:
    Talker* m_talker = nullptr;
    TalkerListenerAdapter* m_listenerAdapter = nullptr;
    IWinTalkerListener* m_listener = nullptr;
};

#endif
