/*
 * Builds the player that suits a camera. The camera's type, together with the playback flag of an
 * RTSP camera or the protocol number of a cloud camera, gives a kind, and the kind indexes a table
 * of creator functions. Creators are installed through setPlayerCreator, so a kind with nothing
 * installed yields no player. A new player gets its listener, play parameter and camera before the
 * caller sees it.
 */
#include "player/player_factory.h"

#include <atomic>

#include "player/camera.h"
#include "player_log.h"

namespace {

const char* const kFactoryModule = "PlayerFactory";

// The table is static, so it starts zeroed and an uninstalled kind reads as null. The index is not
// checked here: validKind or the switch in createPlayer must have accepted it.
std::atomic<PlayerCreator>& creatorSlot(int kind)
{
    static std::atomic<PlayerCreator> table[PLAYER_KIND_COUNT];
    return table[kind];
}

bool validKind(int kind)
{
    return kind >= 0 && kind < PLAYER_KIND_COUNT;
}

}  // namespace

int PlayerFactory::choosePlayerKind(CCamera* camera)
{
    if (camera == nullptr) {
        return -1;
    }
    switch (camera->getType()) {
    case CCamera::TYPE_FILE:
        return PLAYER_KIND_FILE;
    case CCamera::TYPE_RTSP:
        return static_cast<CRTSPCamera*>(camera)->isPlayBack ? PLAYER_KIND_RTSP_PB : PLAYER_KIND_RTSP_RT;
    case CCamera::TYPE_DIRECT_RT:
        return PLAYER_KIND_DIRECT_RT;
    case CCamera::TYPE_DIRECT_PB:
        return PLAYER_KIND_DIRECT_PB;
    case CCamera::TYPE_CLOUD: {
        int proto = static_cast<CCloudCamera*>(camera)->iProtoType;
        // Protocols 0, 1, 4 and 5 count as playback and other numbers as real time: 4 gives
        // PLAYER_KIND_CLOUD_PB, 2 gives PLAYER_KIND_CLOUD_RT.
        bool playback = proto == 0 || proto == 1 || proto == 4 || proto == 5;
        return playback ? PLAYER_KIND_CLOUD_PB : PLAYER_KIND_CLOUD_RT;
    }
    default:
        return -1;
    }
}

// On a null result the camera has not been handed to a player, so it is still the caller's to
// delete.
IPlayer* PlayerFactory::createPlayer(CCamera* camera, IPlayerListener* listener, int playParameter)
{
    int kind = choosePlayerKind(camera);
    switch (kind) {
    case PLAYER_KIND_RTSP_PB:
    case PLAYER_KIND_RTSP_RT:
        PLAYER_LOG(SDK_LOG_DEBUG, kFactoryModule, "create CCamera::TYPE_RTSP_RT\r\n");
        break;
    case PLAYER_KIND_DIRECT_RT:
        PLAYER_LOG(SDK_LOG_DEBUG, kFactoryModule, "create CCamera::TYPE_DIRECT_RT\n");
        break;
    case PLAYER_KIND_DIRECT_PB:
        PLAYER_LOG(SDK_LOG_DEBUG, kFactoryModule, "create CCamera::TYPE_DIRECT_PB\n");
        break;
    case PLAYER_KIND_CLOUD_PB:
        PLAYER_LOG(SDK_LOG_DEBUG, kFactoryModule, "create CCamera::CCloudPBPlayer\n");
        break;
    case PLAYER_KIND_CLOUD_RT:
        PLAYER_LOG(SDK_LOG_DEBUG, kFactoryModule, "create CCamera::CCloudRTPlayer\n");
        break;
    case PLAYER_KIND_FILE:
        break;
    default:
        PLAYER_LOG(SDK_LOG_ERROR, kFactoryModule, "invalid player\r\n");
        return nullptr;
    }

    PlayerCreator creator = creatorSlot(kind).load();
    IPlayer* player = creator != nullptr ? creator() : nullptr;
    if (player == nullptr) {
        PLAYER_LOG(SDK_LOG_ERROR, kFactoryModule, "no %s could be made\r\n", getPlayerKindName(kind));
        return nullptr;
    }
    player->setListener(listener);
    player->setPlayParameter(playParameter);
    player->setCamera(camera);
    return player;
}

// The swap is atomic and returns the creator it replaced, which lets a caller put the old one
// back; null uninstalls.
PlayerCreator PlayerFactory::setPlayerCreator(PlayerKind kind, PlayerCreator creator)
{
    if (!validKind(kind)) {
        return nullptr;
    }
    return creatorSlot(kind).exchange(creator);
}

PlayerCreator PlayerFactory::getPlayerCreator(PlayerKind kind)
{
    return validKind(kind) ? creatorSlot(kind).load() : nullptr;
}

const char* PlayerFactory::getPlayerKindName(int kind)
{
    // Entries are read by kind number, so their order must follow the PLAYER_KIND_ values.
    static const char* const names[PLAYER_KIND_COUNT] = {"FilePlayer",      "RTSPPBPlayer",   "RTSPRTPlayer",
                                                         "CDirectRTPlayer", "CDirectPBPlayer", "CCloudPBPlayer",
                                                         "CCloudRTPlayer"};
    return validKind(kind) ? names[kind] : "unknown player";
}
