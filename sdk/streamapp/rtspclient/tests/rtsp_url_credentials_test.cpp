// Credentials taken off the front of an rtsp:// address: the plain forms,
// passwords that hold ':' and '@' (raw or escaped), escapes in the user, and
// the addresses that carry none.
#include <gtest/gtest.h>

#include <string>

#include "streamapp_rtspclient/rtsp_url_credentials.h"

namespace {

using Korvex::StreamApp::RtspUrlCredentials;
using Korvex::StreamApp::splitUrlCredentials;

struct SplitCase {
    const char* url;
    bool taken;
    const char* user;
    const char* password;
    const char* address;
};

TEST(RtspUrlCredentials, SplitTable) {
    const SplitCase cases[] = {
        // Plain credentials, the empty password, none at all.
        {"rtsp://admin:secret@127.0.0.1:554/live", true, "admin", "secret", "rtsp://127.0.0.1:554/live"},
        {"rtsp://admin:@127.0.0.1/live", true, "admin", "", "rtsp://127.0.0.1/live"},
        {"rtsp://127.0.0.1/live", false, "", "", ""},
        {"rtsp://admin:pw@camera.local/a/b?x=1", true, "admin", "pw", "rtsp://camera.local/a/b?x=1"},
        // ':' and '@' in the password, as they stand or escaped.
        {"rtsp://admin:p:ss@127.0.0.1/live", true, "admin", "p:ss", "rtsp://127.0.0.1/live"},
        {"rtsp://admin:p@ss@127.0.0.1/live", true, "admin", "p@ss", "rtsp://127.0.0.1/live"},
        {"rtsp://admin:p%40ss@127.0.0.1/live", true, "admin", "p@ss", "rtsp://127.0.0.1/live"},
        {"rtsp://admin:%3A@127.0.0.1/live", true, "admin", ":", "rtsp://127.0.0.1/live"},
        {"rtsp://admin:a%2Fb%25c@127.0.0.1/live", true, "admin", "a/b%c", "rtsp://127.0.0.1/live"},
        {"rtsp://admin:p%3as%40%3Ass@127.0.0.1/live", true, "admin", "p:s@:ss", "rtsp://127.0.0.1/live"},
        // The user: an escaped ':' is part of it; a '%' that starts no escape
        // stays, and so does an escape of NUL.
        {"rtsp://dom%3Auser:pw@127.0.0.1/live", true, "dom:user", "pw", "rtsp://127.0.0.1/live"},
        {"rtsp://us%er:pw@127.0.0.1/live", true, "us%er", "pw", "rtsp://127.0.0.1/live"},
        {"rtsp://user%4:pw%@127.0.0.1/live", true, "user%4", "pw%", "rtsp://127.0.0.1/live"},
        {"rtsp://user:p%00w@127.0.0.1/live", true, "user", "p%00w", "rtsp://127.0.0.1/live"},
        // No '/' at all: the last '@' of the address.
        {"rtsp://admin:p@ss@127.0.0.1:8554", true, "admin", "p@ss", "rtsp://127.0.0.1:8554"},
        // An '@' after the first '/' is the path's.
        {"rtsp://127.0.0.1/a@b", false, "", "", ""},
        {"rtsp://admin:pw@127.0.0.1/a@b", true, "admin", "pw", "rtsp://127.0.0.1/a@b"},
        // What is no credentials: no ':', an empty user, nothing after '@',
        // an '@' right after the scheme, another scheme.
        {"rtsp://admin@127.0.0.1/live", false, "", "", ""},
        {"rtsp://:pw@127.0.0.1/live", false, "", "", ""},
        {"rtsp://admin:pw@", false, "", "", ""},
        {"rtsp://@127.0.0.1/live", false, "", "", ""},
        {"http://admin:pw@127.0.0.1/live", false, "", "", ""},
        {"rtsp://", false, "", "", ""},
        // The address ends at a blank, as it always did.
        {"rtsp://admin:pw@127.0.0.1/live extra", true, "admin", "pw", "rtsp://127.0.0.1/live"},
        {"RTSP://admin:pw@127.0.0.1/live", true, "admin", "pw", "rtsp://127.0.0.1/live"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.url);
        RtspUrlCredentials out;
        out.user = "untouched";
        ASSERT_EQ(c.taken, splitUrlCredentials(c.url, out));
        if (!c.taken) {
            EXPECT_EQ("untouched", out.user);
            continue;
        }
        EXPECT_EQ(c.user, out.user);
        EXPECT_EQ(c.password, out.password);
        EXPECT_EQ(c.address, out.address);
    }
    RtspUrlCredentials out;
    EXPECT_FALSE(splitUrlCredentials(nullptr, out));
}

TEST(RtspUrlCredentials, AddressAfterTheCredentialsIsCutAt1023Characters) {
    const std::string host = "127.0.0.1/" + std::string(1100, 'a');
    RtspUrlCredentials out;
    ASSERT_TRUE(splitUrlCredentials(("rtsp://u:p@" + host).c_str(), out));
    EXPECT_EQ("rtsp://" + host.substr(0, 1023), out.address);
}

}  // namespace
