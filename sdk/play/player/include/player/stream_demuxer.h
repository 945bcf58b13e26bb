// The play library's demuxer for streams it does not read itself, on the
// kit's stream parser: older private formats and other makers' framed
// formats reach the decoder as their elementary frames.
#ifndef PLAYER_STREAM_DEMUXER_H
#define PLAYER_STREAM_DEMUXER_H

#include <stdint.h>

class IKxStreamDemuxer;

// A demuxer for a stream whose first bytes are head, or null when the kit
// cannot tell its format from them or it is one the play library reads
// itself (private frames, transport stream).
IKxStreamDemuxer* makePlayerStreamDemuxer(const uint8_t* head, int length);

// Installs makePlayerStreamDemuxer in the play library. Any thread; again is
// harmless.
void installPlayerStreamDemuxer();

#endif
