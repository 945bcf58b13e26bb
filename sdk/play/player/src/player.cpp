/*
 * Drives one port of the play library for a stream: attachWindow opens and starts it, detachWindow
 * stops and releases it. The library reports through static callbacks, which hold a
 * CPlayHandleReader while they use the player and pass time, size and drawing to the listener
 * under m_listenerLock. Demultiplexed frames go to the recorder under m_recorderLock, and those
 * since the last key frame are kept so that a type 1 recording can begin with them. m_port and
 * m_state are atomics that methods also read without a lock, often through a local copy of the
 * port.
 */
#include "player/player.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "infra/byte_reader.h"
#include "infra/time.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/recorder.h"
#include "player/stream_demuxer.h"
#include "player_log.h"
#include "stream_conversion.h"
#include "streamparser/stream_parser.h"

using namespace Korvex;

namespace {

const char* const kPlayerModule = "Player";
// Stream buffer sizes for attachWindow: 2 MiB for live, 16 MiB for play mode 1, and 100 KiB in
// either mode when the camera sets useMiniMemory.
const int kLiveBufferBytes = 2097152;
const int kPlaybackBufferBytes = 16777216;
const int kSmallBufferBytes = 102400;

// A play-library callback for a player that has left CPlayHandleSet is
// logged and dropped.
bool admitted(const CPlayHandleReader& reader, void* user)
{
    if (!reader.isValid()) {
        PLAYER_LOG(SDK_LOG_WARN, kPlayerModule, "!!!!!!Waring: player[%p] is destory, but callback still come!!!!!!\r\n",
                   user);
        return false;
    }
    return true;
}

}  // namespace

// The play library's fish-eye parameter block and the view block it points
// to, owned by the player.
struct Player::FishEye {
    bool infoValid = false;
    bool enabled = false;
    float lastX = 0.0f;
    float lastY = 0.0f;
    KxFishEyeParameters block;
    KxFishEyeView view;
    unsigned char buffer[32];

    FishEye()
    {
        memset(&block, 0, sizeof(block));
        memset(&view, 0, sizeof(view));
        memset(buffer, 0, sizeof(buffer));
        block.mode = 23;
        view.width = 500;
        view.height = 500;
        // The pointers lead into this same object, so a FishEye must not be copied or moved: the
        // copy would still point at the first one. The zeroing has to come before, or it would
        // wipe these fields.
        view.buffer = buffer;
        block.view = &view;
    }
};

Player::Player() : m_conversion(new CStreamConversion())
{
    m_fishEye.reset(new FishEye());
    // The stream callback makes its parser by name.
    StreamParser::registerStreamParserComponents();
    // Streams of formats the play library does not read itself are
    // demultiplexed by the kit's parser.
    installPlayerStreamDemuxer();
    snprintf(m_info, sizeof(m_info), "this:%p  listener:%p", static_cast<void*>(this), static_cast<void*>(nullptr));
}

// The window is detached while camera and listener are still there, because ending a recording
// sends onRecordStop with the camera's context. From here the call cannot reach a subclass's
// detachWindow, so a subclass that holds more must let go of it in its own destructor.
Player::~Player()
{
    PLAYER_LOG(SDK_LOG_INFO, "Test", "delete player, %s\r\n", m_info);
    detachWindow();
    delete m_camera;
    m_camera = nullptr;
    {
        Ravud::CGuard guard(m_listenerLock);
        m_listener = nullptr;
        m_playStarted = false;
    }
    m_conversion->release();
    finishSaveStream();
    delete m_conversion;
}

void Player::setPlayStarted(bool started) { m_playStarted = started; }

bool Player::isPlayStarted() { return m_playStarted; }

void Player::setPlayParameter(int parameter) { m_playParameter = parameter; }

// The player owns its camera: a new one, or null, deletes the old, and a pointer got from
// getCamera is good only until then. Setting the same pointer again must change nothing, or the
// player would keep a deleted camera.
void Player::setCamera(CCamera* camera)
{
    if (camera != m_camera) {
        delete m_camera;
        m_camera = camera;
    }
}

CCamera* Player::getCamera() { return m_camera; }

std::string Player::getContext() { return m_camera != nullptr ? m_camera->context : std::string(); }

// Waits for a callback that is still inside the old listener under m_listenerLock before the
// pointer changes.
void Player::setListener(IPlayerListener* listener)
{
    Ravud::CGuard guard(m_listenerLock);
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "setListener>this:%p old:%p new:%p\r\n", static_cast<void*>(this),
               static_cast<void*>(m_listener), static_cast<void*>(listener));
    m_listener = listener;
    snprintf(m_info, sizeof(m_info), "this:%p  listener:%p", static_cast<void*>(this), static_cast<void*>(listener));
}

IPlayerListener* Player::getListener()
{
    Ravud::CGuard guard(m_listenerLock);
    return m_listener;
}

