#ifndef COMPONENT_UNKNOWN_ACCESS_H
#define COMPONENT_UNKNOWN_ACCESS_H

#include "component/unknown.h"

namespace Korvex {
namespace Component {
namespace Detail {

// The framework's way into an object's count, made flag and table.
struct UnknownAccess {
    static std::atomic<int32_t>& count(IUnknown* o) { return o->m_refCount; }
    static std::atomic<int32_t>& made(IUnknown* o) { return o->m_made; }
    static std::atomic<CObjectTable*>& table(IUnknown* o) { return o->m_table; }
};

}  // namespace Detail
}  // namespace Component
}  // namespace Korvex

#endif
