/*
 * Picks a stream modifier component from the encrypt option in the source id, initialises and
 * registers it, and copies its SSRC values out for callers.
 */
#include "rtspsvr_sources/modifier_choice.h"

#include <string.h>

#include "component/component.h"
#include "streamapp_modifier/stream_modifier_helper.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

int chooseStreamModifier(const char* srcId, const IStreamModifier::NotifyProc& notify,
                         Component::TComPtr<IStreamModifier>& out)
{
    out = Component::TComPtr<IStreamModifier>();
    const char* classId = "Local";
    if (strstr(srcId, "&encrypt=1") != nullptr) {
        classId = "Local.MikeyEncrypt";
    } else if (strstr(srcId, "&encrypt=2") != nullptr) {
        classId = "Local.TJMEncrypt";
    }
    const bool needed = strcmp(classId, "Local") != 0;
    Component::TComPtr<IStreamModifier> modifier = Component::createComponentObject<IStreamModifier>(
        Component::ClassID(classId), Component::defaultServerInfo(), srcId);
    // A missing plain "Local" component is not an error: the result is 0 with out left empty. With
    // encryption asked for, it must fail, or the stream would go on without its modifier.
    if (!modifier) {
        if (needed) {
            SVR_ERR("createComponentObject<%s>  failed \n", classId);
            return -1;
        }
        return 0;
    }
    if (!modifier->init(notify)) {
        SVR_ERR("ComponentObject<%s> init failed \n", classId);
        return -1;
    }
    CStreamModifierHelper::instance()->setModifier(srcId, modifier);
    out = modifier;
    return 0;
}

// The caller's ssrc array needs room for 8 values. A missing modifier, a failed query or a count
// outside 0 to 8 gives count 0 and leaves ssrc untouched.
void modifierSsrc(const Component::TComPtr<IStreamModifier>& modifier, int ssrc[8], int* count)
{
    uint32_t values[8] = {};
    int n = 8;
    if (modifier && modifier->getSsrc(values, n) && n >= 0 && n <= 8) {
        for (int i = 0; i < n; ++i) {
            ssrc[i] = static_cast<int>(values[i]);
        }
        *count = n;
        return;
    }
    *count = 0;
}

}  // namespace StreamApp
}  // namespace Korvex
