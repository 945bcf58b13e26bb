#include "mikeyutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/time.h>

#include <atomic>
#include <deque>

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

struct SettingsState {
    std::atomic<uint32_t> window{CMikeySettings::kDefaultTimestampWindow};
    std::atomic<CMikeySettings::Clock> clock{nullptr};
    Ravud::CMutex replayLock;
    int replaySize = CMikeySettings::kDefaultReplayCacheSize;  // under replayLock
    std::deque<ReplayEntry> replay;                             // oldest first; under replayLock
};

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
    s.replaySize = entries < 0 ? 0 : entries;
    while (static_cast<int>(s.replay.size()) > s.replaySize) {
        s.replay.pop_front();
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
}

void CMikeySettings::setClock(Clock clock) { state().clock = clock; }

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
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

void wallClock(int64_t& seconds, int64_t& micros)
{
    CMikeySettings::Clock clock = state().clock;
    if (clock != nullptr) {
        clock(seconds, micros);
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    seconds = tv.tv_sec;
    micros = tv.tv_usec;
}

bool replaySeen(uint32_t csbId, const uint8_t* rand, int randLength)
{
    SettingsState& s = state();
    int64_t now = 0;
    int64_t micros = 0;
    wallClock(now, micros);
    // A timestamp may sit anywhere within the window on either side of now, so
    // a message stays acceptable for twice the window.
    const int64_t keep = 2 * static_cast<int64_t>(s.window.load());
    std::vector<uint8_t> key(rand, rand + (randLength > 0 ? randLength : 0));

    Ravud::CGuard guard(s.replayLock);
    if (s.replaySize <= 0) {
        return false;
    }
    while (!s.replay.empty() && s.replay.front().expires < now) {
        s.replay.pop_front();
    }
    for (const ReplayEntry& e : s.replay) {
        if (e.csbId == csbId && e.rand == key) {
            return true;
        }
    }
    if (static_cast<int>(s.replay.size()) >= s.replaySize) {
        s.replay.pop_front();
    }
    s.replay.push_back(ReplayEntry{csbId, std::move(key), now + keep});
    return false;
}

}  // namespace MikeyUtil
}  // namespace StreamSvr
}  // namespace Korvex