// Red, green and blue are divided by 255 where the screen is cleaned, so 51 becomes 0.2; alpha is
// passed on undivided. A new colour shows from the next cleaning.
void Player::setCleanScreenColor(int red, int green, int blue, int alpha)
{
    m_cleanColour[0] = red;
    m_cleanColour[1] = green;
    m_cleanColour[2] = blue;
    m_cleanColour[3] = alpha;
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "CleanScreenColor: red: %d, green: %d, blue: %d, alpha: %d\n", red, green,
               blue, alpha);
}

void Player::clearListener()
{
    Ravud::CGuard guard(m_listenerLock);
    m_listener = nullptr;
}

// Works on m_port, which must be set before and reset after. The buffer-level callback is added
// only when bufferLevelMarks supplies marks, but it is removed in any case.
void Player::setCallbacks(bool on)
{
    const int port = m_port;
    void* user = on ? this : nullptr;
    setDisplayCallback(port, on ? &Player::onRender : nullptr, user);
    setDemuxCallback(port, on ? &Player::onDemux : nullptr, user);
    setFishEyeInfoCallback(port, on ? &Player::onFishEyeInfo : nullptr, user);
    setDrawCallback(port, on ? &Player::onDraw : nullptr, user);
    int high = 0;
    int low = 0;
    if (!on) {
        KXPLAY_SetBufferLevelCallback(port, 0, 0, nullptr, nullptr);
    } else if (bufferLevelMarks(&high, &low)) {
        KXPLAY_SetBufferLevelCallback(port, high, low, &Player::onBufferLevel, user);
    }
}

bool Player::bufferLevelMarks(int*, int*) { return false; }

void Player::onPlaysdkBufferLevel(int) {}

void Player::onBufferLevel(int, int bufferedBytes, void* user)
{
    CPlayHandleReader reader(user);
    if (!admitted(reader, user)) {
        return;
    }
    static_cast<Player*>(user)->onPlaysdkBufferLevel(bufferedBytes);
}

// Takes a port, opens it as a stream, turns the callbacks on and starts it; a failure gives back
// what was taken before it. While attached a further call is refused, so a change of window needs
// detachWindow first.
void Player::attachWindow(HWND window)
{
    if (m_attached) {
        PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "attachWindow already\n");
        return;
    }
    {
        Ravud::CGuard guard(m_portLock);
        int port = -1;
        if (PLAY_GetFreePort(&port) == 0) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "PLAY_GetFreePort fail\n");
            return;
        }
        const bool small = m_camera != nullptr && m_camera->useMiniMemory;
        if (small) {
            PLAY_SetMemMinimized(port);
        }
        int opened;
        if (getPlayMode() == 1) {
            opened = PLAY_OpenStream(port, nullptr, 0, small ? kSmallBufferBytes : kPlaybackBufferBytes);
            setStreamOpenMode(port, 1);
        } else {
            opened = PLAY_OpenStream(port, nullptr, 0, small ? kSmallBufferBytes : kLiveBufferBytes);
            setLivePlayParameters(port, m_liveParameters[0], m_liveParameterPointer, m_liveParameters[1],
                                  m_liveParameters[2]);
            setStreamOpenMode(port, 0);
        }
        if (opened == 0) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "play open stream fail\n");
            PLAY_ReleasePort(port);
            return;
        }
        // Set before setCallbacks, which reads m_port, and before PLAY_Play, since onDraw drops
        // calls whose port differs from m_port.
        m_port = port;
        setCallbacks(true);
        if (PLAY_Play(port, window) == 0) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "PLAY_Play fail\n");
            setCallbacks(false);
            PLAY_CloseStream(port);
            PLAY_ReleasePort(port);
            m_port = -1;
            return;
        }
        if (m_camera != nullptr && m_camera->isEnableLargePicAdjustment) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "EnableLargePicAdjustment\n");
            setLargePictureAdjustment(port, 2);
        }
        PLAY_CleanScreen(port, m_cleanColour[0] / 255.0f, m_cleanColour[1] / 255.0f, m_cleanColour[2] / 255.0f,
                         static_cast<float>(m_cleanColour[3]), 0);
        addViewInside(window);
        m_speed = 1.0f;
        m_window = window;
        m_attached = true;
        m_playBegan = false;
        // Attached is not yet playing: pause, snapPic, startRecordToPath and others answer -1
        // until the state is moved on.
        m_state = PLAYER_STATE_STOPPED;
        m_bufferEmpty = false;
    }
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "attachWindow ok, port = %ld, this=%p\r\n", static_cast<long>(m_port.load()),
               static_cast<void*>(this));
}

bool Player::addViewInside(HWND window)
{
    if (m_port < 0 || window == nullptr) {
        return false;
    }
    const int ret = setDisplayRegion(m_port, 0, nullptr, window, 1);
    if (ret == 1) {
        PLAYER_LOG(SDK_LOG_INFO, "t", "========add playport:%ld view:%p num:%lu\n", static_cast<long>(m_port.load()),
                   window, 0UL);
    }
    return ret != 1;
}

