/*
 * Gives Windows callers a player interface that forwards to a PlayerManager. Control calls go
 * straight down to the manager; events come back up through an adapter, which passes them to the
 * listener set at that moment or drops them if there is none. The adapter is created by the first
 * setPlayerListener call and stays installed until destruction, so later calls merely swap its
 * target.
 */
#include "player/win_player_manager.h"

#include "infra/thread.h"
#include "player/player_manager.h"

namespace {
// Gives the task thread time to take the task before the next request.
const int kControlPauseMs = 20;
}  // namespace

// Like the other callbacks here, it loads the target once into a local. Checking and calling
// through two separate loads could meet a null if the listener were cleared in between.
void WinPlayerListenerAdapter::onPlayerResult(std::string context, int code, int resultSource)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onPlayerResult(context, code, resultSource);
    }
}

void WinPlayerListenerAdapter::onResolutionChanged(std::string context, int width, int height)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onResolutionChanged(context, width, height);
    }
}

void WinPlayerListenerAdapter::onFrameLost(std::string context)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onFrameLost(context);
    }
}

void WinPlayerListenerAdapter::onPlayBegan(std::string context)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onPlayBegan(context);
    }
}

void WinPlayerListenerAdapter::onRecordStop(std::string context, int error)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onRecordStop(context, error);
    }
}

void WinPlayerListenerAdapter::onReceiveData(std::string context, int length)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onReceiveData(context, length);
    }
}

// The data pointer is passed on as it came, without a copy, so this adapter does nothing to extend
// the buffer's lifetime.
void WinPlayerListenerAdapter::onStreamCallback(std::string context, const unsigned char* data, int length)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onStreamCallback(context, data, length);
    }
}

void WinPlayerListenerAdapter::onPlayFinished(std::string context)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onPlayFinished(context);
    }
}

void WinPlayerListenerAdapter::onFileTime(std::string context, int beginTime, int endTime)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onFileTime(context, beginTime, endTime);
    }
}

void WinPlayerListenerAdapter::onPlayerTime(std::string context, long time)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onPlayerTime(context, time);
    }
}

void WinPlayerListenerAdapter::onNetworkDisconnected(std::string context)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onNetworkDisconnected(context);
    }
}

void WinPlayerListenerAdapter::onBadFile(std::string context)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onBadFile(context);
    }
}

// The device context is handed through unchanged and is not released here.
void WinPlayerListenerAdapter::onDraw(std::string context, HDC dc)
{
    if (IWinPlayerListener* target = m_target.load()) {
        target->onDraw(context, dc);
    }
}

WinPlayerManager::WinPlayerManager(CTaskThreadPool* pool) : m_manager(new PlayerManager(pool)) {}

WinPlayerManager::~WinPlayerManager()
{
    // Detached before the adapter is deleted, so the manager does not call a freed object. Events
    // raised while the manager itself is being destroyed therefore reach nobody.
    m_manager->setListener(nullptr);
    delete m_adapter;
    m_adapter = nullptr;
    delete m_manager;
}

bool WinPlayerManager::createPlayer(const char* cameraJson)
{
    return m_manager->createPlayer(cameraJson);
}

// Passing null silences the events but leaves the adapter installed. A callback that has already
// loaded the old target can still be calling it when this returns, so the old listener must live
// until then.
void WinPlayerManager::setPlayerListener(IWinPlayerListener* listener)
{
    if (m_adapter == nullptr) {
        m_adapter = new WinPlayerListenerAdapter;
    }
    m_manager->setListener(m_adapter);
    m_adapter->setTarget(listener);
}

void WinPlayerManager::setPlayParameter(int parameter)
{
    m_manager->setPlayParameter(parameter);
}

void WinPlayerManager::setPlayWindow(HWND window)
{
    m_manager->setPlayWindow(window);
}

void WinPlayerManager::setStreamCallback(int mode)
{
    m_manager->setStreamCallback(mode);
}

void WinPlayerManager::play()
{
    m_manager->play();
    // Blocks the calling thread for 20 ms; stop does the same. The pause is a fixed time and does
    // not confirm that the task has run.
    Korvex::Ravud::CThread::sleep(kControlPauseMs);
}

void WinPlayerManager::stop()
{
    m_manager->stop();
    Korvex::Ravud::CThread::sleep(kControlPauseMs);
}

// Returns the manager's result at once, without the wait that play and stop have; resume and seek
// do the same.
int WinPlayerManager::pause()
{
    return m_manager->pause();
}

int WinPlayerManager::resume()
{
    return m_manager->resume();
}

int WinPlayerManager::seek(long seconds)
{
    return m_manager->seek(seconds);
}

int WinPlayerManager::playAudio()
{
    return m_manager->playAudio();
}

int WinPlayerManager::stopAudio()
{
    return m_manager->stopAudio();
}

int WinPlayerManager::snapPic(const char* path)
{
    return m_manager->snapPic(path);
}

// The space limit travels as two halves, low and high, and is passed on without being combined or
// checked.
int WinPlayerManager::startRecord(const char* path, int type, unsigned int spaceLow, int spaceHigh)
{
    return m_manager->startRecord(path, type, spaceLow, spaceHigh);
}

int WinPlayerManager::stopRecord()
{
    return m_manager->stopRecord();
}
