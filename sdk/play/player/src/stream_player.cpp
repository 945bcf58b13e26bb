/*
 * Feeds stream blocks to a play port and pairs the player's controls with the calls that open,
 * close, pause and resume the stream. A block is first announced to the listener, then converted
 * in a private copy for the stream callback, and last handed unchanged to the port. These steps
 * take their locks one after another, not nested.
 */
#include "player/stream_player.h"

#include <string.h>

#include <new>

#include "kxplay/kxplay.h"
#include "player_log.h"

using namespace Korvex;

namespace {
const char* const kStreamPlayerModule = "StreamPlayer";
const size_t kWorkBufferBytes = 1048576;
}  // namespace

StreamPlayer::StreamPlayer()
{
    try {
        m_workBuffer.resize(kWorkBufferBytes);
    } catch (const std::bad_alloc&) {
        m_workBuffer.clear();
    }
}

StreamPlayer::~StreamPlayer() = default;

int StreamPlayer::play() { return getStream(); }

int StreamPlayer::stop() { return closeStream(); }

int StreamPlayer::pause()
{
    // If the base class refuses with -1, the stream is left running; resume follows the same
    // order.
    if (Player::pause() == -1) {
        return -1;
    }
    return pauseStream();
}

int StreamPlayer::resume()
{
    if (Player::resume() == -1) {
        return -1;
    }
    return resumeStream();
}

int StreamPlayer::inputData(const void* data, int length)
{
    const int result = inputDataOrFull(data, length, true);
    if (result == kInputFull) {
        PLAYER_LOG(SDK_LOG_WARN, kStreamPlayerModule, "input data failed!\n");
    }
    // Full and failed both become -1 here; a caller that wants to offer a full block again needs
    // inputDataOrFull to tell them apart.
    return result == kInputTaken ? 0 : -1;
}

int StreamPlayer::inputDataOrFull(const void* data, int length, bool announce)
{
    if (data == nullptr || length <= 0) {
        return kInputFailed;
    }
    // With announce false a block can be offered again after kInputFull without being reported
    // twice.
    if (announce) {
        {
            Ravud::CGuard guard(m_listenerLock);
            if (m_listener != nullptr) {
                m_listener->onReceiveData(getContext(), length);
            }
        }
        Ravud::CGuard guard(m_workLock);
        bool copied = true;
        if (m_workBuffer.size() < static_cast<size_t>(length)) {
            try {
                // Swapping in a new buffer avoids copying old contents. A block of 2000000 bytes
                // replaces the initial 1048576, and the larger size stays.
                std::vector<unsigned char>(static_cast<size_t>(length)).swap(m_workBuffer);
            } catch (const std::bad_alloc&) {
                // Size zero makes the next block try the allocation again; this one still goes to
                // the port.
                m_workBuffer.clear();
                copied = false;
            }
        }
        if (copied) {
            memcpy(m_workBuffer.data(), data, static_cast<size_t>(length));
            convertForStreamCallback(m_workBuffer.data(), length);
        }
    }
    Ravud::CGuard guard(m_portLock);
    const int state = m_state;
    if (state != PLAYER_STATE_PLAYING && state != PLAYER_STATE_PAUSED) {
        PLAYER_LOG(SDK_LOG_WARN, kStreamPlayerModule, "player status not ok, input data failed!, current status is %d\r\n",
                   state);
        return kInputFailed;
    }
    if (m_port < 0) {
        return kInputFailed;
    }
    m_dataWritten = true;
    // An open stream port refuses a block only when its buffer is full.
    if (inputStreamData(m_port, data, length) != 1) {
        return kInputFull;
    }
    // An empty buffer seen by a picture shown before this block (one shown
    // late, across a seek, too) is not empty now: the end waits for it.
    m_bufferEmpty = false;
    return kInputTaken;
}
