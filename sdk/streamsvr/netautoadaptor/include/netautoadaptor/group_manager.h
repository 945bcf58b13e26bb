// The arbiter between encoder adjusters: groups them by consumer (uid) and
// by source (channel and stream), decides whether one may raise or restore
// its encoder, and runs every adjustment one at a time on its worker
// "NAA_GroupManager", taking the newest request of each adjuster.
#ifndef NETAUTOADAPTOR_GROUP_MANAGER_H
#define NETAUTOADAPTOR_GROUP_MANAGER_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <vector>

#include "infra/semaphore.h"
#include "infra/thread.h"
#include "netautoadaptor/naa_types.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CEncodeAdjust;
class CSharedOptions;

// Lock order: a policy's lock, then this manager's mutex; the worker takes
// no policy lock and calls executeAdjust without the mutex.
class CGroupManager {
public:
    static CGroupManager* instance();

    bool join(const CSharedOptions& options, CEncodeAdjust* ea);
    bool leave(const CSharedOptions& options, CEncodeAdjust* ea);
    // Replaces ea's pending request; true.
    bool postAdjust(const CSharedOptions& options, CEncodeAdjust* ea, const AdjustRequest& request);
    // Withdraws ea's pending request; returns once the worker is not
    // executing ea. true.
    bool cancelAdjust(const CSharedOptions& options, CEncodeAdjust* ea);
    // Whether ea may carry out the request now.
    bool testAdjust(const CSharedOptions& options, CEncodeAdjust* ea, const AdjustRequest& request);

    // 32 bits: (stream << 16) | channel.
    static uint32_t sourceKey(int channel, int stream);
    bool workerRunning();
    int sourceGroupCount();
    int uidGroupCount();
    // Whether a request of ea waits for the worker.
    bool hasPending(CEncodeAdjust* ea);

private:
    CGroupManager();
    ~CGroupManager();
    typedef std::vector<CEncodeAdjust*> Group;

    void createThread();
    bool destroyThread();
    void threadProc(Ravud::CThreadLite& thread);
    bool isLowest(CEncodeAdjust* ea, const Group& group);

    std::map<int32_t, Group> m_uidGroups;
    std::map<uint32_t, Group> m_sourceGroups;
    CEncodeAdjust* m_current = nullptr;
    // Made at the first source group, deleted (joined) with the last.
    Ravud::CThreadLite* m_worker = nullptr;
    Ravud::CSemaphore m_semaphore;
    // The worker takes it only by trying, so that a stop asked while
    // someone holds it (leave stops the worker under it) never waits on it.
    std::recursive_mutex m_mutex;
    std::map<CEncodeAdjust*, AdjustRequest> m_pending;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
