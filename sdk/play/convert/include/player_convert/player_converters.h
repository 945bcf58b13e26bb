#ifndef PLAYER_CONVERT_PLAYER_CONVERTERS_H
#define PLAYER_CONVERT_PLAYER_CONVERTERS_H

// Installs the player's file and stream converters (player/stream_converters.h)
// on the "StreamToFile" and "StreamToStream" components, registering those
// once. Any thread; again is harmless.
void installPlayerConverters();

#endif
