/*
 * Holds the process-wide freshness settings and replay cache, along with helpers for hex, HMAC,
 * wiping and wall time. One shared state object backs both the settings calls and checkReplay. The
 * window is atomic and is read without the lock, while the cache size, the queue and the key set
 * are guarded by replayLock. Queue and set hold the same messages, the queue giving age order and
 * the set fast lookup, so they must be changed together.
 */
#include "mikeyutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <atomic>
#include <deque>
#include <set>
#include <utility>

#include "infra/clock.h"
#include "infra/mutex.h"
#include "streamsvr_mikey/mikeysettings.h"

namespace Korvex {
namespace StreamSvr {

namespace {

struct ReplayEntry {
    uint32_t csbId;
    std::vector<uint8_t> rand;
    int64_t expires;  // wall seconds
};

typedef std::pair<uint32_t, std::vector<uint8_t>> ReplayKey;

struct SettingsState {
    std::atomic<uint32_t> window{CMikeySettings::kDefaultTimestampWindow};
    Ravud::CMutex replayLock;
    int replaySize = CMikeySettings::kDefaultReplayCacheSize;  // under replayLock
    std::deque<ReplayEntry> replay;                             // oldest first; under replayLock
    std::set<ReplayKey> replayKeys;                             // those of replay; under replayLock
};

// The caller must hold replayLock and make sure the queue is not empty. The set entry goes first
// because its key is built from the front entry, whose RAND is moved out and useless afterwards.
void dropOldestLocked(SettingsState& s)
{
    ReplayEntry& e = s.replay.front();
    s.replayKeys.erase(ReplayKey(e.csbId, std::move(e.rand)));
    s.replay.pop_front();
}

SettingsState& state()
{
    static SettingsState* s = new SettingsState;  // lives until exit, like the log
    return *s;
}

}  // namespace

void CMikeySettings::setTimestampWindow(uint32_t seconds) { state().window = seconds; }
uint32_t CMikeySettings::timestampWindow() { return state().window; }

void CMikeySettings::setReplayCacheSize(int entries)
{
    SettingsState& s = state();
    Ravud::CGuard guard(s.replayLock);
    s.replaySize = entries < 0 ? 0 : (entries > kReplayCacheCap ? kReplayCacheCap : entries);
    // Shrinking takes effect at once and forgets the oldest messages first; a size of 0 empties
    // the cache and turns checking off.
    while (static_cast<int>(s.replay.size()) > s.replaySize) {
        dropOldestLocked(s);
    }
}

int CMikeySettings::replayCacheSize()
{
    SettingsState& s = state();
    Ravud::CGuard guard(s.replayLock);
    return s.replaySize;
}

void CMikeySettings::clearReplayCache()
{
    SettingsState& s = state();
    Ravud::CGuard guard(s.replayLock);
    s.replay.clear();
    s.replayKeys.clear();
}

namespace MikeyUtil {

std::string hex(const uint8_t* data, int length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (data == nullptr || length <= 0) {
        return out;
    }
    out.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

bool hmacSha1(const uint8_t* key, int keyLength, const uint8_t* data, size_t dataLength,
              uint8_t* out)
{
    // OpenSSL wants a real pointer even for an empty key or empty data.
    static const uint8_t kEmpty[1] = {0};
    unsigned int outLength = 0;
    const unsigned char* result =
        HMAC(EVP_sha1(), keyLength > 0 ? key : kEmpty, keyLength > 0 ? keyLength : 0,
             dataLength > 0 ? data : kEmpty, dataLength, out, &outLength);
    return result != nullptr && outLength == 20;
}

void wipe(std::vector<uint8_t>& bytes)
{
    if (!bytes.empty()) {
        // A plain memset before the buffer is released could be optimised away, which
        // OPENSSL_cleanse prevents. It must run before clear(), which sets the size to 0.
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

void wallClock(int64_t& seconds, int64_t& micros)
{
    const int64_t now = Ravud::Clock::wallMicros();
    seconds = now / 1000000;
    micros = now % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond becomes
    // second -1 and 999999 microseconds.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
}

ReplayCheck checkReplay(uint32_t csbId, const uint8_t* rand, int randLength)
{
    SettingsState& s = state();
    int64_t now = 0;
    int64_t micros = 0;
    wallClock(now, micros);
    // A timestamp may sit anywhere within the window on either side of now, so
    // a message stays acceptable for twice the window.
    const int64_t keep = 2 * static_cast<int64_t>(s.window.load());
    ReplayKey key(csbId, std::vector<uint8_t>(rand, rand + (randLength > 0 ? randLength : 0)));

    Ravud::CGuard guard(s.replayLock);
    if (s.replaySize <= 0) {
        return ReplayCheck::fresh;
    }
    // Expired entries go before the size test so that their slots can be reused. An entry whose
    // expiry equals now is still kept.
    while (!s.replay.empty() && s.replay.front().expires < now) {
        dropOldestLocked(s);
    }
    // Tested before the full check, so a repeat is reported as replayed even when the cache has no
    // room.
    if (s.replayKeys.count(key) != 0) {
        return ReplayCheck::replayed;
    }
    // Forgetting a message still inside the window would let it be replayed.
    if (static_cast<int>(s.replay.size()) >= s.replaySize) {
        return ReplayCheck::full;
    }
    // The set takes a copy first, because the next line moves the RAND out of key.
    s.replayKeys.insert(key);
    s.replay.push_back(ReplayEntry{csbId, std::move(key.second), now + keep});
    return ReplayCheck::fresh;
}

}  // namespace MikeyUtil
}  // namespace StreamSvr
}  // namespace Korvex
