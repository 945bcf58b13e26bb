// Reads outside text as a camera description. A camera, when one comes out,
// must answer every accessor and agree with the player choice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "player/camera.h"
#include "player/player_factory.h"
#include "sdklog/sdk_log.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

void inspect(CCamera* camera)
{
    if (camera == nullptr) {
        return;
    }
    std::unique_ptr<CCamera> owned(camera);
    int type = camera->getType();
    check(type == 0 || type == 1 || type == 3 || type == 4 || type == 7);
    std::string description = camera->getDescription();
    check(camera->keyText.size() <= 1023);
    check((type == 3 || type == 4) == !camera->keyText.empty());
    int kind = PlayerFactory::choosePlayerKind(camera);
    check(kind >= 0 && kind < PLAYER_KIND_COUNT);
    (void)description.size();
    (void)camera->context.size();
    (void)camera->streamSaveDirectory.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log_set_level(0, "PlayerComponent");
        return true;
    }();
    (void)quiet;
    const char* text = reinterpret_cast<const char*>(data);
    inspect(CCameraFactory::createCamera(text, size));
    // The C-string entry stops at the first NUL.
    std::string terminated(text, size);
    inspect(CCameraFactory::createCamera(terminated.c_str()));
    return 0;
}
