#ifndef PLAYER_STREAM_PLAYER_H
#define PLAYER_STREAM_PLAYER_H

#include <vector>

#include "player/player.h"
#include "infra/thread_annotations.h"

// Base of the players whose data is pushed to them: each received block goes
// into the play-library port and, when the application asked for a stream
// callback, through the PS or TS conversion to the listener. The kinds open,
// pause, resume and close their own source.
class StreamPlayer : public Player {
public:
    StreamPlayer();
    ~StreamPlayer() override;

    int play() override;
    int stop() override;
    int pause() override;
    int resume() override;

    virtual int getStream() = 0;
    virtual int closeStream() = 0;

    // 0 when the play library took the block, -1 otherwise. Obtainer threads.
    int inputData(const void* data, int length);

protected:
    enum { kInputTaken = 0, kInputFailed = -1, kInputFull = 1 };
    // As inputData, but kInputFull when the play library refused the block
    // for want of room (nothing of it was taken): a source that can wait
    // offers it again later with announce false, so that the listener and
    // the stream callback see it once.
    int inputDataOrFull(const void* data, int length, bool announce);

private:
    // A copy of the block for the conversions; grows to the largest block.
    Korvex::Ravud::CMutex m_workLock;
    std::vector<unsigned char> m_workBuffer RAVUD_GUARDED_BY(m_workLock);
};

#endif
