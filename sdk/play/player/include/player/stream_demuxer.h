// The play library's demuxer for streams it does not read itself, on the
// kit's stream parser: older private formats and other makers' framed
// formats reach the decoder as their elementary frames.
#ifndef PLAYER_STREAM_DEMUXER_H
#define PLAYER_STREAM_DEMUXER_H

#include <stdint.h>

class IKxStreamDemuxer;

// A demuxer for a stream whose first bytes are head, or null when it is one
// the play library reads itself (private frames, transport stream) or the
// kit cannot tell its format from them; then *more (when given) is 1 if more
// bytes may tell.
IKxStreamDemuxer* makePlayerStreamDemuxer(const uint8_t* head, int length, int* more = nullptr);

// Installs makePlayerStreamDemuxer in the play library. Any thread; again is
// harmless.
void installPlayerStreamDemuxer();

#endif