// A step that fails is logged and the next one still runs, so that the port is handed back
// whatever the library answered before.
void Player::detachWindow()
{
    if (!m_attached) {
        // Every play request detaches first: nothing attached is no error.
        PLAYER_LOG(SDK_LOG_DEBUG, kPlayerModule, "detachWindow -> allready detached, so return.\r\n");
        return;
    }
    {
        Ravud::CGuard guard(m_portLock);
        const int port = m_port;
        setCallbacks(false);
        // Has to run while m_attached is still true: with the state stopped as well,
        // stopRecordInside would return at once and leave the recorder open. The listener's
        // onRecordStop is called from here with m_portLock held.
        stopRecordInside(0);
        PLAY_CleanScreen(port, m_cleanColour[0] / 255.0f, m_cleanColour[1] / 255.0f, m_cleanColour[2] / 255.0f,
                         static_cast<float>(m_cleanColour[3]), 0);
        if (PLAY_Stop(port) == 0) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "detach:PLAYStop(%ld) NG\r\n", static_cast<long>(port));
        }
        if (m_window != nullptr) {
            // Done before m_port becomes -1, because removeView does nothing without a port.
            removeView(m_window);
            m_window = nullptr;
        }
        if (PLAY_CloseStream(port) == 0) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "detach:PLAYCloseStream(%ld) NG\r\n", static_cast<long>(port));
        }
        if (PLAY_ReleasePort(port) == 0) {
            PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "detach:PLAYReleasePort(%ld) NG\r\n", static_cast<long>(port));
        }
        PLAYER_LOG(SDK_LOG_INFO, "Test", "detachWindow ok, port = %ld, this=%p\r\n", static_cast<long>(port),
                   static_cast<void*>(this));
        m_port = -1;
        m_state = PLAYER_STATE_STOPPED;
        m_recording = false;
        m_attached = false;
        m_playBegan = false;
        m_bufferEmpty = false;
        m_dataWritten = false;
    }
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "detachWindow OK\n");
}

// Silences the callbacks and ends the recording but leaves port, window and m_attached as they
// are. detachWindow still has to follow to release the port; it finds no recording left and so
// sends no second onRecordStop.
void Player::keepLastFramePrepare()
{
    if (!m_attached) {
        PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "keepLastFramePrepare -> allready detached, so return.\r\n");
        return;
    }
    Ravud::CGuard guard(m_portLock);
    setCallbacks(false);
    stopRecordInside(0);
    m_recording = false;
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "keepLastFramePrepare > OK.\r\n");
}

void Player::setDisplayEnabled(bool enabled)
{
    if (m_port < 0) {
        return;
    }
    if (enabled) {
        setDisplayRegion(m_port, 0, nullptr, m_window, 1);
    } else {
        setDisplayRegion(m_port, 0, nullptr, nullptr, 0);
    }
}

void Player::setStreamCallback(int mode) { m_conversion->setMode(mode, m_camera); }

void Player::convertForStreamCallback(const void* data, int length)
{
    IPlayerListener* listener = getListener();
    m_conversion->convert(data, length, listener, getContext());
}

int Player::seekByTime(int) { return 0; }

int Player::pause()
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    const int ret = pausePlay(m_port, 1);
    m_state = PLAYER_STATE_PAUSED;
    // Once resumed, the next picture with a time other than the last one reported sends
    // onPlayBegan again.
    m_playBegan = false;
    return ret != 0 ? 0 : -1;
}

int Player::resume()
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    const int ret = pausePlay(m_port, 0);
    m_state = PLAYER_STATE_PLAYING;
    return ret != 0 ? 0 : -1;
}

int Player::stepFrame()
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return 1;
    }
    m_busy = true;
    const int ret = PLAY_OneByOne(m_port);
    m_busy = false;
    return ret;
}

void Player::resumeNormalSpeed()
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return;
    }
    PLAY_Play(m_port, m_window);
    m_speed = 1.0f;
}

int Player::playAudio()
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    return PLAY_PlaySound(m_port) != 0 ? 0 : -1;
}

int Player::stopAudio()
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    return PLAY_StopSound() != 0 ? 0 : -1;
}

bool Player::isRecording() { return m_recording; }

int Player::snapPic(const char* path)
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    return captureToFile(m_port, path, 1) != 0 ? 0 : -1;
}

