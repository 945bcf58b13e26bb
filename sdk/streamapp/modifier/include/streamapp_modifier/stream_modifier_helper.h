// The process-wide stream modifier registry: a live source enters the
// modifier it made for its stream under its source id, and the talk sink made
// for the same id takes it from here, so both use the same keys.
#pragma once

#include <map>
#include <string>

#include "component/com_ptr.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "streamapp_modifier/stream_modifier.h"

namespace Korvex {
namespace StreamApp {

// Every operation holds the registry's lock for its whole map access. Any
// thread. Lives from the first instance() call to process exit.
class CStreamModifierHelper {
public:
    // The single registry, made on the first call (also when several threads
    // make it at once); later calls take no lock.
    static CStreamModifierHelper* instance();

    // Replaces any entry of the id; the registry keeps its own reference.
    // Always 0.
    int setModifier(const std::string& srcId, const Component::TComPtr<IStreamModifier>& modifier);
    // Assigns the id's modifier to out; out stays as it was when the id has
    // none. Always 0.
    int getModifier(const std::string& srcId, Component::TComPtr<IStreamModifier>& out);
    // Takes the id's entry out only when it holds this very modifier: a source
    // that stops must not remove the modifier of its successor. Always 0.
    int removeModifier(const std::string& srcId, const IStreamModifier* modifier);
    // Entries held.
    size_t size();

    CStreamModifierHelper(const CStreamModifierHelper&) = delete;
    CStreamModifierHelper& operator=(const CStreamModifierHelper&) = delete;

private:
    struct Entry {
        const void* owner;  // the modifier that made the entry, only compared
        Component::TComPtr<IStreamModifier> modifier;
    };

    CStreamModifierHelper() = default;
    ~CStreamModifierHelper() = default;

    // Declared first, so that the lock goes before the map at exit.
    std::map<std::string, Entry> m_modifiers RAVUD_GUARDED_BY(m_mutex);
    Ravud::CMutex m_mutex;
};

}  // namespace StreamApp
}  // namespace Korvex
