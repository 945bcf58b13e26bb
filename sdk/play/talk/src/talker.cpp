/*
 * Runs the two-way audio of a talk on top of the play library. Captured PCM arrives in onCapture,
 * waits in a ring owned by the work thread, and leaves through sendChunk, which encodes, packs and
 * sends it; received data goes straight from recvAudioData to the play port. A process-wide
 * registry of live talkers decides whether a callback's user pointer may still be used, and a
 * per-talker count of running callbacks lets teardown wait for them. m_mutex guards the port, the
 * work thread and the state flags, so talkPrepare, the sound and capture switches and stopTalk can
 * come from different threads.
 */
#include "talk/talker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include "kxplay/kxplay.h"
#include "sdklog/sdk_log.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CRecursiveGuard;
using Korvex::Ravud::CRecursiveMutex;

namespace {

#define TALKER_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "AudioTalk", __VA_ARGS__)

constexpr int kTalkPlayBufferBytes = 921600;

// The talker whose gated callback runs on this thread.
thread_local const void* t_gatedCallbackOf = nullptr;

// Holds bare addresses, so a stale pointer can be looked up without being dereferenced. Callers
// hold registryMutex() around any use of the set.
std::set<const void*>& liveTalkers()
{
    static std::set<const void*> talkers;
    return talkers;
}

}  // namespace

CcircleBuffer::CcircleBuffer(int capacity) : m_storage(static_cast<size_t>(capacity)) {}

// Takes the whole block or nothing, so a refused write leaves the buffered audio in order.
// m_filled tells a full ring from an empty one, since m_read equals m_write in both cases.
bool CcircleBuffer::write(const char* data, int len)
{
    const int cap = capacity();
    if (data == nullptr || len <= 0 || m_filled + len > cap) {
        return false;
    }
    // The copy is split where the storage ends. With a capacity of 8, m_write at 6 and len 4, two
    // bytes go to the end, two to the start, and m_write becomes 2.
    const int first = std::min(len, cap - m_write);
    std::memcpy(m_storage.data() + m_write, data, static_cast<size_t>(first));
    std::memcpy(m_storage.data(), data + first, static_cast<size_t>(len - first));
    m_write = (m_write + len) % cap;
    m_filled += len;
    return true;
}

// Hands out exactly len bytes or fails without moving m_read, so the caller never gets a partly
// filled chunk.
bool CcircleBuffer::read(char* out, int len)
{
    const int cap = capacity();
    if (out == nullptr || len <= 0 || len > m_filled) {
        return false;
    }
    const int first = std::min(len, cap - m_read);
    std::memcpy(out, m_storage.data() + m_read, static_cast<size_t>(first));
    std::memcpy(out + first, m_storage.data(), static_cast<size_t>(len - first));
    m_read = (m_read + len) % cap;
    m_filled -= len;
    return true;
}

CWorkThread::CWorkThread(Talker* talker, int ringBytes)
    : Korvex::Ravud::CThread("AudioTalk work Thread", 64),
      m_talker(talker),
      m_ring(ringBytes > kRingBytes ? ringBytes : kRingBytes)
{
}

CWorkThread::~CWorkThread()
{
    // Waking comes first so that a worker waiting for data returns at once instead of sitting out
    // its poll while the thread is being destroyed.
    wake();
    DestroyThread();
}

void CWorkThread::wake()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set under the lock the waiter uses; otherwise the change could fall between its
        // predicate check and its sleep, and the notification would be lost.
        m_stopping = true;
    }
    m_more.notify_all();
}

// Called from the capture callback, so it copies and returns without waiting for space. A block
// that does not fit is dropped whole, and the worker is not notified for it.
void CWorkThread::put(const char* data, int len)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_ring.write(data, len)) {
            return;
        }
    }
    m_more.notify_one();
}