// A type 0 recorder is started on the port itself; a type 1 recorder gets the kept frames and then
// those from onDemux. The answer is 0 when started, 1 when the recorder could not start, and -1
// when the player is stopped or the type is unknown.
int Player::startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh)
{
    PLAYER_LOG(SDK_LOG_INFO, "MP4Recorder", "start record,type: %d\r\n", type);
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    IRecorder* recorder;
    if (type == 0) {
        recorder = new FileRecorder();
    } else if (type == 1) {
        recorder = new MP4Recorder();
    } else {
        return -1;
    }
    const bool started = type == 0 ? recorder->startPortRecord(m_port, path, spaceLow, spaceHigh)
                                   : recorder->startRecord(path, spaceLow, spaceHigh);
    if (!started) {
        delete recorder;
        return 1;
    }
    IRecorder* previous;
    int previousType;
    {
        Ravud::CGuard guard(m_recorderLock);
        // The frames since the last key frame first (the demux thread adds
        // the next one under this lock, after them).
        if (type == 1 && m_prerollValid && !m_preroll.empty()) {
            int error = 0;
            size_t at = 0;
            // Frames of 40 and 30 bytes are read at 0 and 40, and at 70 the loop ends. Sixteen
            // bytes must be left so that the length at byte 12 can be read. A length under 24 or
            // past the end stops the walk, which also keeps a 0 from holding it in place.
            while (at + 16 <= m_preroll.size()) {
                const uint32_t total = Ravud::getLe32(&m_preroll[at + 12]);
                if (total < 24 || total > m_preroll.size() - at ||
                    !recorder->recordData(&m_preroll[at], total, &error)) {
                    break;
                }
                at += total;
            }
        }
        // The old recorder is only swapped out here and is stopped after the lock is released, so
        // that closing it does not hold up onDemux.
        previous = m_recorder;
        previousType = m_recorderType;
        m_recorder = recorder;
        m_recorderType = type;
        m_recording = true;
    }
    // A recording already running is replaced without a report.
    if (previous != nullptr) {
        if (previousType == 0) {
            previous->stopPortRecord();
        } else {
            previous->stopRecord();
        }
        delete previous;
    }
    return 0;
}

int Player::setRecordExtInfo(const char* data, int length)
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    // The lock keeps stopRecordInside from taking the recorder away and deleting it during the
    // call.
    Ravud::CGuard guard(m_recorderLock);
    if (m_recorder == nullptr) {
        return -1;
    }
    return m_recorder->setRecordExtInfo(data, length) ? 0 : -1;
}

int Player::stopRecord() { return stopRecordInside(0); }

// The error goes to the listener unchanged: 0 for a wanted stop, 1 when onDemux could not record a
// frame. The return value tells something else, namely whether the recorder closed well, and is
// also -1 when there was nothing to stop.
int Player::stopRecordInside(int error)
{
    if (m_state == PLAYER_STATE_STOPPED && !m_attached) {
        return -1;
    }
    IRecorder* recorder;
    int type;
    {
        // Whoever takes the recorder out under the lock owns it. A stop by the user and one from
        // onDemux may come together; the second finds m_recording false and returns, so the
        // recorder is deleted once and onRecordStop is sent once.
        Ravud::CGuard guard(m_recorderLock);
        if (!m_recording) {
            return -1;
        }
        recorder = m_recorder;
        type = m_recorderType;
        m_recorder = nullptr;
        m_recorderType = -1;
        m_recording = false;
    }
    bool clean = true;
    if (recorder != nullptr) {
        clean = type == 0 ? recorder->stopPortRecord() : recorder->stopRecord();
        delete recorder;
    }
    {
        Ravud::CGuard guard(m_listenerLock);
        if (m_listener != nullptr) {
            PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "listener->onRecordStop, %s\r\n", m_info);
            m_listener->onRecordStop(getContext(), error);
        }
    }
    return clean ? 0 : -1;
}

int Player::getPlayTime()
{
    Ravud::CGuard guard(m_listenerLock);
    return static_cast<int>(m_lastReportedTime);
}

// Picture zoom and fish-eye correction: the play library's view transform.
// The zoom keeps the picture covering the window: scale minus the shift on
// an axis stays at 1 or more.
bool Player::correctTranslate()
{
    const int port = m_port;
    if (port < 0) {
        return false;
    }
    const float s = PLAY_GetScale(port, 0);
    const float tx = PLAY_GetTranslateX(port, 0);
    const float ty = PLAY_GetTranslateY(port, 0);
    // With scale 2 and shift 1.5 the difference is 0.5, so the picture is moved by (2 - 1) - 1.5 =
    // -0.5, back to a shift of 1. A shift of -1.5 is moved by +0.5 in the same way.
    if (s - std::fabs(tx) < 1.0f) {
        PLAY_Translate(port, tx < 0 ? std::fabs(tx) - (s - 1.0f) : (s - 1.0f) - tx, 0.0f, 0);
    }
    if (s - std::fabs(ty) < 1.0f) {
        PLAY_Translate(port, 0.0f, ty < 0 ? std::fabs(ty) - (s - 1.0f) : (s - 1.0f) - ty, 0);
    }
    const float nx = PLAY_GetTranslateX(port, 0);
    return s - std::fabs(nx) >= 0.6f;
}

bool Player::isZoomed() { return m_playBegan && m_port >= 0 && PLAY_GetScale(m_port, 0) > 1.0f; }

