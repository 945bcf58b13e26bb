/*
 * Live and playback players over one RTSPClient each, which they register when made and remove
 * before deleting. The live player passes bytes straight to saving and decoding and reports each
 * code. The playback player also swallows the answers to its own pause and resume, and after a
 * seek holds back blocks until the server's answer separates the new position from the old. The
 * seek task and the network callbacks may reach the end of a seek in either order; the marks under
 * m_seekHoldLock make both orders end in the playing state.
 */
#include "rtspplayer/rtsp_players.h"

#include <stdint.h>
#include <string.h>

#include <vector>

#include "infra/mutex.h"
#include "kxplay/kxplay.h"
#include "memory/packet_manager.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "rtspplayer/rtsp_log.h"
#include "rtspplayer/rtsp_client.h"
#include "sdklog/sdk_log.h"

using namespace Korvex;

#define RTSPPLAYER_LOG(level, module, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), (module), __VA_ARGS__)

namespace {

const char* const kLiveModule = "RTSPRTPlayer";
const char* const kPlaybackModule = "RTSPPBPlayer";

// Registered before anyone can open a stream on it: a callback for an unregistered client is
// dropped, which would lose the ready state and with it the first PLAY.
RTSPClient* makeClient(CObtainerListener* listener)
{
    RTSPClient* client = new RTSPClient;
    CPlayHandleSet::addPlayHandle(client);
    client->init(0, listener);
    return client;
}

void dropClient(RTSPClient*& client)
{
    if (client == nullptr) return;
    // Waits for a callback inside the client to end; later ones are dropped.
    CPlayHandleSet::removePlayHandle(client);
    // The client's destructor closes a stream that is still open. Setting the pointer to null then
    // makes a second drop do nothing.
    delete client;
    client = nullptr;
}

// The type check is what makes the static_cast valid. Null for any other camera, which
// RTSPClient::getStream answers with -1.
CRTSPCamera* rtspCamera(CCamera* camera)
{
    return camera != nullptr && camera->getType() == CCamera::TYPE_RTSP ? static_cast<CRTSPCamera*>(camera) : nullptr;
}

// Held at most this much after a seek while its answer has not come.
const size_t kMaxHeldBytes = 16u * 1024u * 1024u;

// A whole private key frame, as the stream client hands frames out.
bool isKeyFrame(const char* data, int len)
{
    // The cast to uint8_t matters where char is signed: there the byte 0xFD would read as -3 and
    // never equal 253.
    return data != nullptr && len >= 24 && memcmp(data, "KXAV", 4) == 0 && static_cast<uint8_t>(data[4]) == 0xFD;
}

IPlayer* makeLivePlayer() { return new RTSPRTPlayer; }
IPlayer* makePlaybackPlayer() { return new RTSPPBPlayer; }

}  // namespace

void registerRtspPlayers()
{
    // Makes the look-up and the setting one step, so two threads registering at once do not both
    // see an empty slot.
    static Ravud::CMutex lock;
    Ravud::CGuard guard(lock);
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_RTSP_RT) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_RTSP_RT, &makeLivePlayer);
    }
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_RTSP_PB) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_RTSP_PB, &makePlaybackPlayer);
    }
}

// ---- live ----

RTSPRTPlayer::RTSPRTPlayer()
{
    setupRtspStack(false, true);
    m_client = makeClient(this);
}

// Dropped in the destructor's body, while this object's members and overrides still exist for a
// callback that is just inside onData or onMessage.
RTSPRTPlayer::~RTSPRTPlayer() { dropClient(m_client); }

int RTSPRTPlayer::getStream()
{
    Memory::CPacketManager* packets = Memory::CPacketManager::instance();
    RTSPPLAYER_LOG(SDK_LOG_INFO, kLiveModule, "[%s:%d] buffersize[%d],freesize[%d] begin play\n", __FUNCTION__, __LINE__,
                   static_cast<int>(packets->getPoolSize()), static_cast<int>(packets->getPoolFreeSize()));
    if (m_client->getStream(rtspCamera(Player::getCamera())) == -1) return -1;
    RTSPPLAYER_LOG(SDK_LOG_INFO, kLiveModule, "[%s:%d] buffersize[%d],freesize[%d] end play\n", __FUNCTION__, __LINE__,
                   static_cast<int>(packets->getPoolSize()), static_cast<int>(packets->getPoolFreeSize()));
    return 0;
}

int RTSPRTPlayer::closeStream()
{
    // The client goes first: no callback runs after it, so no block can be saved once
    // finishSaveStream has begun. The playback player keeps the same order.
    m_client->closeStream();
    finishSaveStream();
    return 0;
}

