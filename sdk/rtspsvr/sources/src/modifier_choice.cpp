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

}  // namespace StreamApp
}  // namespace Korvex
