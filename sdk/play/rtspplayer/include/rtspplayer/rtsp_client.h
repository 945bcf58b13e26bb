#ifndef RTSPPLAYER_RTSP_CLIENT_H
#define RTSPPLAYER_RTSP_CLIENT_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"

class CObtainerListener;
class CRTSPCamera;
struct StreamClientHandleBlock;

// Obtains one RTSP stream through a StreamClient handle: the relay's address
// or a local P2P tunnel port. Bytes and state codes go to the listener;
// pause, resume and seek become PAUSE and PLAY. It has no thread: its
// callbacks run on the reactor's threads.
//
// The owner registers the object in CPlayHandleSet before init and removes it
// before deleting it; a callback that finds it gone does nothing.
class RTSPClient {
public:
    // The agent text every request carries.
    static const char kUserAgent[];

    RTSPClient();
    ~RTSPClient();
    RTSPClient(const RTSPClient&) = delete;
    RTSPClient& operator=(const RTSPClient&) = delete;

    void init(int flag, CObtainerListener* listener);

    // Opens the stream; 0 when the stream client took the start, else -1
    // (also for an address of 1024 bytes or more, which the start record
    // cannot hold whole). Task threads.
    int getStream(CRTSPCamera* camera);
    // -1 without a stream.
    int pauseStream();
    // PLAY without a range: continues where the stream paused. 0 also
    // without a stream.
    int resumeStream();
    int seekStream(int seconds);
    // TEARDOWN and close; 0. No callback runs once it returns.
    int closeStream();

    // Whether the address names this machine's loop-back host (a P2P tunnel
    // port): compared on the parsed host, never on the text anywhere in it.
    static bool isLocalTunnel(const std::string& url);
    // The relay's answer code carried in an "x-pcs-mts" message: 101, 102,
    // or 0 for anything else.
    static int relayRefusal(const char* text);
    // How far after the start that a server's reply names the asked start
    // lies, in milliseconds: asked minus the reply's npt Range start. -1 for
    // a text that is no reply or has no npt Range (a clock Range cannot be
    // set against an npt start), and for a start at or after the asked one.
    static int startSkipMs(const char* text, double askedNpt);
    // The CSeq of a PLAY request (request set) or of a reply (request
    // cleared); 0 for other texts and texts without one.
    static uint32_t playCSeqOf(const char* text, bool* request);

    // The skip that the latest PLAY reply named (see startSkipMs), once; -1
    // when there is none. Servers start at a key frame at or before the
    // asked time: the pictures up to it are decoded but not shown.
    int takeStartSkipMs() { return m_startSkipMs.exchange(-1); }
    // Whether the answer to the latest PLAY sent for a seek or resume has
    // arrived (once): the frames after it are of the new position.
    bool takePlayAnswered() { return m_playAnswered.exchange(false); }

    // StreamClient callbacks; user is the RTSPClient.
    static void frame_procc(const char* data, int len, void* user);
    static void state_procc(int code, void* user);
    static void msg_callback_proc(const char* text, void* user);

private:
    void setupStream();
    int playStream();
    void askStart(double npt);
    void notePlayAnswer(const char* text);
    std::string context();
    void playStep(const char* step);

    int m_flag = 0;
    // Written only by the task thread while no callback can run on it
    // (before start, after stop); callbacks read it.
    std::atomic<StreamClientHandleBlock*> m_handle{nullptr};
    CObtainerListener* m_listener = nullptr;
    float m_startTime = 0.0f;
    // The start of the PLAY awaiting its reply (npt seconds), negative when
    // none; the reply's skip, -1 when none.
    std::atomic<double> m_askedStart{-1.0};
    std::atomic<int> m_startSkipMs{-1};
    // CSeq of the latest PLAY request seen (0: none), and its answer.
    std::atomic<uint32_t> m_playCSeq{0};
    std::atomic<bool> m_playAnswered{false};
    Korvex::Ravud::CMutex m_contextLock;
    std::string m_context RAVUD_GUARDED_BY(m_contextLock);
};

#endif
