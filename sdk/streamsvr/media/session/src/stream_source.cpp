/*
 * Supplies the fallback behaviour of live and recorded stream sources, for operations a concrete
 * source does not provide. Operations with a result report failure through -1 or false, stop()
 * does nothing, and destroy() frees the object. Callers therefore have to treat a failure as
 * possibly meaning "not supported": CVodDataSource gives up when setSpeed() fails, but only logs a
 * failed limitByTime().
 */
#include "streamsvr_mediasession/stream_source.h"

#include "infra/error.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// Sets the last error besides returning false, which sets a reserved slot apart from an ordinary
// false such as the one from replay().
bool reserved()
{
    Ravud::setLastError(kStreamSourceReservedError);
    return false;
}

}  // namespace

int ILiveStreamSource::init(const StreamEventProc&) { return -1; }
int ILiveStreamSource::start(const StreamFrameProc&) { return -1; }
void ILiveStreamSource::stop() {}
int ILiveStreamSource::setIFrame() { return -1; }
int ILiveStreamSource::getPacketType() { return -1; }
// A count of zero tells the caller that no SSRC was supplied; the array itself is left untouched.
void ILiveStreamSource::getSsrc(int*, int* count)
{
    if (count != nullptr) *count = 0;
}
int ILiveStreamSource::enableOneMedia(int) { return -1; }
int ILiveStreamSource::disableOneMedia(int) { return -1; }
// The object must have been allocated with new, and the caller's pointer is dead once this
// returns. A source allocated in another way needs its own version.
void ILiveStreamSource::destroy() { delete this; }
bool ILiveStreamSource::reserved1() { return reserved(); }
bool ILiveStreamSource::reserved2() { return reserved(); }
bool ILiveStreamSource::reserved3() { return reserved(); }
bool ILiveStreamSource::reserved4() { return reserved(); }
bool ILiveStreamSource::reserved5() { return reserved(); }
bool ILiveStreamSource::reserved6() { return reserved(); }
bool ILiveStreamSource::reserved7() { return reserved(); }
bool ILiveStreamSource::reserved8() { return reserved(); }
bool ILiveStreamSource::reserved9() { return reserved(); }
bool ILiveStreamSource::reserved10() { return reserved(); }
bool ILiveStreamSource::reserved11() { return reserved(); }
bool ILiveStreamSource::reserved12() { return reserved(); }

int IVodStreamSource::init(const StreamEventProc&) { return -1; }
int IVodStreamSource::start(const StreamFrameProc&) { return -1; }
void IVodStreamSource::stop() {}
int IVodStreamSource::enableOneMedia(int) { return -1; }
int IVodStreamSource::disableOneMedia(int) { return -1; }
void IVodStreamSource::destroy() { delete this; }
void IVodStreamSource::getSsrc(int*, int* count)
{
    // CVodDataSource::getTrackInfo() relies on this zero: it then keeps the SSRC that the channel
    // reported.
    if (count != nullptr) *count = 0;
}
int IVodStreamSource::pause() { return -1; }
int IVodStreamSource::resume() { return -1; }
int IVodStreamSource::setSpeed(float) { return -1; }
int IVodStreamSource::seekByTime(const Ravud::CTime*) { return -1; }
int IVodStreamSource::reservedA() { return -1; }
// With this result CVodDataSource::timePlay() fails once playback has started, because it needs
// the current position to fill in open range ends.
int IVodStreamSource::getCurTime(Ravud::CTime*) { return -1; }
int IVodStreamSource::reservedB() { return -1; }
int IVodStreamSource::getFileRange(int64_t*, int64_t*) { return -1; }
int IVodStreamSource::getFileTime(Ravud::CTime*, Ravud::CTime*) { return -1; }
int IVodStreamSource::reservedC() { return -1; }
int IVodStreamSource::limitByByte(const int64_t*, const int64_t*) { return -1; }
int IVodStreamSource::limitByTime(const Ravud::CTime*, const Ravud::CTime*) { return -1; }
int IVodStreamSource::getPacketType() { return -1; }
// Makes CVodDataSource::start() fail after a recording has played to its end.
bool IVodStreamSource::replay() { return false; }
int IVodStreamSource::getPosition(int64_t*) { return -1; }
int IVodStreamSource::seekByByte(int64_t) { return -1; }
int IVodStreamSource::setOption(int, void*) { return -1; }
int IVodStreamSource::seekByIndex(int) { return -1; }
int IVodStreamSource::notifySendState(int, int, int) { return -1; }
bool IVodStreamSource::reserved1() { return reserved(); }
bool IVodStreamSource::reserved2() { return reserved(); }
bool IVodStreamSource::reserved3() { return reserved(); }
bool IVodStreamSource::reserved4() { return reserved(); }
bool IVodStreamSource::reserved5() { return reserved(); }
bool IVodStreamSource::reserved6() { return reserved(); }
bool IVodStreamSource::reserved7() { return reserved(); }
bool IVodStreamSource::reserved8() { return reserved(); }
bool IVodStreamSource::reserved9() { return reserved(); }
bool IVodStreamSource::reserved10() { return reserved(); }
bool IVodStreamSource::reserved11() { return reserved(); }
bool IVodStreamSource::reserved12() { return reserved(); }

}  // namespace StreamSvr
}  // namespace Korvex
