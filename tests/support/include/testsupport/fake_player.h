// A player double: records the operations it receives, lets a test hold an
// operation open with a gate, and counts the live doubles. Shared by the
// player component's and the api layer's tests.
#ifndef TESTSUPPORT_FAKE_PLAYER_H
#define TESTSUPPORT_FAKE_PLAYER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/mutex.h"
#include "player/camera.h"
#include "player/i_player.h"
#include "testsupport/wait.h"

namespace testsupport {

// The order in which operations ran, across players.
class Journal {
public:
    // The notification goes out after the entry is stored, so a thread blocked in waitFor rechecks
    // the count against the new size.
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
        m_cv.notify_all();
    }
    // Returns a copy made under the lock, so a test can walk it while players on other threads
    // keep adding.
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Waits until count entries exist; false at the deadline.
    bool waitFor(size_t count, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Entries that were there before the call count too, and nothing is removed, so count is a
        // total since construction and not a number of new entries. With 3 entries present,
        // waitFor(3) returns at once and waitFor(4) needs one more. At the deadline the result is
        // the condition's last value.
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_entries.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_entries;
};

// Each recorded call goes to the double's own list through note(). The stream operations go
// through journal(), which also adds them to a Journal that several players can share, so a test
// can check order across players. Results are preset by the test in the atomic settings and are
// not worked out from earlier calls.
class FakePlayer : public IPlayer {
public:
    static std::atomic<int>& liveCount()
    {
        // A static local of an inline member function is one counter for the whole program, even
        // when several test sources include this header.
        static std::atomic<int> count{0};
        return count;
    }

    // The journal is borrowed: it must outlive the player, and null leaves only the player's own
    // list.
    explicit FakePlayer(const std::string& name = "p", Journal* journal = nullptr)
        : m_name(name), m_journal(journal)
    {
        liveCount().fetch_add(1);
    }
    ~FakePlayer() override
    {
        // The player owns the camera last given to setCamera and deletes it here; deleting null
        // does nothing.
        delete m_camera.load();
        liveCount().fetch_sub(1);
    }

    // Settings of the double.
    std::string m_name;
    Journal* m_journal;
    std::atomic<int> playResult{0};
    std::atomic<int> stopResult{0};
    std::atomic<int> pauseResult{0};
    std::atomic<int> seekResult{0};
    std::atomic<bool> obtainer{false};
    std::atomic<Gate*> playGate{nullptr};  // play() waits here once
    // Microseconds that play, stop and seekByTime sleep before they return; zero or less means no
    // sleep. The pause and resume operations ignore it.
    std::atomic<int> opSleepUs{0};

    // What the double saw.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        return m_calls;
    }
    // Compares the whole recorded text, arguments included: after setListener(nullptr),
    // count("setListener") gains nothing while count("setListener:null") goes up by one.
    int count(const std::string& call)
    {
        int n = 0;
        for (const std::string& c : calls()) {
            n += c == call;
        }
        return n;
    }
    // The -1 here, in lastSeek and in the colours below stands until the matching call stores a
    // value.
    std::atomic<int> streamMode{-1};
    std::atomic<int> lastSeek{-1};
    std::atomic<HWND> window{nullptr};
    int red = -1, green = -1, blue = -1, alpha = -1;
    std::atomic<int> touched{0};