void Player::translate(float dx, float dy)
{
    const int port = m_port;
    if (m_state == PLAYER_STATE_STOPPED || port < 0) {
        return;
    }
    const float s = PLAY_GetScale(port, 0);
    const float tx = PLAY_GetTranslateX(port, 0);
    const float ty = PLAY_GetTranslateY(port, 0);
    // A move further towards an edge already reached is dropped, per axis.
    if (s - std::fabs(ty) - std::fabs(dy) < 1.0f && ty * dy > 0.0f) {
        // At scale 2 and shift 1 a further 0.1 leaves 0.9, which is below 1, and is dropped; -0.1
        // has the other sign and passes. The move is dropped whole, not cut to the part that fits.
        dy = 0.0f;
    }
    if (s - std::fabs(tx) - std::fabs(dx) < 1.0f && tx * dx > 0.0f) {
        dx = 0.0f;
    }
    PLAY_Translate(port, dx, dy, 0);
    refreshPlay(port);
}

float Player::getTranslateX()
{
    const int port = m_port;
    return m_state == PLAYER_STATE_STOPPED || port < 0 ? -1.0f : PLAY_GetTranslateX(port, 0);
}

float Player::getTranslateY()
{
    const int port = m_port;
    return m_state == PLAYER_STATE_STOPPED || port < 0 ? -1.0f : PLAY_GetTranslateY(port, 0);
}

// The factor multiplies the current scale, so 1.5 takes 2 to 3. A step that would pass m_maxScale
// is refused whole: with a limit of 4, a second 1.5 would give 4.5 and leaves the scale at 3.
void Player::scale(float factor)
{
    const int port = m_port;
    if (m_state == PLAYER_STATE_STOPPED || port < 0) {
        return;
    }
    if (PLAY_GetScale(port, 0) * factor > m_maxScale) {
        return;
    }
    PLAY_Scale(port, factor, 0);
    refreshPlay(port);
}

float Player::getScale()
{
    const int port = m_port;
    return m_state == PLAYER_STATE_STOPPED || port < 0 ? -1.0f : PLAY_GetScale(port, 0);
}

void Player::setMaxScale(float maxScale) { m_maxScale = maxScale; }

// Works only after onFishEyeInfo has stored valid data. The block is copied out so that
// m_fishEyeLock, which onFishEyeInfo also takes, is not held during the library calls. The copy's
// view pointer still leads to the player's own view block.
bool Player::enableFishEye()
{
    const int port = m_port;
    KxFishEyeParameters block;
    {
        Ravud::CGuard guard(m_fishEyeLock);
        if (port < 0 || !m_fishEye->infoValid) {
            return false;
        }
        block = m_fishEye->block;
    }
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "enableFishEye\r\n");
    if (openFishEye(port) == 0) {
        PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "enableFishEye error!\r\n");
        return false;
    }
    setFishEyeParameters(port, 0, &block);
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "Fish_Info:mss.w=%d,mss.h=%d,orgX=%d,orgY=%d,radius=%d\r\n",
               block.width, block.height, block.centerX, block.centerY, block.radius);
    Ravud::CGuard guard(m_fishEyeLock);
    m_fishEye->enabled = true;
    return true;
}

void Player::disableFishEye()
{
    const int port = m_port;
    if (port < 0) {
        return;
    }
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "disableFishEye\r\n");
    if (closeFishEye(port) != 0) {
        Ravud::CGuard guard(m_fishEyeLock);
        m_fishEye->enabled = false;
    } else {
        PLAYER_LOG(SDK_LOG_ERROR, kPlayerModule, "disableFishEye error!\r\n");
    }
}

bool Player::fishEyeBegin(float x, float y)
{
    Ravud::CGuard guard(m_fishEyeLock);
    if (m_port < 0 || m_state == PLAYER_STATE_STOPPED || !m_fishEye->enabled) {
        return false;
    }
    m_fishEye->lastX = x;
    m_fishEye->lastY = y;
    PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "fishEyeBegin, cor=(%f,%f)\n", x, y);
    return true;
}

// Each step is measured from the point before it, so the last point is moved on under the lock. A
// movement steeper than 45 degrees zooms, any other rotates.
void Player::fishEyeDoing(float x, float y)
{
    const int port = m_port;
    float lastX;
    float lastY;
    {
        Ravud::CGuard guard(m_fishEyeLock);
        if (port < 0 || m_state == PLAYER_STATE_STOPPED || !m_fishEye->enabled) {
            return;
        }
        lastX = m_fishEye->lastX;
        lastY = m_fishEye->lastY;
        m_fishEye->lastX = x;
        m_fishEye->lastY = y;
    }
    const float dy = std::fabs(lastY - y);
    float dx = std::fabs(lastX - x);
    if (dx == 0.0f) {
        // Keeps the division defined for a straight vertical drag: a dy of 10 gives a slope of
        // 10000 and so a zoom.
        dx = 0.001f;
    }
    const float slope = dy / dx;
    PLAYER_LOG(SDK_LOG_DEBUG, kPlayerModule, "fishEyeDoing, (%f,%f)->(%f,%f),tan is: %f\r\n ", lastX, lastY, x, y,
               slope);
    KxFishEyeEptz eptz = {0, 0, 0};
    if (slope > 1.0f) {
        // Mostly vertical: zoom, down the screen in.
        const int m = static_cast<int>(y - lastY);
        eptz.operation = m > 0 ? 2 : 1;
        // A drag from y 100 to 112 gives operation 2 with value 8, the cap; one from 100 to 95
        // gives operation 1 with value 5.
        eptz.value = std::min(std::abs(m), 8);
        PLAY_FisheyeEptzUpdate(port, &eptz, 0);
        refreshPlay(port);
        PLAYER_LOG(SDK_LOG_DEBUG, kPlayerModule, "PLAY_FisheyeEptzUpdate, zoom: %d, type:%d\n", eptz.value,
                   eptz.operation);
    } else {
        eptz.operation = 13;
        // The cast comes before the multiplication: a move of 2.9 counts as 2 and gives 128, and
        // one of less than 1 gives 0. Moves to the left are negative.
        eptz.value = static_cast<int>(x - lastX) * 64;
        PLAY_FisheyeEptzUpdate(port, &eptz, 0);
        refreshPlay(port);
        PLAYER_LOG(SDK_LOG_DEBUG, kPlayerModule, "PLAY_FisheyeEptzUpdate, rotate: %d\n", eptz.value);
    }
}

