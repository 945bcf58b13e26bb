#ifndef HLS_HLS_WORK_H
#define HLS_HLS_WORK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hls/hls_client.h"
#include "hls/http_client.h"
#include "hls/m3u_parser.h"

namespace QZHLS {

class CHLSWork;

// One state of the client's machine.
class IState {
public:
    IState(int id, bool pause, bool stop) : m_id(id), m_pause(pause), m_stop(stop) {}
    virtual ~IState() = default;
    virtual void enter(CHLSWork& work);
    virtual void exit(CHLSWork& work);
    // false ends the machine.
    virtual bool operation(CHLSWork& work) = 0;
    int getId() const { return m_id; }
    bool pauseFlag() const { return m_pause; }
    bool stopFlag() const { return m_stop; }

private:
    int m_id;
    bool m_pause;
    bool m_stop;
};

enum HLSStateId {
    kStateInit = 0,
    kStateIndex = 1,
    kStateIndexing = 2,
    kStateSlice = 3,
    kStateSliceing = 4,
    kStateDone = 5,
    kStateSeek = 6,
    kStatePause = 8,
    kStateResume = 9,
    kStateAbort = 10,
    kStateError = 11,
};

// The worker of one client: parameters, the state machine, the parser, the
// HTTP client and the download tasks. Shared by the client and its running
// state-machine thread.
class CHLSWork {
public:
    // Times a live playlist may come back unchanged in a row before the
    // download fails.
    static constexpr int kMaxUnrefreshed = 100;
    // Wait between two fetches of an unchanged playlist.
    static constexpr int kUnrefreshedWaitMs = 200;

    CHLSWork();
    ~CHLSWork();
    CHLSWork(const CHLSWork&) = delete;
    CHLSWork& operator=(const CHLSWork&) = delete;

    bool setParam(const HLSParam& param);
    // Replaces the transfers (before the machine runs): for tests.
    void setTransfer(std::unique_ptr<IHLSTransfer> transfer) { m_http = std::move(transfer); }
    // Builds the address of a slice path; false for an unknown protocol type.
    bool generateUrl(const std::string& path, std::string* url) const;

    // One pass of the machine; false once it has ended.
    bool step();
    // Caller request (Init, Seek, Pause, Resume, Abort); Abort waits for the
    // running task.
    bool setState(int id);
    bool changeState(int id);
    bool startTask(int kind);
    void notifyMessage(int code);
    void joinWorker();

    // Blocks the state-machine thread until the running task is done (when
    // wantTask), a new request is pending, or the foundation clock reaches
    // deadlineMs (0: no deadline). Never spins.
    void waitForEvent(bool wantTask, uint64_t deadlineMs);

    void setSkipCount(unsigned int n) { m_skipCount = n; }
    // A seek by time, positioned once by the next Seek state (not again on
    // every refreshed playlist).
    void setActiveSeekTime(float t)
    {
        m_seekTime.store(t);
        m_seekWanted.store(true);
    }
    int getDuration() const { return m_parser.getDuration(); }

    // What the states use.
    CM3uParser& parser() { return m_parser; }
    std::atomic<bool> m_taskDone{false};
    std::atomic<bool> m_taskFailed{false};
    std::string m_error;
    std::string m_indexText;
    uint64_t m_indexTimeMs = 0;
    int m_unrefreshed = 0;  // per client
    std::atomic<float> m_seekTime{0};
    std::atomic<bool> m_seekWanted{false};  // a seek time not positioned yet
    // Where the data after the last positioned seek begins; negative unknown.
    std::atomic<double> m_seekOrigin{-1};
    unsigned int m_skipCount = 0;
    std::vector<HLSSlice> m_seekSlices;
    std::vector<HLSKeyPoint> m_seekKeys;
    float m_startTime = 0;

    // The transfer hooks.
    static int progressCallback(void* work, long long dltotal, long long dlnow, long long ultotal, long long ulnow);
    static size_t writeDataCallback(void* data, size_t size, size_t count, void* work);

    // Tasks (the worker thread's bodies).
    void run();
    void downloadIndexTask();
    void downloadSliceTask();
    void downloadEfiIndexTask();
    void downloadEfiSliceTask();

    // Cloud store: the request bodies and header lines (for tests too).
    std::string efiIndexBody() const;
    std::string efiSliceBody(const std::string& slicePath) const;
    std::vector<std::string> efiIndexHeaders() const;
    bool addWsseHeader(std::vector<std::string>* lines) const;
    // The store's index answer: its token and playlist address, or the failure text.
    static bool parseStoreAnswer(const std::string& answer, std::string* token, std::string* path,
                                 std::string* failure);

    int protocolType() const { return m_protocolType; }
    const std::string& prefix() const { return m_prefix; }

    static int liveCount();
    // Passes of the machine so far (an idle machine makes none).
    long steps() const { return m_steps.load(); }
    // The state the machine is in (-1 before it started).
    int currentState() const
    {
        const IState* s = m_current.load();
        return s != nullptr ? s->getId() : -1;
    }

private:
    IState* findState(int id) const;
    void notifyWake();
    bool requestPending() const;
    // One slice transfer of the plain or cloud form, bytes begin..end
    // (end 0: to the slice's end); an encrypted slice is fetched whole,
    // decrypted, and only that part of the plain bytes is delivered.
    bool transferSlice(const HLSSlice& slice, const std::string& url, const std::string& body, int begin, int end,
                       std::string* error);
    bool sliceKey(const HLSSlice& slice, std::string* key, std::string* error);
    void deliver(const unsigned char* data, size_t length);

    std::map<int, std::unique_ptr<IState>> m_states;
    std::atomic<long> m_steps{0};
    std::atomic<IState*> m_current{nullptr};
    std::atomic<IState*> m_target{nullptr};
    std::atomic<IState*> m_pending{nullptr};
    mutable std::recursive_mutex m_stateLock;

    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCv;

    std::mutex m_workerMutex;
    std::thread m_worker;
    int m_taskKind = 0;
    bool m_transferPaused = false;

    CM3uParser m_parser;
    std::unique_ptr<IHLSTransfer> m_http{new CHttpClient()};

    // Parameters.
    std::string m_url;
    std::string m_prefix;
    std::string m_token;
    int m_timeout = 0;
    int m_protocolType = 1;
    void* m_user = nullptr;
    int (*m_dataCallback)(const char*, int, void*) = nullptr;
    void (*m_messageCallback)(int, void*) = nullptr;
    // Cloud store.
    std::string m_efiUser;
    std::string m_efiPassword;
    std::string m_efiHost;
    std::string m_efiBucket;
    std::string m_efiPath;
    std::string m_efiUrl;
    std::string m_efiToken;
    std::string m_keyBase;  // where relative key addresses start
    // Decryption of the running slice transfer.
    std::map<std::string, std::string> m_keys;  // one fetch per key address
    void* m_cipher = nullptr;
    long long m_deliverPos = 0;
    long long m_deliverFrom = 0;
    long long m_deliverTo = -1;  // -1: to the end
    bool m_decryptFailed = false;
    bool m_windowed = false;  // deliver only m_deliverFrom..m_deliverTo of the body
};

}  // namespace QZHLS

#endif
