// What the proxy channel and the TCP relay channel do alike with their
// table of sessions by id (the caller holds the table's lock).
#ifndef P2P_LINK_SESSION_TABLE_H
#define P2P_LINK_SESSION_TABLE_H

#include <stdint.h>

#include <map>
#include <memory>

#include "infra/random.h"
#include "p2p_link/proxy_session.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {
namespace SessionTable {

using Sessions = std::map<uint32_t, std::unique_ptr<CProxySession>>;

// A new id not in the table, from the cryptographic generator: no seed shared
// between channels, and a peer cannot guess the next one. 0 when the
// generator fails.
inline uint32_t freshId(const Sessions& sessions)
{
    uint32_t id = 0;
    while (id == 0 || sessions.count(id) != 0) {
        if (!Ravud::Random::bytes(&id, sizeof(id))) {
            return 0;
        }
        if (id != 0 && sessions.count(id) != 0) {
            NYX_LOG(nyxWarn, "repeat key[%u], recreate session id\n", id);
        }
    }
    return id;
}

inline bool ended(int state)
{
    return state == sessionConnRepeatId || state == sessionConnFail || state == sessionConnTimeout ||
           state == sessionDisconnect;
}

// Reads the connected sessions' sockets, fair over sessions: from the one that
// last met a full channel, round the table once; the first that meets it
// again ends the round and is served first next time.
inline void readFairly(Sessions& sessions, uint32_t& cursor)
{
    Sessions::iterator it = sessions.find(cursor);
    if (it == sessions.end()) {
        it = sessions.begin();
    }
    for (size_t visited = 0; visited < sessions.size(); ++visited) {
        CProxySession& session = *it->second;
        if (session.getState() == sessionConnSuccess) {
            bool blocked = false;
            session.readTcp(blocked);
            if (blocked) {
                cursor = it->first;
                break;
            }
        }
        if (++it == sessions.end()) {
            it = sessions.begin();
        }
    }
}

}  // namespace SessionTable
}  // namespace Nyx
}  // namespace Korvex

#endif
