// Pieces shared by the stream separators: recognising and cutting an RTSP
// message, and the bounded hex text that stands for stream bytes in logs.
#ifndef STREAMSVR_SRC_SEPARATOR_CUT_H
#define STREAMSVR_SRC_SEPARATOR_CUT_H

#include <stdint.h>

#include "streamsvr/streamseparator.h"

namespace Korvex {
namespace StreamSvr {
namespace SeparatorCut {

// Largest body an RTSP message may announce.
const int kMaxContentLength = 7168;
// Stream bytes shown in a log line, at most.
const int kLogBytes = 16;

// Whether the avail bytes at p begin an RTSP request or response (method
// words and "RTSP/", any case).
bool isMessageStart(const uint8_t* p, int avail);

// Offset just after the first "\r\n\r\n" within avail bytes, or -1.
int headerEnd(const uint8_t* p, int avail);

// Body length announced by the header of headerLength bytes at p: 0 without
// Content-Length, -1 (logged) when the value is missing, negative, unreadable
// or above kMaxContentLength.
int contentLength(const uint8_t* p, int headerLength);

// Outcome of cutMessage.
enum CutResult { kCutBroken = -1, kCutNoHeaderEnd = 0, kCutIncomplete = 1, kCutDone = 2 };

// Cuts the message at p. kCutDone: item holds a copy of the message followed
// by a NUL and *length its length. kCutNoHeaderEnd / kCutIncomplete: more
// bytes are needed. kCutBroken: a bad length or no memory (logged).
CutResult cutMessage(const uint8_t* p, int avail, SeparatorItem& item, int* length);

// Outcome of takeMessage.
enum TakeResult { kTakeBroken = -1, kTakeStop = 0, kTakeNext = 1 };

// Cuts the message at p (avail bytes, at offset pos of the held data) into the
// next item of st and moves pos past it. kTakeNext: scan on; kTakeStop: more
// bytes are needed, or that was the last free item; kTakeBroken: the stream
// is broken (logged).
TakeResult takeMessage(IStreamSeparator::SeparatorStatus& st, const uint8_t* p, int avail, int& pos);

// "<n> bytes: <hex of the first bytes>" into out (at least 64 bytes): what a
// log line may show of raw stream bytes.
const char* describeBytes(const uint8_t* p, int n, char* out, int outSize);

}  // namespace SeparatorCut
}  // namespace StreamSvr
}  // namespace Korvex

#endif
