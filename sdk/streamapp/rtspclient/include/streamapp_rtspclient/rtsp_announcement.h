// The maker's servers announce the end of a recording, an internal error or a
// user code with a GET_PARAMETER request whose text/parameters body is
// "OffLine:<value>". Reads one such request. Stateless; any thread.
#pragma once

#include <string>

namespace Korvex {
namespace StreamApp {

struct RtspAnnouncement {
    enum Kind {
        kNone = 0,           // nothing to tell the owner
        kInvalid = 1,        // the request itself could not be read
        kFileOver = 2,
        kInternalError = 3,
        kUserCode = 4,       // code 0..999
        kBadUserCode = 5,    // a user code out of range or not a number
    };
    int kind = kNone;
    int code = -1;
};

// Reads a GET_PARAMETER request text (with its CSeq). Key and value are
// compared whole and without regard to case: an empty or cut value is no
// announcement.
RtspAnnouncement readAnnouncement(const char* text, unsigned cseq);

}  // namespace StreamApp
}  // namespace Korvex
