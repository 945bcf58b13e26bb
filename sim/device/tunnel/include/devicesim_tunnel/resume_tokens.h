// The device end's resume tokens: a paused channel gets a token drawn from
// the system's cryptographic generator, and a new connection that names it
// continues that channel, once and only within the token's lifetime. A
// newer pause of the same channel makes its older token worthless. Test
// infrastructure only.
#ifndef DEVICESIM_TUNNEL_RESUME_TOKENS_H
#define DEVICESIM_TUNNEL_RESUME_TOKENS_H

#include <cstdint>
#include <map>
#include <mutex>

#include "p2p_tunnel/nyx_message.h"

namespace qzsim {

class ResumeTokens {
public:
    explicit ResumeTokens(uint64_t lifetimeMs = 10000);

    // A fresh token for the paused channel; false when the generator failed
    // (no token then: a predictable one would let anybody take the channel).
    bool issue(uint32_t channel, Korvex::Nyx::NyxResumeToken& token);
    // The channel a token continues; false for a wrong, replaced, spent or
    // expired one (foundation clock).
    bool take(const Korvex::Nyx::NyxResumeToken& token, uint32_t& channel);
    size_t outstanding();

private:
    struct Issued {
        uint32_t channel;
        uint64_t at;
    };
    static uint32_t key(const Korvex::Nyx::NyxResumeToken& token);

    uint64_t m_lifetimeMs;
    std::mutex m_lock;
    std::map<uint32_t, Issued> m_tokens;
};

}  // namespace qzsim

#endif
