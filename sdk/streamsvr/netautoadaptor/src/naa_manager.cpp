/*
 * Splits one byte budget, a third of the packet pool, evenly over groups of policies that share a
 * channel and stream type. A policy joins after its first configuration and leaves at the start of
 * its destructor. When a group appears or vanishes, the share is computed again and pushed into
 * the members. Group-wide calls look the group up by key and forward to its members. The manager's
 * lock is held during those calls, and the policies then take their own locks, so the order is
 * manager first, policy second.
 */
#include "netautoadaptor/naa_manager.h"

#include "memory/packet_manager.h"
#include "naa_log.h"
#include "netautoadaptor/naa_policy_imp.h"

namespace Korvex {
namespace NetAutoAdaptor {

namespace {
// 64 MiB, used when a third of the pool rounds down to 0.
const uint32_t kFallbackBudget = 0x4000000;
}

// Hooks of the console command; the command registers when a console
// component exists.
void registerConsoleCommand();
void unregisterConsoleCommand();

// Built on first use; C++ makes the initialisation of a function static safe between threads.
CNAAManagerImp* CNAAManagerImp::instance()
{
    // Never destroyed: policies held by function statics may leave during
    // exit, after a destroyed manager would be gone.
    static CNAAManagerImp* manager = new CNAAManagerImp;
    return manager;
}

CNAAManagerImp::CNAAManagerImp() : m_defaultConfig(defaultNAAConfig())
{
    const size_t pool = Memory::CPacketManager::instance()->getPoolSize() / 3u;
    // Clamped before narrowing: a third of exactly 0x100000000 would otherwise become 0 and select
    // the fallback.
    m_total = pool > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(pool);
    if (m_total == 0) {
        NAA_INFO("obj:%p Buffer too small:%u, adjust to %u.\n", static_cast<const void*>(this), m_total,
                 kFallbackBudget);
        m_total = kFallbackBudget;
    }
    // With no group yet, the share is the whole budget, as in rebalance.
    m_share = m_total;
    NAA_INFO("obj:%p Buffer size:%u\n", static_cast<const void*>(this), m_share);
    registerConsoleCommand();
}

CNAAManagerImp::~CNAAManagerImp() { unregisterConsoleCommand(); }

// The channel fills the upper 32 bits and the stream type the lower ones: channel 2, stream 1
// gives 0x200000001.
int64_t CNAAManagerImp::groupKey(int channel, int stream)
{
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(channel)) << 32) |
                                static_cast<uint64_t>(static_cast<int64_t>(stream)));
}

// The key is derived anew at join and at leave, so a policy's ids must stay the same in between or
// leave looks in another group.
int64_t CNAAManagerImp::groupKey(CNAAPolicyImp* policy)
{
    UserInfo info{};
    policy->getUserInfo(info);
    return groupKey(info.ChannelId, info.StreamType);
}

// The caller holds m_lock. The share is per group, not per member: a budget of 90 MB with three
// groups gives 30 MB to each policy, even where two policies sit in one group.
void CNAAManagerImp::rebalance()
{
    if (m_groups.empty()) {
        m_share = m_total;
        return;
    }
    m_share = m_total / static_cast<uint32_t>(m_groups.size());
    for (auto& group : m_groups) {
        for (CNAAPolicyImp* p : group.second) {
            p->adjustBufferSize(m_share);
        }
    }
}

int CNAAManagerImp::join(CNAAPolicyImp* policy)
{
    if (policy == nullptr) {
        NAA_CHECK_FAILED("policy != NULL");
        return -1;
    }
    Ravud::CGuard guard(m_lock);
    const int64_t key = groupKey(policy);
    auto it = m_groups.find(key);
    if (it != m_groups.end()) {
        // The number of groups is unchanged, so only the newcomer needs the current share.
        policy->adjustBufferSize(m_share);
        CArrayItem<0>::append(it->second, policy);
        return 0;
    }
    Group& group = m_groups[key];
    // Appended before rebalance, so that the new group is counted and its policy receives the
    // share too.
    CArrayItem<0>::append(group, policy);
    rebalance();
    return 0;
}