    int getPlayMode() override { return 0; }
    bool isObtainerPlayer() override { return obtainer.load(); }
    void setPlayStarted(bool started) override { m_started = started; }
    bool isPlayStarted() override { return m_started; }
    void setPlayParameter(int parameter) override { note("setPlayParameter:" + std::to_string(parameter)); }
    void setCamera(CCamera* camera) override
    {
        note("setCamera");
        // Takes ownership of the new camera. The pointer is swapped in one atomic step before the
        // old camera is deleted, so getCamera called after the swap gets the new one. Passing null
        // just drops the current camera.
        delete m_camera.exchange(camera);
    }
    CCamera* getCamera() override { return m_camera.load(); }
    void setListener(IPlayerListener* listener) override
    {
        // note() takes m_callMutex while this lock is held. The order is listener lock first, then
        // call lock; note() and calls() take no other lock, so the reverse order does not arise
        // here.
        Korvex::Ravud::CGuard guard(m_listenerLock);
        note(listener != nullptr ? "setListener" : "setListener:null");
        m_listener = listener;
    }
    IPlayerListener* getListener() override
    {
        Korvex::Ravud::CGuard guard(m_listenerLock);
        return m_listener;
    }
    void setCleanScreenColor(int r, int g, int b, int a) override
    {
        red = r;
        green = g;
        blue = b;
        alpha = a;
    }
    // Leaves no entry of its own name; it shows up in calls() as "setListener:null".
    void clearListener() override { setListener(nullptr); }
    void attachWindow(HWND w) override
    {
        note("attachWindow");
        window = w;
    }
    void detachWindow() override
    {
        note("detachWindow");
        window = nullptr;
        // Detaching also resets the state, so a seek recorded afterwards carries the stopped state
        // unless setState is called in between.
        setState(PLAYER_STATE_STOPPED);
    }
    void setDisplayEnabled(bool) override {}
    void setStreamCallback(int mode) override { streamMode = mode; }
    int play() override
    {
        // The gate is taken out before the journal entry is written. Once a test sees "play" in
        // the journal, it can set a new gate for the next play without this one picking it up.
        Gate* gate = playGate.exchange(nullptr);
        // Written before the wait, so a test can use Journal::waitFor to learn that play has begun
        // while the gate still holds it open.
        journal("play");
        if (gate != nullptr) {
            gate->wait();
        }
        pauseOp();
        return playResult.load();
    }
    int stop() override
    {
        journal("stop");
        pauseOp();
        return stopResult.load();
    }
    int seekByTime(int seconds) override
    {
        lastSeek = seconds;
        // Records the state at the moment the seek runs. For a player named "p" and 5 seconds the
        // journal entry is "p:seek:5:state" followed by the state's number.
        journal("seek:" + std::to_string(seconds) + ":state" + std::to_string(getState()));
        pauseOp();
        return seekResult.load();
    }
    int pause() override
    {
        journal("pause");
        return pauseResult.load();
    }
    int resume() override
    {
        journal("resume");
        return 0;
    }
    int stepFrame() override { return 1; }
    void resumeNormalSpeed() override {}
    int playAudio() override
    {
        note("playAudio");
        // The audio, snapshot and record calls return distinct values from 11 to 15, so a result
        // passed up through other layers shows which operation it came from.
        return 11;
    }
    int stopAudio() override
    {
        note("stopAudio");
        return 12;
    }
    bool isRecording() override { return false; }
    int snapPic(const char* path) override
    {
        // The path must not be null, since it is appended to a std::string; the same holds for
        // startRecordToPath.
        note(std::string("snapPic:") + path);
        return 13;
    }
    int startRecordToPath(const char* path, int type, unsigned int low, int high) override
    {
        note(std::string("startRecord:") + path + ":" + std::to_string(type) + ":" + std::to_string(low) + ":" +
             std::to_string(high));
        return 14;
    }
    int setRecordExtInfo(const char*, int) override { return -1; }
    int stopRecord() override
    {
        note("stopRecord");
        return 15;
    }
    int getPlayTime() override { return 0; }
    bool correctTranslate() override { return false; }
    bool isZoomed() override { return false; }
    void translate(float, float) override {}
    float getTranslateX() override { return -1.0f; }
    float getTranslateY() override { return -1.0f; }
    void scale(float) override {}
    float getScale() override { return -1.0f; }
    void setMaxScale(float) override {}
    bool enableFishEye() override { return false; }
    void disableFishEye() override {}
    bool fishEyeBegin(float, float) override { return false; }
    void fishEyeDoing(float, float) override {}
    bool fishEyeEnd() override { return true; }
    // The state changes only here and in detachWindow. Play, stop, pause and resume leave it
    // alone, so code that expects a playing state has to set it.
    void setState(int state) override { m_state = state; }
    int getState() override { return m_state.load(); }
    int resetScale() override { return -1; }
    void addView(HWND) override {}
    void onViewSizeChange(int, int) override {}
    void refresh() override {}
    void resetBuffers() override { journal("resetBuffers"); }
    bool acceptView(HWND) override { return true; }
    bool removeView(HWND) override { return false; }
    void setUserData(int, void*) override {}
    void* getUserData(int) override { return nullptr; }
    float getSpeed() override { return 1.0f; }
    int setSpeed(float) override { return -1; }
    int getSpareValue() override { return 0; }
    void setSpareValue(int) override {}
    bool isPlayBegan() override { return false; }
    // Points into m_name, so the text is valid only while the player lives and its name is not
    // changed.
    const char* getPlayerInfo() override { return m_name.c_str(); }
    void clearScreen() override {}
    void setSpareFlag(bool) override {}
    // The entry reads "restart", not the method's name.
    void notifyStreamDataReStart() override { journal("restart"); }
    Korvex::Ravud::CMutex& getListenerLock() override { return m_listenerLock; }
    int extendedControl(int, int, int) override { return -1; }
    // Only stores the flag; setListener and getListener work the same whatever it holds.
    void setListenerValid(bool valid) override { m_listenerValid = valid; }
    bool isListenerValid() override { return m_listenerValid.load(); }
    void setLiveParameters(int, void*, int, int) override {}
    bool setRegionParameters(int, int, int, int) override { return false; }
    void keepLastFramePrepare() override {}
    void onPlaysdkBufferInfo(int) override {}
    int pauseStream() override
    {
        journal("pauseStream");
        return 0;
    }
    int resumeStream() override
    {
        journal("resumeStream");
        return 0;
    }

