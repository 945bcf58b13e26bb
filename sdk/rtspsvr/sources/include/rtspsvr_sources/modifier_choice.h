// The stream modifier a source id asks for: "&encrypt=1" and "&encrypt=2"
// need their modifier, any other id takes the device's default one if it has
// one. A made modifier is registered under the id, for the talk sink of the
// same request.
#ifndef RTSPSVR_SOURCES_MODIFIER_CHOICE_H
#define RTSPSVR_SOURCES_MODIFIER_CHOICE_H

#include "component/com_ptr.h"
#include "streamapp_modifier/stream_modifier.h"

namespace Korvex {
namespace StreamApp {

// 0 with out set (or empty for a plain id without a default modifier); -1
// (logged) when a needed modifier is missing or any modifier's init fails.
int chooseStreamModifier(const char* srcId, const IStreamModifier::NotifyProc& notify,
                         Component::TComPtr<IStreamModifier>& out);

// The SSRCs the modifier chose for the source's media (up to 8), as a source
// answers getSsrc; none without a modifier.
void modifierSsrc(const Component::TComPtr<IStreamModifier>& modifier, int ssrc[8], int* count);

}  // namespace StreamApp
}  // namespace Korvex

#endif
