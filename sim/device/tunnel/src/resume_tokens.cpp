/*
 * Keeps single-use tokens in one map, from a number read out of the token's leading bytes to the
 * channel and its time of issue. issue sweeps the map first and then draws random bytes until that
 * number is free; take removes the entry it finds before it judges its age. One mutex covers the
 * map in each method.
 */
#include "devicesim_tunnel/resume_tokens.h"

#include <cstring>

#include "infra/clock.h"
#include "infra/random.h"

namespace qzsim {

ResumeTokens::ResumeTokens(uint64_t lifetimeMs) : m_lifetimeMs(lifetimeMs) {}

uint32_t ResumeTokens::key(const Korvex::Nyx::NyxResumeToken& token)
{
    uint32_t k = 0;
    // Copied rather than cast, as the byte array need not be aligned for a uint32_t.
    std::memcpy(&k, token.bytes, sizeof(k));
    return k;
}

bool ResumeTokens::issue(uint32_t channel, Korvex::Nyx::NyxResumeToken& token)
{
    const uint64_t now = Korvex::Ravud::Clock::monotonicMillis();
    std::lock_guard<std::mutex> guard(m_lock);
    for (std::map<uint32_t, Issued>::iterator it = m_tokens.begin(); it != m_tokens.end();) {
        // The channel's older token and every expired one go.
        if (it->second.channel == channel || now - it->second.at > m_lifetimeMs) {
            it = m_tokens.erase(it);
        } else {
            ++it;
        }
    }
    // emplace refuses a number already in use, so a live token is never overwritten and a clash
    // draws again. After eight clashes the caller gets false and a zeroed token.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!Korvex::Ravud::Random::bytes(token.bytes, sizeof(token.bytes))) {
            std::memset(token.bytes, 0, sizeof(token.bytes));
            return false;
        }
        if (m_tokens.emplace(key(token), Issued{channel, now}).second) {
            return true;
        }
    }
    std::memset(token.bytes, 0, sizeof(token.bytes));
    return false;
}

bool ResumeTokens::take(const Korvex::Nyx::NyxResumeToken& token, uint32_t& channel)
{
    const uint64_t now = Korvex::Ravud::Clock::monotonicMillis();
    std::lock_guard<std::mutex> guard(m_lock);
    std::map<uint32_t, Issued>::iterator it = m_tokens.find(key(token));
    if (it == m_tokens.end()) {
        return false;
    }
    const Issued issued = it->second;
    m_tokens.erase(it);  // once, whatever the outcome
    if (now - issued.at > m_lifetimeMs) {
        return false;
    }
    channel = issued.channel;
    return true;
}

size_t ResumeTokens::outstanding()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tokens.size();
}

}  // namespace qzsim