int RTSPRTPlayer::pauseStream() { return m_client->pauseStream(); }

int RTSPRTPlayer::resumeStream() { return m_client->resumeStream(); }

void RTSPRTPlayer::onData(const char* data, int len)
{
    saveStreamData(data, len);
    inputData(data, len);
}

void RTSPRTPlayer::onMessage(int code)
{
    onSeekAnswered();
    // Held through the call, so a thread that needs this lock to change the listener waits until
    // the report has returned.
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) m_listener->onPlayerResult(getContext(), code, 0);
}

// ---- playback ----

RTSPPBPlayer::RTSPPBPlayer()
{
    setupRtspStack(true, false);
    m_client = makeClient(this);
}

RTSPPBPlayer::~RTSPPBPlayer() { dropClient(m_client); }

void RTSPPBPlayer::report(int code)
{
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) m_listener->onPlayerResult(getContext(), code, 0);
}

int RTSPPBPlayer::getStream()
{
    CRTSPCamera* camera = rtspCamera(Player::getCamera());
    // The text "not impl" counts as no address, and an encrypted camera without a key is refused
    // before any connection is tried.
    if (camera == nullptr || camera->rtspURL.empty() || camera->rtspURL == "not impl" ||
        (camera->isEncrypt && camera->psk.empty())) {
        RTSPPLAYER_LOG(SDK_LOG_ERROR, kPlaybackModule, "get Url error: get empty url or psk is empty!\n");
        return -1;
    }
    if (m_client->getStream(camera) == -1) return -1;
    notifyStreamDataReStart();
    return 0;
}

int RTSPPBPlayer::closeStream()
{
    m_client->closeStream();
    {
        Ravud::CGuard guard(m_seekHoldLock);
        // Blocks held for an unfinished seek are discarded, not played. m_heldKey and
        // m_seekReplied are read only while m_seeking is set, and seekByTime resets them.
        m_seeking = false;
        m_held.clear();
        m_heldBytes = 0;
    }
    finishSaveStream();
    return 0;
}

int RTSPPBPlayer::seekByTime(int seconds)
{
    notifyStreamDataReStart();
    resetBuffers();
    // The first frame after the seek is reported as the play's beginning.
    m_playBegan = false;
    {
        // All marks are set before the PLAY is sent, since its frames may arrive on another thread
        // before seekStream returns and would otherwise pass unheld.
        Ravud::CGuard guard(m_seekHoldLock);
        m_seekPlayed = false;
        m_seekReplied = false;
        m_heldKey = false;
        m_held.clear();
        m_heldBytes = 0;
        m_seeking = true;
    }
    return m_client->seekStream(seconds);
}

// The lock keeps this mark from falling between onData's reading and changing of the state. If
// frames already played, a late SEEK_DONE becomes PLAYING; otherwise SEEK_DONE is stored and the
// next frames turn it into PLAYING.
void RTSPPBPlayer::setState(int state)
{
    Ravud::CGuard guard(m_seekHoldLock);
    if (state == PLAYER_STATE_SEEK_DONE && m_seekPlayed) {
        // The seek's answer and its first frames came first: they play.
        m_seekPlayed = false;
        state = PLAYER_STATE_PLAYING;
    }
    Player::setState(state);
}

int RTSPPBPlayer::pauseStream()
{
    // A repeated pause sends nothing and is answered with 6 at once, so the caller still gets its
    // result.
    if (m_paused) {
        RTSPPLAYER_LOG(SDK_LOG_ERROR, kPlaybackModule, "pauseStream virtual\r\n");
        report(6);
        return 0;
    }
    // Set before the request, because the server's answer may reach onMessage before pauseStream
    // returns.
    m_paused = true;
    m_resumePending = false;
    m_pausePending = true;
    RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule,
                   m_lastFlowActionPause ? "pauseStream by Component\r\n" : "pauseStream by App\r\n");
    const int result = m_client->pauseStream();
    // Without a stream no answer will come, and a mark left standing would swallow a later code 6.
    if (result != 0) m_pausePending = false;
    return result;
}

