/*
 * Keeps one modifier reference per source id in a map under a single mutex. A source enters its
 * modifier, a talk sink fetches it by the same id, and the source takes it out when it stops.
 * References leaving the map are moved to a local declared before the guarded block, so they are
 * released after unlocking.
 */
#include "streamapp_modifier/stream_modifier_helper.h"

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

CStreamModifierHelper* CStreamModifierHelper::instance()
{
    // Destroyed at exit, releasing the modifiers still entered.
    static CStreamModifierHelper helper;
    return &helper;
}

int CStreamModifierHelper::setModifier(const std::string& srcId,
                                       const Component::TComPtr<IStreamModifier>& modifier)
{
    Component::TComPtr<IStreamModifier> replaced;
    {
        Ravud::CGuard guard(m_mutex);
        auto found = m_modifiers.find(srcId);
        if (found != m_modifiers.end()) {
            replaced = std::move(found->second.modifier);
            // emplace does not overwrite an existing key, so without this erase the old entry
            // would stay, emptied of its modifier.
            m_modifiers.erase(found);
        }
        m_modifiers.emplace(srcId, Entry{modifier.get(), modifier});
    }
    // The last reference of a replaced modifier is dropped outside the lock:
    // its destruction may log or reach back into the registry.
    return 0;
}

int CStreamModifierHelper::getModifier(const std::string& srcId, Component::TComPtr<IStreamModifier>& out)
{
    // The copy made under the lock keeps the modifier alive if its entry is removed meanwhile. out
    // is assigned after unlocking, since that may release the modifier it held before.
    Component::TComPtr<IStreamModifier> found;
    {
        Ravud::CGuard guard(m_mutex);
        auto entry = m_modifiers.find(srcId);
        if (entry == m_modifiers.end()) {
            return 0;
        }
        found = entry->second.modifier;
    }
    out = std::move(found);
    return 0;
}

int CStreamModifierHelper::removeModifier(const std::string& srcId, const IStreamModifier* modifier)
{
    Component::TComPtr<IStreamModifier> removed;
    {
        Ravud::CGuard guard(m_mutex);
        auto entry = m_modifiers.find(srcId);
        if (entry == m_modifiers.end()) {
            return 0;
        }
        if (entry->second.owner != modifier) {
            SVR_INFO("srcid:%s modifier has been cleared already. \n", srcId.c_str());
            return 0;
        }
        removed = std::move(entry->second.modifier);
        m_modifiers.erase(entry);
    }
    return 0;
}

size_t CStreamModifierHelper::size()
{
    Ravud::CGuard guard(m_mutex);
    return m_modifiers.size();
}

}  // namespace StreamApp
}  // namespace Korvex
