#ifndef PLAYER_PLAY_HANDLE_SET_H
#define PLAYER_PLAY_HANDLE_SET_H

#include "infra/read_write_mutex.h"

// Process-wide registry of live players and obtainers. A callback that
// carries one of them as its user value holds the set's read lock for the
// whole call, so the object can neither leave the set nor be let go by the
// player manager while the call runs. Any thread.
class CPlayHandleSet {
public:
    // Write lock; a handle already present is left alone.
    static void addPlayHandle(void* handle);
    // Write lock; waits for callbacks inside the set to end.
    static void removePlayHandle(void* handle);
    // The caller holds getLock() for reading.
    static bool isPlayHandleValid(void* handle);
    static Korvex::Ravud::CReadWriteMutex& getLock();
};

// Admission of one callback: takes the read lock for the guard's scope and
// tells whether the handle is registered. Never nest two on one thread: the
// lock favours a waiting writer, so a second read would wait for the writer,
// which waits for the first.
//     CPlayHandleReader reader(user);
//     if (!reader.isValid()) { log; return; }
class CPlayHandleReader {
public:
    explicit CPlayHandleReader(void* handle);
    ~CPlayHandleReader();
    CPlayHandleReader(const CPlayHandleReader&) = delete;
    CPlayHandleReader& operator=(const CPlayHandleReader&) = delete;

    bool isValid() const { return m_valid; }

private:
    bool m_valid;
};

#endif