// Cuts the capture blocks, whose size differs from a chunk's, into chunks of exactly chunkBytes().
// At 8000 Hz and 16 bits, the first 1024-byte block yields one 640-byte chunk and leaves 384 bytes
// for the next round.
void CWorkThread::threadProc()
{
    std::vector<char> chunk;
    while (looping()) {
        const int size = m_talker->chunkBytes();
        if (size <= 0 || size > m_ring.capacity()) {
            // The talk's format was checked before the thread started.
            return;
        }
        if (static_cast<int>(chunk.size()) != size) {
            chunk.resize(static_cast<size_t>(size));
        }
        {
            std::unique_lock<std::mutex> g(m_lock);
            if (m_ring.filled() < size) {
                // Woken by the next block, or by the 10 ms poll.
                m_more.wait_for(g, std::chrono::milliseconds(10),
                                [&] { return m_stopping || m_ring.filled() >= size; });
                if (m_stopping) {
                    return;
                }
                // Goes back to the loop condition after a timeout as well as after new data, so
                // looping() is consulted even when capture delivers nothing.
                continue;
            }
            m_ring.read(chunk.data(), size);
            TALKER_LOG(SDK_LOG_DEBUG, "dataLen:%d, read: %d, write: %d", m_ring.filled(), size, 0);
        }
        // Runs after the ring lock is released, so slow encoding or sending does not hold up put()
        // in the capture callback.
        m_talker->sendChunk(chunk.data(), size);
    }
}

// A function-local static is built on first use, so the mutex exists whichever source file's
// static initialisation asks for it first.
CRecursiveMutex& Talker::registryMutex()
{
    static CRecursiveMutex mutex;
    return mutex;
}

void Talker::registerTalker(Talker* talker)
{
    CRecursiveGuard g(registryMutex());
    liveTalkers().insert(talker);
}

void Talker::unregisterTalker(Talker* talker)
{
    {
        CRecursiveGuard g(registryMutex());
        liveTalkers().erase(talker);
    }
    // The wait happens after the registry mutex is released, because callbacks of other talkers
    // need that mutex to get in. Erasing first means no further callback can enter this talker
    // while it waits.
    talker->waitCallbacks();
}

// Returns the talker with its callback count raised, or null once it is unregistered. A non-null
// result must be paired with leaveCallback, or waitCallbacks will not finish.
Talker* Talker::enterCallback(const void* user)
{
    CRecursiveGuard g(registryMutex());
    if (liveTalkers().count(user) == 0) {
        return nullptr;
    }
    Talker* talker = static_cast<Talker*>(const_cast<void*>(user));
    std::lock_guard<std::mutex> gate(talker->m_gateLock);
    // Counted while the registry mutex is still held, so unregisterTalker cannot erase the talker
    // between the lookup and the increment and then miss this callback.
    ++talker->m_inCallback;
    return talker;
}

void Talker::leaveCallback(Talker* talker)
{
    std::lock_guard<std::mutex> gate(talker->m_gateLock);
    if (--talker->m_inCallback == 0) {
        talker->m_gateIdle.notify_all();
    }
}

void Talker::waitCallbacks()
{
    std::unique_lock<std::mutex> gate(m_gateLock);
    // From inside its own callback the caller is the one still running.
    const int own = t_gatedCallbackOf == this ? 1 : 0;
    m_gateIdle.wait(gate, [&] { return m_inCallback <= own; });
}

// The lock covers just the read. The returned pointer stays usable afterwards only inside a
// counted callback, which setListener waits for.
ITalkerListener* Talker::listener()
{
    std::lock_guard<std::mutex> gate(m_gateLock);
    return m_listener;
}

// The thread-local is private to this source file, so code elsewhere that runs gated callbacks
// marks and reads the current talker through this pair of functions, on the callback's own thread.
const void* talkerGatedCallbackOf()
{
    return t_gatedCallbackOf;
}

void setTalkerGatedCallbackOf(const void* talker)
{
    t_gatedCallbackOf = talker;
}

bool Talker::isRegistered(const void* talker)
{
    CRecursiveGuard g(registryMutex());
    return liveTalkers().count(talker) != 0;
}

Talker::Talker() {}

Talker::~Talker()
{
    // A talker dropped without its stop leaves no capture or port behind.
    bool prepared;
    {
        CGuard g(m_mutex);
        // Copied out so that the lock is free again before closeAudioRecord, which must not run
        // under it.
        prepared = m_prepared;
    }
    if (prepared) {
        closeAudioRecord();
        closeAudioPlay();
    }
    delete m_packer;
    {
        CGuard g(m_mutex);
        delete m_workThread;
        m_workThread = nullptr;
    }
    setListener(nullptr);
    if (m_encoder != nullptr) {
        m_encoder->deinit();
        delete m_encoder;
    }
    closeDumps();
}

