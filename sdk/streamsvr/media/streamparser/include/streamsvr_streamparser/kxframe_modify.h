// The optional frame-modify component of the private-frame builder. This
// system registers none; without one the 0xA0 and 0xB1 blocks never occur.
#ifndef STREAMSVR_STREAMPARSER_KXFRAME_MODIFY_H
#define STREAMSVR_STREAMPARSER_KXFRAME_MODIFY_H

#include <stdint.h>

#include "component/factory.h"
#include "component/unknown.h"

namespace Korvex {
namespace StreamSvr {

// A shared component, looked up with an empty class id on the local server.
// The builder calls the second and the fourth operation only.
class IKxframeModify : public Component::IUnknown {
public:
    static constexpr const char* iid = "IKxframeModify";

    class IFactory : public Component::IFactoryUnknown {
    public:
        // The shared instance; null when there is none.
        virtual IKxframeModify* instance() = 0;
    };

    virtual bool modifyHeader(uint8_t* header, int length) = 0;
    // Fills the three bytes after the 0xB1 tag: the block length L, then two
    // bytes of the component. L = 0: no block.
    virtual void getModifyInfo(uint8_t info[3]) = 0;
    virtual bool modifyBody(uint8_t* body, int length) = 0;
    // Whether frames carry the 0xA0 millisecond block.
    virtual bool needMillisecond() = 0;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