bool Player::fishEyeEnd()
{
    Ravud::CGuard guard(m_fishEyeLock);
    m_fishEye->lastX = 0.0f;
    m_fishEye->lastY = 0.0f;
    return true;
}

// A seek goes from PREPARING to SEEK_DONE, and to PLAYING when it is answered. If the answer comes
// while the state is still PREPARING, onSeekAnswered only leaves a mark, and setting SEEK_DONE
// then goes straight to PLAYING instead of waiting for an answer that has already passed.
void Player::setState(int state)
{
    Ravud::CGuard guard(m_seekLock);
    if (state == PLAYER_STATE_SEEK_DONE && m_seekAnswered) {
        PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "seek answered before it was marked done\r\n");
        state = PLAYER_STATE_PLAYING;
    }
    // Cleared on each change made through here, so the answer to one seek cannot complete a later
    // one.
    m_seekAnswered = false;
    m_state = state;
}

bool Player::onSeekAnswered()
{
    // Data-driven sources call this per block: most find the play going.
    const int seen = m_state;
    // Tested without the lock to keep the usual case cheap. The state is read again under
    // m_seekLock because it may have changed in between.
    if (seen != PLAYER_STATE_PREPARING && seen != PLAYER_STATE_SEEK_DONE) {
        return false;
    }
    Ravud::CGuard guard(m_seekLock);
    int state = m_state;
    if (state == PLAYER_STATE_PREPARING) {
        m_seekAnswered = true;
        return false;
    }
    state = PLAYER_STATE_SEEK_DONE;
    // pause, resume and detachWindow write m_state without m_seekLock, so the exchange takes place
    // only if the state is still SEEK_DONE. True goes to the one call that moved it to PLAYING.
    return m_state.compare_exchange_strong(state, PLAYER_STATE_PLAYING);
}

int Player::getState() { return m_state; }

int Player::resetScale()
{
    const int port = m_port;
    if (m_state == PLAYER_STATE_STOPPED || port < 0) {
        return -1;
    }
    return PLAY_SetIdentity(port, 0) != 0 ? 0 : -1;
}

void Player::addView(HWND window)
{
    if (m_port < 0 || window == nullptr) {
        return;
    }
    addViewInside(window);
    PLAY_CleanScreen(m_port, m_cleanColour[0] / 255.0f, m_cleanColour[1] / 255.0f, m_cleanColour[2] / 255.0f,
                     static_cast<float>(m_cleanColour[3]), 0);
}

void Player::onViewSizeChange(int width, int height)
{
    if (m_port < 0) {
        PLAYER_LOG(SDK_LOG_INFO, "surface", "Player::onViewSizeChange[port==-1] width=%d, height=%d, %s\n", width,
                   height, m_info);
    } else {
        PLAYER_LOG(SDK_LOG_INFO, "surface", "Player::onViewSizeChange width=%d, height=%d, %s\n", width, height,
                   m_info);
    }
}

void Player::refresh()
{
    if (m_port >= 0) {
        refreshPlay(m_port);
    }
}

void Player::resetBuffers()
{
    if (m_port < 0) {
        return;
    }
    for (int n = 1; n <= 4; ++n) {
        resetBuffer(m_port, n);
    }
    m_dataWritten = false;
}

bool Player::acceptView(HWND) { return true; }

bool Player::removeView(HWND)
{
    return m_port >= 0 && setDisplayRegion(m_port, 0, nullptr, nullptr, 0) == 1;
}

void Player::setUserData(int key, void* data)
{
    Ravud::CGuard guard(m_userDataLock);
    m_userData[key] = data;
}

void* Player::getUserData(int key)
{
    Ravud::CGuard guard(m_userDataLock);
    auto it = m_userData.find(key);
    return it != m_userData.end() ? it->second : nullptr;
}

float Player::getSpeed() { return m_speed; }

