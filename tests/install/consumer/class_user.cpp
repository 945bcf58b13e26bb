// The class header stands on its own for a C++ user.
#include <qzopensdk/qzopensdk_class.h>

int classHeaderUsable()
{
    return QZOpenSDK_AudioTalk::GetInstance() != nullptr ? 0 : 1;
}
