// The stream callback's repackaging: a stream converter ("ps" or "ts", from
// the installed maker) parses the pushed stream and wraps its frames as PS or
// TS; what it produces for each block goes to the listener.
#ifndef PLAYER_SRC_STREAM_CONVERSION_H
#define PLAYER_SRC_STREAM_CONVERSION_H

#include <stdint.h>

#include <memory>
#include <string>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "player/stream_converters.h"

class IPlayerListener;

class CCamera;

// The components of a player's stream callback, under one lock.
class CStreamConversion {
public:
    // Mode 0 none, 1 PS, 2 TS; drops the components of the earlier mode.
    void setMode(int mode, CCamera* camera);
    int getMode();
    // Converts one block and hands the packets to listener (may be null).
    void convert(const void* data, int length, IPlayerListener* listener, const std::string& context);
    void release();

private:
    typedef std::unique_ptr<IPlayerStreamConverter> Converter;
    void convertOne(Converter& converter, const char* name, const void* data, int length, IPlayerListener* listener,
                    const std::string& context) RAVUD_REQUIRES(m_lock);
    Converter make(const char* name, CCamera* camera);

    Korvex::Ravud::CMutex m_lock;
    int m_mode RAVUD_GUARDED_BY(m_lock) = 0;
    Converter m_ps RAVUD_GUARDED_BY(m_lock);
    Converter m_ts RAVUD_GUARDED_BY(m_lock);
};

#endif