int RTSPPBPlayer::resumeStream()
{
    // A PLAY is already on its way; a second one is not sent and the caller gets 4 at once.
    if (m_resumePending) {
        RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "resumeStream virtual111\r\n");
        report(4);
        return 0;
    }
    if (m_lastFlowActionResume) {
        RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "resumeStream by Component\r\n");
    } else if (m_lastFlowActionPause) {
        // The buffer is still too full: the stream stays paused until it drains.
        RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "resumeStream virtual\r\n");
        report(4);
        return 0;
    } else {
        RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "resumeStream by App\r\n");
    }
    // Both marks change before the PLAY, so that its answer is recognised in onMessage however
    // soon it comes.
    m_paused = false;
    m_resumePending = true;
    return m_client->resumeStream();
}

void RTSPPBPlayer::onData(const char* data, int len)
{
    std::vector<std::vector<char>> held;
    {
        // After a seek's PLAY: a server may send the new position before its
        // answer (gst-rtsp-server does), and bytes of the old one may still
        // come. The blocks from the latest key frame on are held until the
        // answer came; then they play, the seek task's mark or not.
        Ravud::CGuard guard(m_seekHoldLock);
        if (m_seeking) {
            // The client gives the answer out only once, so it is kept in m_seekReplied for the
            // blocks that follow.
            if (m_client->takePlayAnswered()) m_seekReplied = true;
            // Each key frame discards what was held before it. If old key frame A, new key frame B
            // and then the answer come, only the blocks from B on are played. Blocks before the
            // first key frame are dropped.
            if (isKeyFrame(data, len)) {
                m_held.clear();
                m_heldBytes = 0;
                m_heldKey = true;
            }
            if (m_heldKey) {
                m_held.emplace_back(data, data + len);
                m_heldBytes += static_cast<size_t>(len);
            }
            // Waiting ends when both the answer and a key frame are there, or when more than 16
            // MiB is held, so a server whose answer is not seen cannot stall playback or fill
            // memory.
            if (!(m_seekReplied && m_heldKey) && m_heldBytes <= kMaxHeldBytes) return;
            m_seeking = false;
            m_seekPlayed = true;
            // Moves the blocks out, so saving and decoding them below runs without the lock that
            // setState needs.
            held.swap(m_held);
            m_heldBytes = 0;
        }
        if (m_seekPlayed) {
            const int state = m_state.load();
            // From SEEK_DONE the state becomes PLAYING and the flag is cleared; from PREPARING it
            // becomes PLAYING but the flag stays. Any other state, such as a pause, is left alone
            // and clears the flag.
            if (state == PLAYER_STATE_SEEK_DONE || state == PLAYER_STATE_PREPARING) {
                m_state = PLAYER_STATE_PLAYING;
            }
            // Before the seek task's mark (still preparing, or playing since
            // the frame before) the flag stays for that mark (setState).
            if (state != PLAYER_STATE_PREPARING && state != PLAYER_STATE_PLAYING) m_seekPlayed = false;
        }
    }
    // The first data after the answer that named where the server really starts.
    const int skip = m_client->takeStartSkipMs();
    if (skip > 0) {
        RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "show from %d ms after the first picture\r\n", skip);
        Ravud::CGuard guard(m_portLock);
        // Set before the data below goes in, as the offset counts from the first picture. Without
        // an open port the skip is lost, since taking it cleared it.
        if (m_port >= 0) KXPLAY_ShowFromOffset(m_port, skip);
    }
    // The current block is already the last one in held; returning here keeps it from being played
    // twice.
    if (!held.empty()) {
        for (const std::vector<char>& block : held) {
            saveStreamData(block.data(), static_cast<int>(block.size()));
            inputData(block.data(), static_cast<int>(block.size()));
        }
        return;
    }
    saveStreamData(data, len);
    inputData(data, len);
}

void RTSPPBPlayer::onMessage(int code)
{
    switch (code) {
    // The end is not reported from here: it is only noted, and that note is what silences a later
    // code 1.
    case 5:
        RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "receive file over\r\n");
        notifyStreamDataEnd();
        return;
    case 1:
        // A failure after the server finished sending is no failure.
        if (isStreamDataEnd()) return;
        break;
    case 4: {
        onSeekAnswered();
        // Only the answer to a resume is swallowed; a 4 after the first PLAY or a seek is reported
        // when no resume is pending.
        if (m_resumePending) {
            RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "Resume ready filter.\r\n");
            m_paused = false;
            m_resumePending = false;
            return;
        }
        break;
    }
    case 6:
        // Either mark is enough. After a quick pause and resume m_paused is already false, but
        // m_pausePending still catches the late 6; the exchange clears it so that it covers one
        // answer.
        if (m_pausePending.exchange(false) || m_paused) {
            RTSPPLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "Pause ready filter\r\n");
            return;
        }
        break;
    default:
        break;
    }
    report(code);
}