int CNAAManagerImp::leave(CNAAPolicyImp* policy)
{
    if (policy == nullptr) {
        NAA_CHECK_FAILED("policy != NULL");
        return -1;
    }
    Ravud::CGuard guard(m_lock);
    auto it = m_groups.find(groupKey(policy));
    if (it == m_groups.end()) {
        return -1;
    }
    Group& group = it->second;
    const int index = static_cast<CArrayItem<0>*>(policy)->arrayIndex();
    // The index kept in the policy is checked against the slot, so a policy that is not in this
    // group gets -1 and nobody else is removed.
    if (index < 0 || index >= static_cast<int>(group.size()) || group[static_cast<size_t>(index)] != policy) {
        return -1;
    }
    CArrayItem<0>::remove(group, index);
    // Only the loss of a whole group changes the share; the remaining groups then grow.
    if (group.empty()) {
        m_groups.erase(it);
        rebalance();
    }
    return 0;
}

int CNAAManagerImp::getDefaultStrategy(int& strategy)
{
    Ravud::CGuard guard(m_lock);
    strategy = m_defaultStrategy;
    return 0;
}

int CNAAManagerImp::getDefaultConfig(NAAConfig& config)
{
    Ravud::CGuard guard(m_lock);
    config = m_defaultConfig;
    return 0;
}

int CNAAManagerImp::setLogLevel(uint32_t mask)
{
    NAA_INFO("obj:%p level:%#x\n", static_cast<const void*>(this), mask);
    LogLevel.store(mask, std::memory_order_relaxed);
    return 0;
}

// The pointer is valid only while the caller keeps m_lock, since leave may erase the group.
CNAAManagerImp::Group* CNAAManagerImp::findGroup(int channel, int stream)
{
    auto it = m_groups.find(groupKey(channel, stream));
    return it == m_groups.end() ? nullptr : &it->second;
}

// Reaches present members only; a policy created later starts with the default strategy. The
// result 0 means that the group was found.
int CNAAManagerImp::setGroupStrategy(int channel, int stream, int strategy)
{
    Ravud::CGuard guard(m_lock);
    Group* group = findGroup(channel, stream);
    if (group == nullptr) {
        return -1;
    }
    for (CNAAPolicyImp* p : *group) {
        p->setBufferStrategy(strategy);
    }
    return 0;
}

int CNAAManagerImp::setGroupAlgorithm(int channel, int stream, int alg, int state, unsigned param)
{
    Ravud::CGuard guard(m_lock);
    Group* group = findGroup(channel, stream);
    if (group == nullptr) {
        return -1;
    }
    for (CNAAPolicyImp* p : *group) {
        // The size is in bytes and covers the one unsigned value.
        p->setAlgorithm(static_cast<unsigned>(alg), static_cast<unsigned>(state), &param, 4);
    }
    return 0;
}

// Members validate the configuration themselves and their results are not collected, so 0 does not
// mean that all accepted it.
int CNAAManagerImp::configGroup(int channel, int stream, const NAAConfig& config)
{
    Ravud::CGuard guard(m_lock);
    Group* group = findGroup(channel, stream);
    if (group == nullptr) {
        return -1;
    }
    for (CNAAPolicyImp* p : *group) {
        p->config(config);
    }
    return 0;
}

int CNAAManagerImp::dumpGroup(int channel, int stream)
{
    Ravud::CGuard guard(m_lock);
    // A negative channel or stream selects all groups, and the result is 0 even if there are none.
    if (channel < 0 || stream < 0) {
        for (auto& group : m_groups) {
            for (CNAAPolicyImp* p : group.second) {
                p->dump(0);
            }
        }
        return 0;
    }
    Group* group = findGroup(channel, stream);
    if (group == nullptr) {
        return -1;
    }
    for (CNAAPolicyImp* p : *group) {
        p->dump(0);
    }
    return 0;
}

uint32_t CNAAManagerImp::share()
{
    Ravud::CGuard guard(m_lock);
    return m_share;
}

int CNAAManagerImp::groupCount()
{
    Ravud::CGuard guard(m_lock);
    return static_cast<int>(m_groups.size());
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