void Talker::setListener(ITalkerListener* listener)
{
    // A callback in progress finishes with the listener it read before the
    // caller may free it (the callbacks that read it are gated).
    {
        std::lock_guard<std::mutex> gate(m_gateLock);
        m_listener = listener;
    }
    waitCallbacks();
}

// Size of 40 ms of mono PCM: rate * depth / 8 bytes a second, divided by 25. 8000 Hz at 16 bits
// gives 640 bytes, 44100 Hz gives 3528.
int Talker::chunkBytes() const
{
    return sampleDepth * sampleRate / 200;
}

int Talker::captureBlockBytes() const
{
    return sampleRate < 32000 ? 1024 : 2048;
}

// The worker can be left with just under one chunk when the next capture block arrives, so the
// ring must hold both. At 48000 Hz and 16 bits that is 3840 + 2048 = 5888 bytes, unless kRingBytes
// is larger.
int Talker::ringBytes() const
{
    const int both = chunkBytes() + captureBlockBytes();
    return both > CWorkThread::kRingBytes ? both : CWorkThread::kRingBytes;
}

int Talker::startTalk()
{
    TALKER_LOG(SDK_LOG_INFO, "startTalk.\r\n");
    if (!streamSaveDirectory.empty()) {
        char when[32] = {0};
        const time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        strftime(when, sizeof when, "%Y%m%d-%H%M%S", &t);
        std::lock_guard<std::mutex> g(m_dumpLock);
        // Plain concatenation: streamSaveDirectory has to bring its own trailing separator. Only
        // the names are fixed here; dump() creates the files when the first data arrives.
        m_sendPath = streamSaveDirectory + when + "_" + dumpTag() + "_Send.kav";
        m_recvPath = streamSaveDirectory + when + "_" + dumpTag() + "_Recv.kav";
    }
    if (getStream() == 1) {
        TALKER_LOG(SDK_LOG_INFO, "startTalk OK.\r\n");
        return 1;
    }
    return -1;
}

int Talker::talkPrepare()
{
    TALKER_LOG(SDK_LOG_INFO, "PLAY_OpenAudioRecord sd = %d, sr=%d,type=%d\r\n", sampleDepth, sampleRate, encodeType);
    if (!talkFormatUsable(sampleRate, sampleDepth)) {
        // A chunk of 0 bytes would spin the work thread and one above the
        // ring's size would never be sent.
        TALKER_LOG(SDK_LOG_ERROR, "talk format not usable: depth %d, rate %d\r\n", sampleDepth, sampleRate);
        closeStream();
        return -1;
    }
    if (m_encoder == nullptr) {
        const AudioEncoderParam param{sampleRate, sampleDepth, encodeType};
        m_encoder = CAudioEncoderManager::getAudioEncoder(&param);
        if (m_encoder == nullptr) {
            TALKER_LOG(SDK_LOG_ERROR, "getAudioEncoder.\r\n");
            return -1;
        }
    }
    if (m_packer == nullptr) {
        // Must agree with the choice of header room in sendChunk, which tests packType the same
        // way. The packer is kept once made, so changing packType afterwards would make the two
        // disagree.
        m_packer = packType != 0 ? static_cast<IAudioPacker*>(new OldPacker) : new KXAVAudioPacker;
    }
    if (!openAudioPlay()) {
        TALKER_LOG(SDK_LOG_ERROR, "openAudioPlay failed.\r\n");
        closeStream();
        return -1;
    }
    CGuard g(m_mutex);
    // With capture switched off the talk is still prepared for playback, and startSampleAudio
    // opens the microphone later.
    if (m_captureOn && openAudioRecord() != 1) {
        TALKER_LOG(SDK_LOG_ERROR, "openAudioRecord failed!!!\r\n");
        closeAudioRecord();
        closeStream();
        closeAudioPlay();
        return -1;
    }
    m_prepared = true;
    TALKER_LOG(SDK_LOG_INFO, "TalkPrepare OK.\r\n");
    return 1;
}

