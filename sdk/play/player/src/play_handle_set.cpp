/*
 * Keeps a set of registered handles, so that a late callback can ask whether its player is still
 * there before touching it. Adding and removing enter the lock for writing, while a
 * CPlayHandleReader holds it for reading during its whole life, so a removal waits until the
 * callbacks in progress are done.
 */
#include "player/play_handle_set.h"

#include <set>

#include "player_log.h"

using Korvex::Ravud::CReadWriteGuard;
using Korvex::Ravud::CReadWriteMutex;

namespace {

const char* const kHandleSetModule = "CPlayHandleSet";

// Never destroyed: callbacks of the play library may still arrive while the
// process exits.
struct HandleSet {
    CReadWriteMutex lock;
    std::set<void*> handles;  // guarded by lock
};

HandleSet& handleSet()
{
    static HandleSet* set = new HandleSet;
    return *set;
}

}  // namespace

void CPlayHandleSet::addPlayHandle(void* handle)
{
    HandleSet& set = handleSet();
    set.lock.enterWriting();
    CReadWriteGuard guard(set.lock);
    if (set.handles.insert(handle).second) {
        PLAYER_LOG(SDK_LOG_INFO, kHandleSetModule, "addPlayHandle>%p\r\n", handle);
    }
}

void CPlayHandleSet::removePlayHandle(void* handle)
{
    HandleSet& set = handleSet();
    set.lock.enterWriting();
    CReadWriteGuard guard(set.lock);
    if (set.handles.erase(handle) > 0) {
        PLAYER_LOG(SDK_LOG_INFO, kHandleSetModule, "removePlayHandle>%p\r\n", handle);
    }
}

// Takes no lock itself: the caller must hold getLock(), as CPlayHandleReader does.
bool CPlayHandleSet::isPlayHandleValid(void* handle)
{
    const HandleSet& set = handleSet();
    return set.handles.count(handle) > 0;
}

CReadWriteMutex& CPlayHandleSet::getLock()
{
    return handleSet().lock;
}

CPlayHandleReader::CPlayHandleReader(void* handle)
{
    // Entered even for a null handle, because the destructor leaves the lock without a test.
    CPlayHandleSet::getLock().enterReading();
    m_valid = handle != nullptr && CPlayHandleSet::isPlayHandleValid(handle);
}

CPlayHandleReader::~CPlayHandleReader()
{
    CPlayHandleSet::getLock().leave();
}
