#ifndef API_SRC_P2P_AUTHORIZE_H
#define API_SRC_P2P_AUTHORIZE_H

#include <cstdint>
#include <string>

// Decides when the P2P server configuration must be fetched again: the first
// time, after the access token changed, or an hour after the last success.
// Process-wide state behind one mutex, on the kit's monotonic clock. Any
// thread.
class P2PAuthorizeCondition {
public:
    // Whether to fetch now; always records the token.
    static bool judge(const std::string& token);
    // Marks a successful fetch at the current time.
    static void remember();
    // Forgets the last success, so that the next judge fetches.
    static void clear();

    // Back to the start-up state (no success, no token). For tests.
    static void reset();

    static const uint64_t kRefreshMs = 3600000;
};

// MD5 of the first 127 characters of key as 32 lower-case hex digits.
std::string md5Hex(const std::string& key);
// The same in upper case.
std::string md5HexUpper(const std::string& text);
// 16-character stream key derived from the application's key.
std::string deriveStreamKey(const std::string& key);

#endif