// Acquires the port in steps, and a failing step undoes the earlier ones in reverse. m_playPort is
// assigned last, so other methods do not see a half-opened port.
bool Talker::openAudioPlay()
{
    CGuard g(m_mutex);
    int port = -1;
    if (PLAY_GetFreePort(&port) != 1 || port < 0) {
        TALKER_LOG(SDK_LOG_ERROR, "PLAY_GetFreePort failed.\r\n");
        return false;
    }
    if (PLAY_OpenStream(port, nullptr, 0, kTalkPlayBufferBytes) != 1) {
        TALKER_LOG(SDK_LOG_ERROR, "PLAY_OpenStream failed.\r\n");
        PLAY_ReleasePort(port);
        return false;
    }
    if (PLAY_Play(port, nullptr) != 1) {
        TALKER_LOG(SDK_LOG_ERROR, "PLAY_Play failed.\r\n ");
        PLAY_CloseStream(port);
        PLAY_ReleasePort(port);
        return false;
    }
    // Applies a playSound() request made before there was a port.
    if (m_soundOn && PLAY_PlaySound(port) != 1) {
        TALKER_LOG(SDK_LOG_ERROR, "PLAY_PlaySound failed!!!\r\n");
        PLAY_Stop(port);
        PLAY_CloseStream(port);
        PLAY_ReleasePort(port);
        return false;
    }
    m_playPort = port;
    return true;
}

void Talker::closeAudioPlay()
{
    CGuard g(m_mutex);
    if (m_playPort < 0) {
        return;
    }
    PLAY_Stop(m_playPort);
    TALKER_LOG(SDK_LOG_DEBUG, "PLAY_Stop\r\n");
    PLAY_CloseStream(m_playPort);
    TALKER_LOG(SDK_LOG_DEBUG, "PLAY_CloseStream\r\n");
    PLAY_ReleasePort(m_playPort);
    TALKER_LOG(SDK_LOG_DEBUG, "PLAY_ReleasePort\r\n");
    m_playPort = -1;
}

// The work thread is started before capture so that the first block already has a ring to go to.
// startSampleAudio calls this with m_mutex held, so that mutex has to allow nested locking by one
// thread.
int Talker::openAudioRecord()
{
    TALKER_LOG(SDK_LOG_INFO, "openAudioRecord \r\n");
    {
        CGuard g(m_mutex);
        if (m_workThread == nullptr) {
            m_workThread = new CWorkThread(this, ringBytes());
            if (!m_workThread->CreateThread()) {
                delete m_workThread;
                m_workThread = nullptr;
                return -1;
            }
        }
    }
    if (PLAY_OpenAudioRecord(&Talker::onCapture, sampleDepth, sampleRate, captureBlockBytes(), 0, this) != 1) {
        TALKER_LOG(SDK_LOG_ERROR, "openAudioRecord failed!\r\n");
        CGuard g(m_mutex);
        delete m_workThread;
        m_workThread = nullptr;
        return -1;
    }
    return 1;
}

int Talker::closeAudioRecord()
{
    TALKER_LOG(SDK_LOG_INFO, "closeAudioRecord\r\n");
    {
        CGuard g(m_mutex);
        // From here on, blocks that still arrive find no work thread in onCapture and are dropped.
        delete m_workThread;
        m_workThread = nullptr;
    }
    // Not under the talker lock: the capture callback takes it, and the
    // close waits for a callback in progress.
    return ::closeAudioRecord() == 1 ? 1 : -1;
}

// Holds the registry mutex for the whole delivery, so unregisterTalker cannot return while a block
// is being handed over. The order is registry mutex, then m_mutex; taking them the other way round
// elsewhere could deadlock.
void Talker::onCapture(const char* data, int length, void* user)
{
    CRecursiveGuard reg(registryMutex());
    if (liveTalkers().count(user) == 0) {
        return;
    }
    Talker* talker = static_cast<Talker*>(user);
    CGuard g(talker->m_mutex);
    if (talker->m_workThread != nullptr) {
        talker->m_workThread->put(data, length);
    }
}

void Talker::sendChunk(const char* pcm, int len)
{
    // The encoder leaves this many bytes free ahead of the payload, so the packer writes its
    // header in place without moving the audio. With the private frame, 640 bytes of PCM become
    // 320 of G.711 after a 28-byte header, and an 8-byte trailer makes 356. The trailer is added
    // to the size check because the encoder knows only about the room in front.
    const int room = packType != 0 ? OldPacker::kHeaderBytes : KXAVAudioPacker::kHeaderBytes;
    char* frame = nullptr;
    int payload = 0;
    if (m_encoder == nullptr || m_packer == nullptr ||
        m_encoder->encode(reinterpret_cast<const short*>(pcm), len, &frame, room, &payload) != 0 ||
        payload + room + KXAVAudioPacker::kTrailerBytes > CAudioEncoder::kBufferBytes) {
        return;
    }
    const int total = m_packer->pack(frame, payload, encodeType, sampleRate, sampleDepth, false);
    if (total <= 0) {
        return;
    }
    sendAudioData(frame, 0, total);
    dump(m_sendFile, m_sendPath, "sendStreamSavePath", frame, total);
}

