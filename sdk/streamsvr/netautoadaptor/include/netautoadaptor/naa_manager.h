// The process-wide registry of policies: groups them by (channel, stream),
// shares one buffer budget out among the groups, supplies the defaults of
// new policies, holds the trace mask and reconfigures or dumps a group.
#ifndef NETAUTOADAPTOR_NAA_MANAGER_H
#define NETAUTOADAPTOR_NAA_MANAGER_H

#include <stdint.h>

#include <map>
#include <vector>

#include "infra/mutex.h"
#include "netautoadaptor/naa_types.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CNAAPolicyImp;

// Lock order: manager, then policy (every group operation calls the
// policies with the manager's lock held). Any thread.
class CNAAManagerImp {
public:
    // Created on first use; lives until process exit.
    static CNAAManagerImp* instance();

    // Adds the policy to its group: an existing group gives it the current
    // share, a new group rebalances. -1 for no policy.
    int join(CNAAPolicyImp* policy);
    // -1 for no policy or no group; an emptied group is erased and the rest
    // rebalanced.
    int leave(CNAAPolicyImp* policy);
    int getDefaultStrategy(int& strategy);
    int getDefaultConfig(NAAConfig& config);
    int setLogLevel(uint32_t mask);

    // Each calls every policy of the group; -1 when there is no such group.
    int setGroupStrategy(int channel, int stream, int strategy);
    int setGroupAlgorithm(int channel, int stream, int alg, int state, unsigned param);
    int configGroup(int channel, int stream, const NAAConfig& config);
    // A negative channel or stream dumps every policy.
    int dumpGroup(int channel, int stream);

    uint32_t totalBudget() const { return m_total; }
    uint32_t share();
    int groupCount();

private:
    CNAAManagerImp();
    ~CNAAManagerImp();
    CNAAManagerImp(const CNAAManagerImp&) = delete;
    CNAAManagerImp& operator=(const CNAAManagerImp&) = delete;

    typedef std::vector<CNAAPolicyImp*> Group;
    static int64_t groupKey(int channel, int stream);
    static int64_t groupKey(CNAAPolicyImp* policy);
    void rebalance();
    Group* findGroup(int channel, int stream);

    Ravud::CMutex m_lock;
    int m_defaultStrategy = 0;
    NAAConfig m_defaultConfig;
    uint32_t m_total = 0;
    uint32_t m_share = 0;
    std::map<int64_t, Group> m_groups;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
