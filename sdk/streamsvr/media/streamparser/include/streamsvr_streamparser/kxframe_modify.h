// The optional frame-modify component of the private-frame builder. This
// system registers none; without one the 0xA0 and 0xB1 blocks never occur.
#ifndef STREAMSVR_STREAMPARSER_KXFRAME_MODIFY_H
#define STREAMSVR_STREAMPARSER_KXFRAME_MODIFY_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

// Interface id "IKxframeModify", looked up with an empty class id. The builder
// calls the second and the fourth operation only.
class IKxframeModify {
public:
    virtual bool modifyHeader(uint8_t* header, int length) = 0;
    // Fills the three bytes after the 0xB1 tag: the block length L, then two
    // bytes of the component. L = 0: no block.
    virtual void getModifyInfo(uint8_t info[3]) = 0;
    virtual bool modifyBody(uint8_t* body, int length) = 0;
    // Whether frames carry the 0xA0 millisecond block.
    virtual bool needMillisecond() = 0;

protected:
    virtual ~IKxframeModify() {}
};

// Registers the process-wide instance (null removes it). The component stays
// the caller's and must outlive every builder made while it is registered.
// Any thread.
void kxframe_register_modify(IKxframeModify* component);
// The registered instance, or null.
IKxframeModify* kxframe_modify_instance();

}  // namespace StreamSvr
}  // namespace Korvex

#endif
