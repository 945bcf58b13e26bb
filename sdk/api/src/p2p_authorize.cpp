/*
 * Keeps the time and token that tell whether the P2P server configuration is due again, and hashes
 * application keys into stream keys. A caller asks judge, fetches when told to, then reports the
 * outcome through remember or clear. deriveStreamKey applies md5Hex twice and shortens the base64
 * form of the result.
 */
#include "p2p_authorize.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "infra/base64.h"
#include "infra/md5.h"
#include "infra/mutex.h"
#include "infra/clock.h"
#include "sdklog/sdk_log.h"
#include "streamsvr_crypto/stream_key.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;
using Korvex::StreamSvr::kStreamKeyHashChars;
using Korvex::StreamSvr::kStreamKeyLength;
using Korvex::StreamSvr::kStreamKeyPrefix;

namespace {

CMutex& conditionLock()
{
    // Kept until the process ends: request workers may still run at exit.
    static CMutex* lock = new CMutex;
    return *lock;
}

uint64_t sm_milliSecond = 0;  // guarded by conditionLock()
std::string sm_token;         // guarded by conditionLock()

uint64_t now()
{
    return Korvex::Ravud::Clock::monotonicMillis();
}

}  // namespace

bool P2PAuthorizeCondition::judge(const std::string& token)
{
    CGuard guard(conditionLock());
    bool fetch = false;
    if (sm_milliSecond == 0) {
        SDK_LOG_DEBUGF("sm_milliSecond = 0.\r\n");
        fetch = true;
    } else if (now() > sm_milliSecond + kRefreshMs) {
        // Strictly more than the interval must pass: a success noted at 1000 holds through
        // 3601000, and a fetch is due from 3601001.
        SDK_LOG_DEBUGF("one hour passed.\r\n");
        fetch = true;
    } else if (token != sm_token) {
        SDK_LOG_DEBUGF("token changed.\r\n");
        fetch = true;
    }
    // Recorded before the fetch is known to succeed, so a failure after a token change needs
    // clear; otherwise the next call with this token would see no change.
    sm_token = token;
    return fetch;
}

void P2PAuthorizeCondition::remember()
{
    CGuard guard(conditionLock());
    sm_milliSecond = now();
    // A clock reading of 0 would read as "never fetched".
    if (sm_milliSecond == 0) {
        sm_milliSecond = 1;
    }
}

void P2PAuthorizeCondition::clear()
{
    CGuard guard(conditionLock());
    sm_milliSecond = 0;
}

void P2PAuthorizeCondition::reset()
{
    CGuard guard(conditionLock());
    sm_milliSecond = 0;
    sm_token.clear();
}

std::string md5Hex(const std::string& key)
{
    Korvex::Utils::CMd5 md5;
    md5.init();
    md5.update(key.data(), std::min(key.size(), kStreamKeyHashChars));
    char hex[32];
    md5.hex(hex);
    // The digits fill the array with no terminator, hence the explicit length.
    return std::string(hex, sizeof(hex));
}

std::string md5HexUpper(const std::string& text)
{
    std::string hex = md5Hex(text);
    for (char& c : hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

std::string deriveStreamKey(const std::string& key)
{
    const std::string d = md5Hex(kStreamKeyPrefix + md5Hex(key));
    char b[64];
    // 32 hex digits become 44 base64 characters, which fit b; only the leading ones form the key.
    if (Korvex::Utils::base64Encode(b, d.data(), static_cast<int>(d.size())) < 0) {
        return std::string();
    }
    return std::string(b, kStreamKeyLength);
}
