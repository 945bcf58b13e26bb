// The relay agents' check of a request's WSSE token: the user, the password
// digest over the nonce and time, and a nonce spent once.
#ifndef P2PSIM_AGENT_AUTH_H
#define P2PSIM_AGENT_AUTH_H

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "p2p_client/p2p_message.h"

namespace qzsim {
namespace agentauth {

inline bool checkWsse(const Korvex::Nyx::P2PMessage& message, const std::string& user, const std::string& password,
                      std::mutex& lock, std::set<std::string>& nonces)
{
    using namespace Korvex::Nyx;
    if (message.wssePresent == 0 || user != message.username) {
        return false;
    }
    std::string text = password;
    if (std::strchr(message.username, '\\') == nullptr) {
        text = getP2PDigestRealm() + ":" + message.username + ":" + password;
    }
    char digest[32];
    calcPasswordDigest(message.nonce, message.created, text.c_str(), digest);
    if (std::strcmp(digest, message.passwordDigest) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    return nonces.insert(message.nonce).second;
}

}  // namespace agentauth
}  // namespace qzsim

#endif
