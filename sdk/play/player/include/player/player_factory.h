#ifndef PLAYER_PLAYER_FACTORY_H
#define PLAYER_PLAYER_FACTORY_H

#include "player/i_player.h"

class CCamera;

// The player kinds a camera can call for.
enum PlayerKind {
    PLAYER_KIND_FILE = 0,        // FilePlayer
    PLAYER_KIND_RTSP_PB,         // RTSPPBPlayer
    PLAYER_KIND_RTSP_RT,         // RTSPRTPlayer
    PLAYER_KIND_DIRECT_RT,       // CDirectRTPlayer
    PLAYER_KIND_DIRECT_PB,       // CDirectPBPlayer
    PLAYER_KIND_CLOUD_PB,        // CCloudPBPlayer
    PLAYER_KIND_CLOUD_RT,        // CCloudRTPlayer
    PLAYER_KIND_COUNT
};

// Makes a new player of one kind, owned by the caller; null on failure.
typedef IPlayer* (*PlayerCreator)();

class PlayerFactory {
public:
    // The kind a camera calls for: by type, then the RTSP playback flag or
    // the cloud protocol type. -1 for an unknown type.
    static int choosePlayerKind(CCamera* camera);

    // A new player for camera, given listener, play parameter and camera in
    // that order; the player then owns the camera. Null (and the camera
    // still the caller's) when the type is unknown or the kind has no
    // creator. Any thread.
    static IPlayer* createPlayer(CCamera* camera, IPlayerListener* listener, int playParameter);

    // The player library fills the table at its initialisation; tests put
    // doubles in. Returns the creator replaced. Any thread.
    static PlayerCreator setPlayerCreator(PlayerKind kind, PlayerCreator creator);
    static PlayerCreator getPlayerCreator(PlayerKind kind);
    // Class name of a kind, for log lines ("FilePlayer", "RTSPPBPlayer"...).
    static const char* getPlayerKindName(int kind);
};

#endif