int Talker::playSound()
{
    CGuard g(m_mutex);
    // The wish is recorded even without a port and counts as success; openAudioPlay acts on it
    // later.
    m_soundOn = true;
    if (m_playPort < 0) {
        return 1;
    }
    if (PLAY_PlaySound(m_playPort) == 1) {
        return 1;
    }
    TALKER_LOG(SDK_LOG_ERROR, "PLAY_PlaySound failed!!!\r\n");
    return -1;
}

int Talker::stopSound()
{
    CGuard g(m_mutex);
    m_soundOn = false;
    if (m_playPort < 0) {
        return 1;
    }
    if (PLAY_StopSound() == 1) {
        return 1;
    }
    TALKER_LOG(SDK_LOG_ERROR, "PLAY_StopSound failed!!!\r\n");
    return -1;
}

// Before talkPrepare has succeeded this only sets the flag, and talkPrepare then opens the capture
// itself.
int Talker::startSampleAudio()
{
    CGuard g(m_mutex);
    m_captureOn = true;
    return m_prepared ? openAudioRecord() : 1;
}

int Talker::stopSampleAudio()
{
    {
        CGuard g(m_mutex);
        // Set in its own scope so that m_mutex is released before closeAudioRecord.
        m_captureOn = false;
    }
    return closeAudioRecord();
}

// Returns 1 even if the player refuses the data, which is just logged. The lock keeps the port
// from being closed between the check and the input; the dump is written after it is released.
int Talker::recvAudioData(const char* data, int, int len)
{
    {
        CGuard g(m_mutex);
        if (m_playPort >= 0 && inputStreamData(m_playPort, data, len) != 1) {
            TALKER_LOG(SDK_LOG_WARN, "input Data failed.\r\n");
        }
    }
    dump(m_recvFile, m_recvPath, "recvStreamSavePath", data, len);
    return 1;
}

int Talker::stopTalk()
{
    TALKER_LOG(SDK_LOG_INFO, "stopTalk.\r\n");
    {
        CGuard g(m_mutex);
        if (!m_prepared) {
            return 1;
        }
    }
    // Comes first, with m_mutex released, so that callbacks stop reaching the talker before its
    // stream, capture and port are taken down.
    unregisterTalker(this);
    closeStream();
    closeAudioRecord();
    closeAudioPlay();
    {
        CGuard g(m_mutex);
        m_prepared = false;
        m_soundOn = false;
        m_captureOn = false;
    }
    // Last, after the senders have stopped: a later dump() would reopen the same path with "wb"
    // and empty the file.
    closeDumps();
    return 1;
}

// Does nothing while the path is empty, which is the case when no save directory was given. A
// failed open is tried again with the next block.
void Talker::dump(FILE*& file, const std::string& path, const char* what, const char* data, int len)
{
    std::lock_guard<std::mutex> g(m_dumpLock);
    if (path.empty() || data == nullptr || len <= 0) {
        return;
    }
    if (file == nullptr) {
        file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            return;
        }
        TALKER_LOG(SDK_LOG_INFO, "open %s success>[%s].\r\n", what, path.c_str());
    }
    std::fwrite(data, 1, static_cast<size_t>(len), file);
}

void Talker::closeDumps()
{
    std::lock_guard<std::mutex> g(m_dumpLock);
    if (m_sendFile != nullptr) {
        std::fclose(m_sendFile);
        m_sendFile = nullptr;
        TALKER_LOG(SDK_LOG_INFO, "close sendStreamSavePath success>[%s].\r\n", m_sendPath.c_str());
    }
    if (m_recvFile != nullptr) {
        std::fclose(m_recvFile);
        m_recvFile = nullptr;
        TALKER_LOG(SDK_LOG_INFO, "close recvStreamSavePath success>[%s].\r\n", m_recvPath.c_str());
    }
}
