// The play library's demuxer for streams it does not read itself, on the
// kit's stream parser: older private formats and other makers' framed
// formats reach the decoder as their elementary frames.
#ifndef PLAYER_STREAM_DEMUXER_H
#define PLAYER_STREAM_DEMUXER_H

#include <stdint.h>

class IKxStreamDemuxer;

// The kit's type code of a stream whose first bytes are head: 0 when they
// do not tell it; -1 when canWait and more bytes could still change the
// answer (until the detection limit), so that the answer never depends on
// how much of the stream had arrived.
int playerStreamType(const uint8_t* head, int length, bool canWait);

// A demuxer for a stream whose first bytes are head, or null when it is one
// the play library reads itself (private frames, transport stream) or the
// kit cannot tell its format from them. *more, when given, says on entry
// whether more bytes can still come (non-zero) and on return whether the
// caller should ask again with more of them (1).
IKxStreamDemuxer* makePlayerStreamDemuxer(const uint8_t* head, int length, int* more = nullptr);

// Installs makePlayerStreamDemuxer in the play library. Any thread; again is
// harmless.
void installPlayerStreamDemuxer();

#endif