int Player::setSpeed(float speed)
{
    if (m_state == PLAYER_STATE_STOPPED) {
        return -1;
    }
    if (setPlaySpeed(m_port, speed) == 0) {
        return -1;
    }
    // Changed only after the library has accepted the speed, so getSpeed does not report one that
    // was refused.
    m_speed = speed;
    return 0;
}

int Player::getSpareValue() { return m_spareValue; }

void Player::setSpareValue(int value) { m_spareValue = value; }

bool Player::isPlayBegan() { return m_playBegan; }

const char* Player::getPlayerInfo() { return m_info; }

void Player::clearScreen()
{
    if (m_port >= 0) {
        PLAY_CleanScreen(m_port, 0, 0, 0, 0, 0);
    }
}

void Player::setSpareFlag(bool flag) { m_spareFlag = flag; }

void Player::notifyStreamDataReStart() {}

Ravud::CMutex& Player::getListenerLock() { return m_listenerLock; }

int Player::extendedControl(int, int, int) { return -1; }

void Player::setListenerValid(bool valid) { m_listenerValid = valid; }

bool Player::isListenerValid() { return m_listenerValid; }

// Kept for the next attachWindow in live mode and, with a port open, applied at once. The pointer
// is stored as it is, so what it points to must last until that later use.
void Player::setLiveParameters(int a, void* p, int b, int c)
{
    m_liveParameters[0] = a;
    m_liveParameterPointer = p;
    m_liveParameters[1] = b;
    m_liveParameters[2] = c;
    if (m_port >= 0) {
        setLivePlayParameters(m_port, a, p, b, c);
    }
}

bool Player::setRegionParameters(int a, int b, int c, int d)
{
    return m_port >= 0 && setDisplayMargins(m_port, 0, a, b, c, d) != 0;
}

void Player::onPlaysdkBufferInfo(int) {}

void Player::onPlaySdkTime(long time)
{
    Ravud::CGuard guard(m_listenerLock);
    // Pictures that share a time lead to one report, so twenty-five within the same second send a
    // single onPlayerTime. A time of 0 is let through even when repeated.
    if (m_lastReportedTime != 0 && m_lastReportedTime == time) {
        return;
    }
    // m_playBegan is left as it is, so if the play began with no listener set, one set later still
    // gets onPlayBegan.
    if (m_listener == nullptr || m_playFinished) {
        return;
    }
    const std::string context = getContext();
    if (!m_playBegan) {
        PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "listener->onPlayBegan, %s\r\n", m_info);
        m_playBegan = true;
        PLAYER_LOG(SDK_LOG_INFO, "LOG_PLAY_STEP", "%s_PlaySuccess_%lld\n", context.c_str(),
                   static_cast<long long>(Ravud::CTime::getCurrentUTCtimeMs()));
        m_listener->onPlayBegan(context);
    }
    m_listener->onPlayerTime(context, time);
    m_lastReportedTime = time;
}

void Player::onPlaySdkResolution(int width, int height)
{
    if (width == m_width && height == m_height) {
        return;
    }
    m_width = width;
    m_height = height;
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "listener->onResolutionChanged..., width=%d, height=%d, %s\r\n", width,
                   height, m_info);
        m_listener->onResolutionChanged(getContext(), width, height);
    }
}

void Player::onRender(int port, const KxDisplayInfo* info, void* user)
{
    CPlayHandleReader reader(user);
    if (!admitted(reader, user)) {
        return;
    }
    Player* player = static_cast<Player*>(user);
    if (info == nullptr || info->kind == KX_FRAME_KIND_AUDIO) {
        return;
    }
    player->m_bufferEmpty = info->bufferedBytes == 0;
    player->onPlaysdkBufferInfo(info->bufferedBytes);
    CCamera* camera = player->m_camera;
    // Picks the clock. A file camera uses its position in ten-thousandths, so 0.25 becomes 2500. A
    // cloud camera with iProtoType 1 or 3 uses the frame's timeStamp divided by 1000, so 61500
    // becomes 61. The rest, including no camera at all (-1), use the frame's local date and time.
    const int type = camera != nullptr ? camera->getType() : -1;
    long time = 0;
    bool haveTime = true;
    if (type == CCamera::TYPE_FILE) {
        if (static_cast<CFileCamera*>(camera)->filePath.empty()) {
            // With no path there is no time to report, so onPlayBegan is not sent either; the size
            // still is.
            haveTime = false;
        } else {
            time = static_cast<long>(getPlayPosition(port) * 10000);
        }
    } else if (type == CCamera::TYPE_CLOUD && (static_cast<CCloudCamera*>(camera)->iProtoType == 1 ||
                                               static_cast<CCloudCamera*>(camera)->iProtoType == 3)) {
        time = static_cast<long>(info->timeStamp / 1000);
    } else {
        const KxSystemTime& t = info->localTime;
        time = static_cast<long>(Ravud::CTime(t.year, t.month, t.day, t.hour, t.minute, t.second).makeTime());
    }
    if (haveTime) {
        player->onPlaySdkTime(time);
    }
    player->onPlaySdkResolution(info->width, info->height);
}