    // A play-library callback: touches the player's fields.
    void onCallback() { touched.fetch_add(1); }

private:
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_calls.push_back(call);
    }
    void journal(const std::string& op)
    {
        // The player's own list is filled before the shared journal, so once waitFor has seen an
        // entry, calls() on that player already contains it.
        note(op);
        if (m_journal != nullptr) {
            m_journal->add(m_name + ":" + op);
        }
    }
    // The optional sleep that makes an operation last longer; it has nothing to do with pause().
    void pauseOp()
    {
        int us = opSleepUs.load();
        if (us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
    }

    Korvex::Ravud::CMutex m_listenerLock;
    IPlayerListener* m_listener = nullptr;  // guarded by m_listenerLock
    std::atomic<CCamera*> m_camera{nullptr};
    std::atomic<int> m_state{PLAYER_STATE_STOPPED};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_listenerValid{true};
    std::mutex m_callMutex;
    std::vector<std::string> m_calls;
};

// A camera of any type, for the factory and the tasks.
class TestCamera : public CCamera {
public:
    TestCamera(int type, const std::string& description) : m_type(type), m_description(description) {}
    std::string getDescription() override { return m_description; }
    int getType() override { return m_type; }

private:
    int m_type;
    std::string m_description;
};

// Records every listener call as text.
template <class Interface>
class RecordingListener : public Interface {
public:
    // A snapshot in the order the calls took the lock. The entries are the method name and its
    // arguments joined by "|".
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void onPlayerResult(std::string c, int code, int source) override
    {
        // For camera "cam", code 3 and source 1 the entry is "onPlayerResult|cam|3|1".
        add("onPlayerResult|" + c + "|" + std::to_string(code) + "|" + std::to_string(source));
    }
    void onResolutionChanged(std::string c, int w, int h) override
    {
        add("onResolutionChanged|" + c + "|" + std::to_string(w) + "|" + std::to_string(h));
    }
    void onFrameLost(std::string c) override { add("onFrameLost|" + c); }
    void onPlayBegan(std::string c) override { add("onPlayBegan|" + c); }
    void onRecordStop(std::string c, int e) override { add("onRecordStop|" + c + "|" + std::to_string(e)); }
    void onReceiveData(std::string c, int n) override { add("onReceiveData|" + c + "|" + std::to_string(n)); }
    void onStreamCallback(std::string c, const unsigned char* d, int n) override
    {
        // Built from pointer and length, so zero bytes inside the data are kept and the data needs
        // no terminator; n must not be negative.
        add("onStreamCallback|" + c + "|" + std::string(reinterpret_cast<const char*>(d), n));
    }
    void onPlayFinished(std::string c) override { add("onPlayFinished|" + c); }
    void onFileTime(std::string c, int b, int e) override
    {
        add("onFileTime|" + c + "|" + std::to_string(b) + "|" + std::to_string(e));
    }
    void onPlayerTime(std::string c, long t) override { add("onPlayerTime|" + c + "|" + std::to_string(t)); }
    void onNetworkDisconnected(std::string c) override { add("onNetworkDisconnected|" + c); }
    void onBadFile(std::string c) override { add("onBadFile|" + c); }
    void onDraw(std::string c, HDC dc) override
    {
        // The handle is written as a decimal number because only its identity matters; nothing is
        // drawn on it.
        add("onDraw|" + c + "|" + std::to_string(reinterpret_cast<uintptr_t>(dc)));
    }

private:
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace testsupport

#endif