void Player::onDemux(int, const unsigned char* data, int length, void* user)
{
    CPlayHandleReader reader(user);
    if (!admitted(reader, user)) {
        return;
    }
    Player* player = static_cast<Player*>(user);
    bool failed;
    {
        Ravud::CGuard guard(player->m_recorderLock);
        // Done whether or not a recording runs, since startRecordToPath needs the frames that came
        // before it.
        player->keepForPreroll(data, length);
        if (!player->m_recording) {
            return;
        }
        int error = 0;
        failed = player->m_recorder == nullptr ||
                 !player->m_recorder->recordData(data, static_cast<unsigned int>(length), &error);
    }
    if (failed) {
        // Outside the block above, because stopRecordInside takes m_recorderLock itself.
        player->stopRecordInside(1);
    }
}

// The caller must hold m_recorderLock. Frames are appended whole and end to end, which the walk in
// startRecordToPath relies on; the checks on the mark, the least size and the length keep it so.
void Player::keepForPreroll(const unsigned char* data, int length)
{
    // Private frames only: "KXAV", the type at byte 4 (0xFD a key frame),
    // the whole length at byte 12.
    if (data == nullptr || length < 24 || memcmp(data, "KXAV", 4) != 0 ||
        Ravud::getLe32(data + 12) != static_cast<uint32_t>(length)) {
        return;
    }
    // Starting over at each key frame makes the buffer begin with one. Frames that come before the
    // first key frame are skipped.
    if (data[4] == 0xFD) {
        m_preroll.clear();
        m_prerollValid = true;
    }
    if (!m_prerollValid) {
        return;
    }
    // The vector is swapped with an empty one because clear() would keep its memory.
    if (m_preroll.size() + static_cast<size_t>(length) > kPrerollLimit) {
        // A key frame too far back: the recording waits for the next one.
        std::vector<unsigned char>().swap(m_preroll);
        m_prerollValid = false;
        return;
    }
    m_preroll.insert(m_preroll.end(), data, data + length);
}

void Player::onFishEyeInfo(int, int, unsigned short radius, unsigned short centerX, unsigned short centerY,
                           int width, int height, int, int, int valid, void* user)
{
    CPlayHandleReader reader(user);
    // A report marked invalid is dropped whole, so the values of an earlier valid one stay. New
    // values reach the library at the next enableFishEye.
    if (!admitted(reader, user) || valid == 0) {
        return;
    }
    Player* player = static_cast<Player*>(user);
    Ravud::CGuard guard(player->m_fishEyeLock);
    FishEye& f = *player->m_fishEye;
    f.infoValid = true;
    f.block.width = width;
    f.block.height = height;
    f.block.centerX = centerX;
    f.block.centerY = centerY;
    f.block.radius = radius;
    f.block.infoArrived = 1;
}

void Player::onDraw(int port, void* dc, void* user)
{
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        PLAYER_LOG(SDK_LOG_WARN, kPlayerModule,
                   "!!!!!!Waring: player[%p] is destory, but onDraw callback still come!!!!!!\r\n", user);
        return;
    }
    Player* player = static_cast<Player*>(user);
    // Drops a call for a port other than the current one, such as a late one after detachWindow
    // has set m_port to -1.
    if (port != player->m_port) {
        return;
    }
    Ravud::CGuard guard(player->m_listenerLock);
    if (player->m_listener != nullptr) {
        player->m_listener->onDraw(player->getContext(), dc);
    }
}

// The file is opened with the first data and stays open until finishSaveStream; data after that
// begins a new file. If it cannot be opened, the block is dropped and the next one tries again.
void Player::saveStreamData(const void* data, int length)
{
    if (m_camera == nullptr || m_camera->streamSaveDirectory.empty() || data == nullptr || length <= 0) {
        return;
    }
    Ravud::CGuard guard(m_streamSaveLock);
    if (m_streamSaveFile == nullptr) {
        const Ravud::CTime now = Ravud::CTime::getCurrentTime();
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                 now.second);
        // The directory is joined without a separator, so it has to end with one. The parts of the
        // time are padded with zeros: five past seven and nine seconds reads 070509.
        m_streamSavePath = m_camera->streamSaveDirectory + stamp + "_" + getClassText() + ".kav";
        m_streamSaveFile = fopen(m_streamSavePath.c_str(), "wb");
        if (m_streamSaveFile == nullptr) {
            return;
        }
        PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "open streamSavePath success>[%s].\r\n", m_streamSavePath.c_str());
    }
    fwrite(data, 1, static_cast<size_t>(length), m_streamSaveFile);
}

void Player::finishSaveStream()
{
    Ravud::CGuard guard(m_streamSaveLock);
    if (m_streamSaveFile != nullptr) {
        fclose(m_streamSaveFile);
        m_streamSaveFile = nullptr;
        PLAYER_LOG(SDK_LOG_INFO, kPlayerModule, "close streamSavePath success>[%s].\r\n", m_streamSavePath.c_str());
    }
}
